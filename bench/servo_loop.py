"""How fast the real-time servo path runs, and how punctually the servo-drag worker ticks.

1. A servo loop: an asyncio loop on the main thread awaits `tavi3_servo_joint` (or, with
   `--hand`, `tavi3_servo_hand`) once per period, paced by absolute deadlines, for `--seconds`;
   every command reaches the in-process host write callable, which takes it and drops it. With
   `--filter-mode 2` the commands are smoothed by the second-order filter (one status read to
   seed it, from a prebuilt window).
2. The drag worker at its minimum interval: one stream with `interval_ms` 1 and
   `idle_timeout_ms` 0, so that every tick sends one command; the host write callable notes when
   each came.

Reported:
- loop: the achieved rate (calls over the run's time) against the asked one, and the per-call
  latency (from the call to the end of its await) p50/p99/max;
- worker: the ticks seen, and the tick lateness p50/p99/max: each interval between two commands
  less the tick interval (a tick starts one interval after the previous tick's start, so a late
  start shows in that tick's interval and not in the ones after it);
- the machine's load average before the run.

Goal: p99 tick lateness under 1 ms on an idle machine.

Run from the checkout: `PYTHONPATH=build/<dir> python3 bench/servo_loop.py [--rate 1000]
[--seconds 10] [--drag-seconds 10] [--filter-mode 0] [--hand]`.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import main_mod  # noqa: E402
from main_mod import DeviceContext  # noqa: E402
from simulated_hand.motor_hand import JOINT_MIT, VELOCITIES, status_window  # noqa: E402
from percentiles import percentile  # noqa: E402

SLAVE = 1
WINDOW = status_window()


class Host:
    """The host callables: status reads answer from the prebuilt window; writes are noted."""

    def __init__(self) -> None:
        self.joint_writes: list[float] = []
        self.writes = 0

    def read_input(self, slave: int, address: int, count: int) -> list[int]:
        return WINDOW[:count] if address == VELOCITIES else [0] * count

    def write(self, slave: int, address: int, values: list[int]) -> None:
        self.writes += 1
        if address == JOINT_MIT:
            self.joint_writes.append(time.perf_counter())


async def servo_loop(ctx: DeviceContext, rate: int, seconds: float, hand: bool) -> dict:
    period = 1.0 / rate
    latencies: list[float] = []
    positions = [10.0] * 21
    velocities = [0.0] * 21
    started = time.perf_counter()
    next_at = started
    until = started + seconds
    calls = 0
    while next_at < until:
        # Paced by a plain sleep, which releases the interpreter lock (the call's completion
        # needs it): the loop's own sleeps round to whole milliseconds, and yielding in a busy
        # loop would keep the lock for a whole switch interval.
        remaining = next_at - time.perf_counter()
        if remaining > 0:
            time.sleep(remaining)
        target = float(calls % 40)
        t0 = time.perf_counter()
        if hand:
            positions[3] = target
            await ctx.tavi3_servo_hand(SLAVE, positions, velocities)
        else:
            await ctx.tavi3_servo_joint(SLAVE, 3, target, 0.0)
        latencies.append(time.perf_counter() - t0)
        calls += 1
        next_at += period
    elapsed = time.perf_counter() - started
    return {
        "calls": calls,
        "rate": calls / elapsed,
        "latency_p50": percentile(latencies, 50),
        "latency_p99": percentile(latencies, 99),
        "latency_max": max(latencies),
    }


async def drag_ticks(ctx: DeviceContext, host: Host, seconds: float) -> dict:
    host.joint_writes.clear()
    await ctx.tavi3_start_servo_drag(SLAVE, 3, 10.0, 1.0, 0.1, 0.0, 1, 0, 0, 20.0)
    await asyncio.sleep(seconds)
    await ctx.tavi3_cancel_servo_drag(SLAVE, 3)
    times = list(host.joint_writes)
    # The first interval may include the worker's start; the rest are ticks.
    intervals = [b - a for a, b in zip(times[1:], times[2:])]
    lateness = [max(0.0, i - 0.001) for i in intervals]
    return {
        "ticks": len(times),
        "ideal": seconds * 1000,
        "late_p50": percentile(lateness, 50),
        "late_p99": percentile(lateness, 99),
        "late_max": max(lateness),
    }


async def run(args) -> tuple[dict, dict]:
    host = Host()
    main_mod.set_modbus_read_input_callback(host.read_input)
    main_mod.set_modbus_write_callback(host.write)
    ctx = DeviceContext()
    await ctx.tavi3_set_servo_filter_mode(args.filter_mode)
    loop = await servo_loop(ctx, args.rate, args.seconds, args.hand)
    drag = await drag_ticks(DeviceContext(), host, args.drag_seconds)
    return loop, drag


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=1000, help="servo calls per second")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the servo loop")
    parser.add_argument("--drag-seconds", type=float, default=10.0, help="length of the drag run")
    parser.add_argument("--filter-mode", type=int, default=0, help="servo filter mode (0, 1, 2)")
    parser.add_argument("--hand", action="store_true", help="servo all 21 joints per call")
    args = parser.parse_args()
    logging.getLogger("kx_tavi3_sdk").setLevel(logging.WARNING)

    load = os.getloadavg()
    loop, drag = asyncio.run(run(args))
    us = 1e6
    kind = "tavi3_servo_hand" if args.hand else "tavi3_servo_joint"
    print(f"load average before {load[0]:.2f} on {os.cpu_count()} CPUs")
    print(f"servo loop: {kind} at {args.rate} Hz for {args.seconds:g} s, filter mode {args.filter_mode}")
    print(f"  achieved: {loop['rate']:.1f} calls/s ({loop['calls']} calls)")
    print(f"  latency:  p50 {loop['latency_p50'] * us:.0f} us, p99 {loop['latency_p99'] * us:.0f} us, "
          f"max {loop['latency_max'] * us:.0f} us")
    print(f"drag worker: interval 1 ms for {args.drag_seconds:g} s")
    print(f"  ticks:    {drag['ticks']} of {drag['ideal']:.0f} ideal")
    print(f"  lateness: p50 {drag['late_p50'] * us:.0f} us, p99 {drag['late_p99'] * us:.0f} us, "
          f"max {drag['late_max'] * us:.0f} us")
    goal = drag["late_p99"] < 0.001
    print(f"  goal (p99 tick lateness under 1 ms): {'met' if goal else 'NOT met'}")


if __name__ == "__main__":
    main()
