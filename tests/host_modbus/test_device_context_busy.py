"""The DeviceContext properties never wait: while an operation holds the context (a host read
held by a gate), they report and drop as a busy context must, and the operation is unharmed."""

from __future__ import annotations

import asyncio

from main_mod import DeviceContext, TouchVendor


async def test_properties_while_an_operation_holds_the_context(host_modbus_hand):
    hand = host_modbus_hand
    hand.set_input(3, 3030, hand.text_words("V9"))
    ctx = DeviceContext()
    ctx.slave_id = 3
    gate = hand.gate(kind="read_input")
    pending = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(3))
    try:
        assert await asyncio.to_thread(gate.entered.wait, 10)
        # Busy: the getter reads 0, the assignment is dropped, the vendor changes on the handle.
        assert ctx.slave_id == 0
        ctx.slave_id = 7
        ctx.touch_vendor = TouchVendor.Pressure
        assert ctx.touch_vendor is TouchVendor.Pressure
        assert ctx.is_mock is False
        assert not pending.done()
    finally:
        gate.release()
    assert await pending == "V9"
    assert ctx.slave_id == 3
