"""The classes of data collection without a hand: the sample buffers as Python sees them when no
collector fills them, and the DataCollector's constructors, argument conversion, signatures and
frequency settings. Running collectors are tested in tests/host_modbus/test_data_collector.py."""

from __future__ import annotations

import logging

import pytest

from main_mod import DataCollector, DeviceContext, Tavi3MotorStatusBuffer, Tavi3TouchDataBuffer

BUFFERS = [Tavi3MotorStatusBuffer, Tavi3TouchDataBuffer]
COLLECTOR_TARGET = "kx_tavi3_sdk.zelko.data_collector"


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


# --- buffers -------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", BUFFERS)
@pytest.mark.parametrize("max_size", [0, 10, 5000, Index(3), 2**64 - 1])
def test_new_buffer_is_empty_whatever_its_max_size(cls, max_size):
    buffer = cls(max_size)
    assert buffer.len() == 0
    assert buffer.is_empty() is True
    assert buffer.sequence() == 0
    assert buffer.peek_latest() is None


@pytest.mark.parametrize("cls", BUFFERS)
def test_draining_an_empty_buffer_still_counts_as_a_change(cls):
    buffer = cls(max_size=1)
    assert buffer.pop_all() == []
    assert buffer.sequence() == 1
    assert buffer.clear() is None
    assert buffer.sequence() == 2
    if cls is Tavi3MotorStatusBuffer:
        assert buffer.pop_latest(0) == []
        assert buffer.pop_latest(count=5) == []
        assert buffer.sequence() == 2


# (arguments, exception, message pattern)
MAX_SIZE_ERRORS = [
    ((-1,), OverflowError, None),
    ((2**64,), OverflowError, None),
    ((2.5,), TypeError, r"^argument 'max_size': "),
    (("10",), TypeError, r"^argument 'max_size': "),
    ((None,), TypeError, r"^argument 'max_size': "),
    ((), TypeError, r"missing required argument 'max_size'|max_size"),
    ((1, 2), TypeError, None),
]


@pytest.mark.parametrize("cls", BUFFERS)
@pytest.mark.parametrize("args, exc, pattern", MAX_SIZE_ERRORS)
def test_max_size_conversion_errors(cls, args, exc, pattern):
    with pytest.raises(exc, match=pattern):
        cls(*args)


def test_pop_latest_count_conversion():
    buffer = Tavi3MotorStatusBuffer(0)
    with pytest.raises(OverflowError):
        buffer.pop_latest(-1)
    with pytest.raises(TypeError, match=r"^argument 'count': "):
        buffer.pop_latest(1.0)
    assert buffer.pop_latest(Index(2**64 - 1)) == []


METHODS = ["clear", "is_empty", "len", "peek_latest", "pop_all", "sequence"]


