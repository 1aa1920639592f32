"""A reply that comes after its request was abandoned, cancelled mid-exchange or later than the
100 ms attempt, never answers a later request on the serial line, of the same hand or of another
one on the same line. The fake hand's own codec on a pty plays a slow hand that answers one
request at a time, so a late reply lands ahead of the answer to the next request."""

from __future__ import annotations

import asyncio
import random
import time

import pytest

import main_mod
from main_mod import ZelkoHardwareType
from simulated_hand import rtu_codec as rtu
from simulated_hand.fake_hand import FakeHand
from simulated_hand.identity_hand import (
    FIRMWARE_VERSION, SERIAL_NUMBER, SLAVE_ID, Identity, identity_hand)
from simulated_hand.pty_server import FakeRtuPty
from tests.support.pty_line import (  # noqa: F401
    LINE_SLAVE, OWN_ANSWER, cancelled_at_the_hand, failure_names, line, open_on_pty,
    reached_the_hand, unread_at_the_kit)
from tests.support.waits import eventually_sync


SLAVE = LINE_SLAVE
IDENT = Identity()


async def cancel_mid_exchange(hand, ctx) -> None:
    """The firmware read is on the line, its answer 30 ms away, when the caller gives up."""
    hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.03)
    await cancelled_at_the_hand(hand, lambda: ctx.tavi3_get_device_fw_version(SLAVE))


async def time_out(hand, ctx) -> None:
    """The firmware read's answer comes at 130 ms, after its attempt; the next answer is a little
    slow too, so the stale one would come first."""
    hand.script(kind="read_input", address=FIRMWARE_VERSION, late=0.13)
    hand.script(kind="read_input", address=SERIAL_NUMBER, delay=0.05)
    with pytest.raises(RuntimeError, match=r"^slave\[1\] read_input_registers.* failed$"):
        await ctx.tavi3_get_device_fw_version(SLAVE)


ABANDON = {"cancelled": cancel_mid_exchange, "timed-out": time_out}


@pytest.mark.parametrize("abandon", ABANDON)
async def test_late_firmware_text_never_becomes_the_serial_number(line, abandon):
    hand, ctx = line
    await ABANDON[abandon](hand, ctx)
    assert await ctx.tavi3_get_device_sn(SLAVE) == IDENT.serial_number
    # The context goes on as usual.
    assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version


@pytest.mark.parametrize("abandon", ABANDON)
async def test_identity_after_an_abandoned_read_is_the_hands_own(line, abandon):
    hand, ctx = line
    await ABANDON[abandon](hand, ctx)
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == (
        IDENT.serial_number, IDENT.firmware_version, IDENT.hardware_version)
    # from the "KXUT" prefix; a firmware text taken for the serial number would give Tavi3Vexar
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch


async def test_cancellation_storm_gives_no_wrong_value(line):
    """Calls of two reads of the same shape, some answered late, some cancelled at a random
    moment: every value that comes back is the right one."""
    hand, ctx = line
    rng = random.Random(20240611)
    reads = [
        (ctx.tavi3_get_device_fw_version, FIRMWARE_VERSION, IDENT.firmware_version),
        (ctx.tavi3_get_device_sn, SERIAL_NUMBER, IDENT.serial_number),
    ]
    answered = 0
    for _ in range(30):
        method, address, expected = rng.choice(reads)
        if rng.random() < 0.5:
            hand.script(kind="read_input", address=address, delay=rng.uniform(0.001, 0.03))
        task = asyncio.ensure_future(method(SLAVE))
        await asyncio.sleep(rng.uniform(0, 0.02))
        task.cancel()
        try:
            value = await task
        except (asyncio.CancelledError, RuntimeError):
            continue
        assert value == expected
        answered += 1
    hand.clear_script()
    for method, _, expected in reads:
        assert await method(SLAVE) == expected
    assert answered > 0


# --- a search, then a read --------------------------------------------------------------------

SEARCHED, FOUND = 0x7E, 0x7F
LATE_WORD = 0  # the searched hand's late answer: a word it never has, so that taking it shows


def searched_hands() -> FakeHand:
    """Hands at 0x7E and 0x7F; 0x7E answers the search's probe 60 ms late."""
    hand = FakeHand()
    for slave in (SEARCHED, FOUND):
        identity_hand(slave, hand=hand)
    hand.present = {SEARCHED, FOUND}
    hand.script(kind="read_holding", slave=SEARCHED, address=SLAVE_ID, late=0.06,
                words=[LATE_WORD])
    return hand


