"""The touch methods of DeviceContext against a fake hand on the host Modbus callables: the
requests each sends and what it yields on a pressure and a matrix hand, their order and doc texts,
and what they refuse, at the call or when awaited, before any request."""

from __future__ import annotations

import pytest

from main_mod import (
    DeviceContext,
    MatrixTouchOutputMode,
    MatrixTouchTareCommand,
    MatrixTouchTareStatus,
    PressureTouchForceTareCommand,
    Tavi3TouchData,
    TouchDataMode,
    TouchModuleValueType,
    TouchVendor,
)
from simulated_hand.touch_hand import (
    MATRIX_COUNTS,
    MATRIX_MASK,
    MODULES,
    PRESSURE_BASES,
    PRESSURE_COUNTS,
    PRESSURE_MASK,
    SERIALS,
    SUMMARY_VALUES,
    TARE_STATUSES,
    matrix_hand,
    matrix_values,
    pressure_hand,
    pressure_values,
    rh,
    ri,
    seen,
    serial_register,
    wr,
)

SLAVE = 3
P, M, U = TouchVendor.Pressure, TouchVendor.Matrix, TouchVendor.Unknown
Tared, Busy, NotTared = (MatrixTouchTareStatus.Tared, MatrixTouchTareStatus.BusyOrFailed,
                         MatrixTouchTareStatus.NotTared)

# Module 5 is switched off and counts 0 points.
MATRIX_SAMPLE = ([0] * 42, [matrix_values(m) for m in range(MODULES)])
PRESSURE_SAMPLE = ([0] * 42, [pressure_values(m) for m in range(MODULES)])
MATRIX_FULL_READ = [rh(5900, 11), rh(5191, 11), rh(5240, 80), rh(5360, 81), rh(5480, 60),
                    rh(5600, 121), rh(5720, 81), rh(5840, 52)]
PRESSURE_FULL_READ = [rh(4023)] + [ri(PRESSURE_BASES[m], PRESSURE_COUNTS[m]) for m in range(MODULES)]

