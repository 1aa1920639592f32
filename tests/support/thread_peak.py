"""The peak of a process's OS threads while a block of a script runs, in a process of its own (no
threads of earlier tests count)."""

from __future__ import annotations

import os
import pathlib
import textwrap

from tests.support.python_process import run_python

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]

# A crowd of calls that hold no thread each keeps the process below this many: the pools' core
# threads, and the extra ones they add while workers wait for the interpreter, more of them on a
# loaded machine; a thread for each waiting call would be hundreds.
FEW_THREADS = 100

# Counts the process's OS threads from a thread of its own while the block runs; `peak` is the
# largest count seen.
PRELUDE = f"""
import asyncio, os, sys, threading
sys.path.insert(0, {str(REPOSITORY)!r})

class ThreadPeak:
    def __enter__(self):
        self.peak, self._done = 0, threading.Event()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()
        return self
    def _watch(self):
        while True:
            self.peak = max(self.peak, len(os.listdir("/proc/self/task")))
            if self._done.wait(0.0005):
                return
    def __exit__(self, *exc):
        self._done.set()
        self._watcher.join()
"""


def run_with_thread_peak(script: str, timeout: float = 300) -> tuple[int, str]:
    """Runs `script` (dedented) after PRELUDE. The script prints the peak of a `ThreadPeak` block
    on its first line and a summary of its results after it; returns both."""
    result = run_python(PRELUDE + textwrap.dedent(script), timeout=timeout)
    assert result.returncode == 0, result.stderr[-2000:]
    peak, _, summary = result.stdout.partition(os.linesep)
    return int(peak), summary.strip()
