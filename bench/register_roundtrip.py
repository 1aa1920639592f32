"""Cost of one register read as a user sees it.

In one run, against the same pymodbus server on a pty pair (the fake hand's banks behind it):
N x `await ctx.tavi3_get_device_fw_version(s)` (10 input registers) and N reads of the same 10
registers with pymodbus's own async serial client; then N kit reads of the same registers
through the host read callable (in-process, no wire). Prints median and p99 latency of each and
the ratios.

The server (pymodbus, with socat linking the two terminals) runs in a process of its own, so
that its Python threads do not compete with the clients under measurement for one GIL.
The host read callable is installed last: once set, it carries every read of the process.

Run from the checkout: `python bench/register_roundtrip.py -n 2000`.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import main_mod  # noqa: E402
from tests.support.identity_hand import FIRMWARE_VERSION, identity_hand  # noqa: E402
from tests.support.pty_server import PymodbusPty  # noqa: E402

SLAVE = 1
COUNT = 10


def summary(samples: list[float]) -> tuple[float, float]:
    """(median, p99) in microseconds."""
    ordered = sorted(samples)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return statistics.median(ordered) * 1e6, p99 * 1e6


async def timed(n: int, read) -> list[float]:
    samples = []
    for _ in range(n):
        start = time.perf_counter()
        await read()
        samples.append(time.perf_counter() - start)
    return samples


async def kit_over_pty(port: str, n: int, warmup: int) -> list[float]:
    ctx = await main_mod.modbus_open(port, main_mod.Baudrate.Baud1Mbps)
    expected = await ctx.tavi3_get_device_fw_version(SLAVE)

    async def read():
        if await ctx.tavi3_get_device_fw_version(SLAVE) != expected:
            raise AssertionError("kit read a wrong firmware version")

    await timed(warmup, read)
    samples = await timed(n, read)
    await ctx.close()
    return samples


async def pymodbus_over_pty(port: str, n: int, warmup: int) -> list[float]:
    from pymodbus.client import AsyncModbusSerialClient

    client = AsyncModbusSerialClient(port, baudrate=1_000_000, timeout=1, retries=0)
    if not await client.connect():
        raise RuntimeError(f"pymodbus client could not open {port}")

    async def read():
        reply = await client.read_input_registers(FIRMWARE_VERSION, count=COUNT, device_id=SLAVE)
        if reply.isError() or len(reply.registers) != COUNT:
            raise AssertionError(f"pymodbus read failed: {reply}")

    await timed(warmup, read)
    samples = await timed(n, read)
    client.close()
    return samples


async def kit_host_callable(words: list[int], n: int, warmup: int) -> list[float]:
    main_mod.set_modbus_read_input_callback(lambda slave, address, count: words)
    ctx = main_mod.DeviceContext()

    async def read():
        await ctx.tavi3_get_device_fw_version(SLAVE)

    await timed(warmup, read)
    return await timed(n, read)


def report(label: str, samples: list[float]) -> tuple[float, float]:
    median, p99 = summary(samples)
    print(f"{label:<44} median {median:>9.1f} us   p99 {p99:>9.1f} us")
    return median, p99


def serve(port_out, stop) -> None:
    """Child process: serves the fake hand on a pty until told to stop."""
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    with PymodbusPty(identity_hand(SLAVE), [SLAVE], bridge="socat") as server:
        port_out.send(server.port)
        stop.wait()


async def main(n: int, warmup: int) -> None:
    main_mod.init_logging(main_mod.LogLevel.Warn)
    logging.getLogger("kx_tavi3_sdk").setLevel(logging.ERROR)  # the pty's low-latency Warn line
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    hand = identity_hand(SLAVE)
    mp = multiprocessing.get_context("spawn")
    port_in, port_out = mp.Pipe(duplex=False)
    stop = mp.Event()
    server = mp.Process(target=serve, args=(port_out, stop), daemon=True)
    server.start()
    try:
        port = port_in.recv()
        kit = await kit_over_pty(port, n, warmup)
        pym = await pymodbus_over_pty(port, n, warmup)
    finally:
        stop.set()
        server.join(10)
    host = await kit_host_callable(hand.input_words(SLAVE, FIRMWARE_VERSION, COUNT), n, warmup)

    print(f"{n} reads of {COUNT} input registers each (after {warmup} warm-up reads)")
    km, kp = report("kit tavi3_get_device_fw_version, pty", kit)
    pm, pp = report("pymodbus AsyncModbusSerialClient, pty", pym)
    hm, hp = report("kit tavi3_get_device_fw_version, host call", host)
    print(f"ratio pymodbus/kit over pty:  median {pm / km:.2f}   p99 {pp / kp:.2f}")
    print(f"ratio kit pty/host callable:  median {km / hm:.2f}   p99 {kp / hp:.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", type=int, default=2000, help="reads per road")
    parser.add_argument("--warmup", type=int, default=50)
    args = parser.parse_args()
    asyncio.run(main(args.n, args.warmup))
