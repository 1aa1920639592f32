"""One serial line, many users. Every request goes out at the speed of the context that makes it,
whoever else opened the line at another speed meanwhile; and a candidate of a search gets its
whole attempt, however long the one before it stayed silent and however long it waited for the
line behind another user. The fake hand's own codec plays the hands on a pty and notes the
speed the line is set to as each request reaches it."""

from __future__ import annotations

import asyncio
import time

import pytest

import main_mod
from main_mod import Baudrate
from simulated_hand.fake_hand import FakeHand
from simulated_hand.identity_hand import Identity, identity_hand
from simulated_hand.pty_server import FakeRtuPty
from tests.support.fixtures import skip_identity  # noqa: F401  (a fixture)

MINE, OTHERS = 1, 2
FIRMWARE = {MINE: "V3.1.4", OTHERS: "V3.2.7"}
DISCOVERY_RATES = [5_000_000, 1_000_000, 2_000_000, 3_000_000]
READS = 30


def two_hands() -> FakeHand:
    """Hands at slave ids 1 and 2; the ids a search probes stay silent."""
    hand = FakeHand()
    for slave, firmware in FIRMWARE.items():
        identity_hand(slave, Identity(firmware_version=firmware), hand)
    hand.present = set(FIRMWARE)
    return hand


async def read_firmware(ctx, slave: int, count: int) -> None:
    """Reads the firmware version `count` times."""
    for _ in range(count):
        assert await ctx.tavi3_get_device_fw_version(slave) == FIRMWARE[slave]


async def auto_detect(server: FakeRtuPty) -> None:
    assert await main_mod.tavi3_auto_detect(port=server.port) == []


async def auto_open(server: FakeRtuPty) -> None:
    with pytest.raises(RuntimeError):
        await main_mod.tavi3_auto_detect_modbus(server.port, True)


async def second_context(server: FakeRtuPty) -> None:
    other = await main_mod.modbus_open(server.port, Baudrate.Baud2Mbps)
    await read_firmware(other, OTHERS, READS)
    await other.close()


@pytest.mark.parametrize("other_user", [auto_detect, auto_open, second_context],
                         ids=["discovery", "auto-open", "a second context at 2 Mbit/s"])
def test_each_request_goes_out_at_its_own_contexts_speed(other_user):
    with FakeRtuPty(two_hands()) as server:
        async def run():
            mine = await main_mod.modbus_open(server.port, Baudrate.Baud1Mbps)
            await asyncio.gather(read_firmware(mine, MINE, READS), other_user(server))
            # Once the other user is gone the line stays at this context's speed.
            await read_firmware(mine, MINE, 5)
            await mine.close()

        asyncio.run(run())
        speeds = list(server.speeds)

    assert [speed for slave, speed in speeds if slave == MINE] == [1_000_000] * (READS + 5)
    others = [speed for slave, speed in speeds if slave != MINE]
    assert others, "the other user put requests on the line"
    if other_user is second_context:
        assert others == [2_000_000] * READS
    else:
        # A search walks the rates in its order, each request at the rate of its pass.
        passes = [DISCOVERY_RATES.index(speed) for speed in others]
        assert passes == sorted(passes)
        assert set(others) == set(DISCOVERY_RATES)


def answering(slave: int, after: float) -> FakeHand:
    """A hand at `slave` that answers each request `after` seconds late; every other id is
    silent."""
    hand = identity_hand(slave)
    hand.present = {slave}
    hand.script(slave=slave, late=after, times=None)
    return hand


async def modbus_scan(port: str, broadcast: bool) -> list[int]:
    found = await main_mod.tavi3_auto_detect(port=port, modbus_baudrate=Baudrate.Baud1Mbps,
                                             broadcast=broadcast)
    return [device.slave_id for device in found]


async def candidate_search(port: str, timeout_ms: int) -> list[int]:
    ctx = await main_mod.modbus_open(port, Baudrate.Baud1Mbps)
    found = await main_mod.scan_canfd_devices(ctx, None, timeout_ms)
    await ctx.close()
    return [found] if found is not None else []


