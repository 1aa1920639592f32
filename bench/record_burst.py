"""A burst of awaited calls that each make one Warn record, released at once: the kit's threads,
time and CPU against Python's own threads doing the same, measured side by side in one run.

The kit: 1000 `await ctx.tavi3_get_device_sn(1)` gathered on one loop, the serial number served by
the host read callable with a text of no known shape (one Warn "Unknown SN format: ..." each), all
queued behind the device lock that another thread holds for 50 ms. Python: 1000
`await asyncio.to_thread(read)` gathered, where `read` takes a `threading.Lock` that another thread
holds for 50 ms, reads the same words through the same callable and logs the same Warn with
`logging.warning`. The records go to a file handler (`/dev/null`). Each child runs the burst
`--bursts` times and reports, per burst, the time from the release to the last outcome, the
process's CPU time and its threads' wake-ups (voluntary context switches) over it, the peak of its
OS threads while the burst runs (sampled every 0.5 ms by a thread whose own CPU time and wake-ups
are left out of the figures), and the threads alive one second after it.

Rows (`--rows`, all by default): `fast` (the file handler alone), `10k-calls` and `100k-calls`
(the same with 10,000 and 100,000 calls, one burst a child: the cost of a record with that many
queued, and whether every record reaches the handler with the queue's memory bounded), and with a
second root handler
beside it: `1ms-locked` (its emit takes 1 ms with the GIL given up, under the handler's lock),
`3ms-free` and `150ms-free` (handle() takes that long, without the lock), `20ms-executor-1` and
`20ms-executor-2` (20 ms without the lock, the loop's default executor set to a
ThreadPoolExecutor of 1 or 2 workers), and `150ms-4-loops` (the 150 ms handler, the calls spread
over 4 threads with an event loop each). Each row also reports the most threads in a handler at
once. In the rows with a second handler, Python's read logs after it lets its lock go, as the
kit's record reaches its handlers after the call's read.

Each round runs the kit's child of each build given and Python's child in turns (leading in
turns), first with the machine quiet, then with `--busy` processes spinning on the cores. Prints
the medians over the rounds with their spread, and each build's figures over Python's.

Run from the checkout with a Release build: `python3 bench/record_burst.py --module-dir
build/release [--module-dir ../base/build/release] [--rounds 5] [--busy 6] [--rows
fast,3ms-free]`.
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
import asyncio, concurrent.futures, json, logging, os, resource, sys, threading, time
logging.basicConfig(level=logging.WARNING, filename=os.devnull)
import main_mod

KIND, BURSTS, CALLS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HANDLER, EXECUTOR, LOOPS = sys.argv[4], json.loads(sys.argv[5]), int(sys.argv[6])
most = {"inside": 0, "now": 0}
count_lock = threading.Lock()


def entering():
    with count_lock:
        most["now"] += 1
        most["inside"] = max(most["inside"], most["now"])


def leaving():
    with count_lock:
        most["now"] -= 1


# Every record of the burst that reaches a handler, and the dropped ones the kit counted.
class Counting(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.handed = 0
        self.dropped = 0
    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Unknown SN format"):
            self.handed += 1
        elif "log records were dropped" in message:
            self.dropped += int(message.split()[0])
counting = Counting()
logging.getLogger("kx_tavi3_sdk").addHandler(counting)


class Locked(logging.Handler):
    def emit(self, record):
        entering()
        time.sleep(0.001)
        leaving()


class Free(logging.Handler):
    def __init__(self, hold):
        super().__init__()
        self.hold = hold

    def handle(self, record):
        entering()
        time.sleep(self.hold)
        leaving()
        return True


if HANDLER == "1ms-locked":
    logging.getLogger().addHandler(Locked())
elif HANDLER != "fast":
    logging.getLogger().addHandler(Free(int(HANDLER.split("ms")[0]) / 1000))
HOLD = 0.05
SN = [ord(c) for c in "XQ-0000000000000000"] + [0] * 13  # no known shape: one Warn per read
# A serial number of a known shape (two characters a register): the holder's read makes no record.
KNOWN = [(ord(a) << 8) | ord(b) for a, b in zip(*[iter("KXUBL" + "0" * 15)] * 2)] + [0] * 22
lock_held = threading.Event()
release = threading.Event()


def read_input(slave, address, count):
    return SN[:count]


main_mod.set_modbus_read_input_callback(read_input)
main_mod.set_modbus_read_holding_callback(read_input)
threads = lambda: len(os.listdir("/proc/self/task"))


def usage(who):
    used = resource.getrusage(who)
    return used.ru_utime + used.ru_stime, used.ru_nvcsw


# The peak of the process's threads, sampled on a thread of its own, and the process's CPU time
# and voluntary context switches (a thread's wake-ups after a wait) over the same span, those of
# the sampling thread left out: it wakes every 0.5 ms, and reads more entries where more threads run.
class Peak:

    def __enter__(self):
        self.peak, self._done = threads(), threading.Event()
        self._started = threading.Event()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()
        self._started.wait()
        self._process = usage(resource.RUSAGE_SELF)
        return self

    def _watch(self):
        own = usage(resource.RUSAGE_THREAD)
        self._started.set()
        while not self._done.wait(0.0005):
            self.peak = max(self.peak, threads())
        after = usage(resource.RUSAGE_THREAD)
        self.own = (after[0] - own[0], after[1] - own[1])

    def __exit__(self, *exc):
        process = usage(resource.RUSAGE_SELF)
        self._done.set()
        self._watcher.join()
        self.cpu = process[0] - self._process[0] - self.own[0]
        self.wakes = process[1] - self._process[1] - self.own[1]


# The kit's call: the device lock is held by a call whose read waits for `release`.
ctx = main_mod.DeviceContext()


def kit_holder():
    def held_read(slave, address, count):
        lock_held.set()
        release.wait()
        return KNOWN[:count]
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
        if HANDLER == "fast":
            py_logger.warning("Unknown SN format: %s", text)
            return text
    # A slow handler runs outside the lock, as the kit's hand-over runs after the call's read.
    py_logger.warning("Unknown SN format: %s", text)
    return text


def python_call():
    return asyncio.to_thread(python_read)


holder, call = (kit_holder, kit_call) if KIND == "kit" else (python_holder, python_call)


def set_executor():
    if EXECUTOR is not None:
        asyncio.get_running_loop().set_default_executor(
            concurrent.futures.ThreadPoolExecutor(max_workers=EXECUTOR))


def one_loop(count, queued, failed):
    # A loop of its own, for the calls spread over several threads.
    async def run():
        set_executor()
        calls = [asyncio.ensure_future(call()) for _ in range(count)]
        queued.release()
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        failed.extend(o for o in outcomes if isinstance(o, BaseException))
    asyncio.run(run())


async def burst():
    lock_held.clear()
    release.clear()
    most["inside"] = 0
    counting.handed = counting.dropped = 0
    held = threading.Thread(target=holder)
    held.start()
    lock_held.wait()
    failed = []
    if LOOPS == 1:
        calls = [asyncio.ensure_future(call()) for _ in range(CALLS)]
    else:
        queued = threading.Semaphore(0)
        loops = [threading.Thread(target=one_loop, args=(CALLS // LOOPS, queued, failed))
                 for _ in range(LOOPS)]
        for t in loops:
            t.start()
        for _ in loops:
            queued.acquire()
    await asyncio.sleep(HOLD)
    if KIND == "kit":
        main_mod.set_modbus_read_input_callback(read_input)
    with Peak() as peak:
        started = time.perf_counter()
        release.set()
        if LOOPS == 1:
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            failed = [o for o in outcomes if isinstance(o, BaseException)]
        else:
            for t in loops:
                await asyncio.to_thread(t.join)
        took = time.perf_counter() - started
    held.join()
    assert not failed, failed[:3]
    await asyncio.sleep(1.0)
    return {"time": took, "cpu": peak.cpu, "wakes": peak.wakes, "peak": peak.peak,
            "after": threads(), "inside": most["inside"], "handed": counting.handed,
            "dropped": counting.dropped, "calls": CALLS, "kib": peak_kib()}


def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


async def main():
    set_executor()
    # The kit's pools and Python's executor made, as in a program that ran before.
    await asyncio.gather(*(call() for _ in range(50)))
    return [await burst() for _ in range(BURSTS)]


print(json.dumps(asyncio.run(main())))
"""
KINDS = ("kit", "python")


