"""A context open on a pty whose far end is the fake identity hand, for the tests of what crosses
the serial line."""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import logging
import struct
import termios

import pytest

import main_mod

from simulated_hand.identity_hand import identity_hand
from simulated_hand.pty_server import FakeRtuPty

from .fake_schedule import ScheduleMissed, made_again_sync  # noqa: F401  (for the cases)
from .kit_messages import kit_messages
from .waits import eventually

LINE_SLAVE = 1
OWN_ANSWER = "a request takes only the answer to itself"
TRIES = 6


def made_again(run, tries: int = TRIES):
    """run() until a case goes as scripted (one that did not raises ScheduleMissed), a few times
    at most. Whether the fake kept its schedule is judged for every test without asking
    (tests/support/fake_schedule.py); this is for a case whose script the kit's own pace decides
    too, as a read meant to be given up that was answered all the same."""
    return made_again_sync(lambda: (run(),), "the case went as scripted", tries)[0]


@contextlib.contextmanager
def failure_names(rule: str = OWN_ANSWER):
    """A call inside that fails ("... failed") fails the test with `rule` and the cause the kit
    logged, not with the bare message whose cause only the captured log shows."""
    with kit_messages(logging.WARNING) as seen:
        try:
            yield
        except RuntimeError as error:
            raise AssertionError(
                f"{rule}: {error}; the kit logged {seen.messages}") from error


@contextlib.asynccontextmanager
async def open_on_pty(hand):
    """A context open at 1 Mbit/s on a pty whose far end is `hand`; yields (ctx, server)."""
    with FakeRtuPty(hand) as server:
        ctx = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        yield ctx, server
        await ctx.close()


@pytest.fixture
async def line():
    """A context open on a pty whose far end is the fake identity hand; yields (hand, ctx)."""
    hand = identity_hand(LINE_SLAVE)
    async with open_on_pty(hand) as (ctx, _):
        yield hand, ctx


@pytest.fixture
async def line_and_server():
    """As `line`, with the fake's server too; yields (hand, ctx, server)."""
    hand = identity_hand(LINE_SLAVE)
    async with open_on_pty(hand) as (ctx, server):
        yield hand, ctx, server


async def reached_the_hand(hand, count: int) -> None:
    """Waits until the hand has seen `count` requests (looking often: a test may have to act
    before the hand answers)."""
    await eventually(lambda: len(hand.requests) >= count, what=f"request {count} at the hand",
                     poll=0.001)


async def cancelled_at_the_hand(hand, call) -> None:
    """Starts call() and cancels it once its request has reached the hand: the request is on
    the line, its answer still to come."""
    before = len(hand.requests)
    task = asyncio.ensure_future(call())
    await reached_the_hand(hand, before + 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def unread_at_the_kit(server: FakeRtuPty) -> int:
    """How many bytes have reached the kit's end of the line and wait there unread: a reply that
    comes after its call gave up lands here, for the next call to drop. Any descriptor of the
    terminal tells, so the one the fake keeps open on it does."""
    count = fcntl.ioctl(server._slave, termios.FIONREAD, bytes(4))
    return struct.unpack("i", count)[0]


async def late_reply_landed(server: FakeRtuPty) -> None:
    """Waits until a reply that came after its call gave up is on the line."""
    await eventually(lambda: unread_at_the_kit(server) > 0, what="the late reply on the line")
