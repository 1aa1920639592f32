"""One serial line carries one exchange at a time, whatever number of contexts use it: a port
opened twice (under its own name or another one), or one context per hand on one RS-485 line.
Each reply answers its own request; none is taken by the other context. The fake hand's own
codec plays the hands on a pty, and serves the requests in the order they reach it."""

from __future__ import annotations

import asyncio
import os
import threading

import pytest

import main_mod
from simulated_hand.fake_hand import FakeHand
from simulated_hand.identity_hand import FIRMWARE_VERSION, SERIAL_NUMBER, Identity, identity_hand
from simulated_hand.pty_server import FakeRtuPty

READS = 1000

# What the hand at each slave id says: texts of the same length, so that a reply taken by the
# wrong request passes every check of the frame and only its value gives it away.
IDENTITIES = {
    1: Identity("KXUTR0000001", "V3.1.4"),
    2: Identity("KXUTR0000002", "V3.2.7"),
}
# Both read 10 input registers: one is an exchange that can run on the event loop's thread, the
# other takes a worker.
ASKS = {
    "firmware": ("tavi3_get_device_fw_version", "firmware_version"),
    "serial number": ("tavi3_get_device_sn", "serial_number"),
}

# The slave ids of the two contexts, and whether the second opens the port by another name.
LINES = {
    "one hand, port opened twice": (1, 1, False),
    "one hand, port opened twice by two names": (1, 1, True),
    "a context per hand": (1, 2, False),
}


def both_hands() -> FakeHand:
    hand = FakeHand()
    for slave, identity in IDENTITIES.items():
        identity_hand(slave, identity, hand)
    return hand


class Tally:
    """Every read with what it gave: foreign answers, refusals and right ones."""

    def __init__(self) -> None:
        self.right = 0
        self.foreign: list[tuple[str, int, object]] = []
        self.refused: list[str] = []
        self._lock = threading.Lock()

    async def read(self, ctx, slave: int, ask: str) -> None:
        method, field = ASKS[ask]
        expected = getattr(IDENTITIES[slave], field)
        try:
            got = await getattr(ctx, method)(slave)
        except RuntimeError as error:
            with self._lock:
                self.refused.append(str(error))
            return
        with self._lock:
            if got == expected:
                self.right += 1
            else:
                self.foreign.append((ask, slave, got))


async def gathered(contexts, tally: Tally, reads: int) -> None:
    """Both contexts' reads started together on one loop, each context asking both things."""
    (ctx_a, slave_a), (ctx_b, slave_b) = contexts
    for _ in range(reads // 4):
        await asyncio.gather(tally.read(ctx_a, slave_a, "firmware"),
                             tally.read(ctx_b, slave_b, "serial number"),
                             tally.read(ctx_b, slave_b, "firmware"),
                             tally.read(ctx_a, slave_a, "serial number"))


def from_two_threads(contexts, tally: Tally, reads: int) -> None:
    """Each context read from a thread of its own with its own event loop."""
    async def one_side(ctx, slave: int, first: str, second: str) -> None:
        for _ in range(reads // 4):
            await tally.read(ctx, slave, first)
            await tally.read(ctx, slave, second)

    (ctx_a, slave_a), (ctx_b, slave_b) = contexts
    sides = [threading.Thread(target=asyncio.run, args=(one_side(ctx_a, slave_a, "firmware",
                                                                 "serial number"),)),
             threading.Thread(target=asyncio.run, args=(one_side(ctx_b, slave_b, "serial number",
                                                                 "firmware"),))]
    for side in sides:
        side.start()
    for side in sides:
        side.join(60)
        assert not side.is_alive(), "a side never finished its reads"


async def run_gathered(contexts, tally):
    await gathered(contexts, tally, READS)


async def run_from_threads(contexts, tally):
    await asyncio.to_thread(from_two_threads, contexts, tally, READS)


USES = {"gathered on one loop": run_gathered, "from two threads": run_from_threads}


@pytest.mark.parametrize("use", USES)
@pytest.mark.parametrize("line", LINES)
async def test_two_contexts_on_one_line_never_take_each_others_replies(tmp_path, line, use):
    slave_a, slave_b, by_another_name = LINES[line]
    with FakeRtuPty(both_hands()) as server:
        other_name = server.port
        if by_another_name:
            other_name = str(tmp_path / "hand-line")
            os.symlink(server.port, other_name)
        ctx_a = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        ctx_b = await main_mod.modbus_open(other_name, main_mod.Baudrate.Baud1Mbps)
        tally = Tally()
        try:
            await USES[use](((ctx_a, slave_a), (ctx_b, slave_b)), tally)
        finally:
            await ctx_a.close()
            await ctx_b.close()
    assert tally.foreign == []
    # Nothing overlaps, so nothing is refused either (a slow machine may miss a time bound).
    assert tally.right + len(tally.refused) == READS
    assert len(tally.refused) <= READS // 100, tally.refused[:5]


async def test_what_one_context_abandons_the_others_next_request_waits_out(caplog):
    """A request abandoned on one context (its attempt's bound passed) may still be answered:
    the next request on the line, whichever context makes it, goes out only once the line has
    fallen quiet, and the late answer is dropped."""
    hand = both_hands()
    with FakeRtuPty(hand) as server:
        ctx_a = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        ctx_b = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        try:
            # Answered 50 ms after the attempt's bound of 100 ms, which is before the hand
            # answers the other context's request, should that go out at once.
            hand.script(kind="read_input", address=FIRMWARE_VERSION, late=0.15)
            hand.script(kind="read_input", address=SERIAL_NUMBER, delay=0.06)
            with pytest.raises(RuntimeError, match="failed"):
                await ctx_a.tavi3_get_device_fw_version(1)
            caplog.clear()
            assert await ctx_b.tavi3_get_device_sn(1) == IDENTITIES[1].serial_number
        finally:
            await ctx_a.close()
            await ctx_b.close()
    dropped = [r.getMessage() for r in caplog.records if r.getMessage().startswith("dropped ")]
    assert dropped, "the late answer was dropped before the other context's request"
