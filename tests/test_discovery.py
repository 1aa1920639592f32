"""Discovery against a fake hand served by pymodbus on a pty, the streaming detector, and the
adapter functions as they fail on a machine without USB or CAN."""

from __future__ import annotations

import asyncio
import inspect
import os
import select
import time
import tty

import pytest

import main_mod
from main_mod import (
    Baudrate,
    DetectedDevice,
    SkuType,
    Tavi3AutoDetector,
    TouchVendor,
    ZelkoHardwareType,
    ZelkoProtocolType,
)
from simulated_hand.fake_hand import FakeHand
from simulated_hand.pty_server import PymodbusPty
from tests.support.fixtures import skip_identity  # noqa: F401  (a fixture)
from tests.support.kit_messages import kit_messages
from tests.support.waits import eventually

SLAVE = 0x7E
MISSING_PORT = "/dev/kx-no-such-port"


def identity_hand(slave: int = SLAVE, sn: str = "KXUTR0001") -> FakeHand:
    hand = FakeHand()
    hand.set_holding(slave, 108, [slave])
    hand.set_input(slave, 3050, FakeHand.text_words(sn))
    hand.set_input(slave, 3030, FakeHand.text_words("V1.2.3"))
    hand.set_input(slave, 3040, FakeHand.text_words("H2.0"))
    hand.set_holding(slave, 135, [1])  # pressure sensors
    hand.set_holding(slave, 101, [1])  # right hand
    return hand


@pytest.fixture
def served():
    hand = identity_hand()
    with PymodbusPty(hand, slaves=[SLAVE]) as pty:
        yield hand, pty


def test_list_call_finds_the_hand_with_its_identity(served):
    hand, pty = served

    async def run():
        return await main_mod.tavi3_auto_detect(port=pty.port, protocol=ZelkoProtocolType.Modbus)

    devices = asyncio.run(run())
    assert len(devices) == 1
    d = devices[0]
    assert isinstance(d, DetectedDevice)
    assert (d.protocol_type, d.port_name, d.slave_id) == (ZelkoProtocolType.Modbus, pty.port, SLAVE)
    # A pty answers at the first rate tried.
    assert (d.baudrate, d.data_baudrate) == (Baudrate.Baud5Mbps, 0)
    assert (d.serial_number, d.firmware_version, d.hardware_version) == ("KXUTR0001", "V1.2.3", "H2.0")
    assert d.touch_vendor == TouchVendor.Pressure
    assert d.sku_type == SkuType.MediumRight
    assert isinstance(d.hardware_type, ZelkoHardwareType)
    assert repr(d) == str(d) == (
        f"DetectedDevice(protocol=Modbus, port='{pty.port}', slave_id=0x7E, baudrate=Baud5Mbps, "
        'touch_vendor=Some(Pressure), sn=Some("KXUTR0001"), hw_ver=Some("H2.0"))'
    )
    # Broadcast first (no answer from a Modbus server at id 0), then the hand's id.
    probed = [r.slave for r in hand.requests_of("read_holding") if r.address == 108]
    assert probed == [SLAVE]


def test_skip_switch_gives_the_minimal_record(served, skip_identity):
    hand, pty = served
    devices = asyncio.run(
        main_mod_detect(port=pty.port, protocol=ZelkoProtocolType.Modbus, broadcast=False,
                        modbus_baudrate=Baudrate.Baud2Mbps)
    )
    assert len(devices) == 1
    d = devices[0]
    assert d.baudrate == Baudrate.Baud2Mbps
    assert (d.serial_number, d.firmware_version, d.hardware_version) == (None, None, None)
    assert (d.hardware_type, d.touch_vendor, d.sku_type) == (
        ZelkoHardwareType.Tavi3Vexar, TouchVendor.Unknown, SkuType.MediumRight)
    # Only presence probes reached the hand: no identity register was read.
    assert {r.address for r in hand.requests} == {108}


