"""This process held up as a loaded machine holds it: for a while, every thread of it is kept to
one processor and waits for it, while a busy process of higher priority takes it. The kernel counts
the wait as the threads' run-queue wait, as it counts a busy machine's; a C call that keeps the
interpreter would hold the threads up too, but as the kit does, not as the machine does."""

from __future__ import annotations

import os
import subprocess
import sys

# Keeps to the processor it is given, takes the first priority it may (a real-time one, the
# highest share, or none: this process's threads then take the lowest), says which, and once told
# to go keeps that processor busy for the seconds given.
_BUSY = """
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[2])})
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
sys.stdin.readline()
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    pass
"""


def machine_hold(seconds: float):
    """Makes ready a hold of this process as a loaded machine holds it, and gives the call that
    holds it: every thread of this process that is ready to run then waits for a processor for
    about `seconds`, the calling thread among them. The busy process starts beforehand, as a
    loaded machine may take long to start one: a fake set going after this call and before the
    hold, with its moment within `seconds`, is held up."""
    cpu = min(os.sched_getaffinity(0))
    busy = subprocess.Popen([sys.executable, "-I", "-S", "-c", _BUSY, str(seconds), str(cpu)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lowest = busy.stdout.readline().strip() == "lowest"

    def hold() -> None:
        kept = {}
        for tid in (int(tid) for tid in os.listdir("/proc/self/task")):
            try:
                kept[tid] = os.sched_getaffinity(tid)
                os.sched_setaffinity(tid, {cpu})
                if lowest:
                    os.setpriority(os.PRIO_PROCESS, tid, 19)
            except OSError:  # the thread ended meanwhile
                pass
        try:
            busy.stdin.write("go\n")
            busy.stdin.flush()
            while busy.poll() is None:
                pass
        finally:
            busy.stdin.close()
            busy.stdout.close()
            for tid, cpus in kept.items():
                try:
                    os.sched_setaffinity(tid, cpus)
                except OSError:
                    pass
    return hold
