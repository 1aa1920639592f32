"""Wall time of a discovery scan of a port where nothing answers, and the gaps between its
requests, broadcast candidate on and off.

`tavi3_auto_detect(port=..., broadcast=...)` on a pseudo-terminal whose far end is the fake hand
with no slave present: every candidate at every default bit rate is asked once and times out.
Each scan runs in a child process of its own, so that several builds (one `--module-dir` each,
e.g. the previous head built beside) are measured in one interleaved run: round after round, each
build and setting in turn. Prints, per build and setting, the median and worst wall time and the
median gap between two requests, by the place of the gap in a bit rate's pass (the gap before
each candidate; "next rate" is the gap from a rate's last candidate to the next rate's first,
which includes the closing and opening of the port).

Run from the checkout:
`python3 bench/silent_scan.py --module-dir build/<dir> [--module-dir <other>] [--rounds N]`.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
RATES = 4


def child(broadcast: bool) -> None:
    sys.path.insert(0, ROOT)
    import logging

    import main_mod
    from simulated_hand.fake_hand import FakeHand
    from simulated_hand.pty_server import FakeRtuPty

    logging.getLogger("kx_tavi3_sdk").setLevel(logging.ERROR)
    hand = FakeHand()
    hand.present = set()
    async def scan(port: str):
        return await main_mod.tavi3_auto_detect(port=port, broadcast=broadcast)

    with FakeRtuPty(hand) as server:
        start = time.monotonic()
        found = asyncio.run(scan(server.port))
        took = time.monotonic() - start
    assert found == []
    at = [r.at for r in hand.requests]
    print(json.dumps({"took": took, "gaps": [b - a for a, b in zip(at, at[1:])],
                      "requests": len(at)}))


def one_scan(module_dir: str, broadcast: bool) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, ROOT]))
    out = subprocess.run([sys.executable, __file__, "--child", "on" if broadcast else "off"],
                         env=env, check=True, capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout.strip().splitlines()[-1])


def gap_names(candidates: int) -> list[str]:
    names = []
    for rate in range(RATES):
        for c in range(candidates):
            if rate == 0 and c == 0:
                continue
            names.append("next rate" if c == 0 else f"before candidate {c + 1}")
    return names


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", action="append", default=[])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        return child(args.child == "on")
    dirs = args.module_dir or [os.path.join(ROOT, "build", "native")]
    runs = {(d, b): [] for d in dirs for b in (True, False)}
    for _ in range(args.rounds):
        for key in runs:
            runs[key].append(one_scan(*key))
    for (d, broadcast), scans in runs.items():
        took = [s["took"] for s in scans]
        candidates = 3 if broadcast else 2
        by_place: dict[str, list[float]] = {}
        for s in scans:
            for name, gap in zip(gap_names(candidates), s["gaps"]):
                by_place.setdefault(name, []).append(gap)
        gaps = ", ".join(f"{name} {statistics.median(g) * 1000:.0f} ms"
                         for name, g in by_place.items())
        print(f"{d} broadcast {'on ' if broadcast else 'off'}: wall median "
              f"{statistics.median(took):.3f} s, worst {max(took):.3f} s "
              f"({scans[0]['requests']} requests); gaps: {gaps}")


if __name__ == "__main__":
    main()