def test_found_hand_connects_with_init_from_detected(served, skip_identity):
    _, pty = served

    async def run():
        devices = await main_mod.tavi3_auto_detect(port=pty.port, protocol=ZelkoProtocolType.Modbus)
        ctx = await main_mod.init_from_detected(devices[0])
        found = await main_mod.scan_canfd_devices(ctx, [3, SLAVE], 300)
        await main_mod.close_device_handler(ctx)
        return found

    # scan_canfd_devices probes through whatever transport the context has: here Modbus RTU.
    assert asyncio.run(run()) == SLAVE


async def main_mod_detect(**kwargs):
    return await main_mod.tavi3_auto_detect(**kwargs)


def test_missing_port_and_ethercat_give_empty_lists():
    start = time.monotonic()
    assert asyncio.run(main_mod_detect(protocol=ZelkoProtocolType.EtherCAT)) == []
    assert asyncio.run(main_mod_detect(port=MISSING_PORT, protocol=ZelkoProtocolType.Modbus)) == []
    assert time.monotonic() - start < 5


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"scan_all": None}, TypeError, "scan_all"),
        ({"broadcast": 1}, TypeError, "broadcast"),
        ({"modbus_baudrate": 5000000}, TypeError, "modbus_baudrate"),
        ({"protocol": 1}, TypeError, "protocol"),
        ({"slave_id": 300}, OverflowError, None),
        ({"canfd_data_baudrate": Baudrate.Baud5Mbps}, TypeError, "canfd_data_baudrate"),
    ],
)
def test_argument_errors_raise_before_an_awaitable(kwargs, exc, text):
    # No running loop is needed: the call fails before it makes an awaitable.
    with pytest.raises(exc, match=text):
        main_mod.tavi3_auto_detect(**kwargs)


def test_skip_switch_requires_a_bool():
    with pytest.raises(TypeError):
        main_mod.tavi3_set_skip_device_info_query()
    with pytest.raises(TypeError, match="skip"):
        main_mod.tavi3_set_skip_device_info_query(1)


# --- the streaming detector ----------------------------------------------------------------


def test_detector_yields_the_hand_and_is_used_once(served, skip_identity):
    _, pty = served

    async def run():
        det = Tavi3AutoDetector(stop_on_first=True, port=pty.port,
                                protocol=ZelkoProtocolType.Modbus)
        assert det.__aiter__() is det
        first = [d async for d in det]
        again = [d async for d in det]
        return first, again

    first, again = asyncio.run(run())
    assert [d.slave_id for d in first] == [SLAVE]
    assert again == []


def test_detector_without_stop_on_first_runs_to_the_end(served, skip_identity):
    hand, pty = served
    hand.set_holding(0x7F, 108, [0x7F])

    async def run():
        det = Tavi3AutoDetector(port=pty.port, protocol=ZelkoProtocolType.Modbus, broadcast=False,
                                modbus_baudrate=Baudrate.Baud1Mbps)
        return [d.slave_id async for d in det]

    # pymodbus serves 0x7E only; 0x7F stays silent.
    assert asyncio.run(run()) == [SLAVE]


def test_stop_before_the_first_iteration_ends_the_stream_at_once():
    """The scan that `__anext__` starts is work it waits for: the scan's records are handled
    before the end of the stream reaches the caller."""
    async def run(kept):
        det = Tavi3AutoDetector(port=MISSING_PORT, protocol=ZelkoProtocolType.Modbus)
        assert await det.stop() == ()
        with pytest.raises(StopAsyncIteration, match="Tavi3 auto-detect completed"):
            await det.__anext__()
        return list(kept.messages)

    with kit_messages() as kept:
        for _ in range(3):
            seen = asyncio.run(run(kept))
            assert any(m.startswith("Tavi3 auto-detect: ") for m in seen), \
                "the records of work a call starts and waits for travel with the call"
            kept.messages.clear()


