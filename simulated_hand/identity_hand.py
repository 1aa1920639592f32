"""A fake hand that knows who it is: serial number, versions, side, touch vendor, joint limits.

Shared by the end-to-end tests of every road (pty, host Modbus callables, host CAN callables)
and by the register round-trip benchmark.
"""

from __future__ import annotations

from dataclasses import dataclass

from .fake_hand import FakeHand

SERIAL_NUMBER = 3050
FIRMWARE_VERSION = 3030
HARDWARE_VERSION = 3040
TOUCH_VENDOR = 135
HAND_TYPE = 101
SLAVE_ID = 108
JOINT_MIN = 240
JOINT_MAX = 270
JOINTS = 21

# The reads of one identity sequence, in the order the hand sees them.
IDENTITY_READS = [
    ("read_input", SERIAL_NUMBER, 10),
    ("read_holding", TOUCH_VENDOR, 1),
    ("read_input", FIRMWARE_VERSION, 10),
    ("read_input", HARDWARE_VERSION, 10),
    ("read_holding", HAND_TYPE, 1),
    ("read_holding", JOINT_MIN, JOINTS),
    ("read_holding", JOINT_MAX, JOINTS),
]

LIMITS_UPDATED = "Updated joint position limits cache for slave {}"


@dataclass
class Identity:
    serial_number: str = "KXUTR0123456"
    firmware_version: str = "V3.1.4"
    hardware_version: str = "H1.5"
    hand_type_word: int = 1
    vendor_word: int = 1
    # Limits in hundredths of a degree, signed; distinct per joint so that no built-in row matches.
    minimums: tuple[int, ...] = tuple(-1500 + 7 * j for j in range(JOINTS))
    maximums: tuple[int, ...] = tuple(9000 + 11 * j for j in range(JOINTS))


def identity_hand(slave: int, identity: Identity | None = None, hand: FakeHand | None = None) -> FakeHand:
    """Fills `hand` (a new one by default) with the identity registers of `slave`."""
    ident = identity or Identity()
    hand = hand or FakeHand()
    hand.set_holding(slave, SLAVE_ID, [slave])
    hand.set_input(slave, SERIAL_NUMBER, FakeHand.text_words(ident.serial_number))
    hand.set_input(slave, FIRMWARE_VERSION, FakeHand.text_words(ident.firmware_version))
    hand.set_input(slave, HARDWARE_VERSION, FakeHand.text_words(ident.hardware_version))
    hand.set_holding(slave, HAND_TYPE, [ident.hand_type_word])
    hand.set_holding(slave, TOUCH_VENDOR, [ident.vendor_word])
    hand.set_holding(slave, JOINT_MIN, list(ident.minimums))
    hand.set_holding(slave, JOINT_MAX, list(ident.maximums))
    return hand


def reads_of(hand: FakeHand, slave: int, since: int = 0) -> list[tuple[str, int, int]]:
    """(kind, address, count) of the requests to `slave` recorded from index `since` on."""
    return [(r.kind, r.address, r.count) for r in hand.requests[since:] if r.slave == slave]


def limit_updates(records, slave: int) -> int:
    """How many log records tell that the context's joint limits row of `slave` changed."""
    text = LIMITS_UPDATED.format(slave)
    return sum(1 for r in records if r.getMessage() == text)
