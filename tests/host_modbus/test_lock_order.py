"""Calls on one context take its lock in the order they were made, whether they find it free or
wait for it."""

from __future__ import annotations

import asyncio

from main_mod import DeviceContext


async def test_gathered_calls_reach_the_bus_in_the_order_they_were_made(host_modbus_hand):
    hand = host_modbus_hand
    slaves = [1 + (i * 37) % 200 for i in range(300)]  # an order no sorting would give
    for slave in set(slaves):
        hand.set_input(slave, 3030, hand.text_words(f"V{slave}"))
    ctx = DeviceContext()
    gate = hand.gate(kind="read_input", slave=slaves[0])
    first = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(slaves[0]))
    try:
        assert await asyncio.to_thread(gate.entered.wait, 10)
        # Made while the first call holds the lock: all of them wait in its queue.
        rest = [ctx.tavi3_get_device_fw_version(slave) for slave in slaves[1:]]
    finally:
        gate.release()
    results = await asyncio.wait_for(asyncio.gather(first, *rest), 60)
    assert results == [f"V{slave}" for slave in slaves]
    assert [r.slave for r in hand.requests_of("read_input")] == slaves
