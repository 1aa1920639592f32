"""Log records reach their handlers as the work that makes them runs, also when that work holds
the context's lock for its whole run: a firmware update, teaching and replay against the fake
hand on the host CAN callables. The send callable notes when each frame goes; the "CAN write"
Debug record made right before it carries the same bytes, and the handler notes when it gets it.
A record is on time when it reaches its handler while the work still runs: before the work's last
frame goes, for the frames of its first half (most of a second of work and more before it)."""

from __future__ import annotations

import logging
import re
import time

import pytest

import main_mod
from tests.support.dfu_peer import DfuPeer, DfuScript
from tests.support.dfu_roads import fresh_slave_id
from tests.support.dfu_scenarios import write_firmware
from tests.support.fixtures import HOST_CAN
from tests.support.trajectory_hand import hand_at
from simulated_hand.fake_hand import FakeHand

SLAVE = 1
CAN_WRITE = re.compile(r"^CAN write: slave_id=0x[0-9A-F]+, can_id=0x([0-9A-F]+), data=(.*)$")
REDACTED = "<redacted>"  # the data of a frame that carries a secret
TEACHING_CUE = "teach_hand: entering full-hand teaching mode"
START = [float(j) for j in range(21)]


class Stamped(logging.Handler):
    """Notes each kit record's message and when it arrived."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.arrived: list[tuple[float, str]] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.arrived.append((time.monotonic(), record.getMessage()))


@pytest.fixture
def stamped():
    """The host CAN callables with each sent frame's time, and a handler of every kit record."""
    sent: list[tuple[float, int, bytes]] = []

    def tx(slave, can_id, frame):
        sent.append((time.monotonic(), can_id, bytes(frame)))
        return HOST_CAN.tx(slave, can_id, frame)

    main_mod.set_can_tx_callback(tx)
    main_mod.set_can_rx_callback(HOST_CAN.rx)
    handler = Stamped()
    kit = logging.getLogger("kx_tavi3_sdk")
    kit.addHandler(handler)
    try:
        yield sent, handler
    finally:
        kit.removeHandler(handler)
        HOST_CAN.reset(None)


def hex_bytes(frame: bytes) -> str:
    return "[" + ", ".join(f"{b:02X}" for b in frame) + "]"


async def firmware_update(tmp_path):
    # A device that takes 5 ms per chunk: 300 chunks, some 2 s of work under the context's lock.
    HOST_CAN.reset(DfuPeer(DfuScript(chunk_delay=0.005)))
    ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
    path = write_firmware(tmp_path, 300 * 46)
    assert await ctx.tavi3_start_dfu(fresh_slave_id(), str(path), None, None, None) == ()


async def teaching(tmp_path):
    HOST_CAN.reset(hand_at(SLAVE, FakeHand(), positions=START))
    ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
    assert await ctx.tavi3_teach_hand(SLAVE, 0.3, 1.5) == [START] * 5


async def replay(tmp_path):
    HOST_CAN.reset(hand_at(SLAVE, FakeHand(), positions=START))
    ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
    frames = [[p + k for p in START] for k in range(8)]
    assert await ctx.tavi3_replay_hand(SLAVE, frames, 0.2, 2.0, 0.5) == ()


@pytest.mark.parametrize("work", [firmware_update, teaching, replay])
async def test_each_frames_record_reaches_its_handler_while_the_work_runs(stamped, tmp_path, work):
    sent, handler = stamped
    await work(tmp_path)
    writes = [(at, m) for at, m in handler.arrived if CAN_WRITE.match(m)]
    assert len(sent) > 10 and len(writes) == len(sent), "one record per frame, all handed over"
    last_frame_at = sent[-1][0]
    late = []
    for k, ((sent_at, can_id, frame), (arrived_at, message)) in enumerate(zip(sent, writes)):
        record_id, data = CAN_WRITE.match(message).groups()
        assert int(record_id, 16) == can_id
        assert data in (hex_bytes(frame), REDACTED)
        if k < len(sent) // 2 and arrived_at > last_frame_at:
            late.append(k)
    assert late == [], (f"the records of frames {late} of the first half of {len(sent)} reached "
                        "their handler only after the work's last frame")


async def test_the_teaching_cue_arrives_before_the_hand_is_taught_beyond_its_first_pose(stamped, tmp_path):
    """The cue is the user's sign to move the hand: it arrives within the first period, before
    the second pose is read."""
    sent, handler = stamped
    await teaching(tmp_path)
    cues = [at for at, m in handler.arrived if m.startswith(TEACHING_CUE)]
    assert len(cues) == 1, ("the teaching cue reaches its handler once", cues)
    # Each pose is read in a few frames (read input registers); the next pose a period later.
    reads = [at for at, _, frame in sent if frame[1] == 0x04]
    later = [at for at in reads if at - reads[0] > 0.15]
    assert later, ("teaching reads its poses a period apart", reads)
    assert cues[0] < later[0], "the cue arrives before the hand's second pose is read"
