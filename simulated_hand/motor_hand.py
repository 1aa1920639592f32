"""A fake hand with its motor registers filled: the status window (velocities, positions,
currents and error codes of the 21 motors), the temperatures, the motors' serial numbers and
their firmware words.

Every block holds values that show a wrong decoding: negative signed words, words that read
differently as unsigned, extreme words at both ends, and distinct values per motor.
"""

from __future__ import annotations

import struct

from .fake_hand import FakeHand

JOINTS = 21

# Input registers.
VELOCITIES = 2030
POSITIONS = 2060
CURRENTS = 2090
ERROR_CODES = 2120
TEMPERATURES = 2150
MOTOR_SN = 3060
FIRMWARE = 3300
STATUS_WINDOW_WORDS = 111

# Holding registers of the commands.
SINGLE_JOINT = 1000
MULTI_JOINT = 1010
JOINT_MIT = 1050
HAND_MIT = 1100
GROUPED_KP = 1300
GROUPED_KD = 1321
GROUPED_POSITIONS = 1342
GROUPED_VELOCITIES = 1363
GROUPED_TORQUES = 1384
FINGER = 1500
THUMB = 1510
FINGER_MIT = 1520
THUMB_MIT = 1550
CALIBRATION_CURRENT = 114
MAX_CONTINUOUS_CURRENT = 116
CLEAR_MOTOR_ERROR = 117


def word(value: int) -> int:
    """A signed value as its 16-bit register word."""
    return value & 0xFFFF


def f32(value: float) -> float:
    """The single-precision value the kit computes, as Python sees it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def signed(w: int) -> int:
    return w - 0x10000 if w & 0x8000 else w


def centi(words: list[int]) -> list[float]:
    """Signed words of hundredths as the kit reads them (a division in single precision, which
    a double division rounded once to single precision equals)."""
    return [f32(signed(w) / 100.0) for w in words]


# Register contents, by block: joint j's word at index j.
VELOCITY_WORDS = [word(-150 * j + 7) for j in range(JOINTS - 2)] + [0x7FFF, 0x8000]
POSITION_WORDS = [word(1234), word(-1500), 0xFFFF] + [word(100 * j - 999) for j in range(3, JOINTS)]
CURRENT_WORDS = [0xFC18, 0x7FFF] + [word(-10 * j) for j in range(2, JOINTS)]
ERROR_CODE_WORDS = [0xFFFF, 0x8001] + [j << 4 for j in range(2, JOINTS)]
TEMPERATURE_WORDS = [0xFFFF] + [30 + j for j in range(1, JOINTS)]
FIRMWARE_WORDS = [0x0102, 0xFF00, 0x0A03, 0] + [0x0100 + j for j in range(4, JOINTS)]
MOTOR_SNS = [f"MSN{j:02d}-{'X' * (j % 5)}" for j in range(JOINTS)]


def status_window() -> list[int]:
    """The 111 words from 2030: four blocks of 21 with their 9-word gaps (filled, since a
    decode that reads a gap must show)."""
    gap = [0x5A5A] * 9
    return VELOCITY_WORDS + gap + POSITION_WORDS + gap + CURRENT_WORDS + gap + ERROR_CODE_WORDS


def motor_hand(slave: int, hand: FakeHand | None = None) -> FakeHand:
    """Fills `hand` (a new one by default) with the motor registers of `slave`."""
    hand = hand or FakeHand()
    hand.set_input(slave, VELOCITIES, status_window())
    hand.set_input(slave, TEMPERATURES, TEMPERATURE_WORDS)
    hand.set_input(slave, FIRMWARE, FIRMWARE_WORDS)
    for j, sn in enumerate(MOTOR_SNS):
        hand.set_input(slave, MOTOR_SN + 10 * j, FakeHand.text_words(sn))
    return hand


def seen(hand: FakeHand, slave: int, since: int = 0) -> list[tuple]:
    """The requests to `slave` from index `since` on: ("write", address, values) for writes of
    either kind (the host callable does not tell them apart) and (kind, address, count) for
    reads."""
    return [
        ("write", r.address, r.values) if r.kind.startswith("write") else (r.kind, r.address, r.count)
        for r in hand.requests[since:]
        if r.slave == slave
    ]
