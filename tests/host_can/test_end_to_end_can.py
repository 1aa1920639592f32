"""The recommended sequence through the host CAN callables, answered by the fake hand's own RTU
codec: the slave search, `tavi3_get_device_info`, and the context's limits."""

from __future__ import annotations

import main_mod
from main_mod import HandType, SkuType, TouchVendor, ZelkoHardwareType, ZelkoProtocolType
from simulated_hand.identity_hand import (
    IDENTITY_READS,
    JOINT_MAX,
    Identity,
    identity_hand,
    limit_updates,
    reads_of,
)

SLAVE = 0x7F
MASTER = 1


async def test_recommended_sequence(host_can_hand, caplog):
    hand, router = host_can_hand
    hand.present = {SLAVE}
    identity_hand(SLAVE, Identity("KXDTL0000321", "V4.0.0", "H2", hand_type_word=0,
                                  vendor_word=2), hand=hand)

    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, MASTER)
    assert await main_mod.scan_canfd_devices(ctx) == SLAVE
    before = len(hand.requests)
    caplog.clear()
    info = await ctx.tavi3_get_device_info(SLAVE)

    assert (info.serial_number, info.firmware_version, info.hardware_version) == (
        "KXDTL0000321", "V4.0.0", "H2")
    assert (info.hardware_type, info.sku_type, info.hand_type) == (
        ZelkoHardwareType.Tavi3DalmTouch, SkuType.MediumLeft, HandType.Left)
    assert reads_of(hand, SLAVE, before) == IDENTITY_READS
    # Every frame of the sequence carries the hand's id and this master's id.
    ids = {r.can_id >> 8 for r in hand.requests[before:]}
    assert ids == {(SLAVE << 8) | MASTER}
    assert await ctx.tavi3_get_touch_vendor(SLAVE) is TouchVendor.Matrix

    # The limits row took the hand's limits, and follows a change of them.
    assert limit_updates(caplog.records, SLAVE) == 1
    caplog.clear()
    await ctx.tavi3_get_device_info(SLAVE)
    assert limit_updates(caplog.records, SLAVE) == 0
    hand.set_holding(SLAVE, JOINT_MAX, [12345])
    await ctx.tavi3_get_device_info(SLAVE)
    assert limit_updates(caplog.records, SLAVE) == 1


async def test_a_failing_step_falls_back_and_the_sequence_goes_on(host_can_hand):
    hand, _ = host_can_hand
    identity_hand(SLAVE, hand=hand)
    hand.script(kind="read_input", address=3040, raise_exc=OSError("bus off"))
    hand.script(kind="read_holding", address=101, exception_code=2)
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, MASTER)
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == (
        "KXUTR0123456", "V3.1.4", "")
    assert (info.sku_type, info.hand_type) == (SkuType.MediumLeft, HandType.Left)
    assert reads_of(hand, SLAVE) == IDENTITY_READS
