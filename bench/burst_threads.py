"""Bursts of gathered calls that wait, each way a call can wait: the threads, memory, time and
records of the kit (each build given) against Python's twin (`asyncio.to_thread` and `logging`),
measured side by side in one interleaved run.

Rows (`--rows`, all by default), each of `--calls` gathered calls (2,000 by default):
- `scans`: quick scans (`tavi3_auto_detect_modbus(port, True)`) spread over 8 silent
  pseudo-terminals. The twin: per bit rate a Debug record, per candidate a Debug record and a
  request written to the line under that line's lock, then a wait for a reply as long as the kit's
  own probe of a silent line takes (measured once, first, by a kit scan of a line alone).
- `lock`: reads of one context's serial number while another call holds its lock for 50 ms; a
  Warn record each. The twin: the same read and record under a `threading.Lock` held 50 ms.
- `host`: reads on port-less contexts (one a call) whose host read callable sleeps 50 ms; a Warn
  record each. The twin: the same callable and record.
- `room`: quick scans of a port that does not exist (per bit rate a "Trying" record and a failed
  open's), a handler that takes 0.2 ms a "Trying" record. The twin: the same records from the
  executor's thread.
Each with the loop's default executor and with `ThreadPoolExecutor(3)`.

Each child reports, per burst: the OS threads before, their peak while the burst runs (sampled
every 0.5 ms) and those alive 1 s after its end; the resident memory's growth over the burst
(peak sampled likewise); the wall time; the records that reached the counting handler, the
dropped ones the kit counted, and the records handed each second (their count over the span from
the first to the last). Rounds run every child in turn (the lead changes each round). Prints the
median of each figure per build and row, and each figure over the twin's.

Run from the checkout: `flock /work/briefs/machine.lock python3 bench/burst_threads.py
--module-dir build/release [--module-dir ../base/build/release] [--rounds 2] [--rows scans,room]
[--calls 2000] [--scan-calls 2000]`. Time and record rates are those of the build given: measure
the Release build, as users install it (`cmake -S . -B build/release -G Ninja
-DCMAKE_BUILD_TYPE=Release && cmake --build build/release --target main_mod`); the test command's
`build/native` is a Debug build, whose calls cost up to twice as much.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import asyncio, concurrent.futures, json, logging, os, select, sys, threading, time, tty
KIND, ROW, CALLS, EXECUTOR, PROBE = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                     json.loads(sys.argv[4]), float(sys.argv[5]))
logging.basicConfig(level=logging.WARNING, filename=os.devnull)
kit_log = logging.getLogger("kx_tavi3_sdk")
WANTED = {"scans": "Trying slave_id", "room": "Trying", "lock": "Unknown SN format",
          "host": "Unknown SN format"}[ROW]
if ROW in ("scans", "room"):
    kit_log.setLevel(logging.DEBUG)


class Counting(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.at, self.dropped = [], 0

    def emit(self, record):
        message = record.getMessage()
        if message.startswith(WANTED):
            self.at.append(time.monotonic())
            if ROW == "room":
                time.sleep(0.0002)
        elif "log records were dropped" in message:
            self.dropped += int(message.split()[0])


counting = Counting()
kit_log.addHandler(counting)
kit_log.propagate = False
threads = lambda: len(os.listdir("/proc/self/task"))
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Peak:
    def __enter__(self):
        self.threads, self.rss, self.done = threads(), rss(), threading.Event()
        self.before = (self.threads, self.rss)
        self.watcher = threading.Thread(target=self.watch, daemon=True)
        self.watcher.start()
        return self

    def watch(self):
        while not self.done.wait(0.0005):
            self.threads = max(self.threads, threads())
            self.rss = max(self.rss, rss())

    def __exit__(self, *exc):
        self.done.set()
        self.watcher.join()


lines = []
for _ in range(8):
    master, slave = os.openpty()
    tty.setraw(slave)
    lines.append((master, slave, os.ttyname(slave)))


def drain():
    while True:
        for m in select.select([m for m, _, _ in lines], [], [], 0.2)[0]:
            os.read(m, 4096)


threading.Thread(target=drain, daemon=True).start()
SN = [ord(c) for c in "XQ-0000000000000000"] + [0] * 13  # no known shape: one Warn per read
KNOWN = [(ord(a) << 8) | ord(b) for a, b in zip(*[iter("KXUBL" + "0" * 15)] * 2)] + [0] * 22
release = threading.Event()
held = threading.Event()
py_lock = threading.Lock()
line_locks = [threading.Lock() for _ in lines]
py_log = logging.getLogger("kx_tavi3_sdk.zelko.config")


def read_sn(slave, address, count):
    if ROW == "host":
        time.sleep(0.05)
    return SN[:count]


if KIND == "kit":
    import main_mod
    # Host callables serve every port-less context (and would answer a scan's port too).
    if ROW in ("lock", "host"):
        main_mod.set_modbus_read_input_callback(read_sn)
        main_mod.set_modbus_read_holding_callback(read_sn)
    shared = main_mod.DeviceContext() if ROW == "lock" else None

    def holder():
        def held_read(slave, address, count):
            held.set()
            release.wait()
            return KNOWN[:count]
        main_mod.set_modbus_read_input_callback(held_read)

        async def hold():
            await shared.tavi3_get_device_sn(1)
        asyncio.run(hold())

    async def warm_up():
        try:
            await main_mod.tavi3_auto_detect_modbus("/dev/kx-no-such-port", True)
        except RuntimeError:
            pass

    async def one(i):
        if ROW == "scans":
            try:
                await main_mod.tavi3_auto_detect_modbus(lines[i % 8][2], True)
            except RuntimeError:
                pass
        elif ROW == "room":
            try:
                await main_mod.tavi3_auto_detect_modbus("/dev/kx-no-such-port", True)
            except RuntimeError:
                pass
        elif ROW == "lock":
            await shared.tavi3_get_device_sn(1)
        else:
            await main_mod.DeviceContext().tavi3_get_device_sn(1)
else:
    def holder():
        with py_lock:
            held.set()
            release.wait()

    def scan(i):
        fd = lines[i % 8][1]
        for rate in ("Baud5Mbps", "Baud1Mbps", "Baud2Mbps", "Baud3Mbps"):
            py_log.debug("Trying Tavi3 baudrate: %s", rate)
            for slave in (0x7E, 0x7F):
                py_log.debug("Trying slave_id: 0x%X", slave)
                with line_locks[i % 8]:
                    os.write(fd, bytes([slave, 4, 0, 0, 0, 1, 0, 0]))
                    select.select([fd], [], [], PROBE)

    def no_port():
        for rate in ("Baud5Mbps", "Baud1Mbps", "Baud2Mbps", "Baud3Mbps"):
            py_log.debug("Trying Tavi3 baudrate: %s", rate)
            py_log.debug("Failed to open port /dev/kx-no-such-port with %s: no such file", rate)

    def read(locked):
        if locked:
            with py_lock:
                words = read_sn(1, 0, 32)
        else:
            words = read_sn(1, 0, 32)
        py_log.warning("Unknown SN format: %s", "".join(chr(w) for w in words if w))

    async def warm_up():
        await asyncio.to_thread(time.sleep, 0.001)

    async def one(i):
        if ROW == "scans":
            await asyncio.to_thread(scan, i)
        elif ROW == "room":
            await asyncio.to_thread(no_port)
        else:
            await asyncio.to_thread(read, ROW == "lock")


async def burst():
    if EXECUTOR is not None:
        asyncio.get_running_loop().set_default_executor(
            concurrent.futures.ThreadPoolExecutor(max_workers=EXECUTOR))
    # What stays for good (a pool's own threads, the executor's) is there before the burst.
    await asyncio.gather(*(warm_up() for _ in range(16)))
    await asyncio.sleep(0.2)
    counting.at.clear()
    if ROW == "lock":
        t = threading.Thread(target=holder, daemon=True)
        t.start()
        held.wait()
    await asyncio.sleep(0.05)
    with Peak() as peak:
        start = time.monotonic()
        calls = [asyncio.ensure_future(one(i)) for i in range(CALLS)]
        if ROW == "lock":
            await asyncio.sleep(0.05)
            if KIND == "kit":
                main_mod.set_modbus_read_input_callback(read_sn)
            release.set()
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        wall = time.monotonic() - start
    failed = [repr(o) for o in outcomes if isinstance(o, BaseException)][:3]
    await asyncio.sleep(1.0)
    at = counting.at
    span = (at[-1] - at[0]) if len(at) > 1 else 0
    return {"threads_before": peak.before[0], "peak_above": peak.threads - peak.before[0],
            "left_1s": threads() - peak.before[0], "rss_mib": (peak.rss - peak.before[1]) / 2**20,
            "wall": wall, "handed": len(at), "dropped": counting.dropped,
            "per_s": len(at) / span if span else 0.0,
            "first": (at[0] - start) if at else None, "failed": failed}


print(json.dumps(asyncio.run(burst())))
"""

