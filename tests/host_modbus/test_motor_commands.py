"""The joint, MIT, motor, finger and thumb methods of DeviceContext against a fake hand served
through the host Modbus callables: the exact register words each method sends, the values it
reads back, and the errors that leave the bus untouched."""

from __future__ import annotations

import math

import pytest

import main_mod
from main_mod import ControlMode, DeviceContext
from simulated_hand.motor_hand import (
    CALIBRATION_CURRENT,
    CLEAR_MOTOR_ERROR,
    CURRENTS,
    ERROR_CODE_WORDS,
    ERROR_CODES,
    FINGER,
    FINGER_MIT,
    FIRMWARE,
    GROUPED_KD,
    GROUPED_KP,
    GROUPED_POSITIONS,
    GROUPED_TORQUES,
    GROUPED_VELOCITIES,
    HAND_MIT,
    JOINT_MIT,
    MAX_CONTINUOUS_CURRENT,
    MOTOR_SN,
    MOTOR_SNS,
    MULTI_JOINT,
    POSITION_WORDS,
    POSITIONS,
    SINGLE_JOINT,
    STATUS_WINDOW_WORDS,
    TEMPERATURE_WORDS,
    TEMPERATURES,
    THUMB,
    THUMB_MIT,
    VELOCITIES,
    VELOCITY_WORDS,
    CURRENT_WORDS,
    centi,
    f32,
    motor_hand,
    seen,
    signed,
    word,
)

SLAVE = 1


def W(address: int, values: list[int]) -> tuple:
    return ("write", address, [word(v) for v in values])


def R(address: int, count: int) -> tuple:
    return ("read_input", address, count)


# Interleaved and grouped MIT lists whose words are easy to state: joint j has kp j, kd 0.5,
# position -j, velocity j / 4 and torque 10 j (all exact in binary).
KP = [float(j) for j in range(21)]
KD = [0.5] * 21
POS = [-float(j) for j in range(21)]
VEL = [j / 4 for j in range(21)]
TQ = [10.0 * j for j in range(21)]
INTERLEAVED = [w for j in range(21) for w in (100 * j, 50, -100 * j, 25 * j, 10 * j)]
GROUPED = [100 * j for j in range(21)] + [50] * 21 + [-100 * j for j in range(21)] + [
    25 * j for j in range(21)
] + [10 * j for j in range(21)]


def mit_words(values: list[float]) -> list[int]:
    """Sets of (kp, kd, position, velocity, torque) of small integers: all x 100 but the torque."""
    return [int(v) if i % 5 == 4 else int(100 * v) for i, v in enumerate(values)]


THUMB_MIT_VALUES = [float(v) for v in range(25)]
THUMB_MIT_WORDS = [
    w for g in (4, 3, 0, 1, 2) for w in mit_words(THUMB_MIT_VALUES[5 * g : 5 * g + 5])
]

