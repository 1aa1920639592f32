"""A reply that comes after its request was abandoned, cancelled mid-exchange or later than the
100 ms attempt, never answers a later request on the serial line. The fake hand's own codec on a
pty plays a slow hand that answers one request at a time, so a late reply lands ahead of the
answer to the next request."""

from __future__ import annotations

import asyncio
import random

import pytest

from main_mod import ZelkoHardwareType
from simulated_hand.identity_hand import FIRMWARE_VERSION, SERIAL_NUMBER, Identity
from tests.support.pty_line import LINE_SLAVE, line, reached_the_hand  # noqa: F401


SLAVE = LINE_SLAVE
IDENT = Identity()


async def cancel_mid_exchange(hand, ctx) -> None:
    """The firmware read is on the line, its answer 30 ms away, when the caller gives up."""
    hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.03)
    before = len(hand.requests)
    task = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(SLAVE))
    await reached_the_hand(hand, before + 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def time_out(hand, ctx) -> None:
    """The firmware read's answer comes at 130 ms, after its attempt; the next answer is a little
    slow too, so the stale one would come first."""
    hand.script(kind="read_input", address=FIRMWARE_VERSION, late=0.13)
    hand.script(kind="read_input", address=SERIAL_NUMBER, delay=0.05)
    with pytest.raises(RuntimeError, match=r"^slave\[1\] read_input_registers.* failed$"):
        await ctx.tavi3_get_device_fw_version(SLAVE)


ABANDON = {"cancelled": cancel_mid_exchange, "timed-out": time_out}


@pytest.mark.parametrize("abandon", ABANDON)
async def test_late_firmware_text_never_becomes_the_serial_number(line, abandon):
    hand, ctx = line
    await ABANDON[abandon](hand, ctx)
    assert await ctx.tavi3_get_device_sn(SLAVE) == IDENT.serial_number
    # The context goes on as usual.
    assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version


@pytest.mark.parametrize("abandon", ABANDON)
async def test_identity_after_an_abandoned_read_is_the_hands_own(line, abandon):
    hand, ctx = line
    await ABANDON[abandon](hand, ctx)
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == (
        IDENT.serial_number, IDENT.firmware_version, IDENT.hardware_version)
    # from the "KXUT" prefix; a firmware text taken for the serial number would give Tavi3Vexar
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch


async def test_cancellation_storm_gives_no_wrong_value(line):
    """Calls of two reads of the same shape, some answered late, some cancelled at a random
    moment: every value that comes back is the right one."""
    hand, ctx = line
    rng = random.Random(20240611)
    reads = [
        (ctx.tavi3_get_device_fw_version, FIRMWARE_VERSION, IDENT.firmware_version),
        (ctx.tavi3_get_device_sn, SERIAL_NUMBER, IDENT.serial_number),
    ]
    answered = 0
    for _ in range(30):
        method, address, expected = rng.choice(reads)
        if rng.random() < 0.5:
            hand.script(kind="read_input", address=address, delay=rng.uniform(0.001, 0.03))
        task = asyncio.ensure_future(method(SLAVE))
        await asyncio.sleep(rng.uniform(0, 0.02))
        task.cancel()
        try:
            value = await task
        except (asyncio.CancelledError, RuntimeError):
            continue
        assert value == expected
        answered += 1
    hand.clear_script()
    for method, _, expected in reads:
        assert await method(SLAVE) == expected
    assert answered > 0
