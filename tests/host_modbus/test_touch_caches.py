"""What the touch methods remember of a slave between calls (the matrix enable mask and point
counts, the pressure data mode), seen through the requests of later calls; the routing by the
recorded vendor; and how register failures reach the awaitable."""

from __future__ import annotations

import pytest

from main_mod import DeviceContext, TouchDataMode, TouchModuleValueType, TouchVendor
from simulated_hand.touch_hand import (
    BUS_DOWN,
    MATRIX_COUNTS,
    MODULES,
    PRESSURE_BASES,
    PRESSURE_COUNTS,
    SERIALS,
    fail,
    matrix_hand,
    matrix_values,
    pressure_hand,
    rh,
    ri,
    seen,
    serial_register,
    short,
    wr,
)

SLAVE = 5
P, M, U = TouchVendor.Pressure, TouchVendor.Matrix, TouchVendor.Unknown
ALL_PAIRS = [rh(5240, 80), rh(5360, 81), rh(5480, 60), rh(5600, 121), rh(5720, 81), rh(5840, 52)]
PRESSURE_ARRAYS = [ri(PRESSURE_BASES[m], PRESSURE_COUNTS[m]) for m in range(MODULES)]


@pytest.fixture
def hand(host_modbus_hand):
    pressure_hand(SLAVE, host_modbus_hand)
    matrix_hand(SLAVE, host_modbus_hand)
    return host_modbus_hand


async def context_for(vendor) -> DeviceContext:
    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(SLAVE, vendor)
    return ctx


async def requests_of(hand, call) -> list[tuple]:
    """The requests that the awaitable `call()` makes sends: counted from before it is made, as
    its work starts with it, not with the await."""
    since = len(hand.requests)
    await call()
    return seen(hand, since)


# --- the enable mask -------------------------------------------------------------------------

async def test_all_sixteen_bits_set_on_a_matrix_hand_are_remembered(hand):
    ctx = await context_for(M)
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0xF801)
    assert seen(hand) == [wr(5900, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)]
    # The full read takes the mask as written (bits 11..15 play no part) and reads module 0 alone.
    assert await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)) == [
        rh(5191, 11), rh(5240, 16)]


async def test_one_switch_changes_a_remembered_mask_only(hand):
    ctx = await context_for(M)
    # No mask remembered: the switch is written, and the full read still asks for the mask.
    await ctx.tavi3_set_touch_module_enabled(SLAVE, 4, False)
    assert (await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)))[0] == rh(5900, 11)
    # A remembered mask follows the switch: module 4 off, module 5 read alone.
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0x7FF)
    await ctx.tavi3_set_touch_module_enabled(SLAVE, 4, False)
    assert await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)) == [
        rh(5240, 80), rh(5360, 81), rh(5540, 0), rh(5600, 121), rh(5720, 81), rh(5840, 52)]


async def test_a_switch_read_sets_its_bit_of_a_remembered_mask(hand):
    ctx = await context_for(M)
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0)
    hand.set_holding(SLAVE, 5903, [256])  # switched on at the hand
    assert await ctx.tavi3_get_touch_module_enabled(SLAVE, 3) is True
    assert await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)) == [
        rh(5191, 11), rh(5420, 21)]


async def test_a_pressure_hand_leaves_the_matrix_caches_alone(hand):
    ctx = await context_for(P)
    await ctx.tavi3_get_all_touch_modules_enabled(SLAVE)
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0x001)
    await ctx.tavi3_set_touch_vendor(SLAVE, M)
    assert (await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)))[:2] == [
        rh(5900, 11), rh(5191, 11)]


async def test_the_matrix_caches_outlive_a_change_of_vendor(hand):
    ctx = await context_for(M)
    await ctx.tavi3_get_all_touch_data(SLAVE)
    await ctx.tavi3_set_touch_vendor(SLAVE, P)
    assert await requests_of(hand, lambda: ctx.tavi3_get_touch_module_data(SLAVE, 1)) == [ri(4250, 31)]
    await ctx.tavi3_set_touch_vendor(SLAVE, M)
    assert await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)) == ALL_PAIRS


