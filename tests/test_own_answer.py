"""A request takes only the answer to itself, on every path a call can take: input waiting on the
line when a request goes out is dropped, whoever left it there and however long ago; the marks of
late replies outlive the contexts on the line; and a frame that does not answer the request (its
slave, function, register count or write echo) is skipped. The fake hand's own codec plays the
hand on a pty.

Each case runs its calls on one event loop, where the read under test is an exchange made on the
loop's own thread, or where it is carried by a worker, or each call in an `asyncio.run` of its
own. The read under test and the other read are two reads of ten input registers each, so a
reply to one passes every check of the frame for the other, and only its value gives it away."""

from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass
from typing import Awaitable, Callable

import pytest

import main_mod
from simulated_hand import rtu_codec as rtu
from simulated_hand.fake_hand import FakeHand
from simulated_hand.identity_hand import (
    FIRMWARE_VERSION, JOINT_MAX, SERIAL_NUMBER, Identity, identity_hand)
from simulated_hand.pty_server import FakeRtuPty
from tests.support.pty_line import (
    OWN_ANSWER, ScheduleMissed, failure_names, made_again, reached_the_hand, unread_at_the_kit)
from tests.support.waits import eventually

SLAVE = 1
FOUND = 0x7F
IDENT = Identity()
READS = {
    FIRMWARE_VERSION: ("tavi3_get_device_fw_version", IDENT.firmware_version),
    SERIAL_NUMBER: ("tavi3_get_device_sn", IDENT.serial_number),
}


@dataclass
class Path:
    """How the calls of a case run: the address of the read under test (an exchange on the
    loop's thread, or a body on a worker), the other read's, and whether each call gets an event
    loop of its own."""

    read_at: int
    other_at: int
    loop_per_call: bool

    async def read(self, ctx, slave: int = SLAVE):
        method, _ = READS[self.read_at]
        return await getattr(ctx, method)(slave)

    async def other(self, ctx, slave: int = SLAVE):
        method, _ = READS[self.other_at]
        return await getattr(ctx, method)(slave)

    @property
    def expected(self) -> str:
        return READS[self.read_at][1]


PATHS = {
    "on the loop": Path(FIRMWARE_VERSION, SERIAL_NUMBER, False),
    "on a worker": Path(SERIAL_NUMBER, FIRMWARE_VERSION, False),
    "asyncio.run per call": Path(FIRMWARE_VERSION, SERIAL_NUMBER, True),
}

Step = Callable[[], Awaitable[object]]


def run_steps(path: Path, steps: list[Step]) -> list[object]:
    """Runs the steps in order, in one event loop or each in its own."""
    if path.loop_per_call:
        return [asyncio.run(_awaited(step)) for step in steps]

    async def all_of_them():
        return [await step() for step in steps]
    return asyncio.run(all_of_them())


async def _awaited(step: Step):
    return await step()


ONE, TWO = main_mod.Baudrate.Baud1Mbps, main_mod.Baudrate.Baud2Mbps


async def open_port(port: str, rate: main_mod.Baudrate = ONE):
    return await main_mod.modbus_open(port, rate)


async def with_a_frame_first(hand: FakeHand, server: FakeRtuPty, call: Step, frame: bytes):
    """Puts `frame` on the line once the call's request has reached the hand, which answers it
    30 ms later."""
    before = len(hand.requests)
    task = asyncio.ensure_future(call())
    await reached_the_hand(hand, before + 1)
    server.send(frame)
    return await task


# How long after the call began the fake may read the request of a read whose late reply a case
# scripts: the reply counts from then, and must still come within the line's premise (100 ms
# past the read's 100 ms bound) by the kit's clock, which counts from before.
RECEIPT_SLACK = 0.05


async def given_up(call: Step, hand: FakeHand) -> None:
    """The call fails, its reply late. One answered after all (its loop was held up past the
    reply's time), or whose request the fake read late, breaks the case, which is made again."""
    began, before = time.monotonic(), len(hand.requests)
    try:
        await call()
    except RuntimeError as error:
        assert str(error).endswith("failed"), error
        read_at = hand.requests[before].at
        if read_at - began > RECEIPT_SLACK:
            raise ScheduleMissed(f"the fake read the request {read_at - began:.3f} s after the "
                                 "call began") from None
        return
    raise ScheduleMissed("the read meant to be given up was answered")