# The vendor recorded for the slave, method, arguments after slave_id, the requests, the result.
EVERY_METHOD = [
    (P, "tavi3_set_all_touch_modules_enabled", (0x0405,), [wr(4000, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1)],
     ()),
    (M, "tavi3_set_all_touch_modules_enabled", (0xFFFF,), [wr(5900, *[1] * 11)], ()),
    (P, "tavi3_get_all_touch_modules_enabled", (), [rh(4000, 11)], PRESSURE_MASK),
    (M, "tavi3_get_all_touch_modules_enabled", (), [rh(5900, 11)], MATRIX_MASK),
    (P, "tavi3_set_touch_module_enabled", (4, False), [wr(4004, 0)], ()),
    (M, "tavi3_set_touch_module_enabled", (10, True), [wr(5910, 1)], ()),
    (U, "tavi3_get_touch_module_enabled", (2,), [rh(4002)], True),
    (M, "tavi3_get_touch_module_enabled", (3,), [rh(5903)], True),
    (U, "tavi3_calibrate_touch_zero", (), [wr(4011, 1)], ()),
    (M, "tavi3_calibrate_touch_zero", (), [wr(5214, 1)], ()),
    (P, "tavi3_calibrate_touch_zero_single", (0,), [wr(4012, 1)], ()),
    (M, "tavi3_calibrate_touch_zero_single", (10,), [wr(5225, 1)], ()),
    (M, "tavi3_set_touch_data_type", (TouchDataMode.ForceSummary,), [wr(4023, 1)], ()),
    (M, "tavi3_get_touch_data_type", (), [rh(4023)], TouchDataMode.TactileArray),
    (P, "tavi3_set_touch_module_value_type", (TouchModuleValueType.RawValue,), [wr(4024, 1)], ()),
    (M, "tavi3_set_touch_module_value_type", (TouchModuleValueType.RawValue,), [wr(5202, 0)], ()),
    (M, "tavi3_set_touch_module_value_type", (TouchModuleValueType.Force,), [wr(5202, 1)], ()),
    (P, "tavi3_get_touch_module_value_type", (), [rh(4024)], TouchModuleValueType.Force),
    (M, "tavi3_get_touch_module_value_type", (), [rh(5202)], TouchModuleValueType.Force),
    (M, "tavi3_get_touch_summary", (), [ri(4100, 42)], SUMMARY_VALUES),
    (U, "tavi3_get_touch_module_data", (2,), [ri(4290, 57)], pressure_values(2)),
    (M, "tavi3_get_touch_module_data", (7,), [rh(5191, 11), rh(5660, 61)], matrix_values(7)),
    (P, "tavi3_get_all_touch_data", (), PRESSURE_FULL_READ, PRESSURE_SAMPLE),
    (M, "tavi3_get_all_touch_data", (), MATRIX_FULL_READ, MATRIX_SAMPLE),
    # The matrix methods address the matrix registers whatever vendor the slave is recorded with.
    (P, "tavi3_get_matrix_touch_module_serial_number", (3,), [rh(5051, 16)], "IDX"),
    (U, "tavi3_get_all_matrix_touch_module_serial_numbers", (),
     [rh(serial_register(m), 16) for m in range(MODULES)], SERIALS),
    (P, "tavi3_restart_matrix_touch_modules", (), [wr(5179, 1)], ()),
    (U, "tavi3_restart_matrix_touch_module", (10,), [wr(5190, 1)], ()),
    (P, "tavi3_get_matrix_touch_module_point_count", (10,), [rh(5201)], 52),
    (M, "tavi3_get_all_matrix_touch_module_point_counts", (), [rh(5191, 11)], MATRIX_COUNTS),
    (P, "tavi3_set_matrix_touch_output_mode", (MatrixTouchOutputMode.Force,), [wr(5202, 1)], ()),
    (U, "tavi3_set_matrix_touch_module_output_mode", (10, MatrixTouchOutputMode.AdcValue),
     [wr(5213, 0)], ()),
    (P, "tavi3_get_matrix_touch_output_mode", (), [rh(5202)], MatrixTouchOutputMode.Force),
    (M, "tavi3_get_matrix_touch_module_output_mode", (3,), [rh(5206)],
     MatrixTouchOutputMode.AdcValue),
    (U, "tavi3_set_matrix_touch_tare", (MatrixTouchTareCommand.Cancel,), [wr(5214, 2)], ()),
    (P, "tavi3_set_matrix_touch_module_tare", (0, MatrixTouchTareCommand.Tare), [wr(5215, 1)], ()),
    (P, "tavi3_get_matrix_touch_tare_status", (), [rh(5226)], Busy),
    (U, "tavi3_get_matrix_touch_module_tare_status", (10,), [rh(5237)], Tared),
    (M, "tavi3_get_all_matrix_touch_module_tare_statuses", (), [rh(5227, 11)],
     [NotTared, Tared, Busy, Tared, Busy, NotTared, NotTared, Tared, Busy, NotTared, Tared]),
    (P, "tavi3_calibrate_pressure_touch_zero", (), [wr(4011, 1)], ()),
    (P, "tavi3_calibrate_pressure_touch_module_zero", (10,), [wr(4022, 1)], ()),
    (P, "tavi3_set_pressure_touch_force_tare", (PressureTouchForceTareCommand.Clear,), [wr(4025, 2)],
     ()),
    (P, "tavi3_set_pressure_touch_module_force_tare", (0, PressureTouchForceTareCommand.Clear),
     [wr(4026, 2)], ()),
    (P, "tavi3_set_pressure_touch_module_force_tare",
     (10, PressureTouchForceTareCommand.RestoreFactory), [wr(4036, 3)], ()),
]

