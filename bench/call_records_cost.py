"""What the log records cost a call, against another build of the module: a record-free read and a
record-making call, measured in one interleaved run.

Two calls, each on a DeviceContext without a port, no wire, with a handler on the kit's logger at
Debug (the bridge hands every record that passes to Python):
  record-free read     `await ctx.tavi3_get_device_fw_version(1)`, its input registers served by the
                       host read callable (in process): it makes no record that passes the levels
  record-making call   `await ctx.set_hardware_type(slave, Tavi3Vexar)`: one Debug record, which
                       reaches the handler before the call's future completes

Each round runs one child process per build, the builds taking turns at leading a round; a child
warms up, then times `--calls` sequential calls of each kind and reports the median per call.
Prints, per build and kind, the median over the rounds and the spread (lowest, highest).

Run from the checkout: `python3 bench/call_records_cost.py --module-dir build/release
--module-dir build/bench/build-f13142f [--rounds 7] [--calls 2000]`.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = """
import asyncio, json, logging, statistics, sys, time
class Counting(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = 0
    def emit(self, record):
        self.records += 1
handler = Counting()
kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(handler)
import main_mod
words = [0x5631] + [0] * 31
main_mod.set_modbus_read_input_callback(lambda slave, address, count: words[:count])
CALLS = int(sys.argv[1])

async def per_call(make):
    for i in range(200):
        await make(i)
    times = []
    for i in range(CALLS):
        started = time.perf_counter()
        await make(i)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1e6

async def main():
    ctx = main_mod.DeviceContext()
    read = await per_call(lambda i: ctx.tavi3_get_device_fw_version(1))
    before = handler.records
    record = await per_call(
        lambda i: ctx.set_hardware_type(i % 200 + 1, main_mod.ZelkoHardwareType.Tavi3Vexar))
    return {"record-free read": read, "record-making call": record,
            "records": handler.records - before}
print(json.dumps(asyncio.run(main())))
"""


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
        for kind in ("record-free read", "record-making call"):
            values = [r[kind] for r in seen[d]]
            print(f"  {kind:20} {statistics.median(values):8.1f} µs per call "
                  f"({min(values):.1f} .. {max(values):.1f})")
        print(f"  records handed over in the last round (warm-up included): "
              f"{seen[d][-1]['records']}")


if __name__ == "__main__":
    main()
