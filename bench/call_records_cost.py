"""What the log records cost a call, against other builds of the module and against Python's own
`logging` doing the same, measured in one interleaved run.

Each call on a DeviceContext without a port, no wire; the records go to a file handler
(`logging.basicConfig` to /dev/null, level Debug), as Python's own records do:
  record-free read     `await ctx.tavi3_get_device_fw_version(1)`, its input registers served by the
                       host read callable (in process): it makes no record that passes the levels
  awaited, one record  `await ctx.set_hardware_type(slave, Tavi3Vexar)`: one Debug record, handed
                       over before the call's future completes
  sync, one record     `init_logging(LogLevel.Info)`: one Info record, handed over before it returns
  logging.info         the same Info record logged by Python on the same logger
  logging.debug        a firmware update's Debug record ("CAN write: ..."), logged by Python on the
                       update's logger, through the handlers the update's records go through
Each build's child runs twice a round: once as above, once with the kit's loggers at Warning, so
that the awaited call's Debug record is dropped by its level before it is made ("record
dropped"): the difference is what the record costs the awaited call, shown against
`logging.info`'s own cost. The same two children run a firmware update of 200 KB over the host CAN
callables (some 13,000 Debug records, three a frame) three times each; the difference of the
medians of their CPU times, per record, is what a record of a running update costs, shown against
`logging.debug`'s.

And the moment a scan's first record reaches its handler: `tavi3_auto_detect_modbus` of a
pseudo-terminal where nothing answers (quick: 8 probes of 100 ms), its first "Trying slave_id"
record, against Python's twin: `asyncio.to_thread` of a function that logs the same record and
waits 100 ms, 8 times; both from the moment the call is made.

Each round runs the children of every build, the builds taking turns at leading a round; a child
warms up, then times `--calls` sequential calls of each kind and reports the median per call and
the process's CPU time per call (all its threads). Prints, per build and kind, the median over the
rounds and the spread (lowest, highest), then the figures derived from them.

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

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

CHILD = """
import asyncio, json, logging, os, statistics, sys, tempfile, threading, time
logging.basicConfig(level=logging.DEBUG, filename=os.devnull)
import main_mod
from simulated_hand.fake_hand import FakeHand, HostCanRouter
from simulated_hand.pty_server import FakeRtuPty
from tests.support.dfu_peer import DfuPeer, DfuScript, firmware

CALLS, QUIET = int(sys.argv[1]), sys.argv[2] == "quiet"
UPDATES = 3  # per child: their median CPU time is the child's figure
words = [0x5631] + [0] * 31
main_mod.set_modbus_read_input_callback(lambda slave, address, count: words[:count])
kit = logging.getLogger("kx_tavi3_sdk")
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
if QUIET:
    kit.setLevel(logging.WARNING)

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

