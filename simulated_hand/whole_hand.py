"""A fake hand with all it takes to walk the kit's whole road: who it is, its motors and its
pressure tactile sensors, at the slave id that discovery probes first.

It is made of the identity, motor and touch presets, so that what the main job shows is exactly
what the tests check.
"""

from __future__ import annotations

from .fake_hand import FakeHand
from .identity_hand import Identity, identity_hand
from .motor_hand import JOINTS, VELOCITIES, motor_hand
from .touch_hand import pressure_hand

# The first slave id that discovery probes after the broadcast id.
WHOLE_HAND_SLAVE = 0x7E

# A right hand of the touch model whose tactile sensors are of the pressure kind (vendor word 1).
WHOLE_HAND_IDENTITY = Identity("KXUTR0000001", "V3.1.4", "H1.5", hand_type_word=1, vendor_word=1)


def whole_hand(slave: int = WHOLE_HAND_SLAVE, hand: FakeHand | None = None) -> FakeHand:
    """Fills `hand` (a new one by default) with identity, motor and pressure-touch registers of
    `slave`; only `slave` answers, as on a bus with one hand."""
    hand = hand or FakeHand()
    identity_hand(slave, WHOLE_HAND_IDENTITY, hand)
    motor_hand(slave, hand)
    # At rest: a trajectory starts from the measured velocities, and the motor preset's extreme
    # ones would stretch a half-second motion to seconds.
    hand.set_input(slave, VELOCITIES, [0] * JOINTS)
    pressure_hand(slave, hand)
    hand.present = {slave}
    return hand
