"""What the collision protection tests need beyond the fake hand.

The real module has no way yet to make a joint collision-active (only the detection step of the
motions does that), so the activation tests use the test copy of the module (`frame_probe`, made by
the native build), whose extra rows mark a joint active at a chosen age and run one detection step
against the hand behind its own host callables. Its host callable slots are its own, separate from
`main_mod`'s.

`status_window` is the hand preset: the 111 input registers from 2030 that the bulk status read
takes.
"""

from __future__ import annotations


import pytest

from simulated_hand.fake_hand import FakeHand, HostModbusRouter
from .probe_module import load_probe

STATUS_WINDOW = 2030
STATUS_WORDS = 111
STALL = 0x0100
JOINTS = 21


PROBE = load_probe()
PROBE_MODBUS = HostModbusRouter()

needs_probe = pytest.mark.skipif(PROBE is None, reason="the native test build makes frame_probe")


@pytest.fixture
def probe_hand():
    """A fake hand answering the probe module's host Modbus callables."""
    PROBE_MODBUS.install(PROBE)
    hand = FakeHand()
    PROBE_MODBUS.target = hand
    yield hand
    PROBE_MODBUS.target = None


def status_window(stalls=(), positions=None, currents=None) -> list[int]:
    """The status window of a hand whose joints in `stalls` report a stall: velocities 0,
    positions in degrees (x 100 on the wire), currents in mA, status words."""
    words = [0] * STATUS_WORDS
    for j in range(JOINTS):
        if positions is not None:
            words[30 + j] = round(positions[j] * 100) & 0xFFFF
        if currents is not None:
            words[60 + j] = round(currents[j]) & 0xFFFF
        words[90 + j] = STALL if j in stalls else 0
    return words
