"""What the log records cost a call, against other builds of the module and against Python's own
`logging.info` of the same record, measured in one interleaved run.

Each call on a DeviceContext without a port, no wire; the records go to a file handler
(`logging.basicConfig` to /dev/null, level Debug), as Python's own records do:
  record-free read     `await ctx.tavi3_get_device_fw_version(1)`, its input registers served by the
                       host read callable (in process): it makes no record that passes the levels
  awaited, one record  `await ctx.set_hardware_type(slave, Tavi3Vexar)`: one Debug record, handed
                       over before the call's future completes
  sync, one record     `init_logging(LogLevel.Info)`: one Info record, handed over before it returns
  logging.info         the same Info record logged by Python on the same logger

Each round runs one child process per build, the builds taking turns at leading a round; a child
warms up, then times `--calls` sequential calls of each kind and reports the median per call and
the process's CPU time per call (all its threads). Prints, per build and kind, the median over the
rounds and the spread (lowest, highest).

Run from the checkout: `python3 bench/call_records_cost.py --module-dir build/release
--module-dir ../base/build/release [--rounds 7] [--calls 2000]`.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = """
import asyncio, json, logging, os, statistics, sys, time
logging.basicConfig(level=logging.DEBUG, filename=os.devnull)
import main_mod
words = [0x5631] + [0] * 31
main_mod.set_modbus_read_input_callback(lambda slave, address, count: words[:count])
CALLS = int(sys.argv[1])
# The sync call's record, as Python logs it: its logger and text, taken from the first one.
class Keeps(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
    def emit(self, record):
        self.records.append(record)
kept = Keeps()
logging.getLogger().addHandler(kept)
main_mod.init_logging(main_mod.LogLevel.Info)
[version_record] = kept.records
same_logger = logging.getLogger(version_record.name)
same_text = version_record.getMessage()
logging.getLogger().removeHandler(kept)
main_mod.init_logging(main_mod.LogLevel.Debug)

def measure(times, cpu_before):
    return {"median": statistics.median(times) * 1e6,
            "cpu": (time.process_time() - cpu_before) / len(times) * 1e6}

async def awaited(make):
    for i in range(200):
        await make(i)
    times = []
    cpu = time.process_time()
    for i in range(CALLS):
        started = time.perf_counter()
        await make(i)
        times.append(time.perf_counter() - started)
    return measure(times, cpu)

def synchronous(call):
    for i in range(200):
        call()
    times = []
    cpu = time.process_time()
    for i in range(CALLS):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return measure(times, cpu)

async def main():
    ctx = main_mod.DeviceContext()
    figures = {"record-free read": await awaited(lambda i: ctx.tavi3_get_device_fw_version(1)),
               "awaited, one record": await awaited(lambda i: ctx.set_hardware_type(
                   i % 200 + 1, main_mod.ZelkoHardwareType.Tavi3Vexar))}
    return figures
figures = asyncio.run(main())
info = main_mod.LogLevel.Info
figures["sync, one record"] = synchronous(lambda: main_mod.init_logging(info))
figures["logging.info"] = synchronous(lambda: same_logger.info(same_text))
print(json.dumps(figures))
"""
KINDS = ("record-free read", "awaited, one record", "sync, one record", "logging.info")


def run_child(module_dir: str, calls: int) -> dict:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    out = subprocess.run([sys.executable, "-c", CHILD, str(calls)], capture_output=True,
                         text=True, env=env, timeout=600, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--module-dir", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    dirs = args.module_dir
    seen: dict[str, list[dict]] = {d: [] for d in dirs}
    for round_ in range(args.rounds):
        order = dirs[round_ % len(dirs):] + dirs[:round_ % len(dirs)]
        for d in order:
            seen[d].append(run_child(d, args.calls))
    for d in dirs:
        print(d)
        for kind in KINDS:
            for what, unit in (("median", "µs per call"), ("cpu", "µs CPU per call")):
                values = [r[kind][what] for r in seen[d]]
                print(f"  {kind:20} {statistics.median(values):8.1f} {unit:16} "
                      f"({min(values):.1f} .. {max(values):.1f})")


if __name__ == "__main__":
    main()
