"""Waiting for something the kit does in the background: poll a condition until it holds, and fail
naming what never came. The bound is generous on purpose: it only ends a wait for something that
is not coming, so a loaded machine makes a test slower, never wrong."""

from __future__ import annotations

import asyncio
import time
from typing import Callable, Generic, TypeVar

T = TypeVar("T")
What = str | Callable[[], str]

BOUND = 10.0  # seconds
POLL = 0.005  # seconds between two looks


class _Looks(Generic[T]):
    """The looks of one wait: `holds()` is true once the predicate is, and fails once the bound
    has passed."""

    def __init__(self, predicate: Callable[[], T], timeout: float, what: What) -> None:
        self.predicate, self.timeout, self.what = predicate, timeout, what
        self.deadline = time.monotonic() + timeout
        self.value: T | None = None

    def holds(self) -> bool:
        self.value = self.predicate()
        if self.value:
            return True
        if time.monotonic() >= self.deadline:
            # A callable `what` is asked only now, so that it can show the state the wait ended in.
            text = self.what() if callable(self.what) else self.what
            raise AssertionError(f"{text} never came (waited {self.timeout:g} s)")
        return False


async def eventually(predicate: Callable[[], T], timeout: float = BOUND,
                     what: What = "the awaited condition", poll: float = POLL) -> T:
    """Lets the event loop run until `predicate()` is true and gives that value; fails after
    `timeout` seconds naming `what` (a text, or a callable that makes it at that moment)."""
    looks = _Looks(predicate, timeout, what)
    while not looks.holds():
        await asyncio.sleep(poll)
    return looks.value


def eventually_sync(predicate: Callable[[], T], timeout: float = BOUND,
                    what: What = "the awaited condition", poll: float = POLL) -> T:
    """`eventually` for a thread without an event loop, or one that must keep its loop blocked:
    this thread sleeps between two looks."""
    looks = _Looks(predicate, timeout, what)
    while not looks.holds():
        time.sleep(poll)
    return looks.value