# method, arguments, the requests the hand sees, the awaited result.
CASES = [
    # --- motor methods ---
    ("tavi3_set_motor_position", (SLAVE, 3, 45.5), [W(SINGLE_JOINT, [3, 0, 4550])], ()),
    ("tavi3_set_motor_current", (SLAVE, 4, -1.9), [W(SINGLE_JOINT, [4, 2, -1])], ()),
    (
        "tavi3_set_motor_mit",
        (SLAVE, 5, 10.0, -3.0, 100.0, 1.5, 0.2),
        [W(JOINT_MIT, [5, 150, 20, 1000, -300, 100])],
        (),
    ),
    # An MIT position is not clamped to the joint's limits: a NaN goes out as 0, as do NaN gains.
    (
        "tavi3_set_motor_mit",
        (SLAVE, 5, math.nan, math.nan, math.nan, math.nan, 0.2),
        [W(JOINT_MIT, [5, 0, 20, 0, 0, 0])],
        (),
    ),
    # Joint 0 is limited to -15..15 degrees, joint 1 to 0..85.
    (
        "tavi3_set_all_motor_positions",
        (SLAVE, [90.0, -5.0, 12.347]),
        [W(MULTI_JOINT, [0, 1500, 0, 1234])],
        (),
    ),
    ("tavi3_set_motor_velocity", (SLAVE, 6, 327.68), [W(SINGLE_JOINT, [6, 1, 32767])], ()),
    (
        "tavi3_set_all_motor_velocities",
        (SLAVE, range(25)),
        [W(MULTI_JOINT, [1] + [100 * j for j in range(21)])],
        (),
    ),
    (
        "tavi3_set_all_motor_currents",
        (SLAVE, tuple(float(-j) for j in range(21))),
        [W(MULTI_JOINT, [2] + [-j for j in range(21)])],
        (),
    ),
    ("tavi3_get_all_motor_positions", (SLAVE,), [R(POSITIONS, 21)], centi(POSITION_WORDS)),
    ("tavi3_get_all_motor_velocities", (SLAVE,), [R(VELOCITIES, 21)], centi(VELOCITY_WORDS)),
    (
        "tavi3_get_all_motor_currents",
        (SLAVE,),
        [R(CURRENTS, 21)],
        [float(signed(w)) for w in CURRENT_WORDS],
    ),
    (
        "tavi3_get_motor_status_data",
        (SLAVE,),
        [R(VELOCITIES, STATUS_WINDOW_WORDS)],
        {
            "statuses": ERROR_CODE_WORDS,
            "velocities": centi(VELOCITY_WORDS),
            "positions": centi(POSITION_WORDS),
            "currents": [float(signed(w)) for w in CURRENT_WORDS],
            "errors": ERROR_CODE_WORDS,
        },
    ),
    ("tavi3_clear_motor_errors", (SLAVE,), [W(CLEAR_MOTOR_ERROR, [1])], ()),
    ("tavi3_get_all_motor_status", (SLAVE,), [R(ERROR_CODES, 21)], ERROR_CODE_WORDS),
    (
        "tavi3_set_calibration_current",
        (SLAVE, 500.7),
        [W(CALIBRATION_CURRENT, [500])],
        (),
    ),
    (
        "tavi3_set_max_continuous_current",
        (SLAVE, -40000.0),
        [W(MAX_CONTINUOUS_CURRENT, [-32768])],
        (),
    ),
    ("tavi3_get_all_motor_errors", (SLAVE,), [R(ERROR_CODES, 21)], ERROR_CODE_WORDS),
    # --- finger, thumb and motor-information methods ---
    (
        "tavi3_finger_control",
        (SLAVE, 4, 2, [100.0, -50.5, 0.0, 40000.0]),
        [W(FINGER, [4, 2, 100, -50, 0, 32767])],
        (),
    ),
    (
        "tavi3_thumb_control",
        (SLAVE, 0, [1.0, 2.0, 3.0, 4.0, 5.0]),
        [W(THUMB, [0, 500, 400, 100, 200, 300])],
        (),
    ),
    (
        "tavi3_finger_mit_control",
        (SLAVE, 1, [float(v) for v in range(20)]),
        [W(FINGER_MIT, [1] + mit_words([float(v) for v in range(20)]))],
        (),
    ),
    ("tavi3_thumb_mit_control", (SLAVE, THUMB_MIT_VALUES), [W(THUMB_MIT, THUMB_MIT_WORDS)], ()),
    (
        "tavi3_get_all_motor_temperatures",
        (SLAVE,),
        [R(TEMPERATURES, 21)],
        TEMPERATURE_WORDS,
    ),
    ("tavi3_get_motor_temperature", (SLAVE, 20), [R(TEMPERATURES + 20, 1)], TEMPERATURE_WORDS[20]),
    ("tavi3_get_motor_sn", (SLAVE, 7), [R(MOTOR_SN + 70, 10)], MOTOR_SNS[7]),
    (
        "tavi3_get_all_motor_sns",
        (SLAVE,),
        [R(MOTOR_SN + 10 * j, 10) for j in range(21)],
        MOTOR_SNS,
    ),
    (
        "tavi3_get_motor_fw_versions",
        (SLAVE,),
        [R(FIRMWARE, 21)],
        ["1.2", "255.0", "10.3", "0.0"] + [f"1.{j}" for j in range(4, 21)],
    ),
    # --- joint and MIT control methods ---
    (
        "tavi3_single_joint_control",
        (SLAVE, 30, 3, 12.345),
        [W(SINGLE_JOINT, [30, 3, 1234])],
        (),
    ),
    (
        "tavi3_multi_joint_control",
        (SLAVE, 2, [150.7] * 21),
        [W(MULTI_JOINT, [2] + [150] * 21)],
        (),
    ),
    (
        "tavi3_joint_mit_control",
        (SLAVE, 25, 0.53, 700.0, -400.0, 1.0, 40000.0),
        [W(JOINT_MIT, [25, 52, 65535, -32768, 100, 32767])],
        (),
    ),
    (
        "tavi3_set_joint_mit_params",
        (SLAVE, 20, 1.0, 0.5, 10.0, -3.0, 100.0),
        [W(HAND_MIT + 100, [100, 50, 1000, -300, 100])],
        (),
    ),
    ("tavi3_hand_mit_control", (SLAVE, KP, KD, POS, VEL, TQ), [W(HAND_MIT, INTERLEAVED)], ()),
    (
        "tavi3_hand_mit_control_without_retry",
        (SLAVE, KP, KD, POS, VEL, TQ),
        [W(HAND_MIT, INTERLEAVED)],
        (),
    ),
    ("tavi3_set_all_mit_kp", (SLAVE, [1.0] * 20 + [0.5]), [W(GROUPED_KP, [100] * 20 + [50])], ()),
    (
        "tavi3_set_all_mit_kd",
        (SLAVE, [0.53, 700.0, -1.0] + [0.0] * 18),
        [W(GROUPED_KD, [52, 65535, 0] + [0] * 18)],
        (),
    ),
    (
        "tavi3_set_all_mit_positions",
        (SLAVE, POS),
        [W(GROUPED_POSITIONS, [-100 * j for j in range(21)])],
        (),
    ),
    (
        "tavi3_set_all_mit_velocities",
        (SLAVE, [400.0] + [math.nan] * 20),
        [W(GROUPED_VELOCITIES, [32767] + [0] * 20)],
        (),
    ),
    (
        "tavi3_set_all_mit_torques",
        (SLAVE, [-40000.0] * 21),
        [W(GROUPED_TORQUES, [-32768] * 21)],
        (),
    ),
    ("tavi3_set_all_mit_params", (SLAVE, KP, KD, POS, VEL, TQ), [W(GROUPED_KP, GROUPED)], ()),
    (
        "tavi3_set_all_mit_params_without_retry",
        (SLAVE, KP, KD, POS, VEL, TQ),
        [W(GROUPED_KP, GROUPED)],
        (),
    ),
]


