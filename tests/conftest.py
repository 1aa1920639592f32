"""Shared set-up of the Python tests."""

import contextlib
import faulthandler
import logging
import os
import subprocess

# The kit's long waits (the firmware update's bounds) a tenth as long, for this process and every
# process it starts.
os.environ.setdefault("KX_TAVI3_TEST_WAIT_SCALE", "0.1")

# The log bridge caches each target's logger and enabled levels on the target's first record, and
# never looks again: the kit's loggers must be at Debug before the module can log anything.
logging.getLogger("kx_tavi3_sdk").setLevel(logging.DEBUG)

import main_mod  # noqa: E402,F401  (deliberately after the logging set-up)

import pytest  # noqa: E402

from tests.support import fake_schedule, leftovers, own_warnings  # noqa: E402
from tests.support.python_process import CHILD  # noqa: E402
from tests.support.skips import OUTSIDE_THE_KIT  # noqa: E402


# A method that went missing must not turn its tests into quiet skips.

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    _leftover_failure(item, report)
    if not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if reason.removeprefix("Skipped: ").startswith(OUTSIDE_THE_KIT):
        return
    report.outcome = "failed"
    report.longrepr = f"skipped for a reason inside the kit: {reason}"


# A broken concurrency rule (a record handed over under a lock, a GIL holder waiting for a kit
# lock) shows as a hang: each test gets a bound past which the process ends with every Python
# thread's stack printed, instead of holding the suite for ever. The dump goes to the stderr that
# the test capture left alone, so that it is seen. A test that could hang names a bound of its
# own, well under the suite's, with `@pytest.mark.bound(seconds)`, and names the rule a hang would
# break with `rule=`: a watcher in a process of its own, which needs no GIL, prints the rule just
# before the stacks. The processes a test starts (tests/support/python_process.py) end with the
# test process.
TEST_TIME_BOUND = float(os.environ.get("KX_TAVI3_TEST_TIME_BOUND", "300"))
_uncaptured_stderr = None
_watcher_key = pytest.StashKey[subprocess.Popen]()
_passed_key = pytest.StashKey[bool]()


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    global _uncaptured_stderr
    config.addinivalue_line("markers", "bound(seconds, rule=...): the test's own time bound")
    config.addinivalue_line("markers", f"{fake_schedule.TIGHT}: a pass needs the premise a "
                                       "failure needs (tests/support/fake_schedule.py)")
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture:
        capture.suspend_global_capture()
    try:
        _uncaptured_stderr = os.dup(2)
    finally:
        if capture:
            capture.resume_global_capture()
    leftovers.adopt_orphans()
    config.pluginmanager.register(own_warnings, "own_warnings")
    config.pluginmanager.register(fake_schedule, "fake_schedule")


# Every run of a test is judged on the premise its fakes kept, and one whose fakes missed their
# schedule is made again (tests/support/fake_schedule.py); each run has the test's bound, and
# starts with no process that a run before it left.
@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    fake_schedule.run_judged(item, nextitem, lambda run: _bounded(item, run))
    return True


@contextlib.contextmanager
def _bounded(item, run: int):
    if run > 1:
        leftovers.end_leftovers()
    if _uncaptured_stderr is not None:
        own = item.get_closest_marker("bound")
        bound = min(own.args[0], TEST_TIME_BOUND) if own else TEST_TIME_BOUND
        rule = own.kwargs.get("rule") if own else None
        if rule:
            item.stash[_watcher_key] = _rule_watcher(bound, rule, item.nodeid)
        faulthandler.dump_traceback_later(bound, exit=True, file=_uncaptured_stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        _end_watcher(item)


def _rule_watcher(bound: float, rule: str, test: str) -> subprocess.Popen:
    """Prints, shortly before `bound` passes, which rule the test's hang breaks. One process and
    no child of its own (the shell's `read` waits, on a pipe that this process never writes), so
    that ending it ends the whole watcher; at this process's end it goes too, silently."""
    text = f"{test} ended at its bound of {bound:g} s: broken rule: {rule}"
    script = 'read -t "$1"; [ $? -gt 128 ] && printf "%s\\n" "$2" >&2'
    return subprocess.Popen([*CHILD, "bash", "-c", script, "watcher", str(max(bound - 0.5, 0.1)),
                             text], stdin=subprocess.PIPE, stderr=_uncaptured_stderr)


def _end_watcher(item) -> None:
    watcher = item.stash.get(_watcher_key, None)
    if watcher is not None:
        del item.stash[_watcher_key]
        watcher.kill()
        watcher.wait()
        watcher.stdin.close()


def _leftover_failure(item, report) -> None:
    """A test that passed fails at its teardown when a process it started still runs."""
    if report.when == "call" or (report.when == "setup" and not report.passed):
        item.stash[_passed_key] = report.passed
    if report.when != "teardown" or not report.passed or not item.stash.get(_passed_key, False):
        return
    _end_watcher(item)
    left = leftovers.end_leftovers()
    if left:
        report.outcome = "failed"
        report.longrepr = (f"broken rule: {leftovers.RULE}: still running after the test, now "
                           "ended: " + "; ".join(left))
