"""A call on an event loop's own thread never holds the context hostage: when its loop stops
serving it (busy in code that does not return to the loop, or stopped without being closed),
another caller of the context gets the lock within the call's attempt bound and the hand's answer
time, a data collector on the context keeps its rate, and the stalled call's outcome still
reaches its loop once the loop runs again. The fake hand's own codec plays the hand on a pty; a
case in which it answered past an attempt's bound (a loaded machine) is made again."""

from __future__ import annotations

import asyncio
import logging
import threading
import time

import pytest

import main_mod
from simulated_hand.identity_hand import FIRMWARE_VERSION, Identity
from simulated_hand.pty_server import FakeRtuPty
from simulated_hand.whole_hand import WHOLE_HAND_IDENTITY as IDENT, whole_hand
from tests.support.fake_schedule import kit_timeouts, made_again, made_again_sync
from tests.support.pty_line import cancelled_at_the_hand, open_on_pty, reached_the_hand
from tests.support.python_process import run_python
from tests.support.rules import HANDLER_MAY_CALL_THE_KIT
from tests.support.waits import eventually, eventually_sync

SLAVE = 1
ANSWER = 0.02  # the hand's answer time to the stalled call's request
# How long the loop serves nothing unless resumed first: what the others must not wait for, far
# beyond an attempt and the hand's answer however loaded the machine.
STALL = 10.0
HAND_ON_TIME = "the fake hand answered within the attempt"
HOSTAGE = "a call on a stalled loop never holds the context hostage"


class StalledLoop:
    """A thread whose event loop starts a read of the firmware version and, once the request has
    reached the hand, stops serving it until `resume()`: "busy" blocks the loop in a plain
    (non-asyncio) wait, "stopped" leaves the loop stopped but open."""

    def __init__(self, ctx, hand, how: str) -> None:
        self.ctx, self.hand, self.how = ctx, hand, how
        self.stalled = threading.Event()
        self._resume = threading.Event()
        self.outcome: object = None
        self.ran_out = False  # the stall ended by itself, not by resume()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "StalledLoop":
        self.hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=ANSWER)
        self._thread.start()
        assert self.stalled.wait(10), "the loop never began its read"
        return self

    def __exit__(self, *exc) -> None:
        self.resume()

    def resume(self) -> object:
        self._resume.set()
        self._thread.join(10)
        assert not self._thread.is_alive(), "the stalled loop never finished its read"
        return self.outcome

    async def _begin(self):
        before = len(self.hand.requests)
        read = asyncio.ensure_future(self.ctx.tavi3_get_device_fw_version(SLAVE))
        await reached_the_hand(self.hand, before + 1)
        return read

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        try:
            read = loop.run_until_complete(self._begin())
            if self.how == "busy":
                async def busy_then_read():
                    self.stalled.set()
                    # Blocks the loop: nothing it watches is served.
                    self.ran_out = not self._resume.wait(STALL)
                    return await read
                self.outcome = loop.run_until_complete(busy_then_read())
            else:
                self.stalled.set()  # the loop is stopped and stays open
                self.ran_out = not self._resume.wait(STALL)
                self.outcome = loop.run_until_complete(read)
        except BaseException as error:  # noqa: BLE001 - shown by the test
            self.outcome = error
        finally:
            loop.close()


@pytest.fixture
async def hand_and_ctx():
    hand = whole_hand(SLAVE)
    async with open_on_pty(hand) as (ctx, _):
        yield hand, ctx


@pytest.fixture
async def line_of_two():
    """The hand, a context, and another context on the same port."""
    hand = whole_hand(SLAVE)
    async with open_on_pty(hand) as (ctx, server):
        other = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        yield hand, ctx, other
        await other.close()


def awaited(method: str):
    async def call(ctx):
        return await getattr(ctx, method)(SLAVE)
    return lambda ctx: asyncio.run(call(ctx))


def awaited_on_its_own_loop(ctx):
    return awaited("tavi3_get_hand_type")(ctx), 1


def awaited_on_a_worker(ctx):
    return awaited("tavi3_get_device_sn")(ctx), IDENT.serial_number


def blocking(ctx):
    return ctx.tavi3_reset_collision_state(SLAVE), None