@pytest.mark.parametrize(
    "cls, methods",
    [(Tavi3MotorStatusBuffer, sorted(METHODS + ["pop_latest"])), (Tavi3TouchDataBuffer, METHODS)],
)
def test_buffer_surface_is_its_methods_alone(cls, methods):
    own = sorted(n for n in vars(cls) if not n.startswith("_"))
    assert own == methods
    assert not hasattr(cls, "__len__")
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(max_size)"
    for name in methods:
        signature = "($self, count)" if name == "pop_latest" else "($self)"
        method = getattr(cls, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ is None  # the signature alone


# --- DataCollector -------------------------------------------------------------------------------


def basic(**kw) -> DataCollector:
    return DataCollector.new_tavi3_basic(DeviceContext(), Tavi3MotorStatusBuffer(1), **kw)


def full(**kw) -> DataCollector:
    return DataCollector.new_tavi3_full(
        DeviceContext(), Tavi3MotorStatusBuffer(1), Tavi3TouchDataBuffer(1), **kw
    )


def test_collector_has_no_constructor_of_its_own():
    with pytest.raises(TypeError, match=r"^cannot create 'builtins\.DataCollector' instances$"):
        DataCollector()


def test_collector_signatures():
    assert DataCollector.new_tavi3_basic.__text_signature__ == (
        "(ctx, motor_buffer, slave_id=1, motor_frequency=60, enable_stats=True)"
    )
    assert DataCollector.new_tavi3_full.__text_signature__ == (
        "(ctx, motor_buffer, touch_buffer, slave_id=1, motor_frequency=60, touch_frequency=5, "
        "enable_stats=True)"
    )
    for name in ["start", "stop", "wait", "is_running", "get_motor_frequency",
                 "get_touch_frequency"]:
        assert getattr(DataCollector, name).__text_signature__ == "($self)", name
    for name in ["update_motor_frequency", "update_touch_frequency"]:
        assert getattr(DataCollector, name).__text_signature__ == "($self, freq)", name


@pytest.mark.parametrize(
    "make, motor, touch",
    [
        (lambda: basic(), 60, 0),
        (lambda: full(), 60, 5),
        (lambda: full(slave_id=255, motor_frequency=2**32 - 1, touch_frequency=0,
                      enable_stats=False), 2**32 - 1, 0),
        (lambda: DataCollector.new_tavi3_basic(
            ctx=DeviceContext(), motor_buffer=Tavi3MotorStatusBuffer(0), slave_id=0,
            motor_frequency=0), 0, 0),
    ],
)
def test_constructed_collector_is_idle_with_its_frequencies(make, motor, touch):
    collector = make()
    assert type(collector) is DataCollector
    assert collector.is_running() is False
    assert collector.get_motor_frequency() == motor
    assert collector.get_touch_frequency() == touch
    assert collector.wait() is None  # never started: returns at once
    assert collector.stop() is None


ctx, motor_buf, touch_buf = DeviceContext(), Tavi3MotorStatusBuffer(1), Tavi3TouchDataBuffer(1)

# (constructor, arguments, exception, message pattern)
CONSTRUCTION_ERRORS = [
    ("new_tavi3_basic", (None, motor_buf), TypeError,
     r"^argument 'ctx': 'None' is not an instance of 'DeviceContext'$"),
    ("new_tavi3_basic", (ctx, touch_buf), TypeError,
     r"^argument 'motor_buffer': 'Tavi3TouchDataBuffer' object is not an instance of "
     r"'Tavi3MotorStatusBuffer'$"),
    ("new_tavi3_full", (ctx, motor_buf, None), TypeError,
     r"^argument 'touch_buffer': 'None' is not an instance of 'Tavi3TouchDataBuffer'$"),
    ("new_tavi3_full", (ctx, motor_buf, motor_buf), TypeError,
     r"^argument 'touch_buffer': 'Tavi3MotorStatusBuffer' object is not an instance of "
     r"'Tavi3TouchDataBuffer'$"),
    ("new_tavi3_basic", (ctx, motor_buf, 256), OverflowError,
     r"^out of range integral type conversion attempted$"),
    ("new_tavi3_basic", (ctx, motor_buf, -1), OverflowError, None),
    ("new_tavi3_full", (ctx, motor_buf, touch_buf, 1, 60, 2**32), OverflowError, None),
    ("new_tavi3_basic", (ctx, motor_buf, "1"), TypeError, r"^argument 'slave_id': "),
    ("new_tavi3_basic", (ctx, motor_buf, None), TypeError, r"^argument 'slave_id': "),
    ("new_tavi3_basic", (ctx, motor_buf, 1, 60.0), TypeError, r"^argument 'motor_frequency': "),
    ("new_tavi3_basic", (ctx, motor_buf, 1, 60, 1), TypeError, r"^argument 'enable_stats': "),
    # Conversion runs in parameter order: the first bad argument is the one reported.
    ("new_tavi3_full", (ctx, None, None, -1), TypeError, r"^argument 'motor_buffer': "),
]


@pytest.mark.parametrize("name, args, exc, pattern", CONSTRUCTION_ERRORS)
def test_construction_errors(name, args, exc, pattern):
    with pytest.raises(exc, match=pattern):
        getattr(DataCollector, name)(*args)


def test_frequency_updates_log_only_a_change(caplog):
    collector = full()
    with caplog.at_level(logging.DEBUG, logger="kx_tavi3_sdk"):
        assert collector.update_motor_frequency(60) is None
        collector.update_motor_frequency(100)
        collector.update_touch_frequency(freq=0)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (COLLECTOR_TARGET, "INFO", "Motor frequency updated: 60Hz -> 100Hz"),
        (COLLECTOR_TARGET, "INFO", "Touch frequency updated: 5Hz -> 0Hz"),
    ]
    assert collector.get_motor_frequency() == 100
    assert collector.get_touch_frequency() == 0


def test_frequency_update_conversion_errors():
    collector = basic()
    with pytest.raises(OverflowError, match=r"^out of range integral type conversion attempted$"):
        collector.update_motor_frequency(-1)
    with pytest.raises(TypeError, match=r"^argument 'freq': "):
        collector.update_touch_frequency("50")
    assert collector.get_motor_frequency() == 60


def test_stop_of_an_idle_collector_logs_nothing(caplog):
    collector = basic()
    with caplog.at_level(logging.DEBUG, logger="kx_tavi3_sdk"):
        collector.stop()
        del collector
    assert caplog.records == []


def test_methods_refuse_other_objects_as_self():
    with pytest.raises(TypeError):
        DataCollector.is_running(Tavi3MotorStatusBuffer(1))
