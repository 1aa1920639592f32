"""What the trajectory, teaching and replay tests need of the fake hand: a status window with
chosen positions, velocities and stall flags, and decoders of the MIT command blocks the motions
write, with the time the hand saw each one."""

from __future__ import annotations

from simulated_hand.fake_hand import FakeHand
from simulated_hand.motor_hand import (
    FINGER_MIT,
    HAND_MIT,
    JOINT_MIT,
    JOINTS,
    STATUS_WINDOW_WORDS,
    THUMB_MIT,
    VELOCITIES,
    signed,
)

STALL = 0x0100
THUMB_BLOCK_ORDER = (4, 3, 0, 1, 2)  # joints 20, 19, 16, 17, 18


def status_window(positions=None, velocities=None, stalls=()) -> list[int]:
    """The 111 words from 2030: velocities (rpm) and positions (degrees) x 100, status words."""
    words = [0] * STATUS_WINDOW_WORDS
    for j in range(JOINTS):
        if velocities is not None:
            words[j] = round(velocities[j] * 100) & 0xFFFF
        if positions is not None:
            words[30 + j] = round(positions[j] * 100) & 0xFFFF
        words[90 + j] = STALL if j in stalls else 0
    return words


def hand_at(slave: int, hand: FakeHand, positions=None, velocities=None, stalls=()) -> FakeHand:
    hand.set_input(slave, VELOCITIES, status_window(positions, velocities, stalls))
    return hand


def mit_set(words: list[int]) -> tuple:
    """kp, kd, position, velocity, torque of one set, as the hand reads them."""
    kp, kd, pos, vel, tq = words
    return (kp / 100, kd / 100, signed(pos) / 100, signed(vel) / 100, signed(tq))


def joint_commands(hand: FakeHand, slave: int = 1) -> list[tuple]:
    """(time, joint, set) of every single-joint MIT block."""
    return [
        (r.at, r.values[0], mit_set(r.values[1:6]))
        for r in hand.requests_of("write")
        if r.slave == slave and r.address == JOINT_MIT
    ]


def hand_commands(hand: FakeHand, slave: int = 1) -> list[tuple]:
    """(time, [set of joint 0, ..., set of joint 20]) of every whole-hand MIT block."""
    return [
        (r.at, [mit_set(r.values[5 * j : 5 * j + 5]) for j in range(JOINTS)])
        for r in hand.requests_of("write")
        if r.slave == slave and r.address == HAND_MIT
    ]


def thumb_commands(hand: FakeHand, slave: int = 1) -> list[tuple]:
    """(time, [set of joint 16, ..., set of joint 20]) of every thumb MIT block."""
    out = []
    for r in hand.requests_of("write"):
        if r.slave == slave and r.address == THUMB_MIT:
            placed = [mit_set(r.values[5 * k : 5 * k + 5]) for k in range(5)]
            sets = [None] * 5
            for k, caller_index in enumerate(THUMB_BLOCK_ORDER):
                sets[caller_index] = placed[k]
            out.append((r.at, sets))
    return out


def finger_commands(hand: FakeHand, slave: int = 1) -> list[tuple]:
    """(time, finger index, [sets of the finger's joints, ascending]) of every finger block."""
    return [
        (r.at, r.values[0], [mit_set(r.values[1 + 5 * k : 6 + 5 * k]) for k in range(4)])
        for r in hand.requests_of("write")
        if r.slave == slave and r.address == FINGER_MIT
    ]


def status_reads(hand: FakeHand, slave: int = 1) -> list:
    return [r for r in hand.requests_of("read_input") if r.slave == slave and r.address == VELOCITIES]