async def read_on_the_loop(ctx) -> bool:
    return await ctx.tavi3_get_slave_id(SEARCHED) == SEARCHED


async def read_on_a_worker(ctx) -> bool:
    """Another search: its probe reads on a worker, under the context's lock."""
    return await main_mod.scan_canfd_devices(ctx, [SEARCHED], 150) == SEARCHED


READ_PATHS = {"on the event loop": read_on_the_loop, "on a worker": read_on_a_worker}


@pytest.mark.parametrize("path", READ_PATHS)
async def test_a_read_after_a_search_gets_its_own_answer(path):
    """0x7E's probe is given up at 30 ms and 0x7F answers at once: the search is over before
    0x7E's late answer comes, and a read of 0x7E made well after its quiet time still gets the
    hand's own answer, not the search's."""
    async with open_on_pty(searched_hands()) as (ctx, _):
        assert await main_mod.scan_canfd_devices(ctx, [SEARCHED, FOUND], 30) == FOUND
        await asyncio.sleep(0.15)  # the late answer has come by now
        with failure_names():
            own = await READ_PATHS[path](ctx)
        assert own, (f"{OWN_ANSWER}: a read of 0x{SEARCHED:02X} took the search's late answer "
                     "(a mark let go by time alone, without a look that found the line empty?)")


# --- two hands on one line --------------------------------------------------------------------

A, B = 1, 2
B_IDENT = Identity(firmware_version="V3.2.7")
A_LATE = rtu.read_reply(A, rtu.READ_INPUT, FakeHand.text_words(IDENT.firmware_version))
B_REPLY = rtu.read_reply(B, rtu.READ_INPUT, FakeHand.text_words(B_IDENT.firmware_version))

# Where A's late frame comes as B's firmware read waits for its reply: what the line brings once
# B's request is out, and then after B's call has ended; and whether B's reply came whole.
MULTI_DROP = {
    "before B's reply": ([A_LATE + B_REPLY], True),
    "inside B's reply": ([B_REPLY[:4] + A_LATE + B_REPLY[4:]], False),
    "after B's reply": ([B_REPLY, A_LATE], True),
}


def run(awaitable):
    """One call in an event loop of its own, as a script that calls the kit now and then does."""
    async def call():
        return await awaitable()
    return asyncio.run(call())


@pytest.mark.parametrize("where", MULTI_DROP)
def test_a_late_frame_of_another_hand_never_costs_b_its_own_value(where):
    """A's firmware read is given up; while B's is on the line, A's late answer comes. B gets its
    own value whenever its reply came whole within its bound (a frame broken by a collision
    fails the read), and a read of B later gets its own value too."""
    pieces, whole = MULTI_DROP[where]
    hand = identity_hand(A)
    identity_hand(B, B_IDENT, hand)
    hand.present = {A, B}
    with FakeRtuPty(hand) as server:
        ctx = run(lambda: main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps))
        hand.script(kind="read_input", slave=A, address=FIRMWARE_VERSION, silence=True)
        with pytest.raises(RuntimeError, match=r"failed$"):
            run(lambda: ctx.tavi3_get_device_fw_version(A))

        async def read_b_as_the_line_brings(first: bytes):
            hand.script(kind="read_input", slave=B, address=FIRMWARE_VERSION, silence=True)
            before = len(hand.requests)
            call = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(B))
            await reached_the_hand(hand, before + 1)
            server.send(first)
            return await call

        if whole:
            with failure_names(f"{OWN_ANSWER}: B's reply came whole within its bound"):
                got = run(lambda: read_b_as_the_line_brings(pieces[0]))
            assert got == B_IDENT.firmware_version, f"{OWN_ANSWER}: B got {got!r}"
        else:
            with pytest.raises(RuntimeError, match=r"failed$"):
                run(lambda: read_b_as_the_line_brings(pieces[0]))
        for later in pieces[1:]:
            server.send(later)
            eventually_sync(lambda: unread_at_the_kit(server) > 0, what="A's frame on the line")
        time.sleep(0.2)
        with failure_names():
            got = run(lambda: ctx.tavi3_get_device_fw_version(B))
        assert got == B_IDENT.firmware_version, f"{OWN_ANSWER}: B got {got!r}"
        run(ctx.close)