ROWS = ("scans", "lock", "host", "room")
EXECUTORS = (None, 3)
FIGURES = ("peak_above", "left_1s", "rss_mib", "wall", "handed", "dropped", "per_s", "first")


def run_child(module_dir: str | None, row: str, calls: int, executor, probe: float) -> dict:
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    kind = "kit" if module_dir else "python"
    out = subprocess.run([sys.executable, "-c", CHILD, kind, row, str(calls),
                          json.dumps(executor), str(probe)],
                         env=env, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1:] or [str(out.returncode)]}
    return json.loads(out.stdout.strip().splitlines()[-1])


# The kit's own probe of a silent line, alone: the twin's probe waits as long.
PROBE = r"""
import asyncio, json, os, select, threading, time, tty
import main_mod
master, slave = os.openpty()
tty.setraw(slave)
asked = []
def far_end():
    while True:
        if select.select([master], [], [], 0.5)[0] and os.read(master, 4096):
            asked.append(time.monotonic())
threading.Thread(target=far_end, daemon=True).start()
async def scan():
    try:
        await main_mod.tavi3_auto_detect_modbus(os.ttyname(slave), True)
    except RuntimeError:
        pass
start = time.monotonic()
asyncio.run(scan())
print(json.dumps((time.monotonic() - start) / max(1, len(asked))))
"""


