"""The settings methods of the control family (protection currents, joint limits, switches, bus
settings, slave id, calibration, maintenance, status) against a fake hand on the host Modbus
callables: the requests each sends with their exact words, what it yields, and what it refuses."""

from __future__ import annotations

import logging

import pytest

from main_mod import Baudrate, BaudrateCAN, DeviceContext, Tavi3SystemStatus
from tests.support.settings_hand import (
    AUTO_CLEAR_MOTOR_ERROR,
    CANFD_BAUDRATE,
    GLOBAL_PROTECT_CURRENT,
    HARDWARE_VERSION,
    HARDWARE_VERSION_TEXT,
    JOINT_MAX_POSITION,
    JOINT_MAX_SPEED,
    JOINT_MIN_POSITION,
    JOINT_MIN_SPEED,
    JOINT_PROTECT_CURRENT,
    JOINT_PROTECT_CURRENTS,
    JOINTS,
    MOTOR_ONLINE,
    POSITION_MAXIMUMS,
    POSITION_MINIMUMS,
    RS485_BAUDRATE,
    SLAVE_ID,
    SPEED_MAXIMUMS,
    SPEED_MINIMUMS,
    SYSTEM_CURRENT,
    SYSTEM_STATUS,
    TOUCH_SCREEN,
    ZERO_OFFSET_WORDS,
    ZERO_OFFSETS,
    centi,
    seen,
    settings_hand,
    word,
)

SLAVE = 3
NAN = float("nan")
LIMITS_UPDATED = f"Updated joint position limits cache for slave {SLAVE}"
JOINT_REFUSAL = "joint_id must be 0..20"
OFFSETS_REFUSAL = "offsets_deg length must be between 1 and 21 (matching the hand SKU DOF count)"


def wr(address: int, *values: int) -> tuple:
    kind = "write_single" if len(values) == 1 else "write"
    return (kind, address, [word(v) for v in values])


def rh(address: int, count: int = 1) -> tuple:
    return ("read_holding", address, count)


def ri(address: int, count: int = 1) -> tuple:
    return ("read_input", address, count)


STATUS = {
    "system_state": 1,
    "error_code": 2,
    "current_ma": 65535,
    "voltage_v": 24,
    "power_w": 30,
    "temperature_c": 41,
}

