"""How much the machine held a process up, measured from a process of its own.

The fakes of the tests answer from threads of the test process, which the kit's own code shares
the interpreter with: a fake that waited for the interpreter while the kit held it was held up by
the kit, not by the machine, and a probe thread in that process could not tell the two apart. This
watcher runs in a process of its own and asks the kernel instead: every few milliseconds it reads
how long each thread of the watched process has waited for a processor (its run-queue wait, in
/proc/<pid>/task/<tid>/schedstat), so that a hold-up of the machine shows and the interpreter's
hand-over, or any other wait of the kit's, does not. Where the kernel keeps no such count, it notes
how late it woke itself instead: a machine that held it up would have held the watched process up
too.

While asked, it also puts a byte through a pseudo-terminal of its own at each tick and notes how
long the kernel took to carry it: a pseudo-terminal carries bytes through the kernel's own worker
threads, which a loaded machine holds up as well.

It takes one word a line on its standard input: `watch` (begin, forgetting what it noted), `line`
(the pseudo-terminal too), `report` (stop, and write what it noted as one line of JSON: `waits`,
[since, to, seconds a thread of the process waited for a processor in that span, the thread,
the seconds it waited at once] for each thread and tick at whose end it had waited more than
NOTED since the last (the kernel counts a wait once it ends, so its span reaches back as long as
the wait; a thread 0 is the watcher's own lateness); `line_lags`, [put, took] for each byte that
took more than NOTED_LINE; `worst_line_lag`; `counted`, whether the waits are the kernel's counts). It ends when
its standard input closes. Only the standard library: it runs with `python -I -S`."""

from __future__ import annotations

import json
import os
import select
import sys
import threading
import time
import tty

# How often it looks: a hold-up is placed to within this.
TICK = 0.003
# A tick's wait shorter than this is not noted; nor is a byte carried quicker.
NOTED = 0.0005
NOTED_LINE = 0.005


class _RunQueueWaits:
    """The run-queue waits of every thread of process `pid`, read again at each look. The kernel
    adds a wait to a thread's count once the thread gets its processor; a thread that was ready
    at the last look and is still, without having run since, waits now, and that wait is noted
    at once (and not again when the kernel adds it)."""

    def __init__(self, pid: int) -> None:
        self.task_dir = f"/proc/{pid}/task"
        self.files: dict[str, tuple[int, int]] = {}
        # By thread: (time run, time waited, times run, ready) at the last look, in nanoseconds.
        self.last: dict[str, tuple[int, int, int, bool]] = {}
        # By thread: the part of a wait under way already noted.
        self.ongoing: dict[str, int] = {}

    def counted(self) -> bool:
        return self.look(0.0) is not None

    def _read(self, tid: str) -> tuple[int, int, int, bool]:
        fds = self.files.get(tid)
        if fds is None:
            fds = self.files[tid] = (os.open(f"{self.task_dir}/{tid}/schedstat", os.O_RDONLY),
                                     os.open(f"{self.task_dir}/{tid}/stat", os.O_RDONLY))
        ran, waited, times = (int(f) for f in os.pread(fds[0], 128, 0).split()[:3])
        state = os.pread(fds[1], 4096, 0).rpartition(b")")[2].split()[0]
        return ran, waited, times, state == b"R"

    def look(self, span: float) -> dict[int, tuple[float, float]] | None:
        """The seconds each thread waited for a processor in the `span` seconds since the last
        look, and the least its longest wait was: the average over its waits (the kernel counts
        how many times it got a processor), or the wait under way."""
        try:
            tids = os.listdir(self.task_dir)
        except OSError:
            return None
        waited: dict[int, tuple[float, float]] = {}
        now: dict[str, tuple[int, int, int, bool]] = {}
        for tid in tids:
            try:
                now[tid] = self._read(tid)
            except (OSError, IndexError, ValueError):
                continue
            before = self.last.get(tid)
            if before is None:
                continue
            ran, total, times, ready = now[tid]
            ended = total - before[1]
            if ended > 0:
                noted = self.ongoing.pop(tid, 0)
                at_once = ended if noted else ended / max(1, times - before[2])
                waited[int(tid)] = (max(0, ended - noted) / 1e9, at_once / 1e9)
            elif ready and before[3] and ran == before[0]:
                self.ongoing[tid] = self.ongoing.get(tid, 0) + int(span * 1e9)
                waited[int(tid)] = (span, self.ongoing[tid] / 1e9)
        for tid in set(self.files) - set(now):
            for fd in self.files.pop(tid):
                os.close(fd)
            self.ongoing.pop(tid, None)
        if not now and not self.last:
            return None
        self.last = now
        return waited


class _LineProbe(threading.Thread):
    def __init__(self) -> None:
        super().__init__(name="machine-watch-line", daemon=True)
        self.lags: list[tuple[float, float]] = []
        self.worst = 0.0
        self._stop_r, self._stop_w = os.pipe()
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)

    def run(self) -> None:
        try:
            while True:
                put = time.monotonic()
                os.write(self._slave, b"x")
                ready, _, _ = select.select([self._master, self._stop_r], [], [], 1.0)
                if self._master in ready:
                    os.read(self._master, 64)
                took = time.monotonic() - put
                self.worst = max(self.worst, took)
                if took > NOTED_LINE:
                    self.lags.append((put, took))
                if self._stop_r in ready or select.select([self._stop_r], [], [], TICK)[0]:
                    return
        finally:
            for fd in (self._master, self._slave, self._stop_r):
                os.close(fd)

    def stop(self) -> None:
        os.write(self._stop_w, b"x")
        self.join()
        os.close(self._stop_w)


def main(pid: int) -> None:
    stdin = sys.stdin.buffer.raw
    waits = _RunQueueWaits(pid)
    counted = False
    noted: list[tuple[float, float, float]] = []
    line: _LineProbe | None = None
    watching = False
    last = time.monotonic()
    pending = b""
    while True:
        ready, _, _ = select.select([stdin], [], [], TICK if watching else None)
        now = time.monotonic()
        if watching:
            if counted:
                waited = waits.look(now - last) or {}
            else:
                late = max(0.0, now - last - TICK)  # how late this process woke
                waited = {0: (late, late)}
            # The kernel adds a wait to a thread's count as the thread gets its processor: the
            # waits noted now began up to as long before the last look.
            noted += [(last - wait, now, wait, tid, at_once)
                      for tid, (wait, at_once) in waited.items() if wait > NOTED]
            last = now
        if not ready:
            continue
        data = os.read(stdin.fileno(), 4096)
        if not data:
            return
        pending += data
        while b"\n" in pending:
            word, pending = pending.split(b"\n", 1)
            if word == b"watch":
                noted, watching, last = [], True, time.monotonic()
                counted = waits.counted()
            elif word == b"line" and watching and line is None:
                line = _LineProbe()
                line.start()
            elif word == b"report":
                watching = False
                lags, worst = [], None
                if line is not None:
                    line.stop()
                    lags, worst, line = line.lags, line.worst, None
                sys.stdout.write(json.dumps({"waits": noted, "line_lags": lags,
                                             "worst_line_lag": worst, "counted": counted}) + "\n")
                sys.stdout.flush()
                noted = []


if __name__ == "__main__":
    main(int(sys.argv[1]))