def as_plain(result):
    if isinstance(result, main_mod.Tavi3MotorStatusData):
        return {f: list(getattr(result, f)) for f in ("statuses", "velocities", "positions", "currents", "errors")}
    return result


@pytest.mark.parametrize("method, args, requests, result", CASES, ids=[c[0] for c in CASES])
async def test_every_method_sends_its_words_and_reads_its_values(
    host_modbus_hand, method, args, requests, result
) -> None:
    motor_hand(SLAVE, host_modbus_hand)
    got = await getattr(DeviceContext(), method)(*args)
    assert seen(host_modbus_hand, SLAVE) == requests
    assert as_plain(got) == result


# More position rows: the clamp to the joint's limits and the motor ids it does not apply to.
@pytest.mark.parametrize(
    "motor, position, sent",
    [
        (3, 100.0, 8500),  # joint 3: 0..85 degrees
        (3, 12.347, 1234),  # truncated toward zero
        (0, -20.0, -1500),  # joint 0: -15..15 degrees
        (21, 400.0, 32767),  # past joint 20: no clamp, saturated
        (65535, -90.0, -9000),
    ],
)
async def test_motor_position_is_clamped_for_joints_only(
    host_modbus_hand, motor, position, sent
) -> None:
    await DeviceContext().tavi3_set_motor_position(SLAVE, motor, position)
    assert seen(host_modbus_hand, SLAVE) == [W(SINGLE_JOINT, [motor, 0, sent])]


@pytest.mark.parametrize(
    "positions, block",
    [([1.0] * 5, [0] + [100] * 5), ([0.0] * 25, [0] * 22), ([], [0])],
    ids=["short", "long", "empty"],
)
async def test_all_motor_positions_take_at_most_21_values(host_modbus_hand, positions, block) -> None:
    await DeviceContext().tavi3_set_all_motor_positions(SLAVE, positions)
    assert seen(host_modbus_hand, SLAVE) == [W(MULTI_JOINT, block)]


async def test_status_and_error_reads_agree(host_modbus_hand) -> None:
    motor_hand(SLAVE, host_modbus_hand)
    ctx = DeviceContext()
    assert await ctx.tavi3_get_all_motor_status(SLAVE) == await ctx.tavi3_get_all_motor_errors(SLAVE)


