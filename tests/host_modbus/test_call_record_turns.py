"""A motion awaited on the loop while a handler holds the motion's first record, on the thread
that hands the loop's worker records over, when its outcome comes: the outcome follows that
handler however long it holds the record, as the await of Python's `asyncio.to_thread` of a
function that logs follows that function's handlers, and the motion's other records follow it in
order before the outcome; the event loop waits for none of it."""

from __future__ import annotations

import asyncio
import logging
import threading
import time

import pytest

from main_mod import DeviceContext
from tests.support.loop_ticks import LoopTicks
from tests.support.rules import RECORDS_BEFORE_THE_OUTCOME
from tests.support.trajectory_hand import hand_at

MOTION = 200
TRAJECTORY = "kx_tavi3_sdk.zelko.api.tavi3_trajectory"
# Longer than the bound an outcome waits for records of other threads' orders (1 s): its own
# records are not bounded so.
HOLD = 1.5

pytestmark = pytest.mark.bound(120)


class HoldsTheFirst(logging.Handler):
    """On the first motion record, off the loop's thread, waits until `released` is set or `hold`
    seconds pass; an ordinary handler (its lock held in emit) unless `lock_free`. Notes every
    motion record and when the held one was let go."""

    def __init__(self, hold: float, lock_free: bool = False) -> None:
        super().__init__(logging.DEBUG)
        self.hold, self.lock_free = hold, lock_free
        self.released = threading.Event()
        self.held = threading.Event()
        self.let_go_at: float | None = None
        self.messages: list[str] = []

    def handle(self, record: logging.LogRecord) -> bool:
        if not self.lock_free:
            return super().handle(record)
        self.emit(record)
        return True

    def emit(self, record: logging.LogRecord) -> None:
        if record.name != TRAJECTORY:
            return
        self.messages.append(record.getMessage())
        if len(self.messages) == 1:
            self.held.set()
            self.released.wait(self.hold)
            self.let_go_at = time.monotonic()


async def awaited_motion(handler: HoldsTheFirst) -> dict:
    """Awaits a motion with a ticker on the loop; releases the handler once it returned."""
    ctx = DeviceContext()
    kit = logging.getLogger("kx_tavi3_sdk")
    kit.addHandler(handler)
    try:
        async with LoopTicks() as ticks:
            started = time.monotonic()
            assert await ctx.tavi3_move_hand_wait(MOTION, [5.0] * 21, 0.3, 0.03) == ()
            returned = time.monotonic()
        seen = list(handler.messages)
        handler.released.set()
        deadline = time.monotonic() + 10
        while len(handler.messages) < 2 and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
    finally:
        handler.released.set()
        kit.removeHandler(handler)
    return {"took": returned - started, "started": started, "returned": returned, "seen": seen,
            "longest tick": ticks.longest, "held": handler.held.is_set()}


@pytest.mark.parametrize("lock_free", [True, False], ids=["lock-free handler", "ordinary handler"])
async def test_the_outcome_follows_its_records_handler_however_long_it_holds_them(
    host_modbus_hand, lock_free
) -> None:
    hand_at(MOTION, host_modbus_hand, positions=[5.0] * 21)
    handler = HoldsTheFirst(hold=HOLD, lock_free=lock_free)
    figures = await awaited_motion(handler)
    assert figures["held"]
    assert handler.let_go_at is not None and handler.let_go_at <= figures["returned"], \
        (RECORDS_BEFORE_THE_OUTCOME, "the outcome came while a handler held the call's record")
    assert figures["seen"][-1].startswith("spawn_move_hand: trajectory complete"), \
        (RECORDS_BEFORE_THE_OUTCOME, figures["seen"])
    assert figures["longest tick"] < HOLD / 2, \
        ("the event loop never waits for a handler on another thread (nor its lock)", figures)
