"""What the suite's own set-up (tests/conftest.py) keeps, seen in a run of a small test file with
it: a test that passed leaves no process running, a hang past a test's bound names its rule, a
Debug check that ends the process says which rule broke, and a warning in the project's own code
fails the test that gave it."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import pytest

from tests.support import leftovers
from tests.support.probe_module import load_probe, needs_probe
from tests.support.python_process import CHILD, kit_env
from tests.support.rules import MAKER_NEVER_WAITS, NO_OWN_WARNING, NO_PROCESS_LEFT
from tests.support.skips import OUTSIDE_THE_KIT

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_suite(tmp_path: pathlib.Path, source: str) -> subprocess.CompletedProcess:
    """Runs `source` as a test file with the suite's configuration and set-up."""
    test = tmp_path / "test_case.py"
    test.write_text(textwrap.dedent(source))
    return subprocess.run([*CHILD, sys.executable, "-m", "pytest", "-c",
                           str(ROOT / "pyproject.toml"), "-p", "tests.conftest", "-p",
                           "no:cacheprovider", "-q", str(test)],
                          cwd=ROOT, env=kit_env(), capture_output=True, text=True, timeout=120)


def still_running(marker: str) -> list[str]:
    """The processes left to this one (it adopts orphans) whose command line has `marker`."""
    return [c for c in leftovers.end_leftovers() if marker in c]


def test_a_passed_test_with_a_rule_bound_leaves_no_watcher_running(tmp_path):
    ended = run_suite(tmp_path, """
        import pytest

        @pytest.mark.bound(37, rule="a rule of the case")
        def test_passes():
            pass
        """)
    assert ended.returncode == 0, ended.stdout + ended.stderr
    assert not still_running("36.5"), f"broken rule: {NO_PROCESS_LEFT}: the watcher's wait"


def test_a_passed_test_that_leaves_a_process_running_fails_naming_the_rule(tmp_path):
    ended = run_suite(tmp_path, """
        import subprocess

        def test_passes_but_leaves_a_sleep():
            subprocess.Popen(["sleep", "41"])
        """)
    assert ended.returncode == 1 and NO_PROCESS_LEFT in ended.stdout, ended.stdout + ended.stderr
    assert "sleep 41" in ended.stdout
    assert not still_running("sleep 41"), "the process left was ended"


def test_a_test_past_its_bound_names_the_rule_it_breaks(tmp_path):
    ended = run_suite(tmp_path, """
        import time
        import pytest

        @pytest.mark.bound(1, rule="a rule of the case")
        def test_hangs():
            time.sleep(30)
        """)
    assert ended.returncode != 0
    assert "ended at its bound of 1 s: broken rule: a rule of the case" in ended.stderr, \
        ended.stderr[-3000:]


@needs_probe
def test_a_failed_debug_check_shows_its_sentence_in_the_run(tmp_path):
    """A Debug check ends the test process at once: its sentence must not stay in a capture that
    the process never prints."""
    if not load_probe().DeviceContext().probe_debug_checks():
        pytest.skip(OUTSIDE_THE_KIT + "a build without Debug checks (NDEBUG)")
    ended = run_suite(tmp_path, """
        from tests.support.probe_module import load_probe

        async def test_a_maker_polls_its_own_tally():
            await load_probe().DeviceContext().probe_wait_for_own_record("poll")
        """)
    assert ended.returncode != 0
    assert MAKER_NEVER_WAITS in ended.stdout + ended.stderr, ended.stdout + ended.stderr[-3000:]


# Where a warning is given and what it is: whether it fails the test that gave it.
WARNINGS = {
    "in the tests": ("warnings.warn_explicit('w', RuntimeWarning, OWN, 1)", True),
    "a deprecation in the tests": (
        "warnings.warn_explicit('w', DeprecationWarning, OWN, 1)", False),
    "in the build tree": ("warnings.warn_explicit('w', RuntimeWarning, BUILT, 1)", False),
    "in a library": ("warnings.warn_explicit('w', RuntimeWarning, warnings.__file__, 1)", False),
    "an exception a thread could only report": (
        "t = threading.Thread(target=lambda: 1 / 0); t.start(); t.join()", True),
}


@pytest.mark.parametrize("case", WARNINGS)
def test_a_warning_in_the_projects_own_code_fails_the_test_that_gave_it(tmp_path, case):
    statement, fails = WARNINGS[case]
    ended = run_suite(tmp_path, f"""
        import threading
        import warnings

        OWN = {str(ROOT / "tests" / "test_x.py")!r}
        BUILT = {str(ROOT / "build" / "native" / "x.py")!r}

        def test_gives_a_warning():
            {statement}
        """)
    said = ended.stdout + ended.stderr[-3000:]
    assert ended.returncode == (1 if fails else 0), said
    assert (f"broken rule: {NO_OWN_WARNING}" in ended.stdout) == fails, said
    assert "1 warning" in ended.stdout, "the warning is shown as any other: " + said
