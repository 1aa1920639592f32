"""The connection functions: modbus_open on a pty and on a missing port, the closes, the
context-only handlers, and init_from_detected with a found hand."""

from __future__ import annotations

import asyncio
import logging
import os

import pytest

import main_mod
from main_mod import Baudrate, DeviceContext, TouchVendor, ZelkoHardwareType, ZelkoProtocolType
from simulated_hand.fake_hand import FakeHand
from simulated_hand.pty_server import FakeRtuPty, PymodbusPty

LOGGER = "kx_tavi3_sdk.python.py_connection"
MISSING_PORT = "/dev/kx-no-such-port"


def records(caplog, logger=LOGGER):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == logger]


@pytest.fixture
def pty_port():
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


# --- modbus_open / modbus_close / close ---------------------------------------------------------


async def test_modbus_open_on_a_pty(pty_port, caplog):
    caplog.clear()
    ctx = await main_mod.modbus_open(pty_port, Baudrate.Baud5Mbps)
    assert isinstance(ctx, DeviceContext)
    assert ctx.slave_id == 1 and ctx.touch_vendor is TouchVendor.Unknown
    opened = records(caplog, "kx_tavi3_sdk.serial.base")
    assert (logging.DEBUG, f"opening serial_port: {pty_port}, baudrate: 5 Mbps") in opened
    assert await main_mod.modbus_close(ctx) == ()
    assert await main_mod.modbus_close(client=ctx) == ()  # a second disconnect is no error


async def test_modbus_open_missing_port(caplog):
    caplog.clear()
    with pytest.raises(RuntimeError) as info:
        await main_mod.modbus_open(MISSING_PORT, Baudrate.Baud1Mbps)
    text = str(info.value)
    assert text.startswith("Failed to open Modbus context: ")
    inner = text.removeprefix("Failed to open Modbus context: ")
    assert inner and records(caplog) == [(logging.ERROR, f"Failed to open Modbus: {inner}")]


@pytest.mark.parametrize("closer", ["close", "modbus_close", "close_device_handler"])
async def test_each_close_disconnects(closer, caplog):
    hand = FakeHand()
    hand.set_input(1, 3030, hand.text_words("V2.0.1"))
    with PymodbusPty(hand, [1]) as server:
        ctx = await main_mod.modbus_open(server.port, Baudrate.Baud1Mbps)
        assert await ctx.tavi3_get_device_fw_version(1) == "V2.0.1"
        caplog.clear()
        if closer == "close":
            assert await ctx.close() == ()
        else:
            assert await getattr(main_mod, closer)(ctx) == ()
        with pytest.raises(RuntimeError):
            await ctx.tavi3_get_device_fw_version(1)
    if closer == "close_device_handler":
        assert records(caplog) == [(logging.INFO, "Modbus device closed")]


@pytest.mark.parametrize("fn", ["modbus_close", "close_device_handler", "init_from_detected"])
def test_context_arguments_are_type_checked(fn):
    with pytest.raises(TypeError, match=r"^argument '(client|device)': "):
        getattr(main_mod, fn)(object())
    with pytest.raises(TypeError):
        getattr(main_mod, fn)()


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((5, Baudrate.Baud1Mbps), TypeError, "argument 'port_name': "),
        (("/dev/x", 1), TypeError, "argument 'baudrate': "),
        (("/dev/x",), TypeError, "modbus_open() missing 1 required positional argument: 'baudrate'"),
    ],
)
def test_modbus_open_argument_errors(args, exc, text):
    with pytest.raises(exc) as info:
        main_mod.modbus_open(*args)
    assert str(info.value).startswith(text)


# --- init_device_handler / close_device_handler -----------------------------------------------


def test_init_device_handler_canfd(caplog):
    caplog.clear()
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, master_id=2, slave_id=5)
    assert isinstance(ctx, DeviceContext) and ctx.slave_id == 0
    assert records(caplog) == []  # a slave id without hw_type stores nothing


