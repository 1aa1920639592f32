"""System calls per read on a clean serial line, counted with strace: what dropping the input
waiting before each request costs on each path a call can take.

Against the C responder of the register round-trip benchmark (bench/rtu_responder.c), on one
event loop, a read of 10 input registers on each path:
  loop    `await ctx.tavi3_get_device_fw_version(slave)`: an exchange on the loop's own thread
  worker  `await ctx.tavi3_get_device_sn(slave)`: the same read, made by a body on a worker

Each path runs in a child process under `strace -f -c`, once with N reads and once with 2N; the
calls of the difference, divided by N, are its system calls per read (every thread of the
process counts), so that the import, the opening and the first call's set-up do not count. With
several module directories, each build is counted the same way, one after the other.

Run from the checkout:
`PYTHONPATH=build/<dir> python3 bench/read_syscalls.py --module-dir build/<dir> [--module-dir
build/<other>] [--reads N]`.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import os
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
PATHS = {"loop": "tavi3_get_device_fw_version", "worker": "tavi3_get_device_sn"}
WARM_UP = 20


def child(path: str, port: str, reads: int) -> None:
    import main_mod
    from register_roundtrip import SLAVE, quiet_logging

    quiet_logging()
    method = PATHS[path]

    async def main():
        ctx = await main_mod.modbus_open(port, main_mod.Baudrate.Baud1Mbps)
        for _ in range(WARM_UP + reads):
            await getattr(ctx, method)(SLAVE)
        await ctx.close()

    asyncio.run(main())


def counted(module_dir: str, path: str, port: str, reads: int) -> collections.Counter:
    """The system calls of a child that makes `reads` reads, by name."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, BENCH]))
        subprocess.run(["strace", "-f", "-c", "-o", out.name, sys.executable, __file__,
                        "--child", path, "--port", port, "--reads", str(reads)],
                       env=env, check=True)
        calls = collections.Counter()
        for row in out.read().splitlines():
            fields = row.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                calls[fields[-1]] += int(fields[3])
        return calls


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", action="append", default=[])
    parser.add_argument("--reads", type=int, default=500)
    parser.add_argument("--child")
    parser.add_argument("--port")
    args = parser.parse_args()
    if args.child:
        return child(args.child, args.port, args.reads)

    from register_roundtrip import Responder, compile_c

    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.join(tmp, "rtu_responder")
        compile_c("rtu_responder.c", program)
        responder = Responder(program)
        try:
            for module_dir in args.module_dir or ["."]:
                for path in PATHS:
                    once = counted(module_dir, path, responder.port, args.reads)
                    twice = counted(module_dir, path, responder.port, 2 * args.reads)
                    per_read = {name: (twice[name] - once[name]) / args.reads
                                for name in twice if twice[name] - once[name] > 0.05 * args.reads}
                    total = sum(twice.values()) - sum(once.values())
                    shown = ", ".join(f"{name} {n:.2f}" for name, n in
                                      sorted(per_read.items(), key=lambda item: -item[1]))
                    print(f"{module_dir:24} {path:7} {total / args.reads:6.2f} per read ({shown})")
        finally:
            responder.close()


if __name__ == "__main__":
    main()