# A firmware update over the host CAN callables: its CPU time and its Debug records.
class Counts(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = 0
        self.text = None
    def emit(self, record):
        # Every record of the update counts (three a frame); the first frame's write is its
        # Python twin's.
        self.records += 1
        if self.text is None and record.getMessage().startswith("CAN write"):
            self.text = (record.name, record.getMessage())

def update_once():
    router = HostCanRouter()
    router.reset(DfuPeer(DfuScript()))
    main_mod.set_can_tx_callback(router.tx)
    main_mod.set_can_rx_callback(router.rx)
    folder = tempfile.TemporaryDirectory()  # removed, with its file, as this function returns
    path = os.path.join(folder.name, "fw.bin")
    with open(path, "wb") as out:
        out.write(firmware(200_000))
    ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
    counts = Counts()
    kit.addHandler(counts)
    async def run():
        await ctx.tavi3_start_dfu(1, path, None, None, None)
    # The update writes its progress lines to file descriptor 1, this child's pipe to its
    # parent: that writing, and the parent's wake-ups to read it, is no record's cost, and it
    # scatters the difference the figure is made of.
    sys.stdout.flush()
    kept_stdout = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        cpu = time.process_time()
        asyncio.run(run())
        cpu = time.process_time() - cpu
    finally:
        os.dup2(kept_stdout, 1)
        os.close(kept_stdout)
        os.close(devnull)
    kit.removeHandler(counts)
    return {"cpu": cpu, "frames": len(router.sent), "records": counts.records,
            "text": counts.text}

def update():
    # The sync measure left the kit at Info: the update's records are Debug.
    main_mod.init_logging(main_mod.LogLevel.Debug)
    runs = [update_once() for _ in range(UPDATES)]
    last = runs[-1]
    return {"cpu": statistics.median(r["cpu"] for r in runs), "frames": last["frames"],
            "records": last["records"], "text": last["text"]}

# The moment the first "Trying slave_id" record reaches its handler, from the call's start.
class FirstTrying(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.at = None
    def emit(self, record):
        if self.at is None and record.getMessage().startswith("Trying slave_id"):
            self.at = time.perf_counter()

def scan():
    first = FirstTrying()
    kit.addHandler(first)
    hand = FakeHand()
    hand.present = set()
    with FakeRtuPty(hand) as server:
        async def run():
            started = time.perf_counter()
            try:
                await main_mod.tavi3_auto_detect_modbus(server.port, True)
            except Exception:
                pass  # nothing answers
            return started, time.perf_counter()
        started, ended = asyncio.run(run())
    kit.removeHandler(first)
    return {"first": (first.at or ended) - started, "took": ended - started}

def python_scan():
    first = FirstTrying()
    logger = logging.getLogger("bench.scan")
    logger.addHandler(first)
    def probes():
        for slave in range(8):
            logger.debug("Trying slave_id: 0x%X", slave)
            time.sleep(0.1)
    async def run():
        started = time.perf_counter()
        await asyncio.to_thread(probes)
        return started, time.perf_counter()
    started, ended = asyncio.run(run())
    logger.removeHandler(first)
    return {"first": first.at - started, "took": ended - started}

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
figures["update"] = update()
if not QUIET:
    name, text = figures["update"]["text"]
    debug_logger = logging.getLogger(name)
    # Through the handlers the update's records went through: the file and the count.
    counts = Counts()
    kit.addHandler(counts)
    figures["logging.debug"] = synchronous(lambda: debug_logger.debug(text))
    kit.removeHandler(counts)
    figures["scan"] = scan()
    figures["python scan"] = python_scan()
print(json.dumps(figures))
"""
KINDS = ("record-free read", "awaited, one record", "sync, one record", "logging.info",
         "logging.debug")


def run_child(module_dir: str, calls: int, mode: str) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(module_dir), ROOT]))
    out = subprocess.run([sys.executable, "-c", CHILD, str(calls), mode], capture_output=True,
                         text=True, env=env, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"the child of {module_dir} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.splitlines()[-1])


def spread(values: list[float], unit: str) -> str:
    return f"{statistics.median(values):8.1f} {unit:16} ({min(values):.1f} .. {max(values):.1f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--module-dir", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    dirs = args.module_dir
    seen: dict[str, list[dict]] = {d: [] for d in dirs}
    quiet: dict[str, list[dict]] = {d: [] for d in dirs}
    for round_ in range(args.rounds):
        order = dirs[round_ % len(dirs):] + dirs[:round_ % len(dirs)]
        for d in order:
            seen[d].append(run_child(d, args.calls, "records"))
            quiet[d].append(run_child(d, args.calls, "quiet"))
    for d in dirs:
        print(d)
        for kind in KINDS:
            for what, unit in (("median", "µs per call"), ("cpu", "µs CPU per call")):
                values = [r[kind][what] for r in seen[d]]
                print(f"  {kind:28} {spread(values, unit)}")
        for what, unit in (("median", "µs per call"), ("cpu", "µs CPU per call")):
            values = [r["awaited, one record"][what] for r in quiet[d]]
            print(f"  {'awaited, record dropped':28} {spread(values, unit)}")
        # What the record costs the awaited call, and a running update's record, against Python.
        for what in ("median", "cpu"):
            own = [s["awaited, one record"][what] - q["awaited, one record"][what]
                   for s, q in zip(seen[d], quiet[d])]
            python = [s["logging.info"][what] for s in seen[d]]
            label = "time" if what == "median" else "CPU"
            print(f"  the awaited call's record, {label}: {statistics.median(own):.1f} µs, "
                  f"{statistics.median(own) / statistics.median(python):.2f}x logging.info")
        per_record = [(s["update"]["cpu"] - q["update"]["cpu"]) / s["update"]["records"] * 1e6
                      for s, q in zip(seen[d], quiet[d])]
        python = [s["logging.debug"]["cpu"] for s in seen[d]]
        records = statistics.median(s["update"]["records"] for s in seen[d])
        print(f"  a running update's Debug record, CPU: {spread(per_record, 'µs per record')} "
              f"({records:.0f} records), {statistics.median(per_record) / statistics.median(python):.2f}x "
              f"logging.debug")
        for who in ("scan", "python scan"):
            first = [s[who]["first"] * 1000 for s in seen[d]]
            took = [s[who]["took"] for s in seen[d]]
            print(f"  {who:11} first record at {spread(first, 'ms')}, the call took "
                  f"{statistics.median(took):.2f} s")


if __name__ == "__main__":
    main()
