"""The firmware update with the host Modbus callables installed: the reads and single writes of a
Modbus RTU context go to the callables, its chunk blocks (never handed to the host) over its pty;
the scripted update peer answers both."""

import pytest

from tests.support.dfu_roads import HOST_MODBUS_ROAD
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
    return HOST_MODBUS_ROAD


async def test_chunks_never_go_to_the_host_callables(road, tmp_path):
    from tests.support.dfu_peer import DfuPeer
    from tests.support.dfu_roads import fresh_slave_id
    from tests.support.dfu_scenarios import start, write_firmware

    peer = DfuPeer()
    async with road.context(peer) as ctx:
        assert await start(ctx, fresh_slave_id(), write_firmware(tmp_path, 3 * road.chunk)) == ()
    by_transport = {(r.transport, r.address) for r in peer.requests if r.kind == "write"}
    assert by_transport == {("host_modbus", 502), ("rtu", 506)}
