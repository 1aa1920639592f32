"""Cost of one kit awaitable against asyncio.to_thread, and the OS threads that many of them take.

Three kit calls are measured, all without any wire:
  host read   `await ctx.tavi3_get_device_fw_version(slave)`, 10 input registers served by the host
              read callable (in-process), the device lock taken around it
  lock only   `await ctx.set_hardware_type(slave, Tavi3Vexar)`, the device lock and nothing else
              (a state-only operation: done on the caller's thread while the lock is free)
  lock, hop   `await ctx.close()` on a context without a port, the device lock and a round trip
              to the bridge runtime
against `await asyncio.to_thread(f)` with a trivial f.

In one run:
- Thread peak: 10 000 host reads gathered on one context, in a fresh process of its own, with the
  process's OS threads (Threads in /proc/self/status) sampled every millisecond from its event
  loop: before the gather, the peak during it, and after it. The same for 10 000 calls that need
  no wire (`close`, `set_hardware_type`, `tavi3_set_touch_vendor` in turn) gathered as the very
  first calls of a fresh loop, and for 10 000 gathered `asyncio.to_thread` calls, for comparison.
- Cost per call, in interleaved rounds (each case leads a round in turn, after one untimed warm-up
  round): sequential calls, and 1000 calls gathered on one context, of each contender. Prints the
  median over the rounds with their spread, calls per second, and the ratios against to_thread.

Run from the checkout: `PYTHONPATH=build/<dir> python3 bench/awaitable_overhead.py`.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import main_mod  # noqa: E402
from main_mod import DeviceContext, ZelkoHardwareType  # noqa: E402
from simulated_hand.fake_hand import FakeHand  # noqa: E402
from simulated_hand.identity_hand import Identity  # noqa: E402

SLAVE = 0x7E
FIRMWARE_TEXT = Identity().firmware_version
FIRMWARE_WORDS = FakeHand.text_words(FIRMWARE_TEXT)


def trivial() -> None:
    return None


def read_input(slave: int, address: int, count: int) -> list[int]:
    return FIRMWARE_WORDS[:count]


def install_host_read() -> None:
    main_mod.init_logging(main_mod.LogLevel.Warn)  # the Info record per call is not the subject
    main_mod.set_modbus_read_input_callback(read_input)  # for good: slots cannot be emptied


# --- threads ----------------------------------------------------------------------------------

def os_threads() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no Threads line in /proc/self/status")


class ThreadSampler:
    """Samples the process's thread count from the running loop every `period` seconds."""

    def __init__(self, period: float = 0.001) -> None:
        self.period = period
        self.peak = os_threads()
        self._handle: asyncio.TimerHandle | None = None

    def _sample(self) -> None:
        self.peak = max(self.peak, os_threads())
        self._handle = asyncio.get_running_loop().call_later(self.period, self._sample)

    def __enter__(self) -> "ThreadSampler":
        self._sample()
        return self

    def __exit__(self, *exc) -> None:
        self._handle.cancel()
        self.peak = max(self.peak, os_threads())


async def gathered_thread_peak(kind: str, n: int) -> dict:
    if kind == "kit":
        install_host_read()
        ctx = DeviceContext()
        for _ in range(10):  # the runtime as a running program has it: started, warm
            await ctx.tavi3_get_device_fw_version(SLAVE)

        def call():
            return ctx.tavi3_get_device_fw_version(SLAVE)
    elif kind == "no wire":
        main_mod.init_logging(main_mod.LogLevel.Warn)
        ctx = DeviceContext()  # no call before the gather: the loop's first ones
        no_wire = [ctx.close,
                   lambda: ctx.set_hardware_type(SLAVE, ZelkoHardwareType.Tavi3Vexar),
                   lambda: ctx.tavi3_set_touch_vendor(SLAVE, main_mod.TouchVendor.Matrix)]
        turn = iter(range(n))

        def call():
            return no_wire[next(turn) % len(no_wire)]()
    else:
        await asyncio.to_thread(trivial)

        def call():
            return asyncio.to_thread(trivial)

    before = os_threads()
    start = time.perf_counter()
    with ThreadSampler() as sampler:
        results = await asyncio.gather(*(call() for _ in range(n)))
    elapsed = time.perf_counter() - start
    if kind == "kit" and any(r != FIRMWARE_TEXT for r in results):
        raise AssertionError("a gathered kit read returned a wrong text")
    if kind == "no wire" and any(r != () for r in results):
        raise AssertionError("a gathered no-wire call returned a result")
    return {"before": before, "peak": sampler.peak, "after": os_threads(), "elapsed": elapsed}


def thread_peak_child(kind: str, n: int, conn) -> None:
    conn.send(asyncio.run(gathered_thread_peak(kind, n)))
    conn.close()


