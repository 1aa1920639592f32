"""A fresh Python process running a short script against the kit: for what only a process of its
own can show (interpreter exit, first use of process-wide state, the log bridge's first record)."""

from __future__ import annotations

import ctypes
import os
import signal
import subprocess
import sys
import textwrap

import main_mod


def kit_env() -> dict[str, str]:
    """This process's environment, with the module under test first on the import path."""
    env = dict(os.environ)
    where = os.path.dirname(os.path.abspath(main_mod.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (where, env.get("PYTHONPATH")) if p)
    return env


PR_SET_PDEATHSIG = 1
# Looked up here, once: the forked child only calls it, and loads nothing between fork and exec,
# where a lock that another thread of the test process held at the fork would never be let go.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with_parent() -> None:
    """In a child, before it runs: the kernel kills it when the test process ends (also when a
    test's time bound ends that process), so that no child of a hung test is left running."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# The start of the command of a child that a test may send Ctrl-C: SIGINT back to its default
# before the program runs. A child inherits the signal ignored from a test run that was started so
# (by a CI runner, a service manager, or as a background job of a shell), and a Python that starts
# with SIGINT ignored never raises KeyboardInterrupt. The reset is env's, after the fork, so that
# the forked copy of the test process runs no more Python of its own than die_with_parent.
TAKING_CTRL_C = ["env", "--default-signal=INT"]


def run_python(code: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) with the module under test importable; a hang fails at `timeout`."""
    return subprocess.run([*TAKING_CTRL_C, sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=kit_env(),
                          preexec_fn=die_with_parent)


def assert_exits_cleanly(code: str, expected_output: list[str], runs: int = 3) -> None:
    """Runs `code` several times (an exit race shows only now and then): each run exits with 0
    and prints exactly `expected_output`, word by word."""
    for _ in range(runs):
        result = run_python(code, timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout.split() == expected_output
