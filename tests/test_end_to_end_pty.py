"""The recommended sequence on a serial line, with pymodbus serving the fake hand as an independent
peer: discovery, `init_from_detected`, `tavi3_get_device_info`, and what the identity read leaves
in the context. pymodbus answers from threads of this process: a run in which it answered the
hand's requests past their attempt's bound (a loaded machine) is made again."""

from __future__ import annotations

import pytest

import main_mod
from main_mod import HandType, SkuType, TouchVendor, ZelkoHardwareType, ZelkoProtocolType
from simulated_hand.identity_hand import (
    IDENTITY_READS,
    JOINT_MAX,
    TOUCH_VENDOR,
    Identity,
    identity_hand,
    limit_updates,
    reads_of,
)
from simulated_hand.pty_server import PymodbusPty
from tests.support.fake_schedule import judged_on_time

SLAVE = 0x7E
HANDS_OWN = f"slave[{SLAVE}] "  # the hand's operations: only other ids' probes go unanswered

# Serial number, vendor and hand-type words, and what the hand is then said to be.
HANDS = [
    (Identity("KXUTR0123456", "V3.1.4", "H1.5", hand_type_word=1, vendor_word=1),
     ZelkoHardwareType.Tavi3VexarTouch, SkuType.MediumRight, HandType.Right, TouchVendor.Pressure),
    (Identity("KXPBL0000042", "V2.0.0-rc1", "H3", hand_type_word=0, vendor_word=0),
     ZelkoHardwareType.Tavi3Tolin, SkuType.MediumLeft, HandType.Left, TouchVendor.Unknown),
    # A touch model whose vendor register says Matrix in its low byte; side word 2 is a left hand.
    (Identity("KXDTR7654321", "V1.0.9", "H2.2", hand_type_word=2, vendor_word=0x0102),
     ZelkoHardwareType.Tavi3DalmTouch, SkuType.MediumLeft, HandType.Left, TouchVendor.Matrix),
    # A touch model that reports no vendor is lowered to its plain model.
    (Identity("KXUTL0000007", "V3.1.4", "H1.5", hand_type_word=1, vendor_word=0),
     ZelkoHardwareType.Tavi3Vexar, SkuType.MediumRight, HandType.Right, TouchVendor.Unknown),
]


async def detect_and_connect(port: str):
    devices = await main_mod.tavi3_auto_detect(port=port, protocol=ZelkoProtocolType.Modbus)
    assert len(devices) == 1
    return devices[0], await main_mod.init_from_detected(devices[0])


@pytest.mark.parametrize("ident, hw, sku, side, vendor", HANDS,
                         ids=[h[0].serial_number for h in HANDS])
async def test_recommended_sequence(ident, hw, sku, side, vendor, caplog):
    async def sequence():
        hand = identity_hand(SLAVE, ident)
        with PymodbusPty(hand, [SLAVE]) as server:
            found, ctx = await detect_and_connect(server.port)
            assert (found.protocol_type, found.port_name, found.slave_id) == (
                ZelkoProtocolType.Modbus, server.port, SLAVE)
            assert (found.serial_number, found.firmware_version, found.hardware_version) == (
                ident.serial_number, ident.firmware_version, ident.hardware_version)
            assert (found.hardware_type, found.touch_vendor, found.sku_type) == (hw, vendor, sku)

            before = len(hand.requests)
            info = await ctx.tavi3_get_device_info(SLAVE)
            await ctx.close()
        return hand, before, info

    hand, before, info = await judged_on_time(sequence, HANDS_OWN)
    assert isinstance(info, main_mod.DeviceInfo)
    assert info.serial_number == ident.serial_number
    assert info.firmware_version == ident.firmware_version
    assert info.hardware_version == ident.hardware_version
    assert info.hardware_type is hw
    assert info.sku_type is sku
    assert info.hand_type is side
    # The whole identity went over the wire, in order, after discovery's own reads.
    assert reads_of(hand, SLAVE, before) == IDENTITY_READS


async def test_identity_read_replaces_the_context_limits_and_caches_the_vendor(caplog):
    await judged_on_time(lambda: identity_read_and_limits(caplog), HANDS_OWN)


async def identity_read_and_limits(caplog):
    hand = identity_hand(SLAVE)
    with PymodbusPty(hand, [SLAVE]) as server:
        _, ctx = await detect_and_connect(server.port)
        # The connected context starts from the built-in limits, not from discovery's context.
        caplog.clear()
        await ctx.tavi3_get_device_info(SLAVE)
        assert limit_updates(caplog.records, SLAVE) == 1

        # Same limits on the hand: the row already holds them, nothing changes.
        caplog.clear()
        await ctx.tavi3_get_device_info(SLAVE)
        assert limit_updates(caplog.records, SLAVE) == 0

        # The hand's limit of one joint moves: the row follows it.
        hand.set_holding(SLAVE, JOINT_MAX + 19, [10500])
        caplog.clear()
        await ctx.tavi3_get_device_info(SLAVE)
        assert limit_updates(caplog.records, SLAVE) == 1

        # The hand stops reporting its vendor: the cached Pressure stands and keeps the touch model.
        hand.script(kind="read_holding", address=TOUCH_VENDOR, words=[0], times=None)
        assert await ctx.tavi3_get_touch_vendor(SLAVE) is TouchVendor.Pressure
        assert await ctx.get_touch_vendor(SLAVE) is TouchVendor.Pressure
        info = await ctx.tavi3_get_device_info(SLAVE)
        assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch
        await ctx.close()


async def test_single_value_reads_over_the_wire():
    await judged_on_time(single_value_reads, HANDS_OWN)


async def single_value_reads():
    ident = Identity(hand_type_word=7)
    hand = identity_hand(SLAVE, ident)
    with PymodbusPty(hand, [SLAVE]) as server:
        _, ctx = await detect_and_connect(server.port)
        assert await ctx.tavi3_get_device_sn(SLAVE) == ident.serial_number
        assert await ctx.tavi3_get_device_fw_version(SLAVE) == ident.firmware_version
        assert await ctx.tavi3_get_hand_type(SLAVE) == 2
        await ctx.close()