OTHER_CALLERS = {"exchange awaited on its own loop": awaited_on_its_own_loop,
                 "several steps awaited on its own loop": awaited_on_a_worker,
                 "blocking method": blocking}
STALLS = ["busy", "stopped"]


async def other_caller_and_stalled_call(stalled_ctx, hand, how, caller, ctx):
    """What `caller` on `ctx` gave while a loop stalled in a read on `stalled_ctx`, and what that
    read gave once its loop ran again."""
    async def case():
        with kit_timeouts() as timeouts:
            with StalledLoop(stalled_ctx, hand, how) as stalled:
                got, expected = await asyncio.to_thread(caller, ctx)
                outcome = stalled.resume()
        return None if timeouts.messages else (got, expected, stalled.ran_out, outcome)

    got, expected, waited_out_the_stall, outcome = await made_again(case, HAND_ON_TIME)
    assert got == expected, f"the other caller got {got!r}"
    assert not waited_out_the_stall, (
        f"{HOSTAGE}: the other caller waited out the loop's stall of {STALL} s")
    # The stalled call was finished without its loop, and its loop got the outcome.
    assert outcome == IDENT.firmware_version, f"the stalled call's loop got {outcome!r}"


@pytest.mark.parametrize("caller", OTHER_CALLERS)
@pytest.mark.parametrize("how", STALLS)
async def test_another_thread_gets_the_context_from_a_stalled_loop(hand_and_ctx, how, caller):
    hand, ctx = hand_and_ctx
    await other_caller_and_stalled_call(ctx, hand, how, OTHER_CALLERS[caller], ctx)


@pytest.mark.parametrize("how", STALLS)
async def test_another_context_gets_the_line_from_a_stalled_loop(line_of_two, how):
    hand, ctx, other = line_of_two
    await other_caller_and_stalled_call(ctx, hand, how, awaited_on_its_own_loop, other)


@pytest.mark.parametrize("how", STALLS)
async def test_a_collector_keeps_its_rate_beside_a_stalled_loop(hand_and_ctx, how):
    hand, ctx = hand_and_ctx
    rate, samples = 100, 50

    async def case():
        buffer = main_mod.Tavi3MotorStatusBuffer(1000)
        collector = main_mod.DataCollector.new_tavi3_basic(ctx, buffer, SLAVE, rate)
        with kit_timeouts() as timeouts:
            with StalledLoop(ctx, hand, how) as stalled:
                assert collector.start()
                # The samples come while the loop is stalled, as they would beside no loop.
                await eventually(lambda: buffer.sequence() >= samples or stalled.ran_out,
                                 timeout=STALL + 5, what=f"{samples} samples")
                collector.stop()
                await asyncio.to_thread(collector.wait)
                outcome = stalled.resume()
        return None if timeouts.messages else (stalled.ran_out, outcome)

    waited_out_the_stall, outcome = await made_again(case, HAND_ON_TIME)
    assert not waited_out_the_stall, (
        f"{HOSTAGE}: the collector took no {samples} samples within the loop's stall of {STALL} s")
    assert outcome == IDENT.firmware_version, f"the stalled call's loop got {outcome!r}"


def test_a_blocking_method_on_a_helper_thread_that_the_loop_waits_for_returns():
    def case():
        done = run_python(
            """
            import asyncio, threading
            import main_mod
            from simulated_hand.identity_hand import FIRMWARE_VERSION, identity_hand
            from simulated_hand.pty_server import FakeRtuPty
            from tests.support.fake_schedule import kit_timeouts

            async def main():
                hand = identity_hand(1)
                with FakeRtuPty(hand) as server, kit_timeouts() as timeouts:
                    ctx = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
                    hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.03)
                    read = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(1))
                    helper = threading.Thread(
                        target=lambda: print("reset", ctx.tavi3_reset_collision_state(1)))
                    helper.start()
                    helper.join()  # the loop waits for the helper, which waits for the lock
                    try:
                        print(await read)
                    except RuntimeError as error:
                        print(repr(str(error)))
                    await ctx.close()
                print("late" if timeouts.messages else "on-time")

            asyncio.run(main())
            """,
            timeout=30,
        )
        assert done.returncode == 0, done.stderr
        *shown, schedule = done.stdout.split()
        return None if schedule == "late" else shown

    shown = made_again_sync(case, HAND_ON_TIME)
    assert shown == ["reset", "None", Identity().firmware_version]