def test_init_device_handler_with_hardware_type(caplog):
    caplog.clear()
    main_mod.init_device_handler(ZelkoProtocolType.Auto, 0, 5, ZelkoHardwareType.Tavi3Dalm)
    main_mod.init_device_handler(ZelkoProtocolType.Auto, hw_type=ZelkoHardwareType.Tavi3Dalm)
    assert records(caplog) == [
        (logging.INFO, "init_device_handler: Set hw_type for slave 5: Tavi3Dalm")
    ]


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((ZelkoProtocolType.Modbus,), {}, RuntimeError,
         "DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead."),
        ((ZelkoProtocolType.CanFd,), {"master_id": None}, TypeError, "argument 'master_id': "),
        ((ZelkoProtocolType.CanFd,), {"master_id": 256}, OverflowError,
         "out of range integral type conversion attempted"),
        ((3,), {}, TypeError, "argument 'protocol_type': "),
        ((ZelkoProtocolType.CanFd,), {"hw_type": 20}, TypeError, "argument 'hw_type': "),
    ],
)
def test_init_device_handler_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        main_mod.init_device_handler(*args, **kwargs)
    assert str(info.value).startswith(text)


async def test_close_device_handler_by_kind(caplog):
    caplog.clear()
    assert await main_mod.close_device_handler(DeviceContext()) == ()
    ether = main_mod.init_device_handler(ZelkoProtocolType.EtherCAT)
    assert await main_mod.close_device_handler(ether) == ()
    canfd = main_mod.init_device_handler(ZelkoProtocolType.CanFd)
    assert await main_mod.close_device_handler(canfd) == ()
    assert records(caplog) == [
        (logging.WARNING, "Unknown protocol type: Auto, nothing to close"),
        (logging.WARNING, "Unknown protocol type: EtherCAT, nothing to close"),
        (logging.INFO, "Kestrix and ZQWL CANFD devices closed"),
        (logging.INFO, "SocketCAN device closed"),
    ]


def test_signatures():
    for name, sig in [
        ("modbus_open", "(port_name, baudrate)"),
        ("modbus_close", "(client)"),
        ("init_device_handler", "(protocol_type, master_id=0, slave_id=None, hw_type=None)"),
        ("close_device_handler", "(client)"),
        ("init_from_detected", "(device)"),
    ]:
        assert getattr(main_mod, name).__text_signature__ == sig
    assert main_mod.modbus_close.__doc__ in ("", None)


# --- init_from_detected -----------------------------------------------------------------------


async def test_init_from_detected_modbus_takes_the_found_slave_and_vendor():
    slave = 0x7E
    hand = FakeHand()
    hand.set_holding(slave, 108, [slave])
    hand.set_input(slave, 3050, FakeHand.text_words("KXUTR0001"))
    hand.set_holding(slave, 135, [1])  # pressure sensors
    with PymodbusPty(hand, [slave]) as server:
        found = await main_mod.tavi3_auto_detect(port=server.port, protocol=ZelkoProtocolType.Modbus)
        assert len(found) == 1
        device = found[0]
        assert repr(device).startswith(
            f"DetectedDevice(protocol=Modbus, port='{server.port}', slave_id=0x7E, baudrate="
        )
        assert str(device) == repr(device)
        ctx = await main_mod.init_from_detected(device)
        assert ctx.slave_id == slave
        assert ctx.touch_vendor is device.touch_vendor
        await main_mod.close_device_handler(ctx)


async def test_init_from_detected_open_failure(caplog, tmp_path):
    # A found hand whose port has gone away since the scan. The scan names the port by a link of
    # the test's own, removed afterwards: a freed pseudo-terminal's name may be another's soon.
    hand = FakeHand()
    hand.set_holding(0x7E, 108, [0x7E])
    port = tmp_path / "gone"
    main_mod.tavi3_set_skip_device_info_query(True)
    try:
        with FakeRtuPty(hand) as server:
            port.symlink_to(server.port)
            found = await main_mod.tavi3_auto_detect(
                port=str(port), protocol=ZelkoProtocolType.Modbus
            )
            port.unlink()
    finally:
        main_mod.tavi3_set_skip_device_info_query(False)
    assert len(found) == 1
    with pytest.raises(RuntimeError, match="^Failed to initialize device: "):
        await main_mod.init_from_detected(found[0])
