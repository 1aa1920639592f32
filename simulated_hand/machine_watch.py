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
the wait; a thread 0 is the watcher's own lateness); `line_lags`, [put, took] for each byte that took more
than NOTED; `worst_line_lag`; `counted`, whether the waits are the kernel's counts). It ends when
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
    """The run-queue waits of every thread of process `pid`, read again at each look."""

    def __init__(self, pid: int) -> None:
        self.task_dir = f"/proc/{pid}/task"
        self.files: dict[str, int] = {}
        self.last: dict[str, int] = {}

    def counted(self) -> bool:
        return self.look() is not None

    def look(self) -> dict[int, tuple[float, float]] | None:
        """The seconds each thread waited for a processor since the last look, in all and at
        once: on average over its waits (the kernel counts how many times it got a processor), so
        the least its longest wait was."""
        try:
            tids = os.listdir(self.task_dir)
        except OSError:
            return None
        waited: dict[int, tuple[float, float]] = {}
        now: dict[str, tuple[int, int]] = {}
        for tid in tids:
            fd = self.files.get(tid)
            try:
                if fd is None:
                    fd = self.files[tid] = os.open(f"{self.task_dir}/{tid}/schedstat", os.O_RDONLY)
                fields = os.pread(fd, 128, 0).split()
                now[tid] = (int(fields[1]), int(fields[2]))
            except (OSError, IndexError, ValueError):
                continue
            if tid in self.last and now[tid][0] > self.last[tid][0]:
                wait = (now[tid][0] - self.last[tid][0]) / 1e9
                waited[int(tid)] = (wait, wait / max(1, now[tid][1] - self.last[tid][1]))
        for tid in set(self.files) - set(now):
            os.close(self.files.pop(tid))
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
                waited = waits.look() or {}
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