# Method, arguments after slave_id, the requests it sends, what awaiting it yields.
EVERY_METHOD = [
    ("tavi3_set_global_protect_current", (500.7,), [wr(200, 500)], ()),
    ("tavi3_set_joint_protect_current", (3, 500.0), [wr(204, 500)], ()),
    ("tavi3_get_global_protect_current", (), [rh(200)], 65531.0),
    ("tavi3_get_all_joint_protect_currents", (), [rh(201, 21)],
     [float(c) for c in JOINT_PROTECT_CURRENTS]),
    ("tavi3_get_all_joint_position_limits", (), [rh(240, 21), rh(270, 21)],
     (centi(POSITION_MINIMUMS), centi(POSITION_MAXIMUMS))),
    ("tavi3_get_all_joint_speed_limits", (), [rh(300, 21), rh(321, 21)],
     (centi(SPEED_MINIMUMS), centi(SPEED_MAXIMUMS))),
    ("tavi3_set_teaching_mode", (False,), [wr(118, 0)], ()),
    ("tavi3_get_teaching_mode", (), [rh(118)], True),
    ("tavi3_set_touch_screen", (True,), [wr(107, 1)], ()),
    ("tavi3_get_touch_screen", (), [rh(107)], True),
    ("tavi3_factory_reset", (), [wr(103, 1)], ()),
    ("tavi3_reboot", (), [wr(111, 1)], ()),
    ("tavi3_get_rs485_baudrate", (), [rh(109)], Baudrate.Baud5Mbps),
    ("tavi3_set_rs485_baudrate", (Baudrate.Baud5Mbps,), [wr(109, 4)], ()),
    ("tavi3_get_canfd_baudrate", (), [rh(110)], BaudrateCAN.Baud5Mbps),
    ("tavi3_set_canfd_baudrate", (BaudrateCAN.Baud4Mbps,), [wr(110, 2)], ()),
    ("tavi3_get_slave_id", (), [rh(108)], 2),
    ("tavi3_set_slave_id", (255,), [wr(108, 255)], ()),
    ("tavi3_set_buzzer_switch", (True,), [wr(105, 1)], ()),
    ("tavi3_get_buzzer_switch", (), [rh(105)], True),
    ("tavi3_set_vibration_switch", (False,), [wr(106, 0)], ()),
    ("tavi3_get_vibration_switch", (), [rh(106)], False),
    ("tavi3_set_software_e_stop", (True,), [wr(119, 1)], ()),
    ("tavi3_get_software_e_stop", (), [rh(119)], False),
    ("tavi3_set_use_broadcast_id", (False,), [wr(120, 0)], ()),
    ("tavi3_get_use_broadcast_id", (), [rh(120)], True),
    ("tavi3_manual_calibration", (), [wr(113, 1)], ()),
    ("tavi3_set_zero_position", ([12.345, -0.019, 400.0],), [wr(60, 1234, -1, 32767)], ()),
    ("tavi3_set_current_position_as_zero", (), [wr(81, 1)], ()),
    ("tavi3_get_zero_position", (), [rh(60, 21)], centi(ZERO_OFFSET_WORDS)),
    ("tavi3_set_auto_calibration", (False,), [wr(112, 0)], ()),
    ("tavi3_get_auto_calibration", (), [rh(112)], True),
    ("tavi3_get_max_continuous_current", (), [rh(116)], -1.0),
    ("tavi3_set_auto_clear_motor_error", (True,), [wr(131, 1)], ()),
    ("tavi3_get_auto_clear_motor_error", (), [rh(131)], True),
    ("tavi3_get_hardware_version", (), [ri(3040, 10)], HARDWARE_VERSION_TEXT),
    ("tavi3_get_motor_online_status", (), [ri(3020, 2)], 0x8000FFFF),
    ("tavi3_set_joint_position_limits", (5, -15.0, 90.0),
     [wr(245, -1500), wr(275, 9000), rh(240, 21), rh(270, 21)], ()),
    ("tavi3_set_joint_speed_limits", (20, 10.0, 20.0), [wr(320, 1000), wr(341, 2000)], ()),
    ("tavi3_reset_finger_defaults", (), [wr(102, 1)], ()),
    ("tavi3_get_system_status", (), [ri(1800, 5)], STATUS),
    ("tavi3_get_system_current", (), [ri(1801)], 65535),
    ("tavi3_get_system_voltage", (), [ri(1802)], 24),
    ("tavi3_get_system_power", (), [ri(1803)], 30),
    ("tavi3_get_system_temperature", (), [ri(1804)], 41),
]

METHOD_ORDER = [m for m, *_ in EVERY_METHOD]


def assert_yields(value, expected) -> None:
    if isinstance(expected, dict):
        assert type(value) is Tavi3SystemStatus
        assert {k: getattr(value, k) for k in expected} == expected
    elif isinstance(expected, (bool, Baudrate, BaudrateCAN)):
        assert value is expected
    else:
        assert type(value) is type(expected)
        assert value == expected


@pytest.mark.parametrize("method,args,requests,expected", EVERY_METHOD, ids=METHOD_ORDER)
async def test_every_method_sends_its_requests_and_yields_its_value(
    host_modbus_hand, method, args, requests, expected
):
    settings_hand(SLAVE, host_modbus_hand)
    value = await getattr(DeviceContext(), method)(SLAVE, *args)
    assert seen(host_modbus_hand) == requests
    assert_yields(value, expected)


def test_methods_stand_in_the_family_order():
    names = [n for n in vars(DeviceContext) if n in set(METHOD_ORDER)]
    assert names == METHOD_ORDER


# --- words written ---------------------------------------------------------------------------

# Method, arguments after slave_id, the one register written and its word.
WRITTEN_WORDS = [
    ("tavi3_set_global_protect_current", (40000.0,), 200, 32767),
    ("tavi3_set_global_protect_current", (-40000.0,), 200, -32768),
    ("tavi3_set_global_protect_current", (-0.9,), 200, 0),
    ("tavi3_set_global_protect_current", (NAN,), 200, 0),
    ("tavi3_set_global_protect_current", (-5.0,), 200, -5),
    ("tavi3_set_joint_protect_current", (0, 12.9), 201, 12),
    ("tavi3_set_joint_protect_current", (20, 1.0), 221, 1),
    ("tavi3_set_rs485_baudrate", (Baudrate.Baud1Mbps,), 109, 0),
    ("tavi3_set_rs485_baudrate", (Baudrate.Baud2Mbps,), 109, 1),
    ("tavi3_set_rs485_baudrate", (Baudrate.Baud3Mbps,), 109, 2),
    ("tavi3_set_canfd_baudrate", (BaudrateCAN.Baud1Mbps,), 110, 0),
    ("tavi3_set_canfd_baudrate", (BaudrateCAN.Baud2Mbps,), 110, 1),
    ("tavi3_set_canfd_baudrate", (BaudrateCAN.Baud5Mbps,), 110, 3),
    ("tavi3_set_slave_id", (0,), 108, 0),
    ("tavi3_set_teaching_mode", (True,), 118, 1),
    ("tavi3_set_auto_calibration", (True,), 112, 1),
]


