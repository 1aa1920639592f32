"""Cost of one full tactile read (`tavi3_get_all_touch_data`) through the host Modbus callables.

A fake hand (simulated_hand) answers in process through the host callables, so the figures are
the kit's own cost per read plus the Python callables that carry its requests: no line, no
serial timing. Four cases on one DeviceContext:

  matrix        a matrix hand, all 11 modules on, mask and point counts remembered: five merged
                pair requests and one for module 10
  matrix cold   the same hand on a new context each read: the mask and the counts read first
  pressure      a pressure hand in TactileArray mode: one request per module
  summary       `tavi3_get_touch_summary`: one request of 42 registers, for scale

Prints, per case, the requests per read (counted in the fake's request log), the registers read
per read, and the median and p99 of the microseconds per read.

Run from the checkout: `PYTHONPATH=build/<dir> python3 bench/touch_read.py [--reads N]`.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import statistics
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BENCH, ".."))

import main_mod  # noqa: E402
from main_mod import DeviceContext, TouchVendor  # noqa: E402
from simulated_hand.fake_hand import HostModbusRouter  # noqa: E402
from simulated_hand.touch_hand import matrix_hand, pressure_hand  # noqa: E402
from percentiles import percentile  # noqa: E402

MATRIX_SLAVE = 1
PRESSURE_SLAVE = 2
ALL_ON = [1] * 11


async def measure(hand, reads: int, warmup: int, read) -> tuple[float, float, float, float]:
    """(requests per read, registers per read, p50 us, p99 us) of `read()`."""
    for _ in range(warmup):
        await read()
    first = len(hand.requests)
    samples = []
    for _ in range(reads):
        start = time.perf_counter()
        await read()
        samples.append(time.perf_counter() - start)
    made = hand.requests[first:]
    return (len(made) / reads, sum(r.count for r in made) / reads,
            percentile(samples, 50) * 1e6, percentile(samples, 99) * 1e6)


async def main(reads: int, warmup: int) -> None:
    router = HostModbusRouter()
    router.install(main_mod)
    hand = matrix_hand(MATRIX_SLAVE, enables=ALL_ON)
    pressure_hand(PRESSURE_SLAVE, hand)
    router.target = hand

    ctx = DeviceContext()
    await ctx.tavi3_set_touch_vendor(MATRIX_SLAVE, TouchVendor.Matrix)
    await ctx.tavi3_set_touch_vendor(PRESSURE_SLAVE, TouchVendor.Pressure)

    async def cold_matrix():
        fresh = DeviceContext()
        await fresh.tavi3_set_touch_vendor(MATRIX_SLAVE, TouchVendor.Matrix)
        await fresh.tavi3_get_all_touch_data(MATRIX_SLAVE)

    cases = [
        ("matrix", lambda: ctx.tavi3_get_all_touch_data(MATRIX_SLAVE)),
        ("matrix cold", cold_matrix),
        ("pressure", lambda: ctx.tavi3_get_all_touch_data(PRESSURE_SLAVE)),
        ("summary", lambda: ctx.tavi3_get_touch_summary(PRESSURE_SLAVE)),
    ]
    print(f"{reads} reads per case after {warmup} warm-up reads")
    print(f"{'case':<12} {'requests':>9} {'registers':>10} {'p50 us':>9} {'p99 us':>9}")
    for name, read in cases:
        requests, registers, p50, p99 = await measure(hand, reads, warmup, read)
        print(f"{name:<12} {requests:>9.1f} {registers:>10.0f} {p50:>9.1f} {p99:>9.1f}")
        hand.requests.clear()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=100)
    args = parser.parse_args()
    # The kit's records stay below the level Python would format them at.
    logging.getLogger("kx_tavi3_sdk").setLevel(logging.WARNING)
    asyncio.run(main(args.reads, args.warmup))
