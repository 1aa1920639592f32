"""How closely a hand trajectory keeps the time grid of its plan.

A whole-hand motion (`tavi3_move_hand_wait`, 21 joints) runs for 10 s at a control period dt of
10 ms and then of 2 ms through the host Modbus callables in-process: the status read at its start
answers a prebuilt 111-word window, and each tick's whole-hand MIT block reaches the write
callable, which notes when it came (the same monotonic clock as the kit's). Collision protection
is off, so a tick is one command.

The ticks are meant to fall on the grid t0 + k x dt from the first tick t0; a tick that overruns
its slot is followed at once by the next, and grid points that passed are skipped. Reported, per
dt:
- ticks: commands sent against the ideal count, and grid points skipped;
- lateness: each tick's time after its own grid point, p50 / p99 / max;
- drift: the median lateness of the last second minus that of the first (a loop paced by a sleep
  after each tick would drift by the work of every tick; this one must not);
- the machine's load average before the run.

Goal: p99 lateness at most 1 ms and no drift on an idle machine.

Run from the checkout: `PYTHONPATH=build/<dir> python3 bench/trajectory_ticks.py [--seconds 10]
[--dt 0.01 0.002]`.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import main_mod  # noqa: E402
from main_mod import DeviceContext  # noqa: E402
from simulated_hand.motor_hand import HAND_MIT, STATUS_WINDOW_WORDS, VELOCITIES  # noqa: E402
from percentiles import percentile  # noqa: E402

SLAVE = 1
WINDOW = [0] * STATUS_WINDOW_WORDS  # every joint at 0 degrees, at rest
TARGETS = [10.0] * 21


class Host:
    """The host callables: the status window for reads; each hand block's arrival noted."""

    def __init__(self) -> None:
        self.ticks: list[float] = []

    def read_input(self, slave: int, address: int, count: int) -> list[int]:
        return WINDOW[:count] if address == VELOCITIES else [0] * count

    def write(self, slave: int, address: int, values: list[int]) -> None:
        if address == HAND_MIT:
            self.ticks.append(time.monotonic())


def grid_lateness(ticks: list[float], dt: float) -> tuple[list[tuple[float, float]], int]:
    """(time since t0, lateness) per tick against the grid t0 + k dt, and the grid points
    skipped. Tick i + 1 is due at the grid point after tick i, as the loop paces itself: a tick
    that overran its slot is followed at once, and shows as late by its overrun."""
    t0 = ticks[0]
    k = 0
    skipped = 0
    out = [(0.0, 0.0)]
    for prev, t in zip(ticks, ticks[1:]):
        due = int((prev - t0) / dt) + 1
        skipped += max(0, due - k - 1)
        k = due
        out.append((t - t0, (t - t0) - k * dt))
    return out, skipped


async def one_run(host: Host, seconds: float, dt: float) -> dict:
    host.ticks.clear()
    ctx = DeviceContext()
    await ctx.tavi3_move_hand_wait(SLAVE, TARGETS, seconds, dt)
    ticks = host.ticks[:-1]  # the last block is the final hold
    lateness, skipped = grid_lateness(ticks, dt)
    late = [lat for _, lat in lateness]
    first = [lat for at, lat in lateness if at < 1.0]
    last = [lat for at, lat in lateness if at > seconds - 1.0]
    return {
        "ticks": len(ticks),
        "ideal": seconds / dt,
        "skipped": skipped,
        "p50": percentile(late, 50),
        "p99": percentile(late, 99),
        "max": max(late),
        "drift": statistics.median(last) - statistics.median(first),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--dt", type=float, nargs="+", default=[0.01, 0.002])
    args = parser.parse_args()

    logging.getLogger("kx_tavi3_sdk").setLevel(logging.WARNING)
    host = Host()
    main_mod.set_modbus_read_input_callback(host.read_input)
    main_mod.set_modbus_write_callback(host.write)

    load = os.getloadavg()
    print(f"hand trajectory for {args.seconds:g} s; load average before {load[0]:.2f} "
          f"on {os.cpu_count()} CPUs")
    met = True
    for dt in args.dt:
        r = asyncio.run(one_run(host, args.seconds, dt))
        us = 1e6
        print(f"  dt {dt * 1000:g} ms: {r['ticks']} ticks of {r['ideal']:.0f} ideal, "
              f"{r['skipped']} grid points skipped")
        print(f"    lateness: p50 {r['p50'] * us:.0f} us, p99 {r['p99'] * us:.0f} us, "
              f"max {r['max'] * us:.0f} us; drift over the run {r['drift'] * us:+.0f} us")
        met = met and r["p99"] <= 1e-3 and abs(r["drift"]) <= 1e-3
    print(f"  goal (p99 <= 1 ms, no drift): {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
