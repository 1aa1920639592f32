"""A fresh Python process running a short script against the kit: for what only a process of its
own can show (interpreter exit, first use of process-wide state, the log bridge's first record)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import main_mod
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
    try:
        return subprocess.run([*CHILD, sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=timeout, env=kit_env())
    except subprocess.TimeoutExpired as hung:
        raise AssertionError(f"broken rule: {hang_breaks}: the script did not end within "
                             f"{timeout:g} s\n{_text(hung.stdout)[-2000:]}"
                             f"{_text(hung.stderr)[-3000:]}") from None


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
