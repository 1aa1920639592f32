"""DeviceContext without a transport: the constructor, the properties and the three methods of
the context itself (argument errors, logs, awaitable results)."""

from __future__ import annotations

import logging

import pytest

import main_mod
from main_mod import DeviceContext, TouchVendor, ZelkoHardwareType

LOGGER = "kx_tavi3_sdk.python.py_device"


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


async def test_fresh_context():
    ctx = DeviceContext()
    assert ctx.slave_id == 0
    assert ctx.touch_vendor is TouchVendor.Unknown
    assert ctx.is_mock is False
    assert await ctx.close() == ()
    assert await ctx.close() == ()  # may be awaited again


def test_constructor_refuses_arguments():
    with pytest.raises(TypeError):
        DeviceContext(1)
    with pytest.raises(TypeError):
        DeviceContext(slave_id=1)


def test_class_documentation():
    assert DeviceContext.__text_signature__ == "()"
    assert DeviceContext.__doc__.startswith("Device context for Python API.")
    assert DeviceContext.set_hardware_type.__text_signature__ == "($self, slave_id, hw_type)"
    assert DeviceContext.tavi3_set_touch_vendor.__text_signature__ == "($self, slave_id, vendor)"
    assert DeviceContext.close.__text_signature__ == "($self)"
    assert DeviceContext.is_mock.__doc__ == "Check if the device is a mock device handler."
    assert DeviceContext.touch_vendor.__doc__.startswith(
        "Get Tavi3 tactile register vendor type of the active slave."
    )


async def test_slave_id_setter_without_client_records_the_id():
    ctx = DeviceContext()
    ctx.slave_id = 5
    assert ctx.slave_id == 5
    ctx.slave_id = 5
    assert ctx.slave_id == 5


@pytest.mark.parametrize(
    "value, exc", [(256, OverflowError), (-1, OverflowError), ("1", TypeError), (None, TypeError)]
)
def test_slave_id_setter_errors(value, exc):
    ctx = DeviceContext()
    with pytest.raises(exc) as info:
        ctx.slave_id = value
    if exc is TypeError:
        assert str(info.value).startswith("argument 'slave_id': ")
    assert ctx.slave_id == 0


def test_touch_vendor_property():
    ctx = DeviceContext()
    ctx.touch_vendor = TouchVendor.Matrix
    assert ctx.touch_vendor is TouchVendor.Matrix
    with pytest.raises(TypeError, match="^argument 'vendor': "):
        ctx.touch_vendor = 2
    with pytest.raises(AttributeError):
        del ctx.touch_vendor
    with pytest.raises(AttributeError):
        ctx.is_mock = True
    assert ctx.touch_vendor is TouchVendor.Matrix


async def test_set_hardware_type_logs(caplog):
    ctx = DeviceContext()
    caplog.clear()
    assert await ctx.set_hardware_type(1, ZelkoHardwareType.Tavi3TolinTouch) == ()
    assert await ctx.set_hardware_type(slave_id=2, hw_type=ZelkoHardwareType.Tavi3Dalm) == ()
    assert records(caplog) == [
        (logging.INFO, "Set hardware type for slave 1: Tavi3TolinTouch"),
        (logging.INFO, "Set hardware type for slave 2: Tavi3Dalm"),
    ]


async def test_set_touch_vendor_logs_and_leaves_the_property(caplog):
    ctx = DeviceContext()
    caplog.clear()
    assert await ctx.tavi3_set_touch_vendor(0, TouchVendor.Matrix) == ()
    assert ctx.touch_vendor is TouchVendor.Unknown
    assert records(caplog) == [(logging.INFO, "Set touch vendor for slave 0: Matrix")]


async def test_slave_ids_without_entry_store_and_log_nothing(caplog):
    ctx = DeviceContext()
    caplog.clear()
    assert await ctx.set_hardware_type(248, ZelkoHardwareType.Tavi3Dalm) == ()
    assert await ctx.tavi3_set_touch_vendor(255, TouchVendor.Pressure) == ()
    assert records(caplog) == []


@pytest.mark.parametrize(
    "method, args, exc, text",
    [
        ("set_hardware_type", (256, ZelkoHardwareType.Tavi3Vexar), OverflowError,
         "out of range integral type conversion attempted"),
        ("set_hardware_type", (1, 24), TypeError, "argument 'hw_type': "),
        ("set_hardware_type", (1,), TypeError,
         "DeviceContext.set_hardware_type() missing 1 required positional argument: 'hw_type'"),
        ("tavi3_set_touch_vendor", (1, ZelkoHardwareType.Tavi3Vexar), TypeError,
         "argument 'vendor': "),
        ("tavi3_set_touch_vendor", ("1", TouchVendor.Matrix), TypeError, "argument 'slave_id': "),
    ],
)
def test_argument_errors_raise_before_an_awaitable(method, args, exc, text):
    # No running loop here: a conversion error must come first, from the call itself.
    ctx = DeviceContext()
    with pytest.raises(exc) as info:
        getattr(ctx, method)(*args)
    assert str(info.value).startswith(text)


def test_awaitable_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        DeviceContext().close()


async def test_operation_keeps_the_context_alive():
    pending = DeviceContext().set_hardware_type(1, ZelkoHardwareType.Tavi3Vexar)
    assert await pending == ()
