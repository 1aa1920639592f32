"""Every reply the serial line's premise allows is held back from every other request until its
own request has taken it or it can no longer come, whatever ended the request: as a user of one
port sees it, on a pseudo-terminal whose far end plays the hands.

- Two hands on one line (at the default ids 0x7E and 0x7F) both answer a read of the broadcast
  id, 0x7E first: the read takes 0x7E's reply, and the read of 0x7F made right after gets 0x7F's
  own value, not its reply to the broadcast.
- A scan of that line with `scan_all` finds both hands, and the first reads of each right after
  take their own values, with the identity read or without it.
- A read stopped 5 ms after its call (by `asyncio.wait_for`, or its task cancelled), whose reply
  still comes 170 ms after its request: the read made next of the same shape gets its own value.

"""

from __future__ import annotations

import asyncio
import time

import pytest

import main_mod
from simulated_hand.identity_hand import Identity, identity_hand
from simulated_hand.multi_drop import MultiDropHands
from simulated_hand.pty_server import FakeRtuPty
from tests.support.fake_schedule import ScheduleMissed, made_again_sync
from tests.support.fixtures import skip_identity  # noqa: F401  (a fixture)
from tests.support.pty_line import OWN_ANSWER, failure_names

# A request that went out too soon passes where the machine held it up until the reply it would
# have taken had gone by: tens of milliseconds here.
pytestmark = pytest.mark.tight

ONE = main_mod.Baudrate.Baud1Mbps
PROTECT_CURRENT = 200  # one holding register, read as it is: the probe's shape
# What register 200 holds at each hand: no probe's reply (the hand's id) reads so.
OWN_VALUE = {0x7E: 3126, 0x7F: 3127}
IDENTITIES = {0x7E: Identity(serial_number="KXUTR0000126"),
              0x7F: Identity(serial_number="KXUTR0000127")}


# How long after a request to its own id a hand answers it: longer than 0x7F takes to answer the
# broadcast id, so that a request that went out too soon would meet that reply first.
READ_TIME = 0.03


def two_hands(second: float, read_time: float = READ_TIME) -> MultiDropHands:
    """0x7E answers the broadcast id 2 ms after a request, 0x7F `second` seconds after it; each
    answers its own id `read_time` after a request."""
    hands = MultiDropHands({0x7E: 0.002, 0x7F: second}, read_time)
    for hand, identity in IDENTITIES.items():
        identity_hand(hand, identity, hands)
        hands.set_holding(hand, PROTECT_CURRENT, [OWN_VALUE[hand]])
    return hands


# When 0x7F answers the broadcast read, within its 100 ms bound and a quiet time after it, and how
# long after the broadcast read's answer the read of 0x7F is made.
SECOND_HAND = {"20 ms, the read at once": (0.02, 0.0),
               "150 ms, the read 100 ms later": (0.15, 0.1)}


@pytest.mark.parametrize("second", SECOND_HAND)
def test_a_read_after_an_answered_broadcast_gets_its_own_value(second):
    answers_at, pause = SECOND_HAND[second]

    def run_case():
        hands = two_hands(answers_at)
        with FakeRtuPty(hands) as server:
            async def reads():
                ctx = await main_mod.modbus_open(server.port, ONE)
                try:
                    first = await ctx.tavi3_get_slave_id(0)
                    await asyncio.sleep(pause)
                    return first, await ctx.tavi3_get_global_protect_current(0x7F)
                finally:
                    await ctx.close()
            return asyncio.run(reads())
    with failure_names():
        first, then = run_case()
    assert first == 0x7E
    assert then == OWN_VALUE[0x7F], (
        f"{OWN_ANSWER}: the read of 0x7F after the broadcast gave {then}, its reply to the "
        "broadcast")


# A find's identity read has 300 ms for its seven reads: hands that answer each 15 ms after it
# leave most of that to a loaded machine's pace; 0x7F answers the broadcast id sooner still.
SCAN_SECOND, SCAN_READ_TIME = 0.01, 0.015