FAMILY_ORDER = [
    "tavi3_uses_motor_api",
    "tavi3_set_all_touch_modules_enabled", "tavi3_get_all_touch_modules_enabled",
    "tavi3_set_touch_module_enabled", "tavi3_get_touch_module_enabled",
    "tavi3_calibrate_touch_zero", "tavi3_calibrate_touch_zero_single",
    "tavi3_set_touch_data_type", "tavi3_get_touch_data_type",
    "tavi3_set_touch_module_value_type", "tavi3_get_touch_module_value_type",
    "tavi3_get_touch_summary", "tavi3_get_touch_module_data", "tavi3_get_all_touch_data",
    "tavi3_get_matrix_touch_module_serial_number", "tavi3_get_all_matrix_touch_module_serial_numbers",
    "tavi3_restart_matrix_touch_modules", "tavi3_restart_matrix_touch_module",
    "tavi3_get_matrix_touch_module_point_count", "tavi3_get_all_matrix_touch_module_point_counts",
    "tavi3_set_matrix_touch_output_mode", "tavi3_set_matrix_touch_module_output_mode",
    "tavi3_get_matrix_touch_output_mode", "tavi3_get_matrix_touch_module_output_mode",
    "tavi3_set_matrix_touch_tare", "tavi3_set_matrix_touch_module_tare",
    "tavi3_get_matrix_touch_tare_status", "tavi3_get_matrix_touch_module_tare_status",
    "tavi3_get_all_matrix_touch_module_tare_statuses",
    "tavi3_calibrate_pressure_touch_zero", "tavi3_calibrate_pressure_touch_module_zero",
    "tavi3_set_pressure_touch_force_tare", "tavi3_set_pressure_touch_module_force_tare",
]


def touch_hand(hand):
    """Both sensor kinds' registers on one slave: the recorded vendor picks which are used."""
    pressure_hand(SLAVE, hand)
    matrix_hand(SLAVE, hand)
    return hand


async def context_for(vendor) -> DeviceContext:
    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(SLAVE, vendor)
    return ctx


def assert_yields(value, expected) -> None:
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[1], list):
        assert type(value) is Tavi3TouchData
        assert (value.summary, value.modules) == (expected[0], expected[1])
    elif isinstance(expected, list) and expected and not isinstance(expected[0], (int, str)):
        assert len(value) == len(expected)
        assert all(v is e for v, e in zip(value, expected))
    elif isinstance(expected, (bool, TouchDataMode, TouchModuleValueType, MatrixTouchOutputMode,
                               MatrixTouchTareStatus)):
        assert value is expected
    else:
        assert type(value) is type(expected)
        assert value == expected


@pytest.mark.parametrize(
    "vendor,method,args,requests,expected", EVERY_METHOD,
    ids=[f"{m}-{int(v)}" for v, m, *_ in EVERY_METHOD],
)
async def test_every_method_sends_its_requests_and_yields_its_value(
    host_modbus_hand, vendor, method, args, requests, expected
):
    touch_hand(host_modbus_hand)
    ctx = await context_for(vendor)
    value = await getattr(ctx, method)(SLAVE, *args)
    assert seen(host_modbus_hand) == requests
    assert_yields(value, expected)


def test_methods_stand_in_the_family_order():
    assert {m for _, m, *_ in EVERY_METHOD} == set(FAMILY_ORDER[1:])
    names = [n for n in vars(DeviceContext) if n in set(FAMILY_ORDER)]
    assert names == FAMILY_ORDER


# --- doc texts -------------------------------------------------------------------------------