# --- the cases: each gives the value the read under test returned ---------------------------


def search_then_open(path: Path, _mode: str):
    """A search finds the hand; the last exchange of its identity read is answered after the
    search closed its port and returned. The port opened at once reads the hand's own value."""
    hand = identity_hand(FOUND)
    hand.present = {FOUND}
    hand.script(kind="read_holding", slave=FOUND, address=JOINT_MAX, late=0.14)
    with FakeRtuPty(hand) as server:
        state = {}

        async def search():
            found = await main_mod.tavi3_auto_detect(port=server.port)
            assert [device.slave_id for device in found] == [FOUND]

        async def open_and_read():
            hand.script(kind="read_input", address=path.read_at, delay=0.05)
            state["ctx"] = await open_port(server.port)
            return await path.read(state["ctx"], FOUND)

        async def close():
            await state["ctx"].close()
        return run_steps(path, [search, open_and_read, close])[1]


def close_and_open_again(path: Path, mode: str):
    """A read is given up and its context closed at once; the port is opened again while the
    late reply is on its way, alone or beside another context that stays open."""
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand) as server:
        state = {}

        async def open_and_give_up():
            if mode == "another stays":
                state["stays"] = await open_port(server.port)
            ctx = await open_port(server.port)
            hand.script(kind="read_input", address=path.other_at, late=0.13)
            await given_up(lambda: path.other(ctx), hand)
            await ctx.close()

        async def open_and_read():
            # Its own answer comes after the late one would.
            hand.script(kind="read_input", address=path.read_at, delay=0.05)
            state["ctx"] = await open_port(server.port)
            return await path.read(state["ctx"])

        async def close():
            for ctx in state.values():
                await ctx.close()
        return run_steps(path, [open_and_give_up, open_and_read, close])[1]


def idle_line(path: Path, mode: str):
    """Bytes come while no exchange waits, after a clean read by the other path: a noise byte, or
    a frame of the same shape that nobody asked for."""
    hand = identity_hand(SLAVE)
    idle = {"noise": b"\x00",
            "a frame": rtu.read_reply(SLAVE, rtu.READ_INPUT, FakeHand.text_words("stale"))}[mode]
    with FakeRtuPty(hand) as server:
        state = {}

        async def open_and_read_the_other():
            state["ctx"] = await open_port(server.port)
            await path.other(state["ctx"])

        async def input_comes():
            await asyncio.sleep(0.03)
            server.send(idle)
            await eventually(lambda: unread_at_the_kit(server) > 0, what="the idle input")

        async def read():
            return await path.read(state["ctx"])

        async def close():
            await state["ctx"].close()
        return run_steps(path, [open_and_read_the_other, input_comes, read, close])[2]


def hold_the_loop(how: str, until: Callable[[], bool]) -> None:
    """Keeps the event loop's thread from the loop, asleep or busy, until `until()` holds (at most
    a few seconds): what a coroutine's blocking call or CPU work does."""
    deadline = time.monotonic() + 5.0
    while not until() and time.monotonic() < deadline:
        if how == "time.sleep":
            time.sleep(0.005)
        else:
            sum(range(20_000))


def loop_held(path: Path, mode: str):
    """After a read's reply, while the coroutine holds the loop (a blocking sleep, or busy work),
    a frame of the read's shape that nobody asked for, or a noise byte, reaches the kit's end of
    the line: the loop has not looked at the descriptor since. The read that follows drops it and
    gets its own value. The coroutine puts it on the line itself: a timer's thread would need the
    interpreter that the held loop keeps busy."""
    what, how = mode.split(", ")
    stray = {"noise": b"\x00",
             "a frame": rtu.read_reply(SLAVE, rtu.READ_INPUT, FakeHand.text_words("stale"))}[what]
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand) as server:
        state = {}

        async def read_hold_and_read():
            state["ctx"] = await open_port(server.port)
            await path.read(state["ctx"])
            server.send(stray)
            hold_the_loop(how, lambda: unread_at_the_kit(server) >= len(stray))
            assert unread_at_the_kit(server) >= len(stray), "the stray input never came"
            return await path.read(state["ctx"])

        async def close():
            await state["ctx"].close()
        return run_steps(path, [read_hold_and_read, close])[0]