# (search, the hand's slave id, answer times it must find the hand at). A candidate whose attempt
# lost the wait for a quiet line after a silent broadcast (100 ms of a 150 ms presence deadline)
# would have 50 ms left: an answer at 60 ms shows the whole attempt, with room under its 100 ms
# for a loaded machine.
SEARCHES = {
    "Modbus scan, the broadcast silent": (lambda port: modbus_scan(port, True), 0x7E,
                                          [0, 0.03, 0.06]),
    "Modbus scan, 0x7E silent": (lambda port: modbus_scan(port, False), 0x7F, [0, 0.03, 0.06]),
    "candidate search, 0x7E silent": (lambda port: candidate_search(port, 150), 0x7F,
                                      [0, 0.03, 0.06]),
    "candidate search of 30 ms, 0x7E silent": (lambda port: candidate_search(port, 30), 0x7F,
                                               [0]),
}


@pytest.mark.parametrize("name", SEARCHES)
def test_a_silent_candidate_leaves_the_next_its_whole_attempt(name, skip_identity):
    """A kit that cut the candidate's attempt misses its answer every time."""
    search, slave, answer_times = SEARCHES[name]
    for after in answer_times:
        hand = answering(slave, after)
        with FakeRtuPty(hand) as server:
            found = asyncio.run(search(server.port))
        assert found == [slave], f"the hand answering after {after * 1000:.0f} ms"
        # The silent candidate was asked first.
        assert hand.requests[0].slave != slave


SLOW = 1  # a hand whose every answer takes 80 ms of its 100 ms attempt


async def keep_the_line_busy(port: str, done: asyncio.Event) -> None:
    """A context that reads the slow hand back to back until `done`: the line is nearly always
    held, for 80 ms at a time."""
    ctx = await main_mod.modbus_open(port, Baudrate.Baud1Mbps)
    while not done.is_set():
        try:
            await ctx.tavi3_get_device_fw_version(SLOW)
        except RuntimeError:
            pass  # an answer that a loaded machine saw too late: the line stays busy all the same
    await ctx.close()


async def discovery_finds(port: str) -> list[int]:
    found = await main_mod.tavi3_auto_detect(port=port, modbus_baudrate=Baudrate.Baud1Mbps)
    return [device.slave_id for device in found]


async def auto_open_finds(port: str) -> list[int]:
    return [(await main_mod.tavi3_auto_detect_modbus(port, True))[-1]]


BUSY_LINE_SEARCHES = {
    "Modbus scan": discovery_finds,
    "auto-open": auto_open_finds,
    "candidate search": lambda port: candidate_search(port, 150),
}


@pytest.mark.parametrize("name", BUSY_LINE_SEARCHES)
def test_a_search_finds_the_hand_however_long_it_waits_for_the_line(name, skip_identity):
    """Each probe of the search queues for the line behind two other contexts' slow reads (80 ms
    each), longer than its bound, and the hand answers 30 ms after the probe's request: found,
    as the probe's attempt counts from its own request."""
    search = BUSY_LINE_SEARCHES[name]
    hand = answering(0x7F, 0.03)
    identity_hand(SLOW, hand=hand)
    hand.present.add(SLOW)
    hand.script(slave=SLOW, late=0.08, times=None)

    async def beside_a_busy_line(port: str) -> list[int]:
        done = asyncio.Event()
        # Three of them: while one reads, the other two wait for the line, ahead of the probe.
        busy = [asyncio.ensure_future(keep_the_line_busy(port, done)) for _ in range(3)]
        await asyncio.sleep(0.05)  # the first slow read holds the line
        try:
            return await search(port)
        finally:
            done.set()
            await asyncio.gather(*busy)

    with FakeRtuPty(hand) as server:
        for round_ in range(2):
            assert asyncio.run(beside_a_busy_line(server.port)) == [0x7F], f"round {round_}"


async def auto_detect_with(**options):
    return await main_mod.tavi3_auto_detect(**options)


@pytest.mark.parametrize("broadcast", [True, False])
def test_a_silent_port_costs_one_attempt_per_candidate(broadcast):
    hand = FakeHand()
    hand.present = set()
    with FakeRtuPty(hand) as server:
        start = time.monotonic()
        assert asyncio.run(auto_detect_with(port=server.port, broadcast=broadcast)) == []
        took = time.monotonic() - start
    attempts = (3 if broadcast else 2) * len(DISCOVERY_RATES)
    # Every candidate at every rate was asked once, and waited for a whole attempt: measured on
    # the kit's side, since a loaded machine delays when the fake reads a request, never when the
    # kit gives up. How far under its bound the scan stays is the benchmark's to say
    # (bench/silent_scan.py).
    assert len(hand.requests) == attempts, "a silent port costs one attempt per candidate"
    assert took >= attempts * 0.095, "a presence probe waits for a whole attempt"
