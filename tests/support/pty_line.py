"""A context open on a pty whose far end is the fake identity hand, for the tests of what crosses
the serial line."""

from __future__ import annotations

import asyncio
import time

import pytest

import main_mod

from simulated_hand.identity_hand import identity_hand
from simulated_hand.pty_server import FakeRtuPty

LINE_SLAVE = 1


@pytest.fixture
async def line():
    """A context open on a pty whose far end is the fake hand; yields (hand, ctx)."""
    hand = identity_hand(LINE_SLAVE)
    with FakeRtuPty(hand) as server:
        ctx = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        yield hand, ctx
        await ctx.close()


async def reached_the_hand(hand, count: int) -> None:
    """Waits until the hand has seen `count` requests."""
    deadline = time.monotonic() + 5
    while len(hand.requests) < count:
        assert time.monotonic() < deadline, "the request never reached the hand"
        await asyncio.sleep(0.001)
