"""The full tactile read that does not give up on one module: merged matrix requests and their
sizes, the fallbacks of an unreadable mask or point-count block, the warnings, pauses and zeros
of failed requests, and the one failure that fails it (the summary of a ForceSummary hand)."""

from __future__ import annotations

import asyncio
import logging

import pytest

from main_mod import DeviceContext, TouchDataMode, TouchVendor
from simulated_hand.touch_hand import (
    BUS_DOWN,
    MATRIX_COUNTS,
    MODULES,
    NAMES,
    PRESSURE_BASES,
    PRESSURE_COUNTS,
    SUMMARY_VALUES,
    fail,
    matrix_hand,
    matrix_values,
    pressure_hand,
    pressure_values,
    rh,
    ri,
    seen,
    short,
)

SLAVE = 9
TOUCH_LOGGER = "kx_tavi3_sdk.zelko.api.tavi3_touch"
ALL_PAIRS = [rh(5240, 80), rh(5360, 81), rh(5480, 60), rh(5600, 121), rh(5720, 81), rh(5840, 52)]
SIXTY_PAIRS = [rh(5240 + 120 * p, 120) for p in range(5)] + [rh(5840, 60)]
PRESSURE_ARRAYS = [ri(PRESSURE_BASES[m], PRESSURE_COUNTS[m]) for m in range(MODULES)]
PAUSE = 0.009  # the 10 ms pause after a failed request, less the clock's grain


@pytest.fixture
def warnings(caplog):
    """The touch operations' warnings, in order."""
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")
    return lambda: [r.getMessage() for r in caplog.records
                    if r.name == TOUCH_LOGGER and r.levelno == logging.WARNING]


async def matrix_context() -> DeviceContext:
    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(SLAVE, TouchVendor.Matrix)
    return ctx


def gap_after(hand, index: int) -> float:
    return hand.requests[index + 1].at - hand.requests[index].at


# --- matrix ------------------------------------------------------------------------------------

async def test_cached_mask_and_counts_cost_six_requests(host_modbus_hand, warnings):
    matrix_hand(SLAVE, host_modbus_hand)
    ctx = await matrix_context()
    await ctx.tavi3_get_all_touch_data(SLAVE)
    since = len(host_modbus_hand.requests)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == ALL_PAIRS
    assert sample.summary == [0] * 42
    # Module 7 counts 61: its last value comes from module 8's block; module 5 is off with 0.
    assert sample.modules == [matrix_values(m) for m in range(MODULES)]
    assert sample.modules[5] == []
    assert warnings() == []


async def test_an_unreadable_mask_reads_every_module_and_is_not_kept(host_modbus_hand, warnings):
    matrix_hand(SLAVE, host_modbus_hand)
    fail(host_modbus_hand, "read_holding", 5900, times=2)
    ctx = await matrix_context()
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand) == [rh(5900, 11), rh(5191, 11)] + ALL_PAIRS
    assert sample.modules == [matrix_values(m) for m in range(MODULES)]
    await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand)[8] == rh(5900, 11)
    assert warnings() == [
        f"Failed to read Matrix touch enabled mask: {BUS_DOWN}. Fallback to all enabled."] * 2


@pytest.mark.parametrize(
    "fault,detail",
    [(("fail",), BUS_DOWN), (("short", 6), "Matrix touch point-count reply held 5 values, 11 expected")],
)
async def test_unreadable_counts_fall_back_to_sixty(host_modbus_hand, warnings, fault, detail):
    matrix_hand(SLAVE, host_modbus_hand)
    if fault[0] == "fail":
        fail(host_modbus_hand, "read_holding", 5191)
    else:
        short(host_modbus_hand, "read_holding", 5191, fault[1])
    ctx = await matrix_context()
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    module_4_alone = SIXTY_PAIRS[:2] + [rh(5480, 60)] + SIXTY_PAIRS[3:]
    assert seen(host_modbus_hand) == [rh(5900, 11), rh(5191, 11)] + module_4_alone
    assert [len(m) for m in sample.modules] == [60] * MODULES
    assert sample.modules[5] == [0] * 60  # switched off
    assert sample.modules[0] == matrix_values(0, 60)
    assert warnings() == [f"Failed to read Matrix touch module point counts: {detail}. Fallback to 60."]
    # Nothing was kept: the next read asks again.
    await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand)[8] == rh(5191, 11)


