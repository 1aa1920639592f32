"""Wall time of a discovery scan of a port where nothing answers, and the gaps between its
requests, broadcast candidate on and off; and wall time of a scan that finds a present hand.

`tavi3_auto_detect(port=..., broadcast=...)` on a pseudo-terminal whose far end is the fake hand
with no slave present: every candidate at every default bit rate is asked once and times out.
Beside it, the same scan of a port where the fake identity hand answers at once, at 0x7F, or at
0x7E (the broadcast id unanswered, as the fake plays it): the scan ends once it has found the hand
and read its identity. A hand at 0x7E found by the probe that follows a broadcast given up may have
answered with the broadcast's late reply, and its own may still come: the identity read waits
until it could no longer come (serial/late_replies.hpp). Each scan runs in a child process of its own, so that several builds (one
`--module-dir` each, e.g. the previous head built beside) are measured in one interleaved run:
round after round, each build and setting in turn. Prints, per build and setting, the median and
worst wall time and, for the silent port, the median gap between two requests, by the place of
the gap in a bit rate's pass (the gap before each candidate; "next rate" is the gap from a rate's
last candidate to the next rate's first, which includes the closing and opening of the port).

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


# What a scan is of: a silent port, or one where a hand answers at the id named.
PORTS = {"silent": None, "0x7F": 0x7F, "0x7E": 0x7E}


def child(port_kind: str, broadcast: bool) -> None:
    sys.path.insert(0, ROOT)
    import logging

    import main_mod
    from simulated_hand.fake_hand import FakeHand
    from simulated_hand.identity_hand import identity_hand
    from simulated_hand.pty_server import FakeRtuPty

    logging.getLogger("kx_tavi3_sdk").setLevel(logging.ERROR)
    present = PORTS[port_kind]
    hand = FakeHand() if present is None else identity_hand(present)
    hand.present = set() if present is None else {present}
    async def scan(port: str):
        return await main_mod.tavi3_auto_detect(port=port, broadcast=broadcast)

    with FakeRtuPty(hand) as server:
        start = time.monotonic()
        found = asyncio.run(scan(server.port))
        took = time.monotonic() - start
    assert [d.slave_id for d in found] == ([] if present is None else [present])
    at = [r.at for r in hand.requests]
    print(json.dumps({"took": took, "gaps": [b - a for a, b in zip(at, at[1:])],
                      "requests": len(at)}))


def one_scan(module_dir: str, port_kind: str, broadcast: bool) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, ROOT]))
    out = subprocess.run([sys.executable, __file__, "--child", port_kind,
                          "on" if broadcast else "off"],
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
    parser.add_argument("--child", nargs=2, metavar=("PORT", "BROADCAST"))
    args = parser.parse_args()
    if args.child:
        return child(args.child[0], args.child[1] == "on")
    dirs = args.module_dir or [os.path.join(ROOT, "build", "native")]
    runs = {(d, p, b): [] for p in PORTS for d in dirs for b in (True, False)}
    for _ in range(args.rounds):
        for key in runs:
            runs[key].append(one_scan(*key))
    for (d, port_kind, broadcast), scans in runs.items():
        took = [s["took"] for s in scans]
        what = "silent port" if port_kind == "silent" else f"a hand at {port_kind}"
        line = (f"{d} {what}, broadcast {'on ' if broadcast else 'off'}: wall median "
                f"{statistics.median(took):.3f} s, worst {max(took):.3f} s "
                f"({scans[0]['requests']} requests)")
        if port_kind == "silent":
            candidates = 3 if broadcast else 2
            by_place: dict[str, list[float]] = {}
            for s in scans:
                for name, gap in zip(gap_names(candidates), s["gaps"]):
                    by_place.setdefault(name, []).append(gap)
            line += "; gaps: " + ", ".join(f"{name} {statistics.median(g) * 1000:.0f} ms"
                                           for name, g in by_place.items())
        print(line)


if __name__ == "__main__":
    main()
