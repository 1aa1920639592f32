"""A fake hand with its settings registers filled: joint limits, protection currents, switches,
bus settings, zero offsets, the system block, the motor online mask and the hardware version.

Every value is chosen so that a wrong decoding shows: signed words that read differently as
unsigned, switches holding non-zero values other than 1, a slave id with a high byte.
"""

from __future__ import annotations

from simulated_hand.fake_hand import FakeHand, seen  # noqa: F401  (the request log)
from simulated_hand.motor_hand import JOINTS, centi, word  # noqa: F401

# Holding registers.
ZERO_OFFSETS = 60
SET_CURRENT_AS_ZERO = 81
RESET_FINGER_DEFAULTS = 102
FACTORY_RESET = 103
BUZZER = 105
VIBRATION = 106
TOUCH_SCREEN = 107
SLAVE_ID = 108
RS485_BAUDRATE = 109
CANFD_BAUDRATE = 110
REBOOT = 111
AUTO_CALIBRATION = 112
MANUAL_CALIBRATION = 113
CALIBRATION_CURRENT = 114
MAX_CONTINUOUS_CURRENT = 116
TEACHING_MODE = 118
SOFTWARE_E_STOP = 119
USE_BROADCAST_ID = 120
AUTO_CLEAR_MOTOR_ERROR = 131
GLOBAL_PROTECT_CURRENT = 200
JOINT_PROTECT_CURRENT = 201
JOINT_MIN_POSITION = 240
JOINT_MAX_POSITION = 270
JOINT_MIN_SPEED = 300
JOINT_MAX_SPEED = 321

# Input registers.
SYSTEM_STATUS = 1800
SYSTEM_CURRENT = 1801
SYSTEM_VOLTAGE = 1802
SYSTEM_POWER = 1803
SYSTEM_TEMPERATURE = 1804
MOTOR_ONLINE = 3020
HARDWARE_VERSION = 3040

HARDWARE_VERSION_TEXT = "H1.5"


# Register contents, by block.
POSITION_MINIMUMS = [word(-1500 + 7 * j) for j in range(JOINTS)]
POSITION_MAXIMUMS = [word(9000 + 11 * j) for j in range(JOINTS)]
SPEED_MINIMUMS = [word(-100 - j) for j in range(JOINTS)]
SPEED_MAXIMUMS = [word(1000 + 10 * j) for j in range(JOINTS)]
JOINT_PROTECT_CURRENTS = [500 + j for j in range(JOINTS)]
ZERO_OFFSET_WORDS = [word(-150), 1234] + [word(-325)] * (JOINTS - 2)

HOLDING = {
    ZERO_OFFSETS: ZERO_OFFSET_WORDS,
    BUZZER: [2],
    VIBRATION: [0],
    TOUCH_SCREEN: [0xFFFF],
    SLAVE_ID: [0x0102],
    RS485_BAUDRATE: [4],
    CANFD_BAUDRATE: [3],
    AUTO_CALIBRATION: [2],
    MAX_CONTINUOUS_CURRENT: [word(-1)],
    TEACHING_MODE: [1],
    SOFTWARE_E_STOP: [0],
    USE_BROADCAST_ID: [7],
    AUTO_CLEAR_MOTOR_ERROR: [7],
    GLOBAL_PROTECT_CURRENT: [word(-5)],
    JOINT_PROTECT_CURRENT: JOINT_PROTECT_CURRENTS,
    JOINT_MIN_POSITION: POSITION_MINIMUMS,
    JOINT_MAX_POSITION: POSITION_MAXIMUMS,
    JOINT_MIN_SPEED: SPEED_MINIMUMS,
    JOINT_MAX_SPEED: SPEED_MAXIMUMS,
}

INPUT = {
    SYSTEM_STATUS: [0x0102, 0xFFFF, 24, 30, 41],
    MOTOR_ONLINE: [0xFFFF, 0x8000],
    HARDWARE_VERSION: FakeHand.text_words(HARDWARE_VERSION_TEXT),
}


def settings_hand(slave: int, hand: FakeHand | None = None) -> FakeHand:
    """Fills `hand` (a new one by default) with the settings registers of `slave`."""
    hand = hand or FakeHand()
    for address, words in HOLDING.items():
        hand.set_holding(slave, address, words)
    for address, words in INPUT.items():
        hand.set_input(slave, address, words)
    return hand
