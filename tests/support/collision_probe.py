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

from simulated_hand.fake_hand import HostModbusRouter
from simulated_hand.motor_hand import VELOCITIES as STATUS_WINDOW
from .fixtures import attached_hand
from .probe_module import load_probe, needs_probe  # noqa: F401  (the mark its users take)
from .trajectory_hand import status_window  # noqa: F401  (the hand preset)

PROBE = load_probe()
PROBE_MODBUS = HostModbusRouter()


@pytest.fixture
def probe_hand():
    """A fake hand answering the probe module's host Modbus callables."""
    yield from attached_hand(PROBE_MODBUS, PROBE)
