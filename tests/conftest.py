"""Shared set-up of the Python tests."""

import logging
import os

# The kit's long waits (a pool thread's keep-alive, the firmware update's bounds) a tenth as
# long, for this process and every process it starts.
os.environ.setdefault("KX_TAVI3_TEST_WAIT_SCALE", "0.1")

# The log bridge caches each target's logger and enabled levels on the target's first record, and
# never looks again: the kit's loggers must be at Debug before the module can log anything.
logging.getLogger("kx_tavi3_sdk").setLevel(logging.DEBUG)

import main_mod  # noqa: E402,F401  (deliberately after the logging set-up)

import pytest  # noqa: E402

from tests.support.skips import OUTSIDE_THE_KIT  # noqa: E402


# A method that went missing must not turn its tests into quiet skips.

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if reason.removeprefix("Skipped: ").startswith(OUTSIDE_THE_KIT):
        return
    report.outcome = "failed"
    report.longrepr = f"skipped for a reason inside the kit: {reason}"