# row: handler, calls (None: --calls), loop's executor workers (None: Python's default), loops,
# bursts a child (None: --bursts)
ROWS = {
    "fast": ("fast", None, None, 1, None),
    "10k-calls": ("fast", 10_000, None, 1, 1),
    "100k-calls": ("fast", 100_000, None, 1, 1),
    "1ms-locked": ("1ms-locked", None, None, 1, None),
    "3ms-free": ("3ms-free", 500, None, 1, None),
    "150ms-free": ("150ms-free", 96, None, 1, None),
    "20ms-executor-1": ("20ms-free", 96, 1, 1, None),
    "20ms-executor-2": ("20ms-free", 96, 2, 1, None),
    "150ms-4-loops": ("150ms-free", 96, None, 4, None),
}


def run_child(kind: str, module_dir: str, bursts: int, calls: int, row: str) -> list[dict]:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    handler, row_calls, executor, loops, row_bursts = ROWS[row]
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(row_bursts or bursts),
                          str(row_calls or calls), handler, json.dumps(executor), str(loops)],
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
    parser.add_argument("--module-dir", action="append", required=True,
                        help="a build of the module; several: each is measured, interleaved")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bursts", type=int, default=4)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--busy", type=int, default=6)
    parser.add_argument("--rows", default=",".join(ROWS))
    args = parser.parse_args()
    for row in args.rows.split(","):
        run_row(row, args)