FIRST_LINES = {
    "tavi3_set_all_touch_modules_enabled": "Enable or disable all 11 touch modules at once.",
    "tavi3_get_all_touch_modules_enabled": "Read the enable state of all 11 touch modules.",
    "tavi3_set_touch_module_enabled": "Enable or disable a single touch module.",
    "tavi3_get_touch_module_enabled": "Read the enable state of a single touch module.",
    "tavi3_calibrate_touch_zero": "Calibrate touch zero for the current touch vendor.",
    "tavi3_calibrate_touch_zero_single":
        "Calibrate one touch module zero for the current touch vendor.",
    "tavi3_set_touch_data_type": "Set the data type for Tavi3 touch sensor reading.",
    "tavi3_get_touch_data_type": "Read the Tavi3 touch data type configuration.",
    "tavi3_set_touch_module_value_type":
        "Set the module data value type for Tavi3 touch sensor reading.",
    "tavi3_get_touch_module_value_type":
        "Read the Tavi3 touch module data value type configuration.",
    "tavi3_get_touch_summary": "Read Tavi3 touch summary data.",
    "tavi3_get_touch_module_data": "Read tactile array data for a single Tavi3 touch module.",
    "tavi3_get_all_touch_data": "Read all Tavi3 touch data (summary + all 11 module arrays).",
    "tavi3_get_matrix_touch_module_serial_number": "Read a Matrix touch module serial number.",
    "tavi3_get_all_matrix_touch_module_serial_numbers": "Read all Matrix touch module serial numbers.",
    "tavi3_restart_matrix_touch_modules": "Restart all Matrix touch modules.",
    "tavi3_restart_matrix_touch_module": "Restart one Matrix touch module.",
    "tavi3_get_matrix_touch_module_point_count": "Read one Matrix touch module point count.",
    "tavi3_get_all_matrix_touch_module_point_counts": "Read all Matrix touch module point counts.",
    "tavi3_set_matrix_touch_output_mode": "Set all Matrix touch modules output mode.",
    "tavi3_set_matrix_touch_module_output_mode": "Set one Matrix touch module output mode.",
    "tavi3_get_matrix_touch_output_mode": "Read all Matrix touch modules output mode.",
    "tavi3_get_matrix_touch_module_output_mode": "Read one Matrix touch module output mode.",
    "tavi3_set_matrix_touch_tare": "Send Matrix touch tare command to all modules.",
    "tavi3_set_matrix_touch_module_tare": "Send Matrix touch tare command to one module.",
    "tavi3_get_matrix_touch_tare_status": "Read Matrix touch global tare status.",
    "tavi3_get_matrix_touch_module_tare_status": "Read one Matrix touch module tare status.",
    "tavi3_get_all_matrix_touch_module_tare_statuses": "Read all Matrix touch module tare statuses.",
    "tavi3_calibrate_pressure_touch_zero": "Calibrate Pressure touch pressure zero for all modules.",
    "tavi3_calibrate_pressure_touch_module_zero":
        "Calibrate Pressure touch pressure zero for one module.",
    "tavi3_set_pressure_touch_force_tare":
        "Send a Pressure touch regional force tare command to all modules.",
    "tavi3_set_pressure_touch_module_force_tare":
        "Send a Pressure touch regional force tare command to one module.",
}

# Whole doc texts where they run past the first line.
WHOLE_DOCS = {
    "tavi3_get_touch_module_enabled":
        "Read the enable state of a single touch module.\n\nArgs:\n    slave_id: Slave device ID\n"
        "    module_id: 0~10\n\nReturns: True if enabled, False otherwise",
    "tavi3_calibrate_touch_zero_single":
        "Calibrate one touch module zero for the current touch vendor.\n\nRouting:\n"
        "    Pressure Touch: writes 4012 + module_id = 1.\n"
        "    Matrix Touch: sends MatrixTouchTareCommand.Tare to the module.\n\n"
        "Prefer vendor-specific APIs for new code when the target sensor type is known:\n"
        "    tavi3_calibrate_pressure_touch_module_zero\n    tavi3_set_matrix_touch_module_tare\n\n"
        "Args:\n    slave_id: Slave device ID\n    module_id: Touch module ID (0~10)",
    "tavi3_get_touch_summary":
        "Read Tavi3 touch summary data.\n\nReturns 42 u16 values:\n"
        "[0] palm, [1] thumb tip 1, [2] thumb tip 2...",
    "tavi3_set_touch_module_value_type":
        "Set the module data value type for Tavi3 touch sensor reading.\n\nArgs:\n"
        "    data_type: `TouchModuleValueType` (AdcValue = 0, RawValue = 1, Force = 2)",
    "tavi3_get_touch_module_data": "Read tactile array data for a single Tavi3 touch module.",
    "tavi3_get_all_matrix_touch_module_tare_statuses": "Read all Matrix touch module tare statuses.",
    "tavi3_set_pressure_touch_module_force_tare":
        "Send a Pressure touch regional force tare command to one module.\n\nArgs:\n"
        "    slave_id: Slave device ID\n    module_id: Touch module ID (0~10)\n"
        "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)\n\n"
        "Register:\n    4026 + module_id",
}


