"""The record classes: constructors and their argument errors, field values and widths, the
text forms with their float renderings, the methods, and the classes without constructor."""

from __future__ import annotations

import math

import pytest

import main_mod
from main_mod import (
    Baudrate,
    CollisionDetectionSource,
    CollisionProtectionConfig,
    CollisionProtectionStrategy,
    DeviceInfo,
    FingertipPose,
    HandType,
    SerialPortCfg,
    SkuType,
    Tavi3MotorStatusData,
    Tavi3SystemStatus,
    ZelkoHardwareType,
)

ALL_RECORDS = [
    "SerialPortCfg",
    "DeviceInfo",
    "Tavi3MotorStatusData",
    "Tavi3TouchData",
    "FingertipPose",
    "Tavi3SystemStatus",
    "CollisionProtectionConfig",
    "DetectedDevice",
    "ZqwlDeviceInfo",
]


def device_info(hw=ZelkoHardwareType.Tavi3TolinTouch, **kw):
    args = dict(
        sku_type=SkuType.MediumRight,
        hand_type=HandType.Left,
        hardware_type=hw,
        serial_number="SN1",
        firmware_version="1.0",
        hardware_version="2.0",
    )
    args.update(kw)
    return DeviceInfo(**args)


def motor(statuses=(), velocities=(), positions=(), currents=(), errors=()):
    return Tavi3MotorStatusData(
        list(statuses), list(velocities), list(positions), list(currents), list(errors)
    )


# --- class objects -----------------------------------------------------------------------------


@pytest.mark.parametrize("name", ALL_RECORDS)
def test_classes_are_final_builtins_without_instance_dict(name):
    cls = getattr(main_mod, name)
    assert cls.__module__ == "builtins" and cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["Tavi3TouchData", "DetectedDevice", "ZqwlDeviceInfo"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
        getattr(main_mod, name)()


def test_records_have_identity_semantics_and_no_attribute_dict():
    a = SerialPortCfg(1, Baudrate.Baud1Mbps)
    b = SerialPortCfg(1, Baudrate.Baud1Mbps)
    assert a != b and a == a
    assert repr(a).startswith("<builtins.SerialPortCfg object at ")
    with pytest.raises(AttributeError):
        a.slave_id = 2
    with pytest.raises(AttributeError):
        a.other = 1


# --- constructors and argument errors ----------------------------------------------------------


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (
            lambda: DeviceInfo(SkuType.MediumRight, HandType.Left, ZelkoHardwareType.Tavi3Vexar, "a", "b"),
            TypeError,
            "DeviceInfo.__new__() missing 1 required positional argument: 'hardware_version'",
        ),
        (
            lambda: DeviceInfo(SkuType.MediumRight, HandType.Left, ZelkoHardwareType.Tavi3Vexar),
            TypeError,
            "DeviceInfo.__new__() missing 3 required positional arguments: 'serial_number', "
            "'firmware_version', and 'hardware_version'",
        ),
        (
            lambda: CollisionProtectionConfig(*range(9)),
            TypeError,
            "CollisionProtectionConfig.__new__() takes from 0 to 8 positional arguments but 9 were given",
        ),
        (
            lambda: SerialPortCfg(1, Baudrate.Baud1Mbps, 3),
            TypeError,
            "SerialPortCfg.__new__() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: SerialPortCfg(1, baudrate=Baudrate.Baud1Mbps, slave_id=2),
            TypeError,
            "SerialPortCfg.__new__() got multiple values for argument 'slave_id'",
        ),
        (
            lambda: SerialPortCfg(1, Baudrate.Baud1Mbps, speed=3),
            TypeError,
            "SerialPortCfg.__new__() got an unexpected keyword argument 'speed'",
        ),
        (lambda: SerialPortCfg(1, 1), TypeError, "argument 'baudrate': "),
        (lambda: SerialPortCfg(2.0, Baudrate.Baud1Mbps), TypeError, "argument 'slave_id': "),
        (lambda: SerialPortCfg(256, Baudrate.Baud1Mbps), OverflowError, None),
        (lambda: SerialPortCfg(-1, Baudrate.Baud1Mbps), OverflowError, None),
        (lambda: Tavi3SystemStatus(0, 0, 70000, 0, 0, 0), OverflowError, None),
        (lambda: motor(statuses=[65536]), OverflowError, None),
        (lambda: Tavi3MotorStatusData("abc", [], [], [], []), TypeError, "argument 'statuses': "),
        (lambda: Tavi3MotorStatusData([], 5, [], [], []), TypeError, "argument 'velocities': "),
        (lambda: motor(positions=[1.0, "x"]), TypeError, "argument 'positions': "),
        (lambda: FingertipPose(1, 2, 3, 4, 5, "6"), TypeError, "argument 'rz': "),
        (lambda: device_info(serial_number=5), TypeError, "argument 'serial_number': "),
        (lambda: CollisionProtectionConfig(strategy=None), TypeError, "argument 'strategy': "),
        (lambda: CollisionProtectionConfig(source=1), TypeError, "argument 'source': "),
        (lambda: CollisionProtectionConfig(enable=1), TypeError, "argument 'enable': "),
        (lambda: CollisionProtectionConfig(debounce_time_ms=2**32), OverflowError, None),
    ],
)
def test_constructor_argument_errors(make, exc, text):
    with pytest.raises(exc) as info:
        make()
    if exc is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"
    else:
        assert str(info.value).startswith(text)
        if text.startswith("argument"):
            assert info.value.__cause__ is not None


