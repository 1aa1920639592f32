"""Benchmark cases measured for several builds side by side: each run of a case is a child process
of its own with one build's module first on its path, and a round runs every case under every
build in turn, so a machine's changing load falls on all of them alike.

A bench names its cases (a function each that returns a JSON-able dict) and a report of one
build's results for one case, and calls `main(__file__, CASES, report)`:
`python3 bench/<bench>.py --module-dir build/<dir> [--module-dir <other>] [--rounds N]`.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from typing import Callable

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def _child(cases: dict[str, Callable[[], dict]], case: str) -> None:
    sys.path.insert(0, ROOT)
    import logging

    logging.getLogger("kx_tavi3_sdk").setLevel(logging.ERROR)
    print(json.dumps(cases[case]()))


def _one_run(bench: str, module_dir: str, case: str, timeout: float) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, ROOT]))
    out = subprocess.run([sys.executable, bench, "--child", case], env=env, check=True,
                         capture_output=True, text=True, timeout=timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(bench: str, cases: dict[str, Callable[[], dict]],
         report: Callable[[str, str, list[dict]], None], timeout: float = 60) -> None:
    """Runs `bench`'s cases round after round (or, with --child, one case here) and hands each
    build's results of each case to `report(module_dir, case, results)`."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", action="append", default=[])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        return _child(cases, args.child)
    dirs = args.module_dir or [os.path.join(ROOT, "build", "native")]
    runs: dict[tuple[str, str], list[dict]] = {(d, c): [] for c in cases for d in dirs}
    for _ in range(args.rounds):
        for key in runs:
            runs[key].append(_one_run(bench, *key, timeout))
    for (d, case), results in runs.items():
        report(d, case, results)
