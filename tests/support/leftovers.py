"""The processes a test leaves running: this process's children once the test is over, orphans of
its children included (this process adopts them), for the rule below."""

from __future__ import annotations

import ctypes
import os
import signal

from simulated_hand import moments

from .rules import NO_PROCESS_LEFT as RULE

PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans() -> None:
    """From now on a process that a child of this one started and left behind when it ended (a
    shell's `sleep`) becomes this process's child, where end_leftovers() finds it."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def _children() -> list[int]:
    found = []
    try:
        threads = os.listdir("/proc/self/task")
    except OSError:
        return found
    for thread in threads:
        try:
            with open(f"/proc/self/task/{thread}/children") as listed:
                found.extend(int(pid) for pid in listed.read().split())
        except OSError:  # the thread ended meanwhile
            pass
    return found


def _running(pid: int) -> str | None:
    """The command line of child `pid`, or None when it has ended (a zombie waits to be reaped by
    whoever started it)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            words = cmdline.read().split(b"\0")
    except OSError:
        return None
    if state in ("Z", "X"):
        return None
    return " ".join(w.decode(errors="replace") for w in words if w) or f"pid {pid}"


def end_leftovers() -> list[str]:
    """Kills every child of this process that still runs, but the machine watcher, which runs as
    long as this process does; gives what each was running."""
    left = []
    for pid in _children():
        if pid == moments.watcher_pid():
            continue
        command = _running(pid)
        if command is None:
            continue
        left.append(f"{command} (pid {pid})")
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    return left