# --- point counts ------------------------------------------------------------------------------

async def test_point_counts_are_read_once_and_kept(hand):
    ctx = await context_for(M)
    assert await requests_of(hand, lambda: ctx.tavi3_get_touch_module_data(SLAVE, 0)) == [
        rh(5191, 11), rh(5240, 16)]
    assert await requests_of(hand, lambda: ctx.tavi3_get_touch_module_data(SLAVE, 10)) == [rh(5840, 52)]
    # Counts read by the maintenance methods do not replace the remembered ones.
    hand.set_holding(SLAVE, 5191, [2] * 11)
    assert await ctx.tavi3_get_all_matrix_touch_module_point_counts(SLAVE) == [2] * 11
    assert await ctx.tavi3_get_touch_module_data(SLAVE, 2) == matrix_values(2)


async def test_a_count_reply_of_other_than_eleven_values_serves_one_call(hand):
    ctx = await context_for(M)
    hand.script(kind="read_holding", address=5191, words=MATRIX_COUNTS + [9])
    assert await ctx.tavi3_get_touch_module_data(SLAVE, 1) == matrix_values(1)
    hand.script(kind="read_holding", address=5191, words=MATRIX_COUNTS[:3])
    assert await ctx.tavi3_get_touch_module_data(SLAVE, 2) == matrix_values(2)
    hand.script(kind="read_holding", address=5191, words=MATRIX_COUNTS[:3])
    with pytest.raises(RuntimeError) as info:
        await ctx.tavi3_get_touch_module_data(SLAVE, 3)
    assert str(info.value) == "Matrix touch point-count reply held 3 values, 11 expected"
    fail(hand, "read_holding", 5191)
    with pytest.raises(RuntimeError, match=f"^{BUS_DOWN}$"):
        await ctx.tavi3_get_touch_module_data(SLAVE, 3)
    # Nothing was kept: every call asked for the counts, and only the failed ones sent no data read.
    assert [r for r in seen(hand) if r[1] == 5191] == [rh(5191, 11)] * 4
    assert len(seen(hand)) == 6


# --- the data mode -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "word,mode,then",
    [(257, TouchDataMode.ForceSummary, [ri(4100, 42)]), (2, TouchDataMode.TactileArray, PRESSURE_ARRAYS)],
)
async def test_the_data_mode_read_decides_the_full_read(hand, word, mode, then):
    hand.set_holding(SLAVE, 4023, [word])
    ctx = await context_for(P)
    assert await ctx.tavi3_get_touch_data_type(SLAVE) is mode
    assert await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)) == then


async def test_the_data_mode_written_decides_the_full_read(hand):
    ctx = await context_for(M)  # written on every sensor kind, remembered for the pressure route
    await ctx.tavi3_set_touch_data_type(SLAVE, TouchDataMode.ForceSummary)
    await ctx.tavi3_set_touch_vendor(SLAVE, P)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(hand) == [wr(4023, 1), ri(4100, 42)]
    assert [len(m) for m in sample.modules] == PRESSURE_COUNTS
    assert not any(any(m) for m in sample.modules)


async def test_a_failed_write_or_read_of_the_data_mode_is_not_remembered(hand):
    ctx = await context_for(U)
    fail(hand, "write_single", 4023)
    with pytest.raises(RuntimeError, match=f"^{BUS_DOWN}$"):
        await ctx.tavi3_set_touch_data_type(SLAVE, TouchDataMode.ForceSummary)
    fail(hand, "read_holding", 4023)
    with pytest.raises(RuntimeError, match=f"^Failed, {BUS_DOWN}$"):
        await ctx.tavi3_get_touch_data_type(SLAVE)
    # Still not known: the full read asks for it (and the hand says TactileArray).
    assert await requests_of(hand, lambda: ctx.tavi3_get_all_touch_data(SLAVE)) == [rh(4023)] + PRESSURE_ARRAYS