@pytest.mark.parametrize("identity", ["identity read", "identity skipped"])
def test_a_scan_of_two_hands_finds_both_and_each_reads_its_own_values(identity, request):
    if identity == "identity skipped":
        request.getfixturevalue("skip_identity")

    def run_case():
        hands = two_hands(SCAN_SECOND, SCAN_READ_TIME)
        with FakeRtuPty(hands) as server:
            async def scan_and_read():
                found = await main_mod.tavi3_auto_detect(
                    port=server.port, scan_all=True, protocol=main_mod.ZelkoProtocolType.Modbus)
                got = {}
                for device in found:
                    ctx = await main_mod.init_from_detected(device)
                    try:
                        got[device.slave_id] = (
                            await ctx.tavi3_get_global_protect_current(device.slave_id),
                            device.serial_number)
                    finally:
                        await ctx.close()
                return got
            return asyncio.run(scan_and_read())
    with failure_names():
        got = run_case()
    assert sorted(got) == [0x7E, 0x7F], f"the scan found {[hex(s) for s in got]}"
    for hand, (value, serial_number) in got.items():
        assert value == OWN_VALUE[hand], (
            f"{OWN_ANSWER}: the first read of 0x{hand:02X} after the scan gave {value}")
        if identity == "identity read":
            assert serial_number == IDENTITIES[hand].serial_number, (
                f"{OWN_ANSWER}: the scan's identity read of 0x{hand:02X} gave {serial_number}")


async def _stopped_by_wait_for(call):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call(), 0.005)


async def _stopped_by_cancel(call):
    task = asyncio.ensure_future(call())
    await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


STOPS = {"asyncio.wait_for": _stopped_by_wait_for, "Task.cancel": _stopped_by_cancel}


# The case holds as written where the stopped read's request reached the hand, and the stop came,
# well before the hand's late reply: a request that went out only once the case went on (the kit's
# own pace on a loaded machine) leaves no late reply to hold back, and a stop the loop made late
# leaves the next read no room to go out too soon; either way the case is made again.
LATE_REPLY = 0.17
STOPPED_WITHIN = 0.02
# The next read's attempt bound (100 ms), less what the line and the kit's wake take of it: its own
# reply, late within the judge's slack, may leave after it all the same, and the read then fails
# for the fake's lateness, not the kit's.
OWN_REPLY_BY = 0.097


def own_reply_missed_its_room(hands: MultiDropHands, server: FakeRtuPty) -> str | None:
    """Why the next read's failure says nothing of the kit: its own reply left (or had not left
    when the read gave up) too late for its bound, though within the judge's slack."""
    if len(hands.requests) < 2:
        return None
    came = hands.requests[-1].at
    left = [at for _, at in server.answers if at > came]
    took = (left[0] if left else time.monotonic()) - came
    if took <= OWN_REPLY_BY:
        return None
    return (f"the next read's own reply left {took * 1000:.1f} ms after its request came, past "
            f"the {OWN_REPLY_BY * 1000:.0f} ms its bound leaves")


@pytest.mark.parametrize("stop", STOPS)
def test_a_read_stopped_before_its_bound_leaves_its_reply_to_itself(stop):
    def run_case():
        hands = MultiDropHands({1: None})
        hands.set_holding(1, PROTECT_CURRENT, [OWN_VALUE[0x7F]])
        with FakeRtuPty(hands) as server:
            async def reads():
                ctx = await main_mod.modbus_open(server.port, ONE)
                try:
                    hands.read_time = LATE_REPLY
                    await STOPS[stop](lambda: ctx.tavi3_get_global_protect_current(1))
                    hands.set_holding(1, PROTECT_CURRENT, [42])
                    went_on = time.monotonic()
                    # Its own reply comes after the late one, if it went out too soon.
                    hands.read_time = LATE_REPLY - STOPPED_WITHIN - 0.06
                    try:
                        got = await ctx.tavi3_get_global_protect_current(1)
                    except RuntimeError:
                        if (why := own_reply_missed_its_room(hands, server)) is not None:
                            raise ScheduleMissed(why) from None
                        raise
                    stopped_in_time = (bool(hands.requests)
                                       and 0 < went_on - hands.requests[0].at <= STOPPED_WITHIN)
                    return got if stopped_in_time else None
                finally:
                    await ctx.close()
            return asyncio.run(reads())
    with failure_names():
        got = made_again_sync(run_case, "the stopped read's request reached the hand at most "
                                        f"{STOPPED_WITHIN * 1000:.0f} ms before the case went on")
    assert got == 42, f"{OWN_ANSWER}: the read after the stopped one gave {got}, its reply"
