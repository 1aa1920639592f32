"""main_mod's own instructions per call, counted with callgrind: the cost that the kit's code adds
to a call, free of the machine's load and of the timing of its threads.

Two calls, each on a DeviceContext without a port, no wire:
  host read   `await ctx.tavi3_get_device_fw_version(slave)`, its input registers served by the
              host read callable (in process)
  lock only   `await ctx.set_hardware_type(slave, Tavi3Vexar)`: the device lock and nothing else
under two logging set-ups, in which neither call hands a record to Python:
  warn        `init_logging(LogLevel.Warn)`: the Info and Debug records are never made
  debug       the import's maximum level, Debug, with Python's loggers left at their default
              (Warning): each record is dropped by the level the bridge learnt for its target

Each case runs in a child process under `valgrind --tool=callgrind`, once with N calls and once
with 2N; main_mod's own instructions (the cost of its functions, without what they call in other
objects: the interpreter, libc) of the difference, divided by N, are its instructions per call, so
that the import and the first call's set-up do not count. Every thread of the process counts.

Compare two builds of the same kind (for example Release): run the script once for each, with
the same arguments.

Run from the checkout: `python3 bench/read_instructions.py --module-dir build/<dir> [--calls N]`.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
CASES = ["host read", "lock only"]
SET_UPS = ["warn", "debug"]
SLAVE = 0x7E


def child(case: str, set_up: str, calls: int) -> None:
    import main_mod

    if set_up == "warn":
        main_mod.init_logging(main_mod.LogLevel.Warn)
    words = [0x5631] + [0] * 9

    def read_input(slave: int, address: int, count: int) -> list[int]:
        return words[:count]

    main_mod.set_modbus_read_input_callback(read_input)
    ctx = main_mod.DeviceContext()
    if case == "host read":
        def call():
            return ctx.tavi3_get_device_fw_version(SLAVE)
    else:
        def call():
            return ctx.set_hardware_type(SLAVE, main_mod.ZelkoHardwareType.Tavi3Vexar)

    async def run() -> None:
        for _ in range(calls):
            await call()

    asyncio.run(run())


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


def counted(case: str, set_up: str, calls: int, module_dir: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}",
                        sys.executable, os.path.abspath(__file__), "--child", case, set_up,
                        str(calls)],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return own_instructions(profile, "main_mod.abi3.so")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", default="build/native")
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--child", nargs=3, metavar=("CASE", "SET_UP", "CALLS"))
    args = parser.parse_args()
    if args.child:
        case, set_up, calls = args.child
        return child(case, set_up, int(calls))
    print(f"main_mod's own instructions per call ({args.module_dir}, N = {args.calls})")
    for set_up in SET_UPS:
        for case in CASES:
            once = counted(case, set_up, args.calls, args.module_dir)
            twice = counted(case, set_up, 2 * args.calls, args.module_dir)
            print(f"  {set_up:6} {case:10} {(twice - once) / args.calls:10,.0f}")


if __name__ == "__main__":
    main()
