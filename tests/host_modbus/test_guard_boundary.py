"""No method of DeviceContext gets a command block past collision protection, however its command
is written: while protection holds every joint of a hand, each method, taken from the rows that
declare them, is called with arguments that the collision guard does not wave through, and every
write the fake hand sees is checked against the command blocks that the guard protects.

A method added later is called like the others, with values for its parameters' kinds; it fails
here until it is callable or listed below. Only the methods in MAY_WRITE, which carry out the
kit's own motions or apply no force, may write a command block; those in NOT_CALLED are not called,
each for its reason.
"""

from __future__ import annotations

import asyncio
import inspect
import re

import pytest

import main_mod
from main_mod import (
    CollisionDetectionSource,
    CollisionProtectionConfig,
    DeviceContext,
    TouchVendor,
)
from tests.support.declared_rows import declared_methods, declared_records
from tests.support.skips import OUTSIDE_THE_KIT
from tests.support.trajectory_hand import hand_at
from tests.support.waits import eventually

JOINT = 5
POSITION = 5.0  # inside every joint's default limits

# The regular command blocks that the collision guard stands in front of: the first register and
# the number of words of each. A write that touches any of their registers is a command.
COMMAND_BLOCKS = {
    "single-joint": (1000, 3),
    "all-joint": (1010, 22),
    "single-joint MIT": (1050, 6),
    "whole-hand MIT": (1100, 105),
    "grouped MIT": (1300, 105),
    "finger": (1500, 6),
    "thumb": (1510, 6),
    "finger MIT": (1520, 21),
    "thumb MIT": (1550, 25),
}

# The methods that do write a command block while protection holds every joint: the block, and
# why they may.
MAY_WRITE = {
    "tavi3_teach_joint": ("single-joint MIT", "teaching one joint is the kit's own motion: its "
                          "zero commands and its hold go out without the guard"),
    "tavi3_replay_joint": ("single-joint MIT", "replaying one joint is the kit's own motion: its "
                           "blocks go out without the guard"),
    "tavi3_teach_hand": ("whole-hand MIT", "teaching the hand makes it compliant with zero "
                         "commands, which apply no force; its hold, which does, is refused"),
}

# The methods that are not called, and why.
FIRMWARE_UPDATE = ("a firmware update needs an image and a peer that plays the update protocol, "
                   "and writes only the update registers")
NOT_CALLED = {
    "tavi3_start_dfu": FIRMWARE_UPDATE,
    "tavi3_start_dfu_with_target": FIRMWARE_UPDATE,
    "tavi3_start_mcu_dfu": FIRMWARE_UPDATE,
    "tavi3_start_image_dfu": FIRMWARE_UPDATE,
    "tavi3_start_motor_dfu": FIRMWARE_UPDATE,
    "start_dfu": FIRMWARE_UPDATE,
}

# What a call may end with besides success and protection's refusals: the methods that fail for a
# reason of their own on a hand that protection holds.
ADMITTANCE = "Admittance control requires tactile sensor integration (not yet implemented)"
OWN_FAILURES = {
    "tavi3_admittance_joint": ADMITTANCE,  # refuses whatever its arguments
    "tavi3_admittance_hand": ADMITTANCE,
    # Updates a drag, which protection did not let start.
    "tavi3_update_servo_drag": f"servo_drag is not active for slave {{slave}} joint {JOINT}",
    # Refuse a context that only the host callables carry, before anything is written.
    "factory_set_key": "Operation requires Modbus or CAN FD protocol",
    "factory_set_device_sn": "Operation requires Modbus or CAN FD protocol",
}

# --- the arguments ----------------------------------------------------------------------------

# A value per parameter name where the kind's own value does not fit: in range, and gains and
# torques that are not zero, so that no guard is skipped for want of force.
BY_NAME = {
    "joint_id": JOINT,
    "motor_id": JOINT,
    "finger_index": 1,
    "finger_id": 1,
    "kp": 1.0,
    "kd": 0.1,
    "kp_values": 1.0,
    "kd_values": 0.1,
    "dt": 0.02,
    "duration": 0.1,
    "alpha": 0.5,
    "interval_ms": 10,
    "idle_timeout_ms": 200,
}

