"""The hand sequence against the simulated hand: a fake hand on a pseudo-terminal that the kit
opens as a serial port, with what the hand received at each step added to the step's record."""

from __future__ import annotations

import pathlib
import sys
import time

# The simulated hand ships with the repository, not in the wheel: it is found beside scripts/.
sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent))

from hand_sequence import run_sequence  # noqa: E402
from kit_warnings import gathered_warnings  # noqa: E402
from simulated_hand.fake_hand import FakeHand  # noqa: E402
from simulated_hand.pty_server import FakeRtuPty  # noqa: E402
from simulated_hand.whole_hand import WHOLE_HAND_SLAVE, whole_hand  # noqa: E402

LABEL = "SIMULATED HAND: a fake hand on a pseudo-terminal, no hardware involved"

# Writes shown in full per step; the rest are counted.
SHOWN_WRITES = 3
SHOWN_VALUES = 6


def received(hand: FakeHand, since: int) -> tuple[dict, int]:
    """What the hand received from request `since` on, and the index of the next request."""
    requests = hand.requests_of()
    new = requests[since:]
    writes = [r for r in new if r.kind.startswith("write")]
    summary = {
        "reads": len(new) - len(writes),
        "writes": len(writes),
        "first_writes": [[w.address, w.values[:SHOWN_VALUES]] for w in writes[:SHOWN_WRITES]],
    }
    return summary, len(requests)


async def run_on_simulated_hand() -> dict:
    hand = whole_hand()
    seen = 0

    def observe(_name: str, record: dict) -> None:
        nonlocal seen
        if record["status"] in ("ok", "failed"):
            record["hand_received"], seen = received(hand, seen)

    start = time.perf_counter()
    # A pseudo-terminal is no serial adapter: the kit warns that it cannot set its low latency.
    with gathered_warnings() as warnings, FakeRtuPty(hand) as pty:
        steps = await run_sequence(pty.port, observe)
    return {
        "label": LABEL,
        "simulated": True,
        "port": pty.port,
        "slave_id": WHOLE_HAND_SLAVE,
        "seconds": round(time.perf_counter() - start, 3),
        "steps": steps,
        "kit_warnings": warnings,
    }
