"""Rules of the kit's log records that no handler sees broken: a record that its target's logger
would not take is never formatted, and a record maker never waits for its own record (the Debug
checks stop one that does, naming the rule)."""

from __future__ import annotations

import logging
import signal

import pytest

from tests.support.probe_module import probe_or_skip
from tests.support.python_process import run_python
from tests.support.rules import LEVEL_BEFORE_FORMAT, MAKER_NEVER_WAITS, WAITED_FOR_AT_HAND_OVER
from tests.support.skips import OUTSIDE_THE_KIT

probe = probe_or_skip()

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5

# Each case: the Python level set on the target's logger (or on its parent, for "parent"), the
# kit's level of the record that lets the bridge learn the logger's levels, the level of the
# record made then, and whether that one's argument may be formatted.
LEVEL_CASES = {
    "below the logger's level": ("own", logging.INFO, INFO, DEBUG, False),
    "at the logger's level": ("own", logging.INFO, INFO, INFO, True),
    "below a level set on a parent logger": ("parent", logging.WARNING, WARN, INFO, False),
    "Error on a disabled logger": ("disabled", logging.DEBUG, ERROR, ERROR, False),
    "Trace, which never reaches Python": ("own", logging.DEBUG, DEBUG, TRACE, False),
}


@pytest.mark.parametrize("where, python_level, learnt_with, level, formatted",
                         list(LEVEL_CASES.values()), ids=list(LEVEL_CASES))
def test_a_record_the_logger_would_not_take_is_never_formatted(where, python_level, learnt_with,
                                                               level, formatted, request):
    ctx = probe.DeviceContext()
    case = request.node.callspec.id.replace(" ", "_").replace("'", "").replace(",", "")
    target = f"kx_tavi3_sdk::probe_levels::{case}::records"
    # The parent first: a logger made before it would hang from the kit's own logger.
    parent = logging.getLogger(f"kx_tavi3_sdk.probe_levels.{case}")
    logger = logging.getLogger(target.replace("::", "."))
    assert logger.parent is parent
    (parent if where == "parent" else logger).setLevel(python_level)
    logger.disabled = where == "disabled"
    try:
        # The target's first record is formatted: the bridge learns the logger's levels with it.
        assert ctx.probe_log_counted(target, learnt_with) == 1
        made = ctx.probe_log_counted(target, level)
    finally:
        logger.disabled = False
    if formatted:
        assert made == 1, "a record the logger takes is formatted once"
    else:
        assert made == 0, f"broken rule: {LEVEL_BEFORE_FORMAT}: its argument was formatted"


# --- a record maker never waits for its own record -----------------------------------------------

MAKER = """
import asyncio, importlib.util
found = importlib.util.spec_from_file_location("frame_probe", {path!r})
probe = importlib.util.module_from_spec(found)
found.loader.exec_module(probe)
async def main():
    return await probe.DeviceContext().probe_wait_for_own_record({how!r})
print("returned:", asyncio.run(main()), flush=True)
"""


@pytest.mark.parametrize("how, check", [("take", WAITED_FOR_AT_HAND_OVER),
                                        ("poll", MAKER_NEVER_WAITS)],
                         ids=["takes its records", "polls its tally"])
def test_a_maker_that_waits_for_its_own_record_is_stopped_naming_the_rule(how, check):
    """The call's work, under the context's lock, waits for the record it made: the Debug check
    ends the process at once, and says why."""
    if not probe.DeviceContext().probe_debug_checks():
        pytest.skip(OUTSIDE_THE_KIT + "a build without Debug checks (NDEBUG)")
    ended = run_python(MAKER.format(path=probe.__file__, how=how), timeout=60,
                       hang_breaks=f"{MAKER_NEVER_WAITS}: the maker hangs, unchecked")
    assert ended.returncode == -signal.SIGABRT and check in ended.stderr, (
        f"broken rule: {MAKER_NEVER_WAITS}: the Debug check did not stop the maker with {check!r}"
        f" (exit {ended.returncode})\n{ended.stdout}{ended.stderr[-3000:]}")