async def test_a_count_reply_of_twelve_values_serves_one_read(host_modbus_hand, warnings):
    matrix_hand(SLAVE, host_modbus_hand)
    host_modbus_hand.script(kind="read_holding", address=5191, words=MATRIX_COUNTS + [3])
    ctx = await matrix_context()
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert sample.modules == [matrix_values(m) for m in range(MODULES)]
    await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand)[8] == rh(5191, 11)
    assert warnings() == []


async def test_two_modules_from_one_merged_request(host_modbus_hand):
    matrix_hand(SLAVE, host_modbus_hand)
    ctx = await matrix_context()
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0x003)
    since = len(host_modbus_hand.requests)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == [rh(5191, 11), rh(5240, 80)]
    assert sample.modules[0] == [20000 + i for i in range(16)]
    assert sample.modules[1] == [20100 + i for i in range(20)]
    assert sample.modules[2:] == [[0] * c for c in MATRIX_COUNTS[2:]]


async def test_failed_requests_cost_a_warning_a_pause_and_zeros(host_modbus_hand, warnings):
    matrix_hand(SLAVE, host_modbus_hand)
    ctx = await matrix_context()
    await ctx.tavi3_get_touch_module_data(SLAVE, 0)  # the counts are kept
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0x7FF & ~0x001)  # module 1 alone
    fail(host_modbus_hand, "read_holding", 5300)
    fail(host_modbus_hand, "read_holding", 5360)
    fail(host_modbus_hand, "read_holding", 5840)
    since = len(host_modbus_hand.requests)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == [rh(5300, 20)] + ALL_PAIRS[1:]
    assert sample.modules[1] == [0] * 20
    assert sample.modules[2] == [0] * 57 and sample.modules[3] == [0] * 21
    assert sample.modules[10] == [0] * 52
    assert sample.modules[4] == matrix_values(4)
    assert warnings() == [
        f"Failed to read Matrix touch data for module 1: {BUS_DOWN}",
        f"Failed to read Matrix touch merged data for pair 2-3: {BUS_DOWN}",
        f"Failed to read Matrix touch data for module 10: {BUS_DOWN}",
    ]
    assert gap_after(host_modbus_hand, since) >= PAUSE
    assert gap_after(host_modbus_hand, since + 1) >= PAUSE


async def test_a_short_merged_reply_zeros_both_modules_and_goes_on(host_modbus_hand, warnings):
    matrix_hand(SLAVE, host_modbus_hand)
    ctx = await matrix_context()
    await ctx.tavi3_get_all_touch_data(SLAVE)
    short(host_modbus_hand, "read_holding", 5240, 10)  # 70 of 80
    since = len(host_modbus_hand.requests)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == ALL_PAIRS
    assert sample.modules[:2] == [[0] * 16, [0] * 20]
    assert sample.modules[2] == matrix_values(2)
    assert warnings() == ["Matrix touch merged read got incomplete frame for pair 0-1"]


async def test_a_hand_that_never_answers_still_gives_a_sample(host_modbus_hand, warnings):
    fail(host_modbus_hand, None, times=None)
    ctx = await matrix_context()
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert (sample.summary, sample.modules) == ([0] * 42, [[0] * 60] * MODULES)
    assert seen(host_modbus_hand) == [rh(5900, 11), rh(5191, 11)] + SIXTY_PAIRS
    assert len(warnings()) == 8