def thread_peak(kind: str, n: int) -> dict:
    """Runs one gather in a fresh process: no threads of earlier work count, none linger after."""
    mp = multiprocessing.get_context("spawn")
    receive, send = mp.Pipe(duplex=False)
    child = mp.Process(target=thread_peak_child, args=(kind, n, send))
    child.start()
    try:
        if not receive.poll(300):
            raise RuntimeError(f"the {kind} thread-peak process gave no figures")
        return receive.recv()
    finally:
        child.join(30)


# --- cost per call ----------------------------------------------------------------------------

async def sequential(call, n: int) -> None:
    for _ in range(n):
        await call()


async def gathered(call, n: int) -> None:
    await asyncio.gather(*(call() for _ in range(n)))


async def cost_per_call(rounds: int, n_sequential: int, n_gathered: int) -> dict:
    """Per-call seconds of each round, by (contender, way)."""
    install_host_read()
    read_ctx, lock_ctx, hop_ctx = DeviceContext(), DeviceContext(), DeviceContext()
    if await read_ctx.tavi3_get_device_fw_version(SLAVE) != FIRMWARE_TEXT:
        raise AssertionError("the host read callable does not serve the kit's read")
    hw = ZelkoHardwareType.Tavi3Vexar
    contenders = {
        "kit host read": lambda: read_ctx.tavi3_get_device_fw_version(SLAVE),
        "kit lock only": lambda: lock_ctx.set_hardware_type(SLAVE, hw),
        "kit lock, hop": hop_ctx.close,
        "asyncio.to_thread": lambda: asyncio.to_thread(trivial),
    }
    ways = {f"sequential x{n_sequential}": (sequential, n_sequential),
            f"{n_gathered} gathered": (gathered, n_gathered)}
    cases = [(c, w) for w in ways for c in contenders]
    figures: dict[tuple[str, str], list[float]] = {case: [] for case in cases}
    for r in range(rounds + 1):
        shift = r % len(cases)
        for contender, way in cases[shift:] + cases[:shift]:
            run, n = ways[way]
            start = time.perf_counter()
            await run(contenders[contender], n)
            if r > 0:  # round 0 warms up: runtimes, member objects, executor threads
                figures[(contender, way)].append((time.perf_counter() - start) / n)
    return figures


def main(args) -> None:
    kit_peak = thread_peak("kit", args.peak)
    no_wire_peak = thread_peak("no wire", args.peak)
    thread_ref = thread_peak("to_thread", args.peak)
    figures = asyncio.run(cost_per_call(args.rounds, args.sequential, args.gathered))

    print(f"OS threads of the process, {args.peak} calls gathered on one context "
          f"(fresh process each):")
    peaks = (("kit host read", kit_peak), ("kit no wire, cold", no_wire_peak),
             ("asyncio.to_thread", thread_ref))
    for label, f in peaks:
        print(f"  {label:<20} before {f['before']:>4}   peak {f['peak']:>4}   after {f['after']:>4}"
              f"   ({f['elapsed'] / args.peak * 1e6:.1f} us per call)")
    met = max(kit_peak["peak"], no_wire_peak["peak"]) < 40
    print(f"  goal: kit peaks < 40: {'met' if met else 'not met'}")

    print(f"cost per call, median of {args.rounds} interleaved rounds (spread of the rounds):")
    medians = {}
    for (contender, way), samples in figures.items():
        median = medians[(contender, way)] = statistics.median(samples)
        print(f"  {contender:<18} {way:<16} {median * 1e6:>8.2f} us"
              f"  ({min(samples) * 1e6:.2f}-{max(samples) * 1e6:.2f})"
              f"  {1 / median:>10,.0f} calls/s")

    seq, gat = f"sequential x{args.sequential}", f"{args.gathered} gathered"
    for contender in ("kit host read", "kit lock only", "kit lock, hop"):
        gathered_ratio = medians[(contender, gat)] / medians[("asyncio.to_thread", gat)]
        sequential_ratio = medians[("asyncio.to_thread", seq)] / medians[(contender, seq)]
        print(f"ratio {contender}: cost kit/to_thread {gat} {gathered_ratio:.2f} (goal <= 1);"
              f"  speed kit/to_thread sequential {sequential_ratio:.2f} (goal >= 2)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peak", type=int, default=10000, help="calls gathered for the peak")
    parser.add_argument("--gathered", type=int, default=1000, help="calls per gathered round")
    parser.add_argument("--sequential", type=int, default=2000, help="calls per sequential round")
    parser.add_argument("--rounds", type=int, default=15, help="timed rounds per case")
    main(parser.parse_args())