def on_one_context(path: Path, step):
    """Opens the port, runs `step(hand, server, ctx)` as the path's call, and closes the port:
    the hand, and what the step gave."""
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand) as server:
        state = {}

        async def open_port_():
            state["ctx"] = await open_port(server.port)

        async def run():
            return await step(hand, server, state["ctx"])

        async def close():
            await state["ctx"].close()
        return hand, run_steps(path, [open_port_, run, close])[1]


def another_count(path: Path, _mode: str):
    """A reply of the right slave and function, for 21 registers instead of 10, comes before the
    hand's own answer."""
    async def read(hand, server, ctx):
        hand.script(kind="read_input", address=path.read_at, delay=0.03)
        other = rtu.read_reply(SLAVE, rtu.READ_INPUT, [0x3434] * 21)
        return await with_a_frame_first(hand, server, lambda: path.read(ctx), other)
    return on_one_context(path, read)[1]


def another_echo(path: Path, _mode: str):
    """A write of the buzzer switch that gets the echo of another value first: taken, the write
    fails; skipped, it gets its own echo."""
    async def write(hand, server, ctx):
        hand.script(kind="write_single", delay=0.03)
        other = rtu.with_crc(bytes([SLAVE, rtu.WRITE_SINGLE, 0, 105, 0, 7]))
        await with_a_frame_first(hand, server, lambda: ctx.tavi3_set_buzzer_switch(SLAVE, True),
                                 other)
        return await path.read(ctx)
    hand, result = on_one_context(path, write)
    assert hand.holding_words(SLAVE, 105, 1) == [1]
    return result


CASES = {
    "a search, then an open": (search_then_open, ""),
    "close and open again, the only opener": (close_and_open_again, "only opener"),
    "close and open again, another context stays": (close_and_open_again, "another stays"),
    "noise on an idle line": (idle_line, "noise"),
    "a frame on an idle line": (idle_line, "a frame"),
    "a frame while the loop sleeps": (loop_held, "a frame, time.sleep"),
    "a frame while the loop is busy": (loop_held, "a frame, busy work"),
    "noise while the loop sleeps": (loop_held, "noise, time.sleep"),
    "a reply with another count": (another_count, ""),
    "a write echo that does not match": (another_echo, ""),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", CASES)
def test_a_read_gets_the_answer_to_its_own_request(case, path):
    run_case, mode = CASES[case]
    with failure_names():
        got = made_again(lambda: run_case(PATHS[path], mode))
    assert got == PATHS[path].expected, (
        f"{OWN_ANSWER}: the read got {got!r}, which answers another request or none")


# --- where the loop decides the wait ----------------------------------------------------------


def test_the_loop_asks_for_the_wait_of_the_calls_own_slave():
    """Slave 1's read is given up, its late answer on its way; slave 2 is read (on a worker,
    which waits for nothing); then slave 1 is read on the loop: its wait for a quiet line is asked
    for slave 1, not for the slave the client addressed last, so the late answer is waited out
    and never taken."""
    def run_case():
        hand = identity_hand(1)
        identity_hand(2, hand=hand)
        hand.present = {1, 2}
        with FakeRtuPty(hand) as server:
            async def reads():
                ctx = await open_port(server.port)
                try:
                    hand.script(kind="read_input", slave=1, address=FIRMWARE_VERSION, late=0.13,
                                words=FakeHand.text_words("stale"))
                    await given_up(lambda: ctx.tavi3_get_device_fw_version(1), hand)
                    assert await ctx.tavi3_get_device_sn(2) == IDENT.serial_number
                    hand.script(kind="read_input", slave=1, address=FIRMWARE_VERSION, delay=0.05)
                    return await ctx.tavi3_get_device_fw_version(1)
                finally:
                    await ctx.close()
            return asyncio.run(reads())
    with failure_names():
        got = made_again(run_case)
    assert got == IDENT.firmware_version, f"{OWN_ANSWER}: the read got {got!r}"


# --- a change of speed ------------------------------------------------------------------------
#
# A read is given up and its reply comes 130 ms after its request, on its way while the line is
# set to another speed and the read under test follows at once (its own answer 50 ms after its
# request). On a pseudo-terminal, as on a USB CDC-ACM device or a network serial bridge, the late
# reply comes whole whatever speed the line stands at; on a wire it is noise at another speed.
# Either way it must never answer the read under test, nor make it fail.

OTHER_HAND = 2
# Whether the line's speed is physical, as the fake plays it.
LINES = {"a pseudo-terminal": False, "a wire": True}
SPEED_PATHS = {name: PATHS[name] for name in ("on the loop", "on a worker")}


def late_other(hand: FakeHand, path: Path) -> None:
    hand.script(kind="read_input", slave=SLAVE, address=path.other_at, late=0.13)


def own_read_soon(hand: FakeHand, path: Path) -> None:
    hand.script(kind="read_input", slave=SLAVE, address=path.read_at, delay=0.05)


def two_contexts(path: Path, physical: bool, mode: tuple) -> list:
    """Contexts Y and X share the port at two speeds. Y's read is given up; X then reads another
    hand, or only opens the port; Y reads at once."""
    y_rate, x_rate, x_reads = mode
    hand = identity_hand(SLAVE)
    identity_hand(OTHER_HAND, hand=hand)
    with FakeRtuPty(hand, physical) as server:
        state = {}

        async def y_gives_up():
            state["y"] = await open_port(server.port, y_rate)
            late_other(hand, path)
            await given_up(lambda: path.other(state["y"]), hand)

        async def x_comes():
            state["x"] = await open_port(server.port, x_rate)
            if x_reads:
                await path.other(state["x"], OTHER_HAND)

        async def y_reads():
            own_read_soon(hand, path)
            return await path.read(state["y"])

        async def close():
            for ctx in state.values():
                await ctx.close()
        return run_steps(path, [y_gives_up, x_comes, y_reads, close])[2:3]


def opened_again(path: Path, physical: bool, mode: tuple) -> list:
    """A context at 1 Mbit/s gives a read up (after writing the hand's own rate, or not) and
    closes; the port is opened again at each of the rates in turn and read at once."""
    rates, rate_written = mode
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand, physical) as server:
        state = {}

        async def give_up_and_close():
            ctx = await open_port(server.port)
            if rate_written:
                await ctx.tavi3_set_rs485_baudrate(SLAVE, TWO)
            late_other(hand, path)
            await given_up(lambda: path.other(ctx), hand)
            await ctx.close()

        def open_and_read(rate):
            async def step():
                if "ctx" in state:
                    await state.pop("ctx").close()
                own_read_soon(hand, path)
                state["ctx"] = await open_port(server.port, rate)
                return await path.read(state["ctx"])
            return step

        async def close():
            await state["ctx"].close()
        steps = [give_up_and_close] + [open_and_read(rate) for rate in rates] + [close]
        return run_steps(path, steps)[1:-1]