@pytest.mark.parametrize("method,args,address,value", WRITTEN_WORDS)
async def test_written_word(host_modbus_hand, method, args, address, value):
    assert await getattr(DeviceContext(), method)(SLAVE, *args) == ()
    assert seen(host_modbus_hand) == [wr(address, value)]


@pytest.mark.parametrize(
    "min_value,max_value,words",
    [(327.68, -327.68, (32767, -32768)), (400.0, -400.0, (32767, -32768)), (NAN, 0.53, (0, 52))],
)
async def test_limits_saturate_and_truncate(host_modbus_hand, min_value, max_value, words):
    ctx = DeviceContext()
    await ctx.tavi3_set_joint_speed_limits(SLAVE, 0, min_value, max_value)
    assert seen(host_modbus_hand) == [wr(300, words[0]), wr(321, words[1])]


@pytest.mark.parametrize(
    "offsets,words",
    [([12.5, -3.25, 0.005], [1250, -325, 0]), ([NAN] + [1.0] * 12, [0] + [100] * 12), ([0.29], [29])],
)
async def test_zero_offsets_go_from_register_60_in_one_write(host_modbus_hand, offsets, words):
    settings_hand(SLAVE, host_modbus_hand)
    await DeviceContext().tavi3_set_zero_position(SLAVE, offsets)
    assert seen(host_modbus_hand) == [wr(ZERO_OFFSETS, *words)]
    # The motors after the written ones keep their offsets.
    n = len(words)
    assert host_modbus_hand.holding_words(SLAVE, ZERO_OFFSETS + n, JOINTS - n) == ZERO_OFFSET_WORDS[n:]


# --- words read --------------------------------------------------------------------------------

# Method, register and word it reads, what it yields.
READ_WORDS = [
    ("tavi3_get_rs485_baudrate", RS485_BAUDRATE, 0, Baudrate.Baud1Mbps),
    ("tavi3_get_rs485_baudrate", RS485_BAUDRATE, 1, Baudrate.Baud2Mbps),
    ("tavi3_get_rs485_baudrate", RS485_BAUDRATE, 2, Baudrate.Baud3Mbps),
    ("tavi3_get_canfd_baudrate", CANFD_BAUDRATE, 0, BaudrateCAN.Baud1Mbps),
    ("tavi3_get_canfd_baudrate", CANFD_BAUDRATE, 1, BaudrateCAN.Baud2Mbps),
    ("tavi3_get_canfd_baudrate", CANFD_BAUDRATE, 2, BaudrateCAN.Baud4Mbps),
    ("tavi3_get_slave_id", SLAVE_ID, 126, 126),
    ("tavi3_get_slave_id", SLAVE_ID, 0x0105, 5),
    ("tavi3_get_touch_screen", TOUCH_SCREEN, 0, False),
    ("tavi3_get_touch_screen", TOUCH_SCREEN, 1, True),
    ("tavi3_get_auto_clear_motor_error", AUTO_CLEAR_MOTOR_ERROR, 0, False),
    ("tavi3_get_global_protect_current", GLOBAL_PROTECT_CURRENT, 0x8000, 32768.0),
    ("tavi3_get_max_continuous_current", 116, 0x8000, -32768.0),
]


@pytest.mark.parametrize("method,address,value,expected", READ_WORDS)
async def test_read_word(host_modbus_hand, method, address, value, expected):
    host_modbus_hand.set_holding(SLAVE, address, [value])
    assert_yields(await getattr(DeviceContext(), method)(SLAVE), expected)


