"""A motion awaited on the loop while the delivery thread's handler holds the motion's first
record when its outcome comes: the outcome follows that handler when it returns within the call's
bound; past the bound the motion's other records follow it on the delivery thread instead, so
that neither the await nor the event loop waits for the handler (nor its lock)."""

from __future__ import annotations

import asyncio
import logging
import threading
import time

import pytest

from main_mod import DeviceContext
from tests.support.fake_schedule import made_again
from tests.support.loop_ticks import LoopTicks
from tests.support.trajectory_hand import hand_at

MOTION = 200
TRAJECTORY = "kx_tavi3_sdk.zelko.api.tavi3_trajectory"
CALL_BOUND = 1.0  # how long a call's outcome waits for a record of the call in a handler's hands
HOLD = 10.0  # how long the handler past the bound holds the first record unless let go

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


async def test_the_outcome_follows_its_records_handler_when_it_returns_within_the_bound(
    host_modbus_hand,
) -> None:
    hand_at(MOTION, host_modbus_hand, positions=[5.0] * 21)

    async def case():
        # Without a lock of its own: only the outcome's wait keeps the call's later record behind.
        handler = HoldsTheFirst(hold=0.5, lock_free=True)
        figures = await awaited_motion(handler)
        # The outcome's wait begins after the call did: a handler that let go within the bound
        # from the call's start let go within the outcome's, unless a loaded machine held it.
        in_bound = (handler.let_go_at is not None
                    and handler.let_go_at - figures["started"] < CALL_BOUND)
        return (handler, figures) if in_bound else None

    handler, figures = await made_again(case, "the handler let go within the call's bound")
    assert figures["held"]
    assert handler.let_go_at is not None and handler.let_go_at <= figures["returned"], \
        "the outcome waits for its call's record in a handler's hands (within the call bound)"
    assert figures["seen"][-1].startswith("spawn_move_hand: trajectory complete"), \
        "a call's records are handed over before its outcome"


async def test_past_the_bound_the_records_follow_the_handler_and_nobody_waits_for_it(
    host_modbus_hand,
) -> None:
    hand_at(MOTION, host_modbus_hand, positions=[5.0] * 21)
    handler = HoldsTheFirst(hold=HOLD)  # waits for the very call, for longer than any bound here
    figures = await awaited_motion(handler)
    assert figures["held"]
    # A wait for the handler would last its whole hold: far longer than the call's bound and any
    # stall of a loaded machine.
    assert figures["took"] < HOLD / 2, \
        ("the outcome's wait for a record a handler holds is bounded, also for an ordinary "
         "handler that waits for the call", figures)
    assert figures["longest tick"] < HOLD / 2, \
        ("the event loop never waits for a handler on the delivery thread (nor its lock)", figures)
    messages = handler.messages
    assert len(messages) >= 2 and messages[-1].startswith("spawn_move_hand: trajectory complete"), \
        ("records given back follow the held one, in order, none lost", messages)
