"""Cancelling an awaitable stops its work at the next stop point: an operation still waiting
for the context's lock never runs, and the lock is not lost."""

from __future__ import annotations

import asyncio
import logging

from main_mod import DeviceContext, ZelkoHardwareType


async def test_cancelled_waiter_never_runs_and_the_lock_passes_on(host_modbus_hand, caplog):
    hand = host_modbus_hand
    hand.set_input(1, 3030, hand.text_words("V1"))
    ctx = DeviceContext()
    gate = hand.gate(kind="read_input")
    holder = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(1))
    try:
        assert await asyncio.to_thread(gate.entered.wait, 10)
        waiter = ctx.set_hardware_type(9, ZelkoHardwareType.Tavi3Dalm)
        follower = ctx.set_hardware_type(10, ZelkoHardwareType.Tavi3Tolin)
        await asyncio.sleep(0.05)  # both are queued on the context's lock by now
        waiter.cancel()
        # The future's done callback, which stops the work, runs on the loop's next turn.
        await asyncio.sleep(0.05)
    finally:
        gate.release()
    with caplog.at_level(logging.INFO, logger="kx_tavi3_sdk"):
        assert await asyncio.wait_for(holder, 10) == "V1"
        assert await asyncio.wait_for(follower, 10) == ()
        # The lock is free again for a plain call.
        assert await asyncio.wait_for(ctx.close(), 10) == ()
    assert waiter.cancelled()
    texts = [r.getMessage() for r in caplog.records]
    assert "Set hardware type for slave 10: Tavi3Tolin" in texts
    assert not any("slave 9" in t for t in texts)