@pytest.mark.parametrize(
    "words,state,code",
    [([0x0003, 0, 0, 0, 0], 0, 3), ([0x0000, 0, 0, 0, 0, 99], 0, 0), ([0xFF01, 1, 2, 3, 4], 255, 1)],
)
async def test_system_status_splits_its_first_word(host_modbus_hand, words, state, code):
    host_modbus_hand.set_input(SLAVE, SYSTEM_STATUS, words)
    ctx = DeviceContext()
    status = await ctx.tavi3_get_system_status(SLAVE)
    assert (status.system_state, status.error_code) == (state, code)
    singles = [
        await getattr(ctx, f"tavi3_get_system_{n}")(SLAVE)
        for n in ("current", "voltage", "power", "temperature")
    ]
    assert singles == [status.current_ma, status.voltage_v, status.power_w, status.temperature_c]


async def test_a_short_reply_gives_as_many_values_as_it_holds(host_modbus_hand):
    settings_hand(SLAVE, host_modbus_hand)
    ctx = DeviceContext()
    host_modbus_hand.script(kind="read_holding", address=JOINT_PROTECT_CURRENT, short=1)
    assert len(await ctx.tavi3_get_all_joint_protect_currents(SLAVE)) == 20
    host_modbus_hand.script(kind="read_holding", address=ZERO_OFFSETS, short=8)
    assert len(await ctx.tavi3_get_zero_position(SLAVE)) == 13
    host_modbus_hand.script(kind="read_holding", address=JOINT_MAX_SPEED, short=21)
    assert await ctx.tavi3_get_all_joint_speed_limits(SLAVE) == (centi(SPEED_MINIMUMS), [])


# --- failures ----------------------------------------------------------------------------------

EMPTY = "No values returned when reading register at address {} from slave 3"

# Method, arguments, the fault (kind and address of the request it hits, and how), the requests
# sent, the message of the RuntimeError.
FAILURES = [
    ("tavi3_get_system_status", (), ("read_input", SYSTEM_STATUS, "raise"), [ri(1800, 5)],
     "CommError: Failed to read system status"),
    ("tavi3_get_system_status", (), ("read_input", SYSTEM_STATUS, "short"), [ri(1800, 5)],
     "CommError: Failed to read system status"),
    ("tavi3_get_system_current", (), ("read_input", SYSTEM_CURRENT, "raise"), [ri(1801)],
     "OSError: no answer"),
    ("tavi3_get_system_current", (), ("read_input", SYSTEM_CURRENT, "short"), [ri(1801)],
     EMPTY.format(1801)),
    ("tavi3_get_touch_screen", (), ("read_holding", TOUCH_SCREEN, "raise"), [rh(107)],
     "Failed, OSError: no answer"),
    ("tavi3_get_touch_screen", (), ("read_holding", TOUCH_SCREEN, "short"), [rh(107)],
     EMPTY.format(107)),
    ("tavi3_get_max_continuous_current", (), ("read_holding", 116, "short"), [rh(116)],
     EMPTY.format(116)),
    ("tavi3_get_global_protect_current", (), ("read_holding", 200, "raise"), [rh(200)],
     "OSError: no answer"),
    ("tavi3_get_global_protect_current", (), ("read_holding", 200, "short"), [rh(200)],
     EMPTY.format(200)),
    ("tavi3_get_motor_online_status", (), ("read_input", MOTOR_ONLINE, "short"), [ri(3020, 2)],
     "CommError: Motor online status read returned insufficient data, expected 2, got 1"),
    ("tavi3_get_hardware_version", (), ("read_input", HARDWARE_VERSION, "raise"), [ri(3040, 10)],
     "OSError: no answer"),
    ("tavi3_get_all_joint_speed_limits", (), ("read_holding", JOINT_MIN_SPEED, "raise"),
     [rh(300, 21)], "OSError: no answer"),
    ("tavi3_get_all_joint_position_limits", (), ("read_holding", JOINT_MAX_POSITION, "raise"),
     [rh(240, 21), rh(270, 21)], "OSError: no answer"),
    # A failed minimum sends no maximum; a failed maximum leaves the row without a re-read.
    ("tavi3_set_joint_position_limits", (1, 0.0, 1.0), ("write_single", JOINT_MIN_POSITION + 1, "raise"),
     [wr(241, 0)], "OSError: no answer"),
    ("tavi3_set_joint_position_limits", (1, 0.0, 1.0), ("write_single", JOINT_MAX_POSITION + 1, "raise"),
     [wr(241, 0), wr(271, 100)], "OSError: no answer"),
    ("tavi3_set_joint_speed_limits", (1, 0.0, 1.0), ("write_single", JOINT_MIN_SPEED + 1, "raise"),
     [wr(301, 0)], "OSError: no answer"),
    ("tavi3_reboot", (), ("write_single", 111, "raise"), [wr(111, 1)], "OSError: no answer"),
    ("tavi3_set_zero_position", ([1.0, 2.0],), ("write", ZERO_OFFSETS, "raise"),
     [wr(60, 100, 200)], "OSError: no answer"),
]