def probe_time(module_dir: str) -> float:
    env = dict(os.environ, PYTHONPATH=module_dir)
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                         check=True, timeout=120)
    return float(out.stdout.strip().splitlines()[-1])


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", action="append", default=[])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--calls", type=int, default=2000)
    # The twin's scans take as long as the kit's probes of silent lines: fewer make a short run.
    parser.add_argument("--scan-calls", type=int, default=2000)
    parser.add_argument("--rows", default=",".join(ROWS))
    args = parser.parse_args()
    dirs = args.module_dir or [os.path.join(os.path.dirname(__file__), "..", "build", "native")]
    rows = args.rows.split(",")
    probe = probe_time(dirs[0])
    print(f"the kit's probe of a silent line: {probe * 1000:.0f} ms", flush=True)
    kinds = [*dirs, None]
    results: dict = {}
    for r in range(args.rounds):
        for row in rows:
            for executor in EXECUTORS:
                order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
                for kind in order:
                    calls = args.scan_calls if row == "scans" else args.calls
                    got = run_child(kind, row, calls, executor, probe)
                    results.setdefault((row, executor, kind), []).append(got)
                    print(json.dumps({"row": row, "executor": executor,
                                      "kind": kind or "python", **got}), flush=True)
    print()
    print("row      executor  build                      " + "  ".join(f"{f:>10}" for f in FIGURES))
    for row in rows:
        for executor in EXECUTORS:
            twin = results[(row, executor, None)]
            for kind in kinds:
                runs = [x for x in results[(row, executor, kind)] if "error" not in x]
                if not runs:
                    print(f"{row:8} {str(executor):9} {str(kind):26} failed: "
                          f"{results[(row, executor, kind)][0]}")
                    continue
                cells = []
                for f in FIGURES:
                    m = median([x[f] for x in runs])
                    t = median([x[f] for x in twin if "error" not in x])
                    cell = "-" if m is None else f"{m:.3g}"
                    if kind is not None and m is not None and t:
                        cell += f" ({m / t:.2f}x)"
                    cells.append(f"{cell:>10}")
                name = "python twin" if kind is None else kind
                print(f"{row:8} {str(executor):9} {name[-26:]:26} " + "  ".join(cells))


if __name__ == "__main__":
    main()
