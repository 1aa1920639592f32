"""The firmware update through the host CAN callables: a CAN FD context, every request a Modbus
RTU frame in a CAN FD frame, answered by the scripted update peer."""

import pytest

from tests.support.dfu_peer import ABORTED, STARTING, DfuPeer, DfuScript, Heard
from tests.support.dfu_roads import HOST_CAN_ROAD, fresh_slave_id
from tests.support.dfu_scenarios import (  # noqa: F401  (collected here, run on this road)
    start,
    test_abort_at_each_state,
    test_cancelled_update_frees_the_context_and_tells_the_device_nothing,
    test_completed_update_reports_every_state_and_chunk,
    test_failed_update_ends_with_its_error,
    test_left_over_state_blocks_the_next_start_until_abort,
    test_refused_finish_of_the_main_firmware_still_completes,
    test_update_without_callbacks_prints_the_kits_own_lines,
    write_firmware,
)


@pytest.fixture
def road():
    return HOST_CAN_ROAD


async def test_every_chunk_block_is_one_frame(road, tmp_path):
    from tests.support.fixtures import HOST_CAN

    peer = DfuPeer()
    async with road.context(peer) as ctx:
        assert await start(ctx, fresh_slave_id(), write_firmware(tmp_path, 100)) == ()
        frames = [f for _, _, f in HOST_CAN.sent if f[1] == 0x10 and f[2:4] == b"\x01\xfa"]
    # [0, 138] at 502, then three blocks of 27 registers at 506, each one 64-byte frame.
    assert peer.total == 138
    assert [len(b) for b in peer.blocks] == [27, 27, 27]
    assert len(frames) == 3 and {len(f) for f in frames} == {64}


async def test_device_that_is_never_ready_times_out_after_15s(road, tmp_path):
    peer = DfuPeer(DfuScript(ready_delay=3600))
    heard = Heard()
    async with road.context(peer) as ctx:
        with pytest.raises(RuntimeError,
                           match=r"^Timeout waiting for Tavi3 OTA ready status \(waited 15s\)$"):
            await start(ctx, fresh_slave_id(), write_firmware(tmp_path, 46), heard, wait=5)
    assert heard.state_values() == [STARTING, ABORTED]
