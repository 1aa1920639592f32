"""The kit's main job: look for hands with the default discovery and print, as JSON, the SDK
version, the serial ports a hand could sit on and the hands found.

When no hand is found it says so in one line and shows the kit at work all the same: the whole
hand sequence (discovery, connection, identity, motors, a trajectory, touch, data collection) runs
against a simulated hand on a pseudo-terminal, reported under "simulated_hand". `--simulated`
runs it even when a hand is present, `--no-simulated` never. A real hand is never moved.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time

import main_mod

from hand_sequence import device_summary
from kit_warnings import gathered_warnings
from simulated_run import run_on_simulated_hand

# Discovery ends by itself; this only bounds a machine whose ports all stay silent.
DISCOVERY_TIMEOUT_S = 60.0


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Discover hands and report them as JSON; without a hand, run the kit's "
                    "sequence against a simulated hand.")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--simulated", action="store_true",
                        help="run the sequence against the simulated hand even when a hand is found")
    choice.add_argument("--no-simulated", action="store_true",
                        help="never run the sequence against the simulated hand")
    return parser.parse_args(argv)


def notice(text: str) -> None:
    """A line for the reader; standard output holds the JSON report alone."""
    print(text, file=sys.stderr, flush=True)


def render(value, indent: int = 0, depth: int = 0) -> str:
    """JSON with the outer objects one key a line and each record of a list on one line."""
    pad = "  " * (indent + 1)
    end = "  " * indent
    if isinstance(value, dict) and value and depth < 2:
        items = [f"{pad}{json.dumps(k)}: {render(v, indent + 1, depth + 1)}" for k, v in value.items()]
        return "{\n" + ",\n".join(items) + f"\n{end}}}"
    if isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
        items = [pad + json.dumps(v, ensure_ascii=False) for v in value]
        return "[\n" + ",\n".join(items) + f"\n{end}]"
    return json.dumps(value, ensure_ascii=False)


async def discover(report: dict) -> list:
    start = time.perf_counter()
    with gathered_warnings() as warnings:
        try:
            found = await asyncio.wait_for(main_mod.tavi3_auto_detect(), DISCOVERY_TIMEOUT_S)
        except asyncio.TimeoutError:
            found = []
            report["error"] = f"discovery did not finish within {DISCOVERY_TIMEOUT_S:.0f} s"
    report["devices"] = [{"text": repr(d), **device_summary(d)} for d in found]
    report["discovery_seconds"] = round(time.perf_counter() - start, 3)
    report["kit_warnings"] = warnings
    return found


async def run(args: argparse.Namespace) -> dict:
    report = {"sdk_version": main_mod.get_sdk_version()}
    report["ports"] = json.loads(main_mod.list_available_ports())
    found = await discover(report)
    if found and not args.simulated:
        return report
    if not found and args.no_simulated:
        notice("No hand found (the simulated hand was not asked for: --no-simulated).")
        return report
    head = "No hand found" if not found else f"{len(found)} hand(s) found, and --simulated given"
    notice(f"{head}: running the kit against a SIMULATED hand on a pseudo-terminal.")
    report["simulated_hand"] = await run_on_simulated_hand()
    return report


def main(argv: list[str] | None = None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    report = asyncio.run(run(args))
    print(render(report))
    steps = report.get("simulated_hand", {}).get("steps", [])
    return 1 if any(s["status"] == "failed" for s in steps) else 0


if __name__ == "__main__":
    sys.exit(main())