async def test_a_merged_size_past_sixteen_bits_is_not_requested(host_modbus_hand, warnings):
    matrix_hand(SLAVE, host_modbus_hand, counts=[1, 65500] + MATRIX_COUNTS[2:])
    ctx = await matrix_context()
    await ctx.tavi3_set_all_touch_modules_enabled(SLAVE, 0x003)
    since = len(host_modbus_hand.requests)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == [rh(5191, 11)]
    assert sample.modules[0] == [0] and sample.modules[1] == [0] * 65500
    assert warnings() == [
        "Failed to read Matrix touch merged data for pair 0-1: "
        "65560 registers are more than one request can ask for"]


# --- pressure --------------------------------------------------------------------------------

@pytest.mark.parametrize("vendor", [TouchVendor.Pressure, TouchVendor.Unknown])
async def test_a_failed_module_is_zeros_and_the_others_are_read(host_modbus_hand, warnings, vendor):
    pressure_hand(SLAVE, host_modbus_hand)
    fail(host_modbus_hand, "read_input", 4350)
    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(SLAVE, vendor)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand) == [rh(4023)] + PRESSURE_ARRAYS
    assert sample.modules == [pressure_values(m) if m != 3 else [0] * 21 for m in range(MODULES)]
    assert sample.summary == [0] * 42
    assert warnings() == [f"Failed to read touch module data for module 3 ({NAMES[3]}): {BUS_DOWN}. "
                          "Disguised as zero pressure data."]
    assert gap_after(host_modbus_hand, 4) >= PAUSE
    # The mode read is kept: the next read goes to the arrays at once.
    since = len(host_modbus_hand.requests)
    await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == PRESSURE_ARRAYS


async def test_force_summary_reads_the_summary_alone(host_modbus_hand, warnings):
    pressure_hand(SLAVE, host_modbus_hand, data_type=1)
    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(SLAVE, TouchVendor.Pressure)
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand) == [rh(4023), ri(4100, 42)]
    assert sample.summary == SUMMARY_VALUES
    assert sample.modules == [[0] * c for c in PRESSURE_COUNTS]
    # Its failure is the read's, with nothing logged.
    fail(host_modbus_hand, "read_input", 4100)
    with pytest.raises(RuntimeError, match=f"^{BUS_DOWN}$"):
        await ctx.tavi3_get_all_touch_data(SLAVE)
    assert warnings() == []


async def test_an_unreadable_data_mode_takes_the_summary(host_modbus_hand, warnings):
    pressure_hand(SLAVE, host_modbus_hand)
    fail(host_modbus_hand, "read_holding", 4023)
    ctx = DeviceContext()
    sample = await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand) == [rh(4023), ri(4100, 42)]
    assert sample.summary == SUMMARY_VALUES
    assert warnings() == []
    # Not kept: asked again, and now the hand says TactileArray.
    since = len(host_modbus_hand.requests)
    await ctx.tavi3_get_all_touch_data(SLAVE)
    assert seen(host_modbus_hand, since) == [rh(4023)] + PRESSURE_ARRAYS


# --- the lock ----------------------------------------------------------------------------------

async def test_reads_started_together_do_not_interleave(host_modbus_hand):
    pressure_hand(SLAVE, host_modbus_hand)
    matrix_hand(SLAVE + 1, host_modbus_hand)
    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(SLAVE + 1, TouchVendor.Matrix)
    await ctx.tavi3_set_touch_data_type(SLAVE, TouchDataMode.TactileArray)
    since = len(host_modbus_hand.requests)
    await asyncio.gather(ctx.tavi3_get_all_touch_data(SLAVE),
                         ctx.tavi3_get_all_touch_data(SLAVE + 1),
                         ctx.tavi3_get_all_touch_data(SLAVE))
    slaves = [r.slave for r in host_modbus_hand.requests[since:]]
    runs = [s for i, s in enumerate(slaves) if i == 0 or slaves[i - 1] != s]
    assert sorted(runs) == [SLAVE, SLAVE, SLAVE + 1]
    assert len(slaves) == 11 + 8 + 11