def test_integer_fields_accept_index_objects_and_bool():
    assert SerialPortCfg(True, Baudrate.Baud1Mbps).slave_id == 1
    assert SerialPortCfg(255, Baudrate.Baud5Mbps).slave_id == 255
    assert SerialPortCfg(0, Baudrate.Baud1Mbps).slave_id == 0


def test_float_fields_are_32_bit():
    pose = FingertipPose(0.1, 0, 0, 0, 0, 0)
    assert pose.x == 0.10000000149011612
    m = motor(velocities=[0.1])
    assert m.velocities == [0.10000000149011612]


def test_collision_config_defaults_and_setters():
    c = CollisionProtectionConfig()
    assert (c.enable, c.source, c.max_position_error, c.max_current) == (
        False,
        CollisionDetectionSource.HardwareOnly,
        15.0,
        800.0,
    )
    assert (c.debounce_time_ms, c.max_cached_status_age_ms, c.auto_clear_time_ms) == (100, 50, 1000)
    assert c.strategy is CollisionProtectionStrategy.SoftStop

    c.max_position_error = 0.1
    assert c.max_position_error == 0.10000000149011612
    for v in (-1.0, 0.0, math.inf):
        c.max_current = v
        assert c.max_current == v
    c.max_current = math.nan
    assert math.isnan(c.max_current)

    c.strategy = CollisionProtectionStrategy.HoldActual
    assert c.strategy is CollisionProtectionStrategy.HoldActual
    with pytest.raises(TypeError, match="^argument 'enable': "):
        c.enable = 1
    with pytest.raises(TypeError, match="^argument 'source': "):
        c.source = 1
    with pytest.raises(OverflowError):
        c.auto_clear_time_ms = -1
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del c.enable
    # Failed assignments left the fields as they were.
    assert c.enable is False and c.source is CollisionDetectionSource.HardwareOnly
    assert c.auto_clear_time_ms == 1000


def test_collision_config_keywords_and_no_text_form():
    c = CollisionProtectionConfig(True, CollisionDetectionSource.Hybrid, auto_clear_time_ms=0)
    assert c.enable is True and c.source is CollisionDetectionSource.Hybrid
    assert c.auto_clear_time_ms == 0 and c.debounce_time_ms == 100
    assert not hasattr(c, "desc") and not hasattr(c, "description")


# --- getters -----------------------------------------------------------------------------------


def test_list_getters_build_new_lists():
    m = motor(statuses=[1, 2])
    first, second = m.statuses, m.statuses
    assert first == second == [1, 2] and first is not second
    first.append(3)
    assert m.statuses == [1, 2]


def test_enum_fields_are_the_shared_members():
    info = device_info(hw=ZelkoHardwareType.Tavi3VexarTouch)
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch
    assert info.sku_type is SkuType.MediumRight and info.hand_type is HandType.Left
    assert info.get_hardware_type() is info.hardware_type
    assert SerialPortCfg(1, Baudrate.Baud1Mbps).baudrate is Baudrate.Baud1Mbps


# --- text forms --------------------------------------------------------------------------------

TEXT_CASES = [
    (SerialPortCfg(126, Baudrate.Baud2Mbps), "SerialPortCfg { slave_id: 126, baudrate: Baud2Mbps }"),
    (
        device_info(),
        "DeviceInfo { sku_type: MediumRight, hand_type: Left, hardware_type: Tavi3TolinTouch, "
        "serial_number: SN1, firmware_version: 1.0, hardware_version: 2.0 }",
    ),
    (
        FingertipPose(1, 2.005, -0.004, 0, 0.125, 1e9),
        "FingertipPose { x: 1.00, y: 2.01, z: -0.00, rx: 0.00, ry: 0.12, rz: 1000000000.00 }",
    ),
    (
        FingertipPose(0.375, -0.125, math.nan, math.inf, -math.inf, -0.0),
        "FingertipPose { x: 0.38, y: -0.12, z: NaN, rx: inf, ry: -inf, rz: -0.00 }",
    ),
    (
        Tavi3SystemStatus(0, 0, 350, 24, 8, 36),
        "Tavi3SystemStatus { state: 0(Normal), error: 0(None), current: 350mA, voltage: 24V, "
        "power: 8W, temp: 36°C }",
    ),
    (
        Tavi3SystemStatus(1, 3, 0, 0, 0, 0),
        "Tavi3SystemStatus { state: 1(Fault), error: 3(TempAbnormal), current: 0mA, voltage: 0V, "
        "power: 0W, temp: 0°C }",
    ),
    (
        Tavi3SystemStatus(7, 9, 0, 0, 0, 0),
        "Tavi3SystemStatus { state: 7(Unknown), error: 9(Unknown), current: 0mA, voltage: 0V, "
        "power: 0W, temp: 0°C }",
    ),
    (
        motor([0, 0x0101, 0x0024], [1.5, -2], [0.125, 10], [0.005, 1e9], [0, 7]),
        "Tavi3MotorStatusData {\n"
        "  statuses: 0, 257, 36,\n"
        "  positions: [0.12, 10.00],\n"
        "  velocities: [1.50, -2.00],\n"
        "  currents: [0.00, 1000000000.00],\n"  # f32 0.005 lies below the halfway point
        "  errors: 0, 7\n"
        "2 fault(s): M1: FAULT[OC(OverCurrent)+Stall](state=0x0000), "
        "M2: FAULT[UV(UnderVoltage)](state=0x0020)\n"
        "}",
    ),
    (
        motor(),
        "Tavi3MotorStatusData {\n  statuses: ,\n  positions: [],\n  velocities: [],\n"
        "  currents: [],\n  errors: \nAll 0 motors OK\n}",
    ),
]


