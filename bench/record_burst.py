"""A burst of awaited calls that each make one Warn record, released at once: the kit's threads,
time and CPU against Python's own threads doing the same, measured side by side in one run.

The kit: 1000 `await ctx.tavi3_get_device_sn(1)` gathered on one loop, the serial number served by
the host read callable with a text of no known shape (one Warn "Unknown SN format: ..." each), all
queued behind the device lock that another thread holds for 50 ms. Python: 1000
`await asyncio.to_thread(read)` gathered, where `read` takes a `threading.Lock` that another thread
holds for 50 ms, reads the same words through the same callable and logs the same Warn with
`logging.warning`. The records go to a file handler (`/dev/null`). Each child runs the burst
`--bursts` times and reports, per burst, the time from the release to the last outcome, the
process's CPU time over it, the peak of its OS threads while the burst runs (sampled every
0.5 ms), and the threads alive one second after it.

Each round runs the kit's child and Python's child in turns (leading in turns), first with the
machine quiet, then with `--busy` processes spinning on the cores. Prints the medians over the
rounds with their spread, and the kit's figures over Python's.

Run from the checkout with a Release build: `python3 bench/record_burst.py --module-dir
build/release [--rounds 5] [--busy 6]`.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys

CHILD = r"""
import asyncio, json, logging, os, sys, threading, time
logging.basicConfig(level=logging.WARNING, filename=os.devnull)
import main_mod

KIND, BURSTS, CALLS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HOLD = 0.05
SN = [ord(c) for c in "XQ-0000000000000000"] + [0] * 13  # no known shape: one Warn per read
lock_held = threading.Event()
release = threading.Event()


def read_input(slave, address, count):
    return SN[:count]


main_mod.set_modbus_read_input_callback(read_input)
main_mod.set_modbus_read_holding_callback(read_input)
threads = lambda: len(os.listdir("/proc/self/task"))


class Peak:
    def __enter__(self):
        self.peak, self._done = threads(), threading.Event()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()
        return self

    def _watch(self):
        while not self._done.wait(0.0005):
            self.peak = max(self.peak, threads())

    def __exit__(self, *exc):
        self._done.set()
        self._watcher.join()


# The kit's call: the device lock is held by a call whose read waits for `release`.
ctx = main_mod.DeviceContext()


def kit_holder():
    def held_read(slave, address, count):
        lock_held.set()
        release.wait()
        return SN[:count]
    main_mod.set_modbus_read_input_callback(held_read)
    async def hold():
        await ctx.tavi3_get_device_sn(1)
    asyncio.run(hold())


def kit_call():
    return ctx.tavi3_get_device_sn(1)


# Python's: a lock held by a thread, then the same read and record on an executor thread.
py_lock = threading.Lock()
py_logger = logging.getLogger("kx_tavi3_sdk.zelko.config")


def python_holder():
    with py_lock:
        lock_held.set()
        release.wait()


def python_read():
    with py_lock:
        words = read_input(1, 0, 32)
        text = "".join(chr(w) for w in words if w)
        py_logger.warning("Unknown SN format: %s", text)
        return text


def python_call():
    return asyncio.to_thread(python_read)


holder, call = (kit_holder, kit_call) if KIND == "kit" else (python_holder, python_call)


async def burst():
    lock_held.clear()
    release.clear()
    held = threading.Thread(target=holder)
    held.start()
    lock_held.wait()
    calls = [asyncio.ensure_future(call()) for _ in range(CALLS)]
    await asyncio.sleep(HOLD)
    if KIND == "kit":
        main_mod.set_modbus_read_input_callback(read_input)
    with Peak() as peak:
        cpu, started = time.process_time(), time.perf_counter()
        release.set()
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        took, cpu = time.perf_counter() - started, time.process_time() - cpu
    held.join()
    failed = [o for o in outcomes if isinstance(o, BaseException)]
    assert not failed, failed[:3]
    await asyncio.sleep(1.0)
    return {"time": took, "cpu": cpu, "peak": peak.peak, "after": threads()}


async def main():
    # The kit's pools and Python's executor made, as in a program that ran before.
    await asyncio.gather(*(call() for _ in range(50)))
    return [await burst() for _ in range(BURSTS)]


print(json.dumps(asyncio.run(main())))
"""
KINDS = ("kit", "python")


def run_child(kind: str, module_dir: str, bursts: int, calls: int) -> list[dict]:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(bursts), str(calls)],
                         capture_output=True, text=True, env=env, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"the {kind} child failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.splitlines()[-1])


def spin() -> None:
    while True:
        pass


def summary(values: list[float]) -> str:
    return f"{statistics.median(values):8.3f} ({min(values):.3f} .. {max(values):.3f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bursts", type=int, default=4)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--busy", type=int, default=6)
    args = parser.parse_args()
    for busy in sorted({0, args.busy}):
        spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(busy)]
        for s in spinners:
            s.start()
        try:
            seen: dict[str, list[list[dict]]] = {k: [] for k in KINDS}
            for round_ in range(args.rounds):
                order = KINDS if round_ % 2 == 0 else KINDS[::-1]
                for kind in order:
                    seen[kind].append(run_child(kind, args.module_dir, args.bursts, args.calls))
        finally:
            for s in spinners:
                s.terminate()
        print(f"== {busy} busy processes, {args.rounds} rounds of {args.bursts} bursts of "
              f"{args.calls} calls")
        medians = {}
        for kind in KINDS:
            bursts = [b for run in seen[kind] for b in run]
            medians[kind] = {f: statistics.median(b[f] for b in bursts) for f in ("time", "cpu")}
            print(f"  {kind}")
            print(f"    time after the release  {summary([b['time'] for b in bursts])} s")
            print(f"    CPU over the burst      {summary([b['cpu'] for b in bursts])} s")
            print(f"    peak threads            {summary([b['peak'] for b in bursts])}")
            by_burst = [[run[i]["after"] for run in seen[kind]] for i in range(args.bursts)]
            print("    threads 1 s after each burst (median): "
                  + ", ".join(str(statistics.median(after)) for after in by_burst))
        for figure in ("time", "cpu"):
            print(f"  kit / python {figure}: {medians['kit'][figure] / medians['python'][figure]:.2f}")


if __name__ == "__main__":
    main()
