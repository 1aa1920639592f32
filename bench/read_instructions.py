"""main_mod's own instructions per call, counted with callgrind: the cost that the kit's code adds
to a call, free of the machine's load and of the timing of its threads.

Three calls, each awaited in a loop on one DeviceContext:
  loop read   `await ctx.tavi3_get_device_fw_version(slave)` on `modbus_open(port, Baud1Mbps)`,
              the port a pseudo-terminal whose far end the fake hand of simulated_hand answers,
              from a process of its own (outside callgrind): the exchange on the caller's loop
  host read   the same call on a DeviceContext without a port, its input registers served by the
              host read callable (in process), no wire
  lock only   `await ctx.set_hardware_type(slave, Tavi3Vexar)` without a port: the device lock
              and nothing else
under two logging set-ups, in which no call hands a record to Python:
  warn        `init_logging(LogLevel.Warn)`: the Info and Debug records are never made
  debug       the import's maximum level, Debug, with Python's loggers left at their default
              (Warning): each record is dropped by the level the bridge learnt for its target

Each case runs in a child process under `valgrind --tool=callgrind`, once with N calls and once
with 2N; main_mod's own instructions (the cost of its functions, without what they call in other
objects: the interpreter, libc) of the difference, divided by N, are its instructions per call, so
that the import, the open and the first call's set-up do not count. Every thread of the child
counts: the loop read's figure also holds what the kit's timer threads do meanwhile, which varies
with the run's pace by some tens of instructions; `--repeat R` shows the median of R runs.

Several builds of the same kind (for example Release) are measured in one run, side by side:
each `--module-dir` names one (`LABEL=DIR` gives it a label), and the table shows every build's
figures and their ratios to the first build's. `--keep DIR` keeps the callgrind output files, for
callgrind_annotate.

Run from the checkout: `python3 bench/read_instructions.py --module-dir base=../base/build/release
--module-dir build/release [--calls N] [--jobs J]`.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

BENCH = os.path.dirname(os.path.abspath(__file__))
CASES = ["loop read", "host read", "lock only"]
SET_UPS = ["warn", "debug"]
SLAVE = 0x7E


def child(case: str, set_up: str, calls: int, port: str) -> None:
    import main_mod

    if set_up == "warn":
        main_mod.init_logging(main_mod.LogLevel.Warn)
    words = [0x5631] + [0] * 9

    def read_input(slave: int, address: int, count: int) -> list[int]:
        return words[:count]

    async def run() -> None:
        if case == "loop read":
            ctx = await main_mod.modbus_open(port, main_mod.Baudrate.Baud1Mbps)
        else:
            main_mod.set_modbus_read_input_callback(read_input)
            ctx = main_mod.DeviceContext()
        if case == "lock only":
            def call():
                return ctx.set_hardware_type(SLAVE, main_mod.ZelkoHardwareType.Tavi3Vexar)
        else:
            def call():
                return ctx.tavi3_get_device_fw_version(SLAVE)
        first = await call()
        for _ in range(calls - 1):
            if await call() != first:
                raise SystemExit(f"{case}: a read returned another value than the first")
        if case == "loop read":
            await ctx.close()

    asyncio.run(run())


def serve() -> None:
    """The fake hand on a pseudo-terminal until standard input closes; prints the port first."""
    sys.path.insert(0, os.path.join(BENCH, ".."))
    from simulated_hand.identity_hand import identity_hand
    from simulated_hand.pty_server import FakeRtuPty

    with FakeRtuPty(identity_hand(SLAVE)) as server:
        print(server.port, flush=True)
        sys.stdin.read()


@contextlib.contextmanager
def responder(case: str):
    """The port of a pseudo-terminal whose far end the fake hand answers, for the loop read, from
    a process of its own: its replies wait for no other responder's interpreter lock."""
    if case != "loop read":
        yield ""
        return
    with subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as hand:
        try:
            yield hand.stdout.readline().strip()
        finally:
            hand.stdin.close()
            hand.wait(10)


