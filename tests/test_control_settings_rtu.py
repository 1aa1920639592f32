"""The attempts of the settings methods on a serial line, played by the fake hand's own RTU codec
against a hand that stays silent: which ones retry, and the text each failure ends with."""

from __future__ import annotations

import pytest

import main_mod
from tests.support.pty_line import open_on_pty
from tests.support.settings_hand import seen, settings_hand

SLAVE = 1


@pytest.fixture
async def line():
    """A context open on a pty whose far end is the settings hand; yields (hand, ctx)."""
    hand = settings_hand(SLAVE)
    async with open_on_pty(hand) as (ctx, _):
        yield hand, ctx


def write1(address: int, value: int) -> str:
    return f"slave[1] write_single_register(address: {address}, value: {value})"


def holding(address: int, count: int) -> str:
    return f"slave[1] read_holding_registers(address: {address}, count: {count})"


RETRIED = " failed after 2 attempts"

# Method, arguments after slave_id, the silent request (kind, address), attempts, the error text.
SILENT = [
    ("tavi3_reboot", (), ("write_single", 111), 1, write1(111, 1) + " failed"),
    ("tavi3_set_touch_screen", (True,), ("write_single", 107), 1, write1(107, 1) + " failed"),
    ("tavi3_set_slave_id", (9,), ("write_single", 108), 1, write1(108, 9) + " failed"),
    ("tavi3_set_current_position_as_zero", (), ("write_single", 81), 2, write1(81, 1) + RETRIED),
    ("tavi3_set_zero_position", ([1.0, -1.0],), ("write", 60), 2,
     "slave[1] write_multiple_registers(address: 60, data: [100, 65436])" + RETRIED),
    ("tavi3_set_joint_position_limits", (0, -1.0, 1.0), ("write_single", 240), 1,
     write1(240, 65436) + " failed"),
    ("tavi3_get_touch_screen", (), ("read_holding", 107), 2, "Failed, " + holding(107, 1) + RETRIED),
    ("tavi3_get_rs485_baudrate", (), ("read_holding", 109), 2,
     "Failed, " + holding(109, 1) + RETRIED),
    ("tavi3_get_global_protect_current", (), ("read_holding", 200), 1, holding(200, 1) + " failed"),
    ("tavi3_get_zero_position", (), ("read_holding", 60), 2, holding(60, 21) + RETRIED),
    ("tavi3_get_all_joint_speed_limits", (), ("read_holding", 300), 1, holding(300, 21) + " failed"),
    ("tavi3_get_system_current", (), ("read_input", 1801), 1,
     "slave[1] read_input_registers(address: 1801, count: 1) failed"),
    ("tavi3_get_system_status", (), ("read_input", 1800), 1, "CommError: Failed to read system status"),
]


@pytest.mark.parametrize("method,args,silent,attempts,text", SILENT, ids=[c[0] for c in SILENT])
async def test_a_silent_hand(line, method, args, silent, attempts, text):
    hand, ctx = line
    kind, address = silent
    hand.script(kind=kind, address=address, silence=True, times=None)
    with pytest.raises(RuntimeError) as info:
        await getattr(ctx, method)(SLAVE, *args)
    assert str(info.value) == text
    assert [(k, a) for k, a, _ in seen(hand)] == [silent] * attempts


async def test_settings_round_trip_on_the_line(line):
    hand, ctx = line
    await ctx.tavi3_set_canfd_baudrate(SLAVE, main_mod.BaudrateCAN.Baud2Mbps)
    assert await ctx.tavi3_get_canfd_baudrate(SLAVE) is main_mod.BaudrateCAN.Baud2Mbps
    await ctx.tavi3_set_zero_position(SLAVE, [1.5] * 21)
    assert await ctx.tavi3_get_zero_position(SLAVE) == [1.5] * 21
    status = await ctx.tavi3_get_system_status(SLAVE)
    assert (status.system_state, status.error_code, status.current_ma) == (1, 2, 65535)
    # The hand's own bit rate changed, the context's line did not.
    await ctx.tavi3_set_rs485_baudrate(SLAVE, main_mod.Baudrate.Baud5Mbps)
    assert await ctx.tavi3_get_rs485_baudrate(SLAVE) is main_mod.Baudrate.Baud5Mbps