def run_row(row: str, args: argparse.Namespace) -> None:
    # Each build's kit child and Python's twin take turns at leading a round.
    runs = [("kit", d) for d in args.module_dir] + [("python", args.module_dir[0])]
    label = {r: (f"kit {r[1]}" if r[0] == "kit" else "python") for r in runs}
    for busy in sorted({0, args.busy}):
        spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(busy)]
        for s in spinners:
            s.start()
        try:
            seen: dict[tuple[str, str], list[list[dict]]] = {r: [] for r in runs}
            for round_ in range(args.rounds):
                shift = round_ % len(runs)
                for run in runs[shift:] + runs[:shift]:
                    seen[run].append(run_child(*run, args.bursts, args.calls, row))
        finally:
            for s in spinners:
                s.terminate()
        print(f"== {row}: {busy} busy processes, {args.rounds} rounds")
        medians = {}
        for run in runs:
            bursts = [b for child in seen[run] for b in child]
            medians[run] = {f: statistics.median(b[f] for b in bursts) for f in ("time", "cpu")}
            print(f"  {label[run]}")
            print(f"    time after the release  {summary([b['time'] for b in bursts])} s")
            print(f"    CPU over the burst      {summary([b['cpu'] for b in bursts])} s")
            print(f"    wake-ups (thousands)    {summary([b['wakes'] / 1000 for b in bursts])}")
            print(f"    peak threads            {summary([b['peak'] for b in bursts])}")
            print(f"    most in a handler       {summary([b['inside'] for b in bursts])}")
            print(f"    CPU per call (µs)       "
                  f"{summary([b['cpu'] / b['calls'] * 1e6 for b in bursts])}")
            print(f"    records not handed over {summary([b['calls'] - b['handed'] for b in bursts])}"
                  f" (counted as dropped: {summary([b['dropped'] for b in bursts])})")
            print(f"    peak resident (MiB)     {summary([b['kib'] / 1024 for b in bursts])}")
            per_child = min(len(child) for child in seen[run])
            by_burst = [[child[i]["after"] for child in seen[run]] for i in range(per_child)]
            print("    threads 1 s after each burst (median): "
                  + ", ".join(str(statistics.median(after)) for after in by_burst))
        python = runs[-1]
        for run in runs[:-1]:
            for figure in ("time", "cpu"):
                print(f"  {label[run]} / python {figure}: "
                      f"{medians[run][figure] / medians[python][figure]:.2f}")

if __name__ == "__main__":
    main()