def fault(hand, kind: str, address: int, how: str) -> None:
    if how == "raise":
        hand.script(kind=kind, address=address, raise_exc=OSError("no answer"))
    else:
        hand.script(kind=kind, address=address, short=1)


@pytest.mark.parametrize("method,args,failure,requests,text", FAILURES)
async def test_failure_is_the_error_of_the_awaitable(
    host_modbus_hand, method, args, failure, requests, text
):
    settings_hand(SLAVE, host_modbus_hand)
    fault(host_modbus_hand, *failure)
    ctx = DeviceContext()
    with pytest.raises(RuntimeError) as info:
        await getattr(ctx, method)(SLAVE, *args)
    assert str(info.value) == text
    assert seen(host_modbus_hand) == requests
    # The lock was released: the context goes on.
    assert await ctx.tavi3_get_slave_id(SLAVE) == 2


@pytest.mark.parametrize(
    "method,address,value,text",
    [
        ("tavi3_get_rs485_baudrate", RS485_BAUDRATE, 3, "Invalid RS485 baudrate register value: 3"),
        ("tavi3_get_rs485_baudrate", RS485_BAUDRATE, 5, "Invalid RS485 baudrate register value: 5"),
        ("tavi3_get_rs485_baudrate", RS485_BAUDRATE, 0x0100,
         "Invalid RS485 baudrate register value: 256"),
        ("tavi3_get_canfd_baudrate", CANFD_BAUDRATE, 4, "Invalid CANFD baudrate register value: 4"),
        ("tavi3_get_canfd_baudrate", CANFD_BAUDRATE, 65535,
         "Invalid CANFD baudrate register value: 65535"),
    ],
)
async def test_a_code_that_names_no_rate_fails(host_modbus_hand, method, address, value, text):
    host_modbus_hand.set_holding(SLAVE, address, [value])
    with pytest.raises(RuntimeError) as info:
        await getattr(DeviceContext(), method)(SLAVE)
    assert str(info.value) == text


# --- refusals: no request is sent --------------------------------------------------------------

# Method, arguments (slave_id included), the exception, the start of its text (the rest of a
# conversion error is the interpreter's own).
REFUSED_AT_CALL = [
    ("tavi3_reboot", (256,), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_get_system_status", (-1,), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_get_slave_id", ("1",), TypeError, "argument 'slave_id': "),
    ("tavi3_set_slave_id", (1, 256), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_set_joint_protect_current", (1, 65536, 1.0), OverflowError,
     "out of range integral type conversion attempted"),
    ("tavi3_set_touch_screen", (1, 1), TypeError,
     "argument 'enabled': 'int' object is not an instance of 'bool'"),
    ("tavi3_set_rs485_baudrate", (1, 5), TypeError,
     "argument 'baudrate': 'int' object is not an instance of 'Baudrate'"),
    ("tavi3_set_rs485_baudrate", (1, BaudrateCAN.Baud5Mbps), TypeError,
     "argument 'baudrate': 'BaudrateCAN' object is not an instance of 'Baudrate'"),
    ("tavi3_set_canfd_baudrate", (1, Baudrate.Baud1Mbps), TypeError,
     "argument 'baudrate': 'Baudrate' object is not an instance of 'BaudrateCAN'"),
    ("tavi3_set_zero_position", (1, "123"), TypeError,
     "argument 'offsets_deg': Can't extract `str` to `Vec`"),
    ("tavi3_set_global_protect_current", (1, "500"), TypeError, "argument 'current': "),
    # Parameters convert in order: the first wrong one is the one reported.
    ("tavi3_set_joint_position_limits", (256, "x", 0.0, 0.0), OverflowError,
     "out of range integral type conversion attempted"),
    ("tavi3_set_joint_speed_limits", (1, 2, "a", None), TypeError, "argument 'min_speed': "),
]


@pytest.mark.parametrize("method,args,exc,text", REFUSED_AT_CALL)
async def test_refused_at_the_call(host_modbus_hand, method, args, exc, text):
    with pytest.raises(exc) as info:
        getattr(DeviceContext(), method)(*args)
    assert str(info.value).startswith(text)
    assert host_modbus_hand.requests == []