@pytest.fixture
def silent_port():
    """A serial line on which nothing ever answers; yields its path and a check whether a request
    went out on it (its far end has something to read)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    yield os.ttyname(slave), lambda: bool(select.select([master], [], [], 0)[0])
    os.close(slave)
    os.close(master)


def test_cancelled_next_leaves_the_run_and_stop_ends_it(silent_port):
    port, request_sent = silent_port

    async def run():
        det = Tavi3AutoDetector(port=port, protocol=ZelkoProtocolType.Modbus)
        pending = asyncio.ensure_future(det.__anext__())
        await eventually(request_sent, what="the run's first request")
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        # A silent port costs about 1.8 s at the defaults; stop ends the run at its next check.
        start = time.monotonic()
        await det.stop()
        with pytest.raises(StopAsyncIteration, match="Tavi3 auto-detect completed"):
            await det.__anext__()
        return time.monotonic() - start

    assert asyncio.run(asyncio.wait_for(run(), 20)) < 1.5


def test_cancelling_the_list_call_ends_its_scan(silent_port):
    port, request_sent = silent_port

    async def run():
        task = asyncio.ensure_future(main_mod_detect(port=port))
        await eventually(request_sent, what="the scan's first request")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(asyncio.wait_for(run(), 10))


def test_detector_argument_errors():
    with pytest.raises(TypeError, match="stop_on_first"):
        Tavi3AutoDetector(stop_on_first=None)
    with pytest.raises(OverflowError):
        Tavi3AutoDetector(slave_id=256)
    with pytest.raises(TypeError):
        Tavi3AutoDetector.stop(object())


# --- adapter functions on a machine without USB or CAN ------------------------------------


def test_adapter_functions_fail_with_their_texts():
    assert main_mod.list_zqwl_devices() == []
    with pytest.raises(RuntimeError, match="^Failed to initialize ZQWL CANFD device: "):
        main_mod.init_zqwl_canfd(MISSING_PORT)
    with pytest.raises(RuntimeError, match="^Failed to initialize SocketCAN CANFD device: "):
        main_mod.init_socketcan_canfd("kxnocan0")
    with pytest.raises(RuntimeError, match="^Failed to initialize SocketCAN CANFD device: "):
        main_mod.init_socketcan_canfd("../../etc")
    assert main_mod.close_zqwl() is None
    assert main_mod.close_socketcan() is None


@pytest.mark.parametrize("name", ["lo", "kxnocan0", "", ".", "..", "a/b", "x" * 16])
def test_is_socketcan_available_is_false_here(name):
    assert main_mod.is_socketcan_available(name) is False


def test_adapter_argument_errors_and_signatures():
    with pytest.raises(TypeError, match="arb_baudrate"):
        main_mod.init_zqwl_canfd("/dev/null", arb_baudrate=None)
    with pytest.raises(OverflowError):
        main_mod.init_zqwl_canfd("/dev/null", data_baudrate=-1)
    sig = inspect.signature(main_mod.init_zqwl_canfd)
    assert [p.default for p in sig.parameters.values()][1:] == [1000000, 5000000]
    sig = inspect.signature(main_mod.scan_canfd_devices)
    assert [p.default for p in sig.parameters.values()][1:] == [None, 500]
    assert str(inspect.signature(Tavi3AutoDetector)).startswith("(stop_on_first=False, port=None")
    names = main_mod.__all__
    assert names.index("Tavi3AutoDetector") == names.index("DetectedDevice") + 1
    assert names[names.index("ZqwlDeviceInfo") - 1] == "tavi3_set_skip_device_info_query"


def test_single_device_search_reports_its_failure():
    async def run():
        return await main_mod.tavi3_auto_detect_modbus(MISSING_PORT, None)

    with pytest.raises(RuntimeError, match="^Failed to auto-detect Modbus Tavi3 device: "):
        asyncio.run(run())


def test_single_device_search_finds_the_hand(served):
    _, pty = served

    async def run():
        return await main_mod.tavi3_auto_detect_device(pty.port)

    assert asyncio.run(run()) == (ZelkoProtocolType.Modbus, pty.port, Baudrate.Baud5Mbps, SLAVE)


def test_detector_class_documentation():
    doc = main_mod.Tavi3AutoDetector.__doc__
    assert doc.startswith("Streaming Tavi3 auto-detector.\n\nUse as an async iterator")
    assert doc.endswith("        await scanner.stop()\n        break")
    assert "canfd_data_baudrate" not in doc
    assert main_mod.Tavi3AutoDetector.__text_signature__ == (
        "(stop_on_first=False, port=None, protocol=None, slave_id=None, modbus_baudrate=None, "
        "canfd_data_baudrate=None, broadcast=True)")
