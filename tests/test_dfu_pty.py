"""The firmware update on a serial line: a Modbus RTU context on a pty, answered by the scripted
update peer."""

import pytest

from tests.support.dfu_roads import PTY
from tests.support.dfu_scenarios import (  # noqa: F401  (collected here, run on this road)
    test_abort_at_each_state,
    test_cancelled_update_frees_the_context_and_tells_the_device_nothing,
    test_completed_update_reports_every_state_and_chunk,
    test_failed_update_ends_with_its_error,
    test_left_over_state_blocks_the_next_start_until_abort,
    test_refused_finish_of_the_main_firmware_still_completes,
    test_update_without_callbacks_prints_the_kits_own_lines,
)


@pytest.fixture
def road():
    return PTY
