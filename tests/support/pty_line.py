"""A context open on a pty whose far end is the fake identity hand, for the tests of what crosses
the serial line."""

from __future__ import annotations

import asyncio
import contextlib
import time

import pytest

import main_mod

from simulated_hand.identity_hand import identity_hand
from simulated_hand.pty_server import FakeRtuPty

LINE_SLAVE = 1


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


async def reached_the_hand(hand, count: int) -> None:
    """Waits until the hand has seen `count` requests."""
    deadline = time.monotonic() + 5
    while len(hand.requests) < count:
        assert time.monotonic() < deadline, "the request never reached the hand"
        await asyncio.sleep(0.001)
