"""Opens and closes pseudo-terminals all the while, as another program on the machine may, and
reports each of its terminals that someone else opened: run beside the test suites, it shows that
no test counts on a freed terminal's number staying free, nor opens a terminal that is not its own.

    python3 scripts/pty_churn.py [--seconds N] [--workers N]

A terminal counts as opened by someone else when bytes arrive at its far end or its settings
change (the kit sets a line's speed and mode as it opens it). The kernel hands out the lowest free
number, so a number a test frees is soon taken again here. Ends after --seconds, or at SIGTERM or
Ctrl-C, with one line of counts; exits with 1 when any terminal was taken.
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import select
import signal
import sys
import termios
import threading
import time
import tty


class Tally:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.opened = 0
        self.taken: list[str] = []

    def add(self, taken: str | None) -> None:
        with self.lock:
            self.opened += 1
            if taken is not None:
                self.taken.append(taken)
                print(f"pty_churn: {taken}", file=sys.stderr, flush=True)


def holders(path: str) -> str:
    """The other processes that hold `path` open now, with their working folders."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if not any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in fds):
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
            found.append(f"pid {pid} in {os.readlink(f'/proc/{pid}/cwd')}: {command[:200]}")
        except OSError:
            continue  # gone, or not ours to look at
    return "; ".join(found) or "no other process holds it any more"


def what_someone_else_did(master: int, slave: int, settings: list) -> str | None:
    """What another process did to this terminal while it was open here, or None."""
    path = os.ttyname(slave)
    if select.select([master], [], [], 0)[0]:
        try:
            data = os.read(master, 4096)
        except OSError:
            data = b""
        if data:
            return f"{path} received {data[:16].hex()} from another process ({holders(path)})"
    if termios.tcgetattr(slave) != settings:
        return f"{path} had its settings changed by another process ({holders(path)})"
    return None


def churn(stop: threading.Event, tally: Tally, seed: int) -> None:
    """Opens a terminal every millisecond and holds each for 20 to 100 ms: a number another
    process frees is soon taken here, and held long enough for its old user to come back to it."""
    rng = random.Random(seed)
    held: collections.deque = collections.deque()
    try:
        while not stop.is_set():
            master, slave = os.openpty()
            tty.setraw(slave)
            held.append((time.monotonic() + rng.uniform(0.02, 0.1), master, slave,
                         termios.tcgetattr(slave)))
            while held and (held[0][0] <= time.monotonic() or stop.is_set()):
                _, master, slave, settings = held.popleft()
                tally.add(what_someone_else_did(master, slave, settings))
                os.close(slave)
                os.close(master)
            stop.wait(0.001)
    finally:
        for _, master, slave, _ in held:
            os.close(slave)
            os.close(master)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3600.0)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    tally = Tally()
    workers = [threading.Thread(target=churn, args=(stop, tally, i), daemon=True)
               for i in range(args.workers)]
    for worker in workers:
        worker.start()
    deadline = time.monotonic() + args.seconds
    while not stop.is_set() and time.monotonic() < deadline:
        stop.wait(0.2)
    stop.set()
    for worker in workers:
        worker.join()
    print(f"pty_churn: {tally.opened} terminals opened, {len(tally.taken)} taken by another "
          f"process", file=sys.stderr)
    return 1 if tally.taken else 0


if __name__ == "__main__":
    sys.exit(main())
