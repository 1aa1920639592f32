"""The recommended sequence through the host Modbus callables: discovery on a serial port whose
reads the callables carry, `init_from_detected`, `tavi3_get_device_info`, and the context's limits."""

from __future__ import annotations

import os
import tty

import pytest

import main_mod
from main_mod import HandType, SkuType, TouchVendor, ZelkoHardwareType, ZelkoProtocolType
from tests.support.fixtures import HOST_MODBUS
from simulated_hand.identity_hand import (
    IDENTITY_READS,
    JOINT_MIN,
    TOUCH_VENDOR,
    Identity,
    identity_hand,
    limit_updates,
    reads_of,
)

SLAVE = 0x7E


@pytest.fixture
def hand(host_modbus_hand):
    # Another module of this process may have put plain callables into the slots: route them
    # back to this test's hand.
    HOST_MODBUS.install(main_mod)
    host_modbus_hand.present = {SLAVE}
    return identity_hand(SLAVE, hand=host_modbus_hand)


@pytest.fixture
def quiet_port():
    """A serial port that nothing answers on: with host callables set, no read goes there."""
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    yield master, os.ttyname(slave)
    os.close(slave)
    os.close(master)


def wire_bytes(master: int) -> bytes:
    try:
        return os.read(master, 4096)
    except BlockingIOError:
        return b""


async def test_recommended_sequence(hand, quiet_port, caplog):
    master, port = quiet_port
    devices = await main_mod.tavi3_auto_detect(port=port, protocol=ZelkoProtocolType.Modbus)
    assert [d.slave_id for d in devices] == [SLAVE]
    found = devices[0]
    assert (found.serial_number, found.hardware_type, found.touch_vendor) == (
        "KXUTR0123456", ZelkoHardwareType.Tavi3VexarTouch, TouchVendor.Pressure)
    # Broadcast id first, then the hand's own id, which answers.
    assert [r.slave for r in hand.requests if r.address == 108] == [0, SLAVE]

    ctx = await main_mod.init_from_detected(found)
    before = len(hand.requests)
    caplog.clear()
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == (
        "KXUTR0123456", "V3.1.4", "H1.5")
    assert (info.hardware_type, info.sku_type, info.hand_type) == (
        ZelkoHardwareType.Tavi3VexarTouch, SkuType.MediumRight, HandType.Right)
    assert reads_of(hand, SLAVE, before) == IDENTITY_READS
    assert {r.transport for r in hand.requests} == {"host_modbus"}
    assert wire_bytes(master) == b""
    # The connected context's limits row took the hand's limits.
    assert limit_updates(caplog.records, SLAVE) == 1
    caplog.clear()
    await ctx.tavi3_get_device_info(SLAVE)
    assert limit_updates(caplog.records, SLAVE) == 0
    await ctx.close()


async def test_identity_on_a_plain_context_and_its_caches(hand, caplog):
    ctx = main_mod.DeviceContext()
    await ctx.tavi3_get_device_info(SLAVE)
    assert limit_updates(caplog.records, SLAVE) == 1

    # A failed first limits read leaves the row as it was, so a later good read still updates it.
    hand.set_holding(SLAVE, JOINT_MIN + 3, [-2000])
    hand.script(kind="read_holding", address=JOINT_MIN, raise_exc=OSError("bus glitch"))
    caplog.clear()
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert info.serial_number == "KXUTR0123456"
    assert limit_updates(caplog.records, SLAVE) == 0
    caplog.clear()
    await ctx.tavi3_get_device_info(SLAVE)
    assert limit_updates(caplog.records, SLAVE) == 1

    # Vendor cached from the hand; the hand then reports none: the touch model stays.
    hand.script(kind="read_holding", address=TOUCH_VENDOR, raise_exc=OSError("gone"), times=None)
    assert await ctx.tavi3_get_touch_vendor(SLAVE) is TouchVendor.Pressure
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch


@pytest.mark.parametrize(
    "ident, hw, side",
    [
        (Identity("KXPTR0000001", vendor_word=2, hand_type_word=1),
         ZelkoHardwareType.Tavi3TolinTouch, HandType.Right),
        (Identity("KXUVL0000001", vendor_word=0, hand_type_word=0),
         ZelkoHardwareType.Tavi3VexarViveviRodur, HandType.Left),
        (Identity("KXDBL0000001", vendor_word=0, hand_type_word=2),
         ZelkoHardwareType.Tavi3Dalm, HandType.Left),
    ],
)
async def test_other_models(host_modbus_hand, ident, hw, side):
    HOST_MODBUS.install(main_mod)
    identity_hand(SLAVE, ident, hand=host_modbus_hand)
    info = await main_mod.DeviceContext().tavi3_get_device_info(SLAVE)
    assert (info.serial_number, info.hardware_type, info.hand_type) == (ident.serial_number, hw, side)