def own_instructions(profile: str, module: str) -> int:
    """The self cost, in instructions, of every function of the object whose path ends in
    `module`, from a callgrind output file."""
    names: dict[str, str] = {}
    current = ""
    total = 0
    skip_next_cost = False

    def object_of(value: str) -> str:
        value = value.strip()
        if value.startswith("("):
            key, _, name = value.partition(")")
            name = name.strip()
            if name:
                names[key] = name
            return names.get(key, "")
        return value

    with open(profile) as lines:
        for line in lines:
            if line.startswith("ob="):
                current = object_of(line[3:])
            elif line.startswith("cob="):
                object_of(line[4:])  # names a callee's object; the caller's stays current
            elif line.startswith("calls="):
                skip_next_cost = True  # the next cost line is the call's inclusive cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip_next_cost:
                    skip_next_cost = False
                    continue
                if current.endswith(module):
                    fields = line.split()
                    if len(fields) >= 2:
                        total += int(fields[1])
    return total


def counted(case: str, set_up: str, calls: int, build: tuple[str, str], keep: str | None,
            time: int) -> int:
    label, module_dir = build
    with tempfile.TemporaryDirectory() as tmp, responder(case) as port:
        name = "_".join([label, case, set_up, str(calls), str(time)])
        profile = os.path.join(keep or tmp, "callgrind.out." + "".join(
            c if c.isalnum() or c in "-." else "_" for c in name))
        env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
        ran = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}",
                              sys.executable, os.path.abspath(__file__), "--child", case, set_up,
                              str(calls), port],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if ran.returncode != 0:
            raise SystemExit(f"{label}, {case}, {set_up}, {calls} calls failed:\n"
                             + "\n".join(ran.stderr.splitlines()[-15:]))
        return own_instructions(profile, "main_mod.abi3.so")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", action="append", metavar="[LABEL=]DIR",
                        help="a build to measure; given again, more builds side by side")
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--case", action="append", choices=CASES, help="default: every case")
    parser.add_argument("--set-up", action="append", choices=SET_UPS, help="default: both")
    parser.add_argument("--repeat", type=int, default=1,
                        help="measure each case so many times and show the median")
    parser.add_argument("--jobs", type=int, default=1, help="child processes at a time")
    parser.add_argument("--keep", metavar="DIR", help="keep the callgrind output files here")
    parser.add_argument("--child", nargs=4, metavar=("CASE", "SET_UP", "CALLS", "PORT"))
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve()
    if args.child:
        case, set_up, calls, port = args.child
        return child(case, set_up, int(calls), port)
    builds = []
    for given in args.module_dir or ["build/native"]:
        label, _, directory = given.rpartition("=")
        builds.append((label or directory, directory))
    if len({label for label, _ in builds}) < len(builds):
        parser.error("give each build a label of its own (LABEL=DIR)")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    rows = [(set_up, case) for set_up in args.set_up or SET_UPS for case in args.case or CASES]
    runs = [(row, build, calls, time) for time in range(args.repeat) for row in rows
            for build in builds for calls in (args.calls, 2 * args.calls)]
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        done = pool.map(lambda run: counted(run[0][1], run[0][0], run[2], run[1], args.keep,
                                            run[3]), runs)
        totals = dict(zip(runs, done))
    print(f"main_mod's own instructions per call (N = {args.calls}, median of {args.repeat})")
    width = max(12, *(len(label) for label, _ in builds))
    first = builds[0][0]
    print(f"  {'':6} {'':10}" + "".join(f" {label:>{width}}" for label, _ in builds)
          + "".join(f" {label + '/' + first:>{width}}" for label, _ in builds[1:]))
    for row in rows:
        per_call = [statistics.median(
            (totals[row, build, 2 * args.calls, time] - totals[row, build, args.calls, time])
            / args.calls for time in range(args.repeat)) for build in builds]
        print(f"  {row[0]:6} {row[1]:10}" + "".join(f" {n:>{width},.0f}" for n in per_call)
              + "".join(f" {n / per_call[0]:>{width}.3f}" for n in per_call[1:]))


if __name__ == "__main__":
    main()
