"""Cost of one kit awaitable (which also takes the device lock) against asyncio.to_thread.

In one run: N sequential and N gathered `await ctx.set_hardware_type(1, Tavi3Vexar)`, and as many
`await asyncio.to_thread(f)` with a trivial f. Prints calls per second of each and the ratios.
"""

from __future__ import annotations

import argparse
import asyncio
import time

import main_mod
from main_mod import DeviceContext, ZelkoHardwareType


def trivial() -> None:
    return None


async def timed(label: str, n: int, run) -> float:
    start = time.perf_counter()
    await run()
    rate = n / (time.perf_counter() - start)
    print(f"{label:<34} {rate:>12,.0f} calls/s")
    return rate


async def main(n: int) -> None:
    main_mod.init_logging(main_mod.LogLevel.Warn)  # the Info record per call is not the subject
    ctx = DeviceContext()
    hw = ZelkoHardwareType.Tavi3Vexar

    async def kit_sequential():
        for _ in range(n):
            await ctx.set_hardware_type(1, hw)

    async def kit_gathered():
        await asyncio.gather(*(ctx.set_hardware_type(1, hw) for _ in range(n)))

    async def thread_sequential():
        for _ in range(n):
            await asyncio.to_thread(trivial)

    async def thread_gathered():
        await asyncio.gather(*(asyncio.to_thread(trivial) for _ in range(n)))

    await kit_sequential()  # warm-up: runtimes, member objects
    await thread_sequential()
    ks = await timed("kit awaitable, sequential", n, kit_sequential)
    ts = await timed("asyncio.to_thread, sequential", n, thread_sequential)
    kg = await timed("kit awaitable, gathered", n, kit_gathered)
    tg = await timed("asyncio.to_thread, gathered", n, thread_gathered)
    print(f"ratio kit/to_thread sequential: {ks / ts:.2f}")
    print(f"ratio kit/to_thread gathered:   {kg / tg:.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-n", type=int, default=20000)
    asyncio.run(main(parser.parse_args().n))
