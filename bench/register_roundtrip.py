"""Cost of one 10-input-register read over a serial line, against the same C responder, and of
the kit's one-request commands beside it.

One small C responder (bench/rtu_responder.c) answers Modbus RTU "read input registers" and the
writes on a pseudo-terminal, in a process of its own. Four clients read the same 10 registers
from it, and two kit commands write to it, in rotating blocks so that machine noise hits them
alike:

  kit        `await ctx.tavi3_get_device_fw_version(slave)` on `modbus_open(port, Baud1Mbps)`
  pymodbus   `await client.read_input_registers(...)` with pymodbus's AsyncModbusSerialClient
  libmodbus  `modbus_read_input_registers` in a synchronous C loop (bench/libmodbus_client.c),
             timed inside that C process
  floor      the least an asyncio awaitable can do (bench/asyncio_floor.c, a small C extension
             with no kit code): it writes the request, keeps one reader callback registered on
             the loop and sets a future from it
  servo      `await ctx.tavi3_servo_joint(slave, joint, position, 0.0)`, a real-time servo
             command (one write of 6 registers), its target moving from call to call
  command    `await ctx.tavi3_set_motor_position(slave, motor, position)`, a single-block
             command write (3 registers)

Each block opens the port, makes a few warm-up reads, times its reads one by one and closes the
port again, so only one client holds the line at a time. The C programs and the floor's
extension are compiled at run time with the system C compiler into a temporary directory; libmodbus's headers come from
Debian's libmodbus-dev, installed with apt-get when missing and the benchmark runs as root,
else that client is skipped. No host callable is installed: every kit read goes over the wire.

Prints median and p99 of each client, the spread of its block medians, and the ratios
kit/floor, kit/libmodbus, pymodbus/kit, and servo/kit and command/kit (a command against the
read, in the same run): of the medians and p99 of all calls, and the median over the rounds of
the ratio of the two clients' block medians in the round.

`--compare-with DIR` adds the kit of another build (its module in DIR) as one more client, run
in a process of its own, so that a change is measured before and after in the same rotation.
Given twice, both builds run so, alike, and the first is also set against the second: a kit in a
process of its own, without the other clients' imports, runs faster than the one in this
process, which a comparison of two builds should not take for the change.

Run from the checkout: `PYTHONPATH=build/<dir> python3 bench/register_roundtrip.py`.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BENCH, ".."))

import main_mod  # noqa: E402
from simulated_hand.fake_hand import FakeHand  # noqa: E402
from simulated_hand.identity_hand import FIRMWARE_VERSION, Identity  # noqa: E402

SLAVE = 0x7E
COUNT = 10
BAUD = 1_000_000
FIRMWARE_TEXT = Identity().firmware_version
EXPECTED_WORDS = FakeHand.text_words(FIRMWARE_TEXT, COUNT)


# --- building the C programs ------------------------------------------------------------------

def compiler() -> str:
    for name in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if name and shutil.which(name):
            return shutil.which(name)
    raise SystemExit("no C compiler found (set CC)")


def compile_c(source: str, output: str, extra: list[str] | None = None) -> None:
    command = [compiler(), "-O2", "-Wall", "-Wextra", "-o", output, os.path.join(BENCH, source),
               *(extra or [])]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"compiling {source} failed:\n{done.stderr}")


def build_floor(directory: str):
    """The floor's extension, compiled for this interpreter and imported."""
    import importlib.util
    import sysconfig

    output = os.path.join(directory, "asyncio_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    compile_c("asyncio_floor.c", output,
              ["-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"]])
    found = importlib.util.spec_from_file_location("asyncio_floor", output)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def libmodbus_flags() -> list[str] | None:
    done = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"],
                          capture_output=True, text=True)
    return done.stdout.split() if done.returncode == 0 else None