@pytest.mark.parametrize("record, text", TEXT_CASES)
def test_text_forms(record, text):
    assert record.desc() == text
    assert record.description == text


@pytest.mark.parametrize(
    "statuses, errors, summary",
    [
        ([0] * 21, [0] * 21, "All 21 motors OK"),
        ([0x00E0], [0], "All 1 motors OK"),
        ([0], [0xFFFF], "All 1 motors OK"),
        (
            [0xFFFF],
            [],
            "1 fault(s): M0: FAULT[OC(OverCurrent)+OV(OverVoltage)+UV(UnderVoltage)+OT(OverTemp)"
            "+CurrentSpike+Stall](state=0xFEE0)",
        ),
    ],
)
def test_motor_fault_summary(statuses, errors, summary):
    lines = motor(statuses=statuses, errors=errors).desc().split("\n")
    assert len(lines) == 8 and lines[6] == summary


# --- methods -----------------------------------------------------------------------------------

TOUCH = {
    ZelkoHardwareType.Tavi3Vexar: False,
    ZelkoHardwareType.Tavi3VexarTouch: True,
    ZelkoHardwareType.Tavi3VexarViveviRodur: True,
    ZelkoHardwareType.Tavi3Tolin: False,
    ZelkoHardwareType.Tavi3TolinTouch: True,
    ZelkoHardwareType.Tavi3Dalm: False,
    ZelkoHardwareType.Tavi3DalmTouch: True,
}


@pytest.mark.parametrize("hw, touch", list(TOUCH.items()))
def test_device_info_is_touch_and_motor_api(hw, touch):
    info = device_info(hw=hw)
    assert info.is_touch() is touch
    assert info.tavi3_uses_motor_api() is True


def test_device_info_new_is_an_instance_method():
    base = device_info()
    made = base.new(SkuType.SmallLeft, HandType.Right, ZelkoHardwareType.Tavi3Dalm, "X", "Y", "Z")
    assert made is not base
    assert (made.sku_type, made.hand_type, made.hardware_type) == (
        SkuType.SmallLeft,
        HandType.Right,
        ZelkoHardwareType.Tavi3Dalm,
    )
    assert base.serial_number == "SN1"
    with pytest.raises(TypeError, match=r"^DeviceInfo\.new\(\) missing 1 required"):
        base.new(SkuType.SmallLeft, HandType.Right, ZelkoHardwareType.Tavi3Dalm, "X", "Y")
    with pytest.raises(TypeError):
        DeviceInfo.new(SkuType.SmallLeft, HandType.Right, ZelkoHardwareType.Tavi3Dalm, "X", "Y", "Z")


@pytest.mark.parametrize("state, error, normal", [(0, 0, True), (1, 0, False), (0, 2, False)])
def test_system_status_is_normal(state, error, normal):
    assert Tavi3SystemStatus(state, error, 0, 0, 0, 0).is_normal() is normal


def test_documentation_texts():
    assert DeviceInfo.hardware_version.__doc__ == "Hardware version."
    assert Tavi3MotorStatusData.__doc__ == "Tavi3 motor status data for all 21 motors"
    assert Tavi3MotorStatusData.__text_signature__ == "(statuses, velocities, positions, currents, errors)"
    assert main_mod.Tavi3TouchData.__doc__ == "Tavi3 touch data for all 11 modules"
    assert SerialPortCfg.slave_id.__doc__ == (
        "Slave ID for the Tavi3 transport.\n"
        "For Modbus/CANFD, range is 1~247 and common defaults are 126/127."
    )
    assert CollisionProtectionConfig.auto_clear_time_ms.__doc__.endswith(
        "\n\nSet to 0 to keep the state active until tavi3_reset_collision_state is called."
    )
    assert DeviceInfo.desc.__text_signature__ == "($self)"