def second_context(path: Path, physical: bool, _mode) -> list:
    """A context at 1 Mbit/s gives a read up and stays open; a second one at 2 Mbit/s reads at
    once."""
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand, physical) as server:
        state = {}

        async def give_up():
            state["first"] = await open_port(server.port)
            late_other(hand, path)
            await given_up(lambda: path.other(state["first"]), hand)

        async def second_reads():
            own_read_soon(hand, path)
            state["second"] = await open_port(server.port, TWO)
            return await path.read(state["second"])

        async def close():
            for ctx in state.values():
                await ctx.close()
        return run_steps(path, [give_up, second_reads, close])[1:2]


SPEED_CASES = {
    "two contexts at 2 and 1 Mbit/s, the other reads another hand": (
        two_contexts, (TWO, ONE, True)),
    "two contexts at 1 and 2 Mbit/s, the other reads another hand": (
        two_contexts, (ONE, TWO, True)),
    "two contexts at 2 and 1 Mbit/s, the other only opens": (two_contexts, (TWO, ONE, False)),
    "opened again at another speed": (opened_again, ([TWO], False)),
    "opened again at another speed and back": (opened_again, ([TWO, ONE], False)),
    "the hand's rate written first, opened again at it": (opened_again, ([TWO], True)),
    "a second context at another speed": (second_context, None),
}


@pytest.mark.parametrize("line", LINES)
@pytest.mark.parametrize("path", SPEED_PATHS)
@pytest.mark.parametrize("case", SPEED_CASES)
def test_a_late_reply_never_answers_after_a_change_of_speed(case, path, line):
    run_case, mode = SPEED_CASES[case]
    with failure_names():
        got = made_again(lambda: run_case(SPEED_PATHS[path], LINES[line], mode))
    expected = SPEED_PATHS[path].expected
    assert got == [expected] * len(got), (
        f"{OWN_ANSWER}: the reads got {got!r}, the given-up read's late answer or none")
