"""This process held up as a loaded machine holds it: for a while, every thread of it is kept to
one processor and waits for it, while a busy process of higher priority takes it. The kernel counts
the wait as the threads' run-queue wait, as it counts a busy machine's; a C call that keeps the
interpreter would hold the threads up too, but as the kit does, not as the machine does."""

from __future__ import annotations

import os
import subprocess
import sys

# Keeps to the processor it inherited, takes the first priority it may (a real-time one, the
# highest share, or none: this process's threads then take the lowest), and keeps it busy for the
# seconds given.
_BUSY = """
import os, sys, time
for attempt in (lambda: os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1)),
                lambda: os.setpriority(os.PRIO_PROCESS, 0, -20)):
    try:
        attempt()
        print("ready", flush=True)
        break
    except OSError:
        pass
else:
    print("lowest", flush=True)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    pass
"""


def held_by_the_machine(seconds: float) -> None:
    """Keeps every thread of this process that is ready to run waiting for a processor for about
    `seconds`, the calling thread among them: it stays ready all the while."""
    tids = [int(tid) for tid in os.listdir("/proc/self/task")]
    kept = {}
    cpu = min(os.sched_getaffinity(0))
    for tid in tids:
        try:
            kept[tid] = os.sched_getaffinity(tid)
            os.sched_setaffinity(tid, {cpu})
        except OSError:  # the thread ended meanwhile
            pass
    try:
        busy = subprocess.Popen([sys.executable, "-I", "-S", "-c", _BUSY, str(seconds)],
                                stdout=subprocess.PIPE, text=True)
        if busy.stdout.readline().strip() == "lowest":
            for tid in kept:
                try:
                    os.setpriority(os.PRIO_PROCESS, tid, 19)
                except OSError:
                    pass
        while busy.poll() is None:
            pass
        busy.stdout.close()
    finally:
        for tid, cpus in kept.items():
            try:
                os.sched_setaffinity(tid, cpus)
            except OSError:
                pass