# Method, arguments after slave_id, the message the awaitable fails with.
REFUSED_AT_AWAIT = [
    ("tavi3_set_joint_protect_current", (21, 100.0), JOINT_REFUSAL),
    ("tavi3_set_joint_protect_current", (65535, 100.0), JOINT_REFUSAL),
    ("tavi3_set_joint_position_limits", (21, 0.0, 1.0), JOINT_REFUSAL),
    ("tavi3_set_joint_position_limits", (30, 0.0, 1.0), JOINT_REFUSAL),
    ("tavi3_set_joint_speed_limits", (21, 0.0, 1.0), JOINT_REFUSAL),
    ("tavi3_set_zero_position", ([],), OFFSETS_REFUSAL),
    ("tavi3_set_zero_position", ([1.0] * 22,), OFFSETS_REFUSAL),
]


@pytest.mark.parametrize("method,args,text", REFUSED_AT_AWAIT)
async def test_refused_when_awaited_before_any_request(host_modbus_hand, method, args, text):
    ctx = DeviceContext()
    pending = getattr(ctx, method)(SLAVE, *args)
    with pytest.raises(RuntimeError) as info:
        await pending
    assert str(info.value) == text
    assert host_modbus_hand.requests == []


# --- the joint limits row ----------------------------------------------------------------------


async def test_position_limits_setter_keeps_the_row_in_step_with_the_hand(host_modbus_hand, caplog):
    settings_hand(SLAVE, host_modbus_hand)
    ctx = DeviceContext()
    with caplog.at_level(logging.INFO, logger="kx_tavi3_sdk"):
        # The preset differs from the built-in row: the first read stores it and tells so once.
        await ctx.tavi3_get_all_joint_position_limits(SLAVE)
        assert [r.getMessage() for r in caplog.records].count(LIMITS_UPDATED) == 1
        # The hand accepts the pair: the re-read finds one pair changed.
        await ctx.tavi3_set_joint_position_limits(SLAVE, 5, -15.0, 90.0)
        assert [r.getMessage() for r in caplog.records].count(LIMITS_UPDATED) == 2
        # Reading again finds the row equal to the hand: no record.
        await ctx.tavi3_get_all_joint_position_limits(SLAVE)
        # The speed ranges never touch the row.
        await ctx.tavi3_get_all_joint_speed_limits(SLAVE)
        await ctx.tavi3_set_joint_speed_limits(SLAVE, 5, 1.0, 2.0)
        assert [r.getMessage() for r in caplog.records].count(LIMITS_UPDATED) == 2


async def test_a_failed_re_read_does_not_fail_the_position_limits_setter(host_modbus_hand, caplog):
    settings_hand(SLAVE, host_modbus_hand)
    host_modbus_hand.script(kind="read_holding", address=JOINT_MIN_POSITION, raise_exc=OSError("x"))
    with caplog.at_level(logging.DEBUG, logger="kx_tavi3_sdk"):
        assert await DeviceContext().tavi3_set_joint_position_limits(SLAVE, 0, -1.0, 1.0) == ()
    assert seen(host_modbus_hand) == [wr(240, -100), wr(270, 100), rh(240, 21)]
    assert LIMITS_UPDATED not in [r.getMessage() for r in caplog.records]


async def test_a_slave_without_a_row_still_reads_and_sets_its_limits(host_modbus_hand):
    settings_hand(250, host_modbus_hand)
    ctx = DeviceContext()
    assert await ctx.tavi3_set_joint_position_limits(250, 0, -1.0, 1.0) == ()
    minimums, maximums = await ctx.tavi3_get_all_joint_position_limits(250)
    assert (minimums[0], maximums[0]) == (-1.0, 1.0)


async def test_set_slave_id_leaves_the_context_on_the_old_id(host_modbus_hand):
    settings_hand(SLAVE, host_modbus_hand)
    ctx = DeviceContext()
    await ctx.tavi3_set_slave_id(SLAVE, 9)
    # The hand answers under its old id until the caller names the new one.
    await ctx.tavi3_get_teaching_mode(SLAVE)
    assert [r.slave for r in host_modbus_hand.requests] == [SLAVE, SLAVE]
    assert host_modbus_hand.holding_words(SLAVE, SLAVE_ID, 1) == [9]