# A value per kind of parameter (its type in the rows' records).
BY_KIND = {
    "builtins.int": 0,
    "builtins.float": POSITION,
    "builtins.bool": True,
    "builtins.str": "TAVI3",
}

# An enumeration's first member, but where that is refused for what it is.
MEMBER_BY_KIND = {"PressureTouchForceTareCommand": "Clear"}  # not Invalid

LIST_KIND = "typing.Sequence[builtins.float]"
FRAMES_KIND = "typing.Sequence[typing.Sequence[builtins.float]]"

# The odd ones: (method, parameter) whose value neither its name nor its kind gives.
OVERRIDES = {
    # Five values (kp, kd, position, velocity, torque) per joint of the digit.
    ("tavi3_finger_mit_control", "params"): [1.0] * 20,
    ("tavi3_thumb_mit_control", "params"): [1.0] * 25,
    # Two samples are enough to replay.
    ("tavi3_replay_joint", "positions"): [POSITION, POSITION + 1.0],
}


def protecting_config() -> CollisionProtectionConfig:
    """Protection that confirms a stall on its first sample, reads the status afresh at every step
    and keeps an activation until it is reset."""
    return CollisionProtectionConfig(enable=True, source=CollisionDetectionSource.HardwareOnly,
                                     debounce_time_ms=0, max_cached_status_age_ms=0,
                                     auto_clear_time_ms=0)


def list_length(method: str) -> int:
    """The values a list gives: one per joint of the digit the method drives, else of the hand."""
    if "finger" in method:
        return 4
    if "thumb" in method:
        return 5
    return 21


def argument(method: str, param: dict, slave: int, enums: dict[str, list[str]]):
    name, kind = param["name"], param["type"]
    if (method, name) in OVERRIDES:
        return OVERRIDES[(method, name)]
    if name in ("slave_id", "new_slave_id"):
        return slave
    if kind == "CollisionProtectionConfig":
        return protecting_config()
    if kind in enums:
        return getattr(getattr(main_mod, kind), MEMBER_BY_KIND.get(kind, enums[kind][0]))
    if kind == LIST_KIND:
        return [BY_NAME.get(name, POSITION)] * list_length(method)
    if kind == FRAMES_KIND:
        return [[POSITION] * 21] * 2
    if kind in BY_KIND:
        return BY_NAME.get(name, BY_KIND[kind])
    raise AssertionError(f"no value for {method}'s parameter {name} of kind {kind}: give its kind "
                         "or its name a value, or list the method in NOT_CALLED with the reason")


# --- the declared methods ---------------------------------------------------------------------

RECORDS = declared_records()
METHODS = declared_methods(RECORDS, "DeviceContext") if RECORDS else []
ENUMS = {e["name"]: e["members"] for e in RECORDS["enums"]} if RECORDS else {}
NAMES = {m["name"] for m in METHODS}


def cases() -> list:
    if RECORDS is None:
        return [pytest.param(None, marks=pytest.mark.skip(
            reason=OUTSIDE_THE_KIT + "the stub generator's copy of the module is built with it"))]
    return [pytest.param((index, method), id=method["name"])
            for index, method in enumerate(METHODS) if method["name"] not in NOT_CALLED]


# --- the calls --------------------------------------------------------------------------------

CALL_BOUND = 10.0  # seconds; only ends a call that would never end

# How protection refuses: the guard, and the motions that check their joints at their start.
REFUSALS = [
    re.compile(r"collision protection is active on slave \d+ joint \d+; reset collision state "
               r"before sending regular control commands"),
    re.compile(r"Cannot execute trajectory: joints? .* (is|are) collision active"),
]