async def test_a_call_taken_over_leaves_the_loop_watching_nothing_of_its_own(hand_and_ctx):
    """The loop lets go of a call that a worker took over while the loop was blocked, and a later
    call on the same descriptor ends with its own watch gone: input that no call waits for then
    wakes the loop once at most and never keeps it busy."""
    hand, ctx = hand_and_ctx

    async def taken_over_read():
        hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.01)
        with kit_timeouts() as timeouts:
            taken_over = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(SLAVE))
            # The loop blocks (no await) while another thread's blocking call waits for the lock.
            helper = threading.Thread(target=ctx.tavi3_reset_collision_state, args=(SLAVE,))
            helper.start()
            helper.join(5)
            assert not helper.is_alive()
            try:
                value = await taken_over
            except RuntimeError as error:
                value = error
        return None if timeouts.messages else (value,)

    assert await made_again(taken_over_read, HAND_ON_TIME) == (IDENT.firmware_version,)
    gate = hand.gate(kind="read_input", address=FIRMWARE_VERSION)
    await cancelled_at_the_hand(hand, lambda: ctx.tavi3_get_device_fw_version(SLAVE))
    gate.release()  # its answer comes now, and nobody waits for it
    spent = time.thread_time()
    await asyncio.sleep(0.3)
    assert time.thread_time() - spent < 0.1
    assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version


def on_loop(loop: asyncio.AbstractEventLoop, make):
    """What the awaitable that `make` makes on `loop` (running in another thread) gives."""
    async def awaited():
        return await make()
    return asyncio.run_coroutine_threadsafe(awaited(), loop).result()


class ReadsOnTimeout(logging.Handler):
    """On the first time-out record of a kit worker's thread, reads the same context on another
    loop, bounded, and notes how the read ended."""

    BOUND = 5.0  # a read that waited for the lock its record's worker holds would never end

    def __init__(self, ctx, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__(logging.DEBUG)
        self.ctx, self.loop = ctx, loop
        self.outcomes: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if self.outcomes or not record.getMessage().endswith(" timeout"):
            return
        self.outcomes.append(on_loop(self.loop, self.bounded_read))

    async def bounded_read(self) -> str:
        try:
            await asyncio.wait_for(self.ctx.tavi3_get_device_fw_version(SLAVE), self.BOUND)
            return "read"
        except TimeoutError:
            return "bound"


def test_a_handler_calling_the_kit_on_a_taken_over_exchanges_record_never_waits_for_its_lock():
    """A worker that finishes an exchange its stalled loop began logs the attempt's time-out while
    it holds the context: the record reaches Python once the lock is free."""
    hand = whole_hand(SLAVE)
    hand.script(kind="read_input", address=FIRMWARE_VERSION, silence=True)
    other = asyncio.new_event_loop()
    serving = threading.Thread(target=other.run_forever, daemon=True)
    serving.start()
    logger = logging.getLogger("kx_tavi3_sdk")
    handler = None
    try:
        with FakeRtuPty(hand) as server:
            ctx = on_loop(other, lambda: main_mod.modbus_open(server.port,
                                                              main_mod.Baudrate.Baud1Mbps))
            handler = ReadsOnTimeout(ctx, other)
            logger.addHandler(handler)

            async def stalled_read():
                read = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(SLAVE))
                await reached_the_hand(hand, 1)
                # The loop serves nothing: a worker takes the read over, and hands its record.
                eventually_sync(lambda: handler.outcomes,
                                what="the handler's read on the taken-over exchange's record")
                with pytest.raises(RuntimeError):
                    await read

            asyncio.run(stalled_read())
            on_loop(other, ctx.close)
    finally:
        if handler is not None:
            logger.removeHandler(handler)
        other.call_soon_threadsafe(other.stop)
        serving.join(5)
        other.close()
    assert handler.outcomes == ["read"], (
        f"{HANDLER_MAY_CALL_THE_KIT}: the handler's read of the context ended by its bound")