async def test_position_read_back_is_the_single_precision_hundredth(host_modbus_hand) -> None:
    host_modbus_hand.set_input(SLAVE, POSITIONS, [1234, word(-1500), 0x8000, 0x7FFF])
    got = await DeviceContext().tavi3_get_all_motor_positions(SLAVE)
    assert got[:4] == [12.34000015258789, -15.0, -327.67999267578125, 327.6700134277344]
    assert got[:4] == [f32(12.34), -15.0, f32(-327.68), f32(327.67)]


# --- errors ------------------------------------------------------------------------------------

# Refused at the call: no awaitable, nothing sent.
CALL_ERRORS = [
    ("tavi3_set_motor_position", (256, 0, 0.0), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_set_motor_current", (1, 65536, 0.0), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_set_motor_velocity", (1, -1, 0.0), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_set_all_motor_positions", (1, "12"), TypeError, "argument 'positions': Can't extract `str` to `Vec`"),
    # A NaN position lies within no joint's limits: the clamp could not keep it from going out as 0.
    ("tavi3_set_motor_position", (1, 5, math.nan), ValueError, "position_deg must be a number, not NaN"),
    ("tavi3_set_motor_position", (1, 25, math.nan), ValueError, "position_deg must be a number, not NaN"),
    ("tavi3_set_all_motor_positions", (1, [1.0, 2.0, math.nan]), ValueError, "positions[2] must be a number, not NaN"),
    ("tavi3_set_all_motor_currents", (1, {1.0}), TypeError, "argument 'currents': 'set' object is not an instance of 'Sequence'"),
    ("tavi3_set_motor_mit", (1, 0, 0.0, 0.0, 0.0, "kp", 0.0), TypeError, "argument 'kp': must be real number, not str"),
    ("tavi3_single_joint_control", (1, 0, ControlMode.Current, 1.0), TypeError, "argument 'mode': "),
    ("tavi3_hand_mit_control", (1, [0.0] * 21, [0.0] * 21, [0.0, "x"], [], []), TypeError, "argument 'positions': "),
    ("tavi3_finger_control", (1, 1, 0, [1.0, 2.0, 3.0]), RuntimeError, "params must have exactly 4 elements"),
    ("tavi3_finger_control", (1, 1, 0, []), RuntimeError, "params must have exactly 4 elements"),
    ("tavi3_thumb_control", (1, 0, [1.0] * 4), RuntimeError, "params must have exactly 5 elements"),
    ("tavi3_finger_mit_control", (1, 1, [0.0] * 21), RuntimeError, "params must have exactly 20 elements"),
    ("tavi3_thumb_mit_control", (1, [0.0] * 24), RuntimeError, "params must have exactly 25 elements"),
    # The length is the only check at the call: the finger index is the operation's.
    ("tavi3_finger_control", (1, 65536, 0, [0.0] * 4), OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("method, args, error, text", CALL_ERRORS)
async def test_argument_errors_raise_at_the_call(host_modbus_hand, method, args, error, text) -> None:
    with pytest.raises(error) as raised:
        getattr(DeviceContext(), method)(*args)
    assert str(raised.value).startswith(text)
    assert host_modbus_hand.requests == []


# Refused when awaited, by the operation's own checks: nothing sent.
AWAIT_ERRORS = [
    ("tavi3_finger_control", (1, 0, 0, [0.0] * 4), "finger_index must be 1..4"),
    ("tavi3_finger_control", (1, 5, 0, [0.0] * 4), "finger_index must be 1..4"),
    ("tavi3_finger_mit_control", (1, 5, [0.0] * 20), "finger_index must be 1..4"),
    ("tavi3_get_motor_temperature", (1, 21), "joint_id must be 0..20"),
    ("tavi3_get_motor_sn", (1, 21), "motor_id must be 0..20"),
    ("tavi3_set_joint_mit_params", (1, 21, 1.0, 1.0, 0.0, 0.0, 0.0), "joint_id must be 0..20"),
    ("tavi3_multi_joint_control", (1, 0, [0.0] * 20), "params must have 21 elements"),
    ("tavi3_hand_mit_control", (1, [0.0] * 21, [0.0] * 20, [0.0] * 20, [], []), "kd must have 21 elements"),
    ("tavi3_hand_mit_control_without_retry", (1, [0.0] * 21, [0.0] * 21, [0.0] * 21, [0.0] * 21, [0.0] * 22), "torques must have 21 elements"),
    ("tavi3_set_all_mit_kp", (1, [0.0] * 20), "kp must have 21 elements"),
    ("tavi3_set_all_mit_velocities", (1, [0.0] * 22), "velocities must have 21 elements"),
    ("tavi3_set_all_mit_params", (1, [], [], [], [], []), "kp must have 21 elements"),
    ("tavi3_set_all_mit_params_without_retry", (1, [0.0] * 21, [0.0] * 21, [0.0] * 21, [0.0] * 20, []), "velocities must have 21 elements"),
    # Slave ids 248..255 have no joint limits to clamp a joint's position to.
    ("tavi3_set_motor_position", (250, 0, 1.0), "slave_id 250 has no joint position limits: joint commands need a slave id in 0..247"),
    ("tavi3_set_all_motor_positions", (250, [1.0]), "slave_id 250 has no joint position limits: joint commands need a slave id in 0..247"),
]


@pytest.mark.parametrize("method, args, text", AWAIT_ERRORS)
async def test_operation_checks_fail_the_awaitable_and_send_nothing(
    host_modbus_hand, method, args, text
) -> None:
    ctx = DeviceContext()
    future = getattr(ctx, method)(*args)
    with pytest.raises(RuntimeError) as raised:
        await future
    assert str(raised.value) == text
    assert host_modbus_hand.requests == []
    # The context's lock is free again.
    await ctx.tavi3_clear_motor_errors(1)


async def test_slave_without_entry_is_written_where_no_clamp_is_needed(host_modbus_hand) -> None:
    ctx = DeviceContext()
    await ctx.tavi3_set_motor_position(250, 21, 1.0)
    await ctx.tavi3_set_all_motor_positions(250, [])
    await ctx.tavi3_set_all_mit_kp(255, [1.0] * 21)
    assert [r.slave for r in host_modbus_hand.requests] == [250, 250, 255]


# --- failed reads ------------------------------------------------------------------------------


async def test_status_record_of_a_short_reply_is_refused(host_modbus_hand) -> None:
    motor_hand(SLAVE, host_modbus_hand)
    host_modbus_hand.script(kind="read_input", address=VELOCITIES, short=61)
    with pytest.raises(RuntimeError) as raised:
        await DeviceContext().tavi3_get_motor_status_data(SLAVE)
    assert str(raised.value) == "CommError: Bulk read returned insufficient data, expected 111, got 50"


async def test_status_record_of_a_failed_read_says_so(host_modbus_hand) -> None:
    host_modbus_hand.script(kind="read_input", address=VELOCITIES, raise_exc=OSError("bus down"))
    with pytest.raises(RuntimeError) as raised:
        await DeviceContext().tavi3_get_motor_status_data(SLAVE)
    assert str(raised.value) == "CommError: Failed to perform bulk read for motor status"


async def test_list_reads_hand_back_what_the_reply_holds(host_modbus_hand) -> None:
    motor_hand(SLAVE, host_modbus_hand)
    host_modbus_hand.script(kind="read_input", address=POSITIONS, short=1)
    host_modbus_hand.script(kind="read_input", address=FIRMWARE, words=[0x0A03] * 23)
    ctx = DeviceContext()
    assert await ctx.tavi3_get_all_motor_positions(SLAVE) == centi(POSITION_WORDS[:20])
    assert await ctx.tavi3_get_motor_fw_versions(SLAVE) == ["10.3"] * 23


async def test_temperature_of_an_empty_reply_is_refused(host_modbus_hand) -> None:
    host_modbus_hand.script(kind="read_input", address=TEMPERATURES + 3, short=1)
    with pytest.raises(RuntimeError) as raised:
        await DeviceContext().tavi3_get_motor_temperature(SLAVE, 3)
    assert str(raised.value) == "No values returned when reading register at address 2153 from slave 1"


async def test_serial_numbers_stop_at_the_first_failed_motor(host_modbus_hand) -> None:
    motor_hand(SLAVE, host_modbus_hand)
    host_modbus_hand.script(kind="read_input", address=MOTOR_SN + 70, raise_exc=OSError("motor 7 silent"))
    with pytest.raises(RuntimeError) as raised:
        await DeviceContext().tavi3_get_all_motor_sns(SLAVE)
    assert str(raised.value) == "OSError: motor 7 silent"
    assert seen(host_modbus_hand, SLAVE) == [R(MOTOR_SN + 10 * j, 10) for j in range(8)]