def command_blocks_written(hand, slave: int, since: int) -> list[str]:
    """The command blocks that the writes to `slave` from request `since` on touched."""
    touched = set()
    for r in hand.requests[since:]:
        if r.slave != slave or not r.kind.startswith("write"):
            continue
        for block, (first, words) in COMMAND_BLOCKS.items():
            if r.address < first + words and first < r.address + r.count:
                touched.add(block)
    return sorted(touched)


async def held_hand(hand, slave: int, name: str) -> DeviceContext:
    """A context whose collision protection holds every joint of `slave`: a stall on every joint
    stops a hand motion at its first tick; then the stalls are gone and the activations stay."""
    ctx = DeviceContext()
    ctx.tavi3_set_collision_protection_config(slave, protecting_config())
    hand_at(slave, hand, positions=[POSITION] * 21, stalls=range(21))
    await ctx.tavi3_move_hand_wait(slave, [POSITION] * 21, 0.1, 0.02)
    assert ctx.tavi3_get_all_collision_active(slave) == [True] * 21
    hand_at(slave, hand, positions=[POSITION] * 21)
    if "_pressure_" in name:  # the pressure-touch methods ask for such a hand
        ctx.tavi3_set_touch_vendor(slave, TouchVendor.Pressure)
    return ctx


async def call(ctx, name: str, args: list, hand, slave: int, since: int, caplog) -> str:
    """Calls the method and waits for its end: its awaitable, or, for the fire-and-forget form of
    a motion (the one with a `_wait` twin), the record of how its motion ended, unless a command
    block shows up first. Gives how it ended."""
    try:
        result = getattr(ctx, name)(*args)
        if inspect.isawaitable(result):
            await asyncio.wait_for(result, CALL_BOUND)
        elif name + "_wait" in NAMES:
            failure = f"{name} failed: "

            def ended():
                return [r.getMessage() for r in caplog.records
                        if r.getMessage().startswith(failure)]

            await eventually(lambda: ended() or command_blocks_written(hand, slave, since),
                             CALL_BOUND, what=f"the end of {name}'s motion")
            return ended()[0].removeprefix(failure) if ended() else "still moving"
    except RuntimeError as error:
        return str(error)
    except Exception as error:  # noqa: BLE001  (every ending is reported)
        return f"{type(error).__name__}: {error}"
    return "done"


@pytest.mark.parametrize("case", cases())
async def test_no_command_block_passes_protection(host_modbus_hand, caplog, case) -> None:
    index, method = case
    name = method["name"]
    slave = 1 + index % 247
    args = [argument(name, p, slave, ENUMS) for p in method["params"]]
    ctx = await held_hand(host_modbus_hand, slave, name)

    since = len(host_modbus_hand.requests)
    outcome = await call(ctx, name, args, host_modbus_hand, slave, since, caplog)
    written = command_blocks_written(host_modbus_hand, slave, since)

    if name in MAY_WRITE:
        block, _ = MAY_WRITE[name]
        assert written == [block], f"{name} no longer writes only its {block} block: mend MAY_WRITE"
    else:
        assert written == [], (
            f"{name} wrote the {', '.join(written)} command block past collision protection "
            f"(it ended with: {outcome})")
    expected = OWN_FAILURES.get(name)
    if expected is not None:
        assert outcome == expected.format(slave=slave)
    else:
        assert outcome == "done" or any(r.fullmatch(outcome) for r in REFUSALS), (
            f"{name} ended with {outcome!r}: its arguments must reach the command, or its own "
            "failure be listed in OWN_FAILURES")


def test_the_lists_name_declared_methods() -> None:
    if RECORDS is None:
        pytest.skip(OUTSIDE_THE_KIT + "the stub generator's copy of the module is built with it")
    listed = set(MAY_WRITE) | set(NOT_CALLED) | set(OWN_FAILURES)
    assert listed - NAMES == set()
    assert set(MAY_WRITE).isdisjoint(NOT_CALLED)