def ensure_libmodbus() -> tuple[list[str] | None, str]:
    """(compiler flags, "") when libmodbus can be built against, else (None, why not)."""
    flags = libmodbus_flags()
    if flags is not None:
        return flags, ""
    if os.geteuid() != 0:
        return None, "libmodbus-dev is not installed and this process is not root to install it"
    print("installing libmodbus-dev with apt-get ...", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-q", "libmodbus-dev"]
    if subprocess.run(install, env=env, capture_output=True).returncode != 0:
        subprocess.run(["apt-get", "update", "-q"], env=env, capture_output=True)
        done = subprocess.run(install, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            return None, f"apt-get could not install libmodbus-dev: {done.stderr.strip()[-200:]}"
    flags = libmodbus_flags()
    if flags is None:
        return None, "libmodbus-dev was installed but pkg-config does not find libmodbus"
    return flags, ""


# --- the responder ----------------------------------------------------------------------------

class Responder:
    """The C responder process; `port` is the terminal the clients open."""

    def __init__(self, program: str) -> None:
        self._process = subprocess.Popen(
            [program, str(SLAVE), str(FIRMWARE_VERSION), FIRMWARE_TEXT],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = self._process.stdout.readline().strip()
        if not self.port:
            self.close()
            raise RuntimeError("the responder did not make its terminal")

    def close(self) -> None:
        self._process.stdin.close()  # its signal to end
        try:
            self._process.wait(5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


# --- the clients ------------------------------------------------------------------------------

async def timed_reads(n: int, read) -> list[float]:
    samples = []
    for _ in range(n):
        start = time.perf_counter()
        await read()
        samples.append(time.perf_counter() - start)
    return samples


async def measured_block(read, reads: int, warmup: int) -> list[float]:
    """The times of `reads` reads after `warmup` untimed ones."""
    await timed_reads(warmup, read)
    return await timed_reads(reads, read)


class KitClient:
    name = "kit tavi3_get_device_fw_version"

    def __init__(self, port: str) -> None:
        self.port = port

    async def block(self, reads: int, warmup: int) -> list[float]:
        ctx = await main_mod.modbus_open(self.port, main_mod.Baudrate.Baud1Mbps)

        async def read():
            text = await ctx.tavi3_get_device_fw_version(SLAVE)
            if text != FIRMWARE_TEXT:
                raise AssertionError(f"kit read {text!r}, not {FIRMWARE_TEXT!r}")

        try:
            return await measured_block(read, reads, warmup)
        finally:
            await ctx.close()


class KitCommandClient:
    """A one-request write of the kit, timed like the read; the target moves from call to call."""

    def __init__(self, port: str, name: str, command) -> None:
        self.port = port
        self.name = name
        self.command = command

    async def block(self, reads: int, warmup: int) -> list[float]:
        ctx = await main_mod.modbus_open(self.port, main_mod.Baudrate.Baud1Mbps)
        calls = 0

        async def write():
            nonlocal calls
            calls += 1
            await self.command(ctx, float(calls % 40))

        try:
            return await measured_block(write, reads, warmup)
        finally:
            await ctx.close()


def servo_client(port: str) -> KitCommandClient:
    return KitCommandClient(port, "kit tavi3_servo_joint",
                            lambda ctx, pos: ctx.tavi3_servo_joint(SLAVE, 3, pos, 0.0))


def command_client(port: str) -> KitCommandClient:
    return KitCommandClient(port, "kit tavi3_set_motor_position",
                            lambda ctx, pos: ctx.tavi3_set_motor_position(SLAVE, 3, pos))


class FloorClient:
    name = "asyncio floor (C extension)"

    def __init__(self, floor, port: str) -> None:
        self.floor = floor
        self.port = port

    async def block(self, reads: int, warmup: int) -> list[float]:
        line = self.floor.Line(self.port, asyncio.get_running_loop())

        async def read():
            words = await line.read(SLAVE, FIRMWARE_VERSION, COUNT)
            if words != EXPECTED_WORDS:
                raise AssertionError(f"floor read {words!r}")

        try:
            return await measured_block(read, reads, warmup)
        finally:
            line.close()


class OtherKitClient:
    """The kit of another build, serving blocks in a process of its own (see `serve_kit`)."""

    def __init__(self, module_dir: str, port: str) -> None:
        self.name = f"kit of {module_dir}"
        env = dict(os.environ, PYTHONPATH=module_dir)
        self._process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve-kit", port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    async def block(self, reads: int, warmup: int) -> list[float]:
        self._process.stdin.write(f"{reads} {warmup}\n")
        self._process.stdin.flush()
        status, *values = self._process.stdout.readline().split()
        if status != "ok":
            raise RuntimeError(f"{self.name}: " + " ".join(values))
        return [int(v) * 1e-9 for v in values]

    def close(self) -> None:
        self._process.stdin.close()
        self._process.wait(5)


async def serve_kit(port: str) -> None:
    """The other build's side: one block per line "READS WARMUP" on stdin, the read times in
    nanoseconds on stdout."""
    quiet_logging()
    loop = asyncio.get_running_loop()
    client = KitClient(port)
    while line := await loop.run_in_executor(None, sys.stdin.readline):
        reads, warmup = map(int, line.split())
        try:
            samples = await client.block(reads, warmup)
        except Exception as e:  # noqa: BLE001 - reported to the rotation, which stops
            print("error", repr(e).replace("\n", " "), flush=True)
            continue
        print("ok", *(round(t * 1e9) for t in samples), flush=True)


class PymodbusClient:
    name = "pymodbus AsyncModbusSerialClient"

    def __init__(self, port: str) -> None:
        self.port = port

    async def block(self, reads: int, warmup: int) -> list[float]:
        from pymodbus.client import AsyncModbusSerialClient

        client = AsyncModbusSerialClient(self.port, baudrate=BAUD, timeout=1, retries=0)
        if not await client.connect():
            raise RuntimeError(f"pymodbus could not open {self.port}")

        async def read():
            reply = await client.read_input_registers(FIRMWARE_VERSION, count=COUNT,
                                                      device_id=SLAVE)
            if reply.isError() or list(reply.registers) != EXPECTED_WORDS:
                raise AssertionError(f"pymodbus read failed: {reply}")

        try:
            return await measured_block(read, reads, warmup)
        finally:
            client.close()


class LibmodbusClient:
    name = "libmodbus C loop"

    def __init__(self, program: str, port: str) -> None:
        words = [str(w) for w in EXPECTED_WORDS]
        self._process = subprocess.Popen(
            [program, port, str(BAUD), str(SLAVE), str(FIRMWARE_VERSION), *words],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    async def block(self, reads: int, warmup: int) -> list[float]:
        # Blocking on purpose: nothing else runs meanwhile, and the loop then sleeps in a
        # plain read instead of polling.
        self._process.stdin.write(f"{reads} {warmup}\n")
        self._process.stdin.flush()
        status, *values = self._process.stdout.readline().split()
        if status != "ok":
            raise RuntimeError("libmodbus client: " + " ".join(values))
        return [int(v) * 1e-9 for v in values]

    def close(self) -> None:
        self._process.stdin.close()
        self._process.wait(5)


# --- figures ----------------------------------------------------------------------------------

@dataclass
class Figures:
    samples: list[float] = field(default_factory=list)
    block_medians: list[float] = field(default_factory=list)

    def add(self, block: list[float]) -> None:
        self.samples.extend(block)
        self.block_medians.append(statistics.median(block))

    def median_us(self) -> float:
        return statistics.median(self.samples) * 1e6

    def p99_us(self) -> float:
        ordered = sorted(self.samples)
        return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))] * 1e6


def report(clients, figures: dict[str, Figures], skipped: str) -> None:
    for client in clients:
        f = figures[client.name]
        low, high = min(f.block_medians) * 1e6, max(f.block_medians) * 1e6
        print(f"{client.name:<34} median {f.median_us():>8.1f} us   p99 {f.p99_us():>8.1f} us"
              f"   block medians {low:.1f}-{high:.1f} us")
    if skipped:
        print(f"{LibmodbusClient.name:<34} skipped: {skipped}")

    def ratio(label: str, top: str, bottom: str, goal: str) -> None:
        if top in figures and bottom in figures:
            a, b = figures[top], figures[bottom]
            # Each round runs one block of every client: the ratio of their block medians round
            # by round is spared the machine's slow and fast spells, which hit whole rounds.
            paired = statistics.median(x / y for x, y in zip(a.block_medians, b.block_medians))
            print(f"ratio {label:<16} median {a.median_us() / b.median_us():>6.2f}"
                  f"   p99 {a.p99_us() / b.p99_us():>6.2f}   round by round {paired:>6.2f}"
                  f"   (goal: {goal})")

    ratio("kit/floor", KitClient.name, FloorClient.name, "median and p99 <= 1.10")
    ratio("floor/libmodbus", FloorClient.name, LibmodbusClient.name, "what asyncio costs")
    ratio("kit/libmodbus", KitClient.name, LibmodbusClient.name, "median <= 1.5")
    ratio("pymodbus/kit", PymodbusClient.name, KitClient.name, "median >= 1.5, p99 >= 1")
    ratio("servo/kit", "kit tavi3_servo_joint", KitClient.name, "median <= 1.15")
    ratio("command/kit", "kit tavi3_set_motor_position", KitClient.name, "median <= 1.15")
    others = [client for client in clients if isinstance(client, OtherKitClient)]
    for client in others:
        ratio("kit/other build", KitClient.name, client.name, "below 1: this build is faster")
    for client in others[1:]:
        ratio("first/other build", others[0].name, client.name,
              "below 1: the first build given is faster")


def quiet_logging() -> None:
    main_mod.init_logging(main_mod.LogLevel.Warn)
    logging.getLogger("kx_tavi3_sdk").setLevel(logging.ERROR)  # the pty's low-latency Warn line
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


async def run(blocks: int, reads: int, warmup: int, compare_with: list[str]) -> None:
    quiet_logging()

    with tempfile.TemporaryDirectory(prefix="kx-bench-") as tmp:
        responder_program = os.path.join(tmp, "rtu_responder")
        compile_c("rtu_responder.c", responder_program)
        floor = build_floor(tmp)
        flags, skipped = ensure_libmodbus()
        client_program = os.path.join(tmp, "libmodbus_client")
        if flags is not None:
            compile_c("libmodbus_client.c", client_program, flags)

        responder = Responder(responder_program)
        libmodbus = None
        other_kits = []
        try:
            clients = [KitClient(responder.port), FloorClient(floor, responder.port),
                       PymodbusClient(responder.port), servo_client(responder.port),
                       command_client(responder.port)]
            if flags is not None:
                libmodbus = LibmodbusClient(client_program, responder.port)
                clients.append(libmodbus)
            for module_dir in compare_with:
                other_kits.append(OtherKitClient(module_dir, responder.port))
                clients.append(other_kits[-1])
            figures = {client.name: Figures() for client in clients}
            for b in range(blocks):
                shift = b % len(clients)  # each client leads a block in turn
                for client in clients[shift:] + clients[:shift]:
                    figures[client.name].add(await client.block(reads, warmup))
        finally:
            if libmodbus is not None:
                libmodbus.close()
            for other_kit in other_kits:
                other_kit.close()
            responder.close()

    print(f"{blocks} blocks x {reads} calls per client (a read of {COUNT} input registers, or a "
          f"command), interleaved ({warmup} warm-up calls per block), slave {SLAVE:#04x}, "
          f"{BAUD} bit/s on a pty")
    report(clients, figures, skipped)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=12, help="blocks per client")
    parser.add_argument("--reads", type=int, default=100, help="timed reads per block")
    parser.add_argument("--warmup", type=int, default=5, help="untimed reads per block")
    parser.add_argument("--compare-with", metavar="DIR", action="append", default=[],
                        help="also rotate the kit whose module is in DIR (another build)")
    parser.add_argument("--serve-kit", metavar="PORT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_kit:
        asyncio.run(serve_kit(args.serve_kit))
    else:
        asyncio.run(run(args.blocks, args.reads, args.warmup, args.compare_with))
