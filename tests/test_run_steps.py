"""The steps of the test command (scripts/test_steps.sh, which scripts/test.sh runs its steps
with): a step that fails keeps no other from running, save those that need what it makes, and the
run ends with one line a step, passed, failed or not run and why, and fails when any did not pass.
"""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Steps as test.sh writes them: functions of several commands, one of which may fail.
STEPS = """
fails_first() { echo "[1/9] Building"; echo "src/a.cpp:3:1: error: expected ';'"; false;
                echo "went on after a failure"; }
passes() { echo "1 failed, 2 passed in 0.10s"; echo "12 passed in 3.40s"; }
fails_last() { echo "E   AssertionError: a wrong value";
               echo "FAILED tests/test_x.py::test_y - AssertionError: a wrong value";
               echo "ERROR tests/test_x.py::test_z - E";
               echo "1 failed, 1 error in 0.20s"; false; }
fails_quietly() { echo "what it did last"; echo; false; }
fails_a_check() { echo "1/2 Test #1: A.Holds ..............   Passed    0.01 sec";
                  echo "2/2 Test #2: A.Breaks .............***Failed    0.02 sec";
                  echo "[ RUN      ] A.Breaks"; echo "../../tests/native/a_test.cpp:12: Failure";
                  echo "50% tests passed, 1 tests failed out of 2"; false; }
"""

CASES = {
    "every step passes": (
        'step "a" passes; after "a" "b" passes',
        0, ["a: passed in TIME (12 passed in 3.40s)", "b: passed in TIME (12 passed in 3.40s)"],
        "steps: 2 passed, 0 failed"),
    "a failure stops only what needs it, and names its first error and its log": (
        'step "a" fails_first; after "a" "b" passes; step "c" passes; step "d" fails_last; '
        'step "e" fails_quietly',
        1, ["a: failed in TIME: src/a.cpp:3:1: error: expected ';' (log: LOGS/a.log)",
            "b: not run: a did not pass",
            "c: passed in TIME (12 passed in 3.40s)",
            "d: failed in TIME (1 failed, 1 error in 0.20s): FAILED tests/test_x.py::test_y - "
            "AssertionError: a wrong value (log: LOGS/d.log)",
            "e: failed in TIME: what it did last (log: LOGS/e.log)"],
        "steps: 1 passed, 3 failed, 1 skipped"),
    "a step that needs any of several": (
        'step "a" fails_quietly; step "b" passes; after_any "a" "b" -- "c" passes; '
        'after_any "a" "e" -- "d" passes; add_to_outcome "c" "a not looked at"; '
        'add_to_outcome "d" "never shown"',
        1, ["a: failed in TIME: what it did last (log: LOGS/a.log)",
            "b: passed in TIME (12 passed in 3.40s)",
            "c: passed in TIME (12 passed in 3.40s); a not looked at",
            "d: not run: none of a, e passed"],
        "steps: 2 passed, 1 failed, 1 skipped"),
    "a failed native test names the place of its first failed check": (
        'step "a" fails_a_check',
        1, ["a: failed in TIME (50% tests passed, 1 tests failed out of 2): 2/2 Test #2: A.Breaks "
            "***Failed 0.02 sec at tests/native/a_test.cpp:12 (log: LOGS/a.log)"],
        "steps: 0 passed, 1 failed"),
    "a step noted elsewhere": (
        'note "a" "passed"; note "b" "not run: its interpreter lacks pip"',
        1, ["a: passed", "b: not run: its interpreter lacks pip"],
        "steps: 1 passed, 0 failed, 1 skipped"),
}


@pytest.mark.parametrize("case", CASES)
def test_every_step_runs_and_the_summary_says_how_each_ended(case, tmp_path):
    script, status, lines, closing = CASES[case]
    ran = subprocess.run(
        ["bash", "-c", f"set -euo pipefail\nsource scripts/test_steps.sh\n{STEPS}\n{script}\n"
                       "summary"],
        cwd=ROOT, env={"PATH": "/usr/bin:/bin", "STEP_LOGS": str(tmp_path)},
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    out = ran.stdout
    assert ran.returncode == status, out + ran.stderr
    assert "went on after a failure" not in out, "a step ends at its first failed command"
    summary = [re.sub(r" in \d+m\d\ds", " in TIME", " ".join(line.split())).replace(
                   str(tmp_path), "LOGS")
               for line in out.split("== summary\n", 1)[1].splitlines()]
    assert summary == [*lines, closing], out
    # Each step that ran keeps its output.
    assert (tmp_path / "a.log").exists() == ("note" not in script)


# A build's log as ninja prints it from build/native, and which of its warnings are the
# project's own.
BUILD_LOG = """\
[3/9] Building CXX object tests/native/CMakeFiles/native_tests.dir/a_test.cpp.o
../../tests/native/a_test.cpp:12:5: warning: unused variable 'x' [-Wunused-variable]
   12 |     int x;
In file included from /usr/include/c++/12/vector:64,
                 from ../../src/a.cpp:2:
/usr/include/c++/12/bits/stl_vector.h:107:11: warning: 'a' may be used uninitialized \
[-Wmaybe-uninitialized]
../../src/a.cpp:2:1: note: 'a' declared here
\x1b[01m\x1b[K../../src/b.hpp:7:3:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused \
[-Wunused]
{venv}/include/x.h:1:1: warning: in an environment's header [-Wother]
/tmp/elsewhere.cpp:1:1: warning: outside the checkout [-Wother]
"""


def test_the_compiler_warnings_that_count_are_those_located_in_the_projects_own_files(tmp_path):
    log = tmp_path / "build.log"
    log.write_text(BUILD_LOG.format(venv=ROOT / "build" / "venvs" / "3.12.1-0"))
    found = subprocess.run(
        ["bash", "-c", 'source scripts/compiler_warnings.sh && warnings_of_ours "$1" "$2"',
         "bash", "build/native", str(log)],
        cwd=ROOT, capture_output=True, text=True, timeout=60, check=True).stdout
    assert found.splitlines() == [
        "tests/native/a_test.cpp:12:5: warning: unused variable 'x' [-Wunused-variable]",
        "src/b.hpp:7:3: warning: unused [-Wunused]",
    ]
