"""How closely a data collector keeps its rate while commands run beside it on the same context.

A collector reads the motor status of one slave at 500 Hz for 10 s through the host read
callable (in-process, a prebuilt 111-word window); meanwhile an asyncio loop on the main thread
sends a stream of `tavi3_set_motor_position` commands on the same DeviceContext through the host
write callable. The collector never waits for the device lock: a cycle that finds a command
holding it skips its read.

Reported:
- cycles: the loop's completed cycles as a share of the ideal count, from its statistics records
  (one each 1000 cycles, time-stamped as they reach Python's logging): 1000 x records over the
  time from the start to the last record;
- samples: the status records appended, as a share of the ideal cycle count over the run (a
  cycle that found the device busy appends nothing), and the gaps between reads of two periods
  or more (a skipped cycle, or one that came late);
- period: the intervals between consecutive status reads (time-stamped in the host callable),
  p50/p99, and the jitter p50/p99/max: each interval's distance to the nearest multiple of the
  period (a skipped cycle makes an interval of two periods, which is no jitter);
- the commands sent, and the machine's load average before the run.

Goal: at least 97 % of the ideal cycles on an idle machine.

Run from the checkout: `PYTHONPATH=build/<dir> python3 bench/collector_rate.py [--rate 500]
[--seconds 10] [--command-hz 200]`.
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
from main_mod import DataCollector, DeviceContext, Tavi3MotorStatusBuffer  # noqa: E402
from simulated_hand.motor_hand import STATUS_WINDOW_WORDS, VELOCITIES, status_window  # noqa: E402
from percentiles import percentile  # noqa: E402

SLAVE = 1
WINDOW = status_window()
STATS_PREFIX = "Tavi3 collector stats"


class Host:
    """The host callables: a status read notes when it came; writes are taken and dropped."""

    def __init__(self) -> None:
        self.status_reads: list[float] = []
        self.writes = 0

    def read_input(self, slave: int, address: int, count: int) -> list[int]:
        if address == VELOCITIES and count == STATUS_WINDOW_WORDS:
            self.status_reads.append(time.perf_counter())
        return WINDOW[:count] if address == VELOCITIES else [0] * count

    def write(self, slave: int, address: int, values: list[int]) -> None:
        self.writes += 1


class StatsRecords(logging.Handler):
    """Notes when each statistics record of the collector reaches Python."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.at: list[float] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith(STATS_PREFIX):
            self.at.append(time.perf_counter())


async def command_stream(ctx: DeviceContext, hz: float, until: float) -> int:
    """Joint position commands at `hz`, each awaited, until `until`."""
    sent = 0
    period = 1.0 / hz
    next_at = time.perf_counter()
    while time.perf_counter() < until:
        await ctx.tavi3_set_motor_position(SLAVE, sent % 21, float(sent % 10))
        sent += 1
        next_at += period
        await asyncio.sleep(max(0.0, next_at - time.perf_counter()))
    return sent


async def run(rate: int, seconds: float, command_hz: float) -> dict:
    host = Host()
    main_mod.set_modbus_read_input_callback(host.read_input)
    main_mod.set_modbus_write_callback(host.write)
    stats = StatsRecords()
    collector_logger = logging.getLogger("kx_tavi3_sdk.zelko.data_collector")
    collector_logger.addHandler(stats)

    ctx = DeviceContext()
    buffer = Tavi3MotorStatusBuffer(1000)
    collector = DataCollector.new_tavi3_basic(ctx, buffer, SLAVE, rate)
    started = time.perf_counter()
    assert collector.start()
    commands = 0
    if command_hz > 0:
        commands = await command_stream(ctx, command_hz, started + seconds)
    else:
        await asyncio.sleep(seconds)
    stopped = time.perf_counter()
    collector.stop()
    await asyncio.to_thread(collector.wait)
    collector_logger.removeHandler(stats)

    period = 1.0 / rate
    ideal = (stopped - started) * rate
    reads = [t for t in host.status_reads if t <= stopped]
    intervals = [b - a for a, b in zip(reads, reads[1:])]
    jitter = [abs(i - max(1, round(i / period)) * period) for i in intervals]
    gaps = sum(1 for i in intervals if round(i / period) >= 2)
    stats_rate = 1000 * len(stats.at) / (stats.at[-1] - started) if stats.at else float("nan")
    return {
        "ideal": ideal,
        "cycles_share": stats_rate / rate,
        "stats_records": len(stats.at),
        "samples": buffer.sequence(),
        "samples_share": buffer.sequence() / ideal,
        "gaps": gaps,
        "interval_p50": percentile(intervals, 50),
        "interval_p99": percentile(intervals, 99),
        "jitter_p50": percentile(jitter, 50),
        "jitter_p99": percentile(jitter, 99),
        "jitter_max": max(jitter),
        "commands": commands,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=500, help="collector frequency in Hz")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--command-hz", type=float, default=200.0,
                        help="commands per second beside the collector (0: none)")
    args = parser.parse_args()

    # Only the collector's own records reach Python; its statistics are Debug records.
    logging.getLogger("kx_tavi3_sdk").setLevel(logging.WARNING)
    logging.getLogger("kx_tavi3_sdk.zelko.data_collector").setLevel(logging.DEBUG)

    load = os.getloadavg()
    r = asyncio.run(run(args.rate, args.seconds, args.command_hz))
    ms = 1000.0
    print(f"collector {args.rate} Hz for {args.seconds:g} s, commands at {args.command_hz:g}/s "
          f"({r['commands']} sent); load average before {load[0]:.2f} on {os.cpu_count()} CPUs")
    print(f"  cycles:  {100 * r['cycles_share']:.2f} % of ideal "
          f"(over {1000 * r['stats_records']} cycles)")
    print(f"  samples: {r['samples']} of {r['ideal']:.0f} ideal = "
          f"{100 * r['samples_share']:.2f} %; {r['gaps']} gaps of two periods or more")
    print(f"  period:  p50 {r['interval_p50'] * ms:.3f} ms, p99 {r['interval_p99'] * ms:.3f} ms "
          f"(ideal {ms / args.rate:.3f} ms)")
    print(f"  jitter:  p50 {r['jitter_p50'] * 1e6:.0f} us, p99 {r['jitter_p99'] * 1e6:.0f} us, "
          f"max {r['jitter_max'] * 1e6:.0f} us")
    goal = r["cycles_share"] >= 0.97
    print(f"  goal (>= 97 % of ideal cycles): {'met' if goal else 'NOT met'}")


if __name__ == "__main__":
    main()