def test_doc_texts_and_signatures():
    for name, line in FIRST_LINES.items():
        assert getattr(DeviceContext, name).__doc__.split("\n")[0] == line, name
    for name, doc in WHOLE_DOCS.items():
        assert getattr(DeviceContext, name).__doc__ == doc, name
    assert DeviceContext.tavi3_set_touch_module_value_type.__text_signature__ == (
        "($self, slave_id, data_type)")
    assert DeviceContext.tavi3_set_pressure_touch_module_force_tare.__text_signature__ == (
        "($self, slave_id, module_id, command)")


# --- refusals --------------------------------------------------------------------------------

OVERFLOW = "out of range integral type conversion attempted"

# Method, arguments after slave_id, exception and text raised by the call itself.
REFUSED_AT_THE_CALL = [
    ("tavi3_get_touch_module_data", (256,), OverflowError, OVERFLOW),
    ("tavi3_restart_matrix_touch_module", (-1,), OverflowError, OVERFLOW),
    ("tavi3_set_all_touch_modules_enabled", (65536,), OverflowError, OVERFLOW),
    ("tavi3_set_touch_module_enabled", (0, 1), TypeError,
     "argument 'enabled': 'int' object is not an instance of 'bool'"),
    ("tavi3_set_touch_data_type", (1,), TypeError,
     "argument 'data_type': 'int' object is not an instance of 'TouchDataMode'"),
    ("tavi3_set_touch_module_value_type", (TouchDataMode.ForceSummary,), TypeError,
     "argument 'data_type': 'TouchDataMode' object is not an instance of 'TouchModuleValueType'"),
    ("tavi3_set_matrix_touch_tare", (1,), TypeError,
     "argument 'command': 'int' object is not an instance of 'MatrixTouchTareCommand'"),
    ("tavi3_set_matrix_touch_module_output_mode", (0, 1), TypeError,
     "argument 'mode': 'int' object is not an instance of 'MatrixTouchOutputMode'"),
    ("tavi3_set_pressure_touch_force_tare", (2,), TypeError,
     "argument 'command': 'int' object is not an instance of 'PressureTouchForceTareCommand'"),
]


@pytest.mark.parametrize("method,args,exc,text", REFUSED_AT_THE_CALL)
async def test_refused_at_the_call(host_modbus_hand, method, args, exc, text):
    with pytest.raises(exc) as info:
        getattr(DeviceContext(), method)(SLAVE, *args)
    assert str(info.value) == text
    assert host_modbus_hand.requests == []


MODULE_11 = "module_id must be 0..10, got 11"
MODULE_255 = "module_id must be 0..10, got 255"
NOT_PRESSURE = "Operation requires Pressure Touch device"
INVALID_TARE = "Invalid Pressure Touch force tare command: 0"
NO_RECORD = "slave_id {} has no touch settings: touch operations need a slave id in 0..247"

# The vendor recorded, method, arguments after slave_id, the text of the awaitable's RuntimeError.
REFUSED_WHEN_AWAITED = [
    (v, m, args, text)
    for v in (P, M)
    for m, args, text in [
        ("tavi3_set_touch_module_enabled", (11, True), MODULE_11),
        ("tavi3_get_touch_module_enabled", (11,), MODULE_11),
        ("tavi3_calibrate_touch_zero_single", (255,), MODULE_255),
        ("tavi3_get_touch_module_data", (11,), MODULE_11),
        ("tavi3_get_matrix_touch_module_serial_number", (11,), MODULE_11),
        ("tavi3_restart_matrix_touch_module", (11,), MODULE_11),
        ("tavi3_get_matrix_touch_module_point_count", (11,), MODULE_11),
        ("tavi3_set_matrix_touch_module_output_mode", (11, MatrixTouchOutputMode.Force), MODULE_11),
        ("tavi3_get_matrix_touch_module_output_mode", (11,), MODULE_11),
        ("tavi3_set_matrix_touch_module_tare", (11, MatrixTouchTareCommand.Tare), MODULE_11),
        ("tavi3_get_matrix_touch_module_tare_status", (11,), MODULE_11),
        # The module id comes before the vendor.
        ("tavi3_calibrate_pressure_touch_module_zero", (11,), MODULE_11),
        ("tavi3_set_pressure_touch_module_force_tare", (11, PressureTouchForceTareCommand.Invalid),
         MODULE_11),
    ]
] + [
    (v, m, args, NOT_PRESSURE)
    for v in (U, M)
    for m, args in [
        ("tavi3_calibrate_pressure_touch_zero", ()),
        ("tavi3_calibrate_pressure_touch_module_zero", (10,)),
        # The vendor comes before the command.
        ("tavi3_set_pressure_touch_force_tare", (PressureTouchForceTareCommand.Invalid,)),
        ("tavi3_set_pressure_touch_module_force_tare", (0, PressureTouchForceTareCommand.Clear)),
    ]
] + [
    (P, "tavi3_set_pressure_touch_force_tare", (PressureTouchForceTareCommand.Invalid,),
     INVALID_TARE),
    # The constructor maps 1, which names no member, to Invalid.
    (P, "tavi3_set_pressure_touch_module_force_tare", (3, PressureTouchForceTareCommand(1)),
     INVALID_TARE),
]


