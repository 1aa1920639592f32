"""A fresh Python process running a short script against the kit: for what only a process of its
own can show (interpreter exit, first use of process-wide state, the log bridge's first record)."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import textwrap
from typing import Callable

import main_mod
from simulated_hand import moments
from tests.support.rules import NO_HANG


def kit_env() -> dict[str, str]:
    """This process's environment, with the module under test first on the import path."""
    env = dict(os.environ)
    where = os.path.dirname(os.path.abspath(main_mod.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (where, env.get("PYTHONPATH")) if p)
    return env


# The start of the command of every child a test starts. setpriv has the kernel kill the child
# when the test process ends (also when a test's time bound ends that process), so that no child
# of a hung test is left running; env puts SIGINT back to its default: a child inherits the signal
# ignored from a test run that was started so (by a CI runner, a service manager, or as a
# background job of a shell), and a Python that starts with SIGINT ignored never raises
# KeyboardInterrupt. Both act after the fork as programs of their own, so that the forked copy of
# the test process runs nothing before its exec: a lock that another of its threads held at the
# fork (a sanitizer's allocator's) would never be let go there.
CHILD = ["setpriv", "--pdeathsig", "KILL", "--", "env", "--default-signal=INT"]


def run_python(code: str, timeout: float = 60,
               hang_breaks: str = NO_HANG) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) with the module under test importable; a hang fails at `timeout`,
    naming the rule it breaks and showing what the script wrote."""
    return run_python_watched(code, timeout, hang_breaks, watch=contextlib.nullcontext)[0]


def run_python_watched(code: str, timeout: float = 60, hang_breaks: str = NO_HANG,
                       watch: Callable = moments.process_watched) -> tuple:
    """run_python(), the child's process watched meanwhile (`watch(pid)`): the completed process
    and what the watch gave."""
    with subprocess.Popen([*CHILD, sys.executable, "-c", textwrap.dedent(code)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=kit_env()) as child:
        with watch(child.pid) as watched:
            try:
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                raise AssertionError(f"broken rule: {hang_breaks}: the script did not end within "
                                     f"{timeout:g} s\n{_text(out)[-2000:]}"
                                     f"{_text(err)[-3000:]}") from None
            except BaseException:
                child.kill()
                raise
    return subprocess.CompletedProcess(child.args, child.returncode, out, err), watched


def _text(written: bytes | str | None) -> str:
    """What a process that was ended wrote (bytes, whatever the run asked for)."""
    return written.decode(errors="replace") if isinstance(written, bytes) else written or ""


def assert_exits_cleanly(code: str, expected_output: list[str], runs: int = 3) -> None:
    """Runs `code` several times (an exit race shows only now and then): each run exits with 0
    and prints exactly `expected_output`, word by word."""
    for _ in range(runs):
        result = run_python(code, timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout.split() == expected_output