# --- value type, routing, failures -------------------------------------------------------------

async def test_a_matrix_hand_knows_no_raw_values(hand):
    ctx = await context_for(M)
    await ctx.tavi3_set_touch_module_value_type(SLAVE, TouchModuleValueType.RawValue)
    assert await ctx.tavi3_get_touch_module_value_type(SLAVE) is TouchModuleValueType.AdcValue
    assert seen(hand) == [wr(5202, 0), rh(5202)]


@pytest.mark.parametrize("word,value_type", [(1, "RawValue"), (258, "Force"), (7, "AdcValue")])
async def test_pressure_value_type_words(hand, word, value_type):
    hand.set_holding(SLAVE, 4024, [word])
    ctx = await context_for(P)
    assert await ctx.tavi3_get_touch_module_value_type(SLAVE) is getattr(TouchModuleValueType,
                                                                          value_type)


async def test_a_stale_vendor_keeps_its_routing_until_it_is_set(hand):
    ctx = await context_for(P)
    await ctx.tavi3_calibrate_touch_zero(SLAVE)
    await ctx.tavi3_set_touch_vendor(SLAVE, M)
    await ctx.tavi3_calibrate_touch_zero(SLAVE)
    await ctx.tavi3_set_touch_vendor(SLAVE, U)
    await ctx.tavi3_calibrate_touch_zero(SLAVE)
    assert seen(hand) == [wr(4011, 1), wr(5214, 1), wr(4011, 1)]


EMPTY = "No values returned when reading register at address {} from slave 5"

# Method, arguments, the fault (kind, address, how), the requests sent, the awaitable's text.
FAILURES = [
    ("tavi3_get_matrix_touch_tare_status", (), ("read_holding", 5226, "fail"), [rh(5226)],
     f"Failed, {BUS_DOWN}"),
    ("tavi3_get_matrix_touch_module_output_mode", (2,), ("read_holding", 5205, "short"),
     [rh(5205)], EMPTY.format(5205)),
    ("tavi3_get_touch_module_enabled", (10,), ("read_holding", 4010, "short"), [rh(4010)],
     EMPTY.format(4010)),
    ("tavi3_get_all_matrix_touch_module_tare_statuses", (), ("read_holding", 5227, "fail"),
     [rh(5227, 11)], BUS_DOWN),
    ("tavi3_get_touch_summary", (), ("read_input", 4100, "fail"), [ri(4100, 42)], BUS_DOWN),
    ("tavi3_calibrate_pressure_touch_module_zero", (1,), ("write_single", 4013, "fail"),
     [wr(4013, 1)], BUS_DOWN),
    ("tavi3_set_all_touch_modules_enabled", (3,), ("write", 4000, "fail"),
     [wr(4000, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)], BUS_DOWN),
    # The serial numbers stop at the first module that fails, with no partial list.
    ("tavi3_get_all_matrix_touch_module_serial_numbers", (), ("read_holding", serial_register(5), "fail"),
     [rh(serial_register(m), 16) for m in range(6)], BUS_DOWN),
]


@pytest.mark.parametrize("method,args,failure,requests,text", FAILURES)
async def test_failure_is_the_error_of_the_awaitable(hand, method, args, failure, requests, text):
    kind, address, how = failure
    if how == "fail":
        fail(hand, kind, address)
    else:
        short(hand, kind, address, 1)
    ctx = await context_for(P)
    with pytest.raises(RuntimeError) as info:
        await getattr(ctx, method)(SLAVE, *args)
    assert str(info.value) == text
    assert seen(hand) == requests
    assert await ctx.tavi3_get_all_matrix_touch_module_serial_numbers(SLAVE) == SERIALS
