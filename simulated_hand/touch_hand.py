"""Fake hands with tactile sensors: a pressure hand and a matrix hand.

Every register holds a value that shows a wrong address or a wrong decoding: each module's data
is numbered by module and position, so that a value read from the wrong block, or put into the
wrong module, is told apart; switches hold non-zero values other than 1 (2, 256); enumeration
registers carry a high byte (257 reads as 1, 258 as 2).
"""

from __future__ import annotations

from .fake_hand import FakeHand, seen  # noqa: F401  (the request log, in the forms below)

MODULES = 11
NAMES = ["Palm", "ThumbTip", "ThumbPad", "IndexTip", "IndexPad", "MiddleTip", "MiddlePad",
         "RingTip", "RingPad", "PinkyTip", "PinkyPad"]

# --- pressure map ----------------------------------------------------------------------------
PRESSURE_ENABLE = 4000
TOUCH_CLEAR_ALL = 4011
TOUCH_CLEAR = 4012
TOUCH_DATA_TYPE = 4023
TOUCH_VALUE_TYPE = 4024
FORCE_TARE_ALL = 4025
FORCE_TARE = 4026
SUMMARY = 4100
SUMMARY_LENGTH = 42
PRESSURE_BASES = [4200, 4250, 4290, 4350, 4400, 4460, 4500, 4560, 4600, 4660, 4700]
PRESSURE_COUNTS = [36, 31, 57, 21, 52, 21, 52, 21, 52, 21, 52]

# --- matrix map ------------------------------------------------------------------------------
MATRIX_SERIAL = 5003
MATRIX_RESTART_ALL = 5179
MATRIX_RESTART = 5180
MATRIX_POINT_COUNT = 5191
MATRIX_OUTPUT_MODE_ALL = 5202
MATRIX_OUTPUT_MODE = 5203
MATRIX_TARE_ALL = 5214
MATRIX_TARE = 5215
MATRIX_TARE_STATUS_ALL = 5226
MATRIX_TARE_STATUS = 5227
MATRIX_DATA = 5240
MATRIX_BLOCK = 60
MATRIX_ENABLE = 5900


def matrix_base(module: int) -> int:
    return MATRIX_DATA + MATRIX_BLOCK * module


def serial_register(module: int) -> int:
    return MATRIX_SERIAL + 16 * module


# --- contents --------------------------------------------------------------------------------

def pressure_values(module: int) -> list[int]:
    return [1000 * (module + 1) + i for i in range(PRESSURE_COUNTS[module])]


SUMMARY_VALUES = [40000 + i for i in range(SUMMARY_LENGTH)]


def matrix_block(module: int) -> list[int]:
    """The 60 registers of a module's matrix block."""
    return [20000 + 100 * module + i for i in range(MATRIX_BLOCK)]


# Point counts of the matrix hand: below, at and above the 60-register block, and 0.
MATRIX_COUNTS = [16, 20, 57, 21, 60, 0, 52, 61, 52, 21, 52]
# Switches: 2 and 256 count as on; module 5 is off.
MATRIX_ENABLES = [1, 2, 1, 256, 1, 0, 1, 1, 1, 1, 1]
MATRIX_MASK = 0x7FF & ~(1 << 5)
PRESSURE_ENABLES = [1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1]
PRESSURE_MASK = 0x405
# Tare statuses with their high bytes: 257 is Tared, 258 BusyOrFailed, 3 and 255 NotTared.
TARE_STATUSES = [0, 1, 2, 257, 258, 3, 255, 1, 2, 0, 1]
TARE_STATUS_ALL = 258
# Output modes: 257 reads as Force, 256 and 2 as AdcValue.
OUTPUT_MODES = [0, 1, 257, 256, 2, 0, 1, 0, 1, 0, 1]
OUTPUT_MODE_ALL = 257
SERIALS = [f"MX{m:02d}-{'ABCDEFGHIJK'[m]}" for m in range(MODULES)]
SERIALS[3] = "IDX"  # three characters, then zero registers
SERIALS[9] = ""  # all zero


def matrix_values(module: int, count: int | None = None) -> list[int]:
    """What a read of `count` points (the module's count by default) from its block returns: a
    count above 60 runs into the next module's block."""
    count = MATRIX_COUNTS[module] if count is None else count
    spill = matrix_block(module + 1) if module + 1 < MODULES else [0] * MATRIX_BLOCK
    return (matrix_block(module) + spill)[:count]


def pressure_hand(slave: int, hand: FakeHand | None = None, *, data_type: int = 0,
                  value_type: int = 258) -> FakeHand:
    """A pressure hand: arrays at their bases, the summary, switches, data type, value type."""
    hand = hand or FakeHand()
    for m in range(MODULES):
        hand.set_input(slave, PRESSURE_BASES[m], pressure_values(m))
    hand.set_input(slave, SUMMARY, SUMMARY_VALUES)
    hand.set_holding(slave, PRESSURE_ENABLE, PRESSURE_ENABLES)
    hand.set_holding(slave, TOUCH_DATA_TYPE, [data_type])
    hand.set_holding(slave, TOUCH_VALUE_TYPE, [value_type])
    return hand


def matrix_hand(slave: int, hand: FakeHand | None = None, *, counts: list[int] | None = None,
                enables: list[int] | None = None) -> FakeHand:
    """A matrix hand: blocks, point counts, switches, output modes, tare statuses, serials."""
    hand = hand or FakeHand()
    for m in range(MODULES):
        hand.set_holding(slave, matrix_base(m), matrix_block(m))
        hand.set_holding(slave, serial_register(m), FakeHand.text_words(SERIALS[m], 16))
    hand.set_holding(slave, MATRIX_POINT_COUNT, MATRIX_COUNTS if counts is None else counts)
    hand.set_holding(slave, MATRIX_ENABLE, MATRIX_ENABLES if enables is None else enables)
    hand.set_holding(slave, MATRIX_OUTPUT_MODE_ALL, [OUTPUT_MODE_ALL] + OUTPUT_MODES)
    hand.set_holding(slave, MATRIX_TARE_STATUS_ALL, [TARE_STATUS_ALL] + TARE_STATUSES)
    # The summary registers hold values too: a matrix sample must not read them.
    hand.set_input(slave, SUMMARY, SUMMARY_VALUES)
    return hand


# --- faults ----------------------------------------------------------------------------------

BUS_DOWN = "OSError: bus down"


def fail(hand: FakeHand, kind: str, address: int | None = None, times: int | None = 1) -> None:
    """The next `times` requests of `kind` at `address` (any address: None) fail."""
    hand.script(kind=kind, address=address, times=times, raise_exc=OSError("bus down"))


def short(hand: FakeHand, kind: str, address: int, by: int) -> None:
    """The next reply at `address` holds `by` values fewer than asked."""
    hand.script(kind=kind, address=address, short=by)


# --- the request log -------------------------------------------------------------------------

def rh(address: int, count: int = 1) -> tuple:
    return ("read_holding", address, count)


def ri(address: int, count: int = 1) -> tuple:
    return ("read_input", address, count)


def wr(address: int, *values: int) -> tuple:
    return ("write_single" if len(values) == 1 else "write", address, list(values))