@pytest.mark.parametrize("vendor,method,args,text", REFUSED_WHEN_AWAITED)
async def test_refused_when_awaited_before_any_request(host_modbus_hand, vendor, method, args, text):
    touch_hand(host_modbus_hand)
    ctx = await context_for(vendor)
    awaitable = getattr(ctx, method)(SLAVE, *args)
    with pytest.raises(RuntimeError) as info:
        await awaitable
    assert str(info.value) == text
    assert host_modbus_hand.requests == []
    # The lock was released.
    assert await ctx.tavi3_get_touch_summary(SLAVE) == SUMMARY_VALUES


# Slave ids without a record: the methods that need one refuse before any request; the matrix
# methods and the summary address the slave as any other.
NEEDS_RECORD = [
    ("tavi3_set_all_touch_modules_enabled", (1,)),
    ("tavi3_get_all_touch_modules_enabled", ()),
    ("tavi3_set_touch_module_enabled", (0, True)),
    ("tavi3_get_touch_module_enabled", (0,)),
    ("tavi3_calibrate_touch_zero", ()),
    ("tavi3_calibrate_touch_zero_single", (0,)),
    ("tavi3_set_touch_data_type", (TouchDataMode.TactileArray,)),
    ("tavi3_get_touch_data_type", ()),
    ("tavi3_set_touch_module_value_type", (TouchModuleValueType.Force,)),
    ("tavi3_get_touch_module_value_type", ()),
    ("tavi3_get_touch_module_data", (0,)),
    ("tavi3_get_all_touch_data", ()),
    ("tavi3_calibrate_pressure_touch_zero", ()),
    ("tavi3_calibrate_pressure_touch_module_zero", (0,)),
    ("tavi3_set_pressure_touch_force_tare", (PressureTouchForceTareCommand.Clear,)),
    ("tavi3_set_pressure_touch_module_force_tare", (0, PressureTouchForceTareCommand.Clear)),
]


@pytest.mark.parametrize("slave", [248, 255])
@pytest.mark.parametrize("method,args", NEEDS_RECORD)
async def test_slave_ids_without_record_are_refused(host_modbus_hand, slave, method, args):
    ctx = DeviceContext()
    with pytest.raises(RuntimeError) as info:
        await getattr(ctx, method)(slave, *args)
    assert str(info.value) == NO_RECORD.format(slave)
    assert host_modbus_hand.requests == []


async def test_a_module_check_comes_before_the_missing_record(host_modbus_hand):
    with pytest.raises(RuntimeError, match=MODULE_11):
        await DeviceContext().tavi3_calibrate_pressure_touch_module_zero(250, 11)


async def test_matrix_methods_and_the_summary_serve_slave_ids_without_record(host_modbus_hand):
    matrix_hand(250, host_modbus_hand)
    ctx = DeviceContext()
    assert await ctx.tavi3_get_touch_summary(250) == SUMMARY_VALUES
    assert await ctx.tavi3_get_all_matrix_touch_module_point_counts(250) == MATRIX_COUNTS
    assert await ctx.tavi3_get_matrix_touch_module_tare_status(250, 3) is Tared
    assert await ctx.tavi3_restart_matrix_touch_module(250, 0) == ()
    assert [r.slave for r in host_modbus_hand.requests] == [250] * 4
