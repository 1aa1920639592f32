"""A call on an event loop's own thread never holds the context hostage: when its loop stops
serving it (busy in code that does not return to the loop, or stopped without being closed),
another caller of the context gets the lock within the call's attempt bound and the hand's answer
time, a data collector on the context keeps its rate, and the stalled call's outcome still
reaches its loop once the loop runs again. The fake hand's own codec plays the hand on a pty."""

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
from tests.support.pty_line import open_on_pty, reached_the_hand
from tests.support.python_process import run_python

SLAVE = 1
ANSWER = 0.02  # the hand's answer time to the stalled call's request
ATTEMPT = 0.1  # an attempt's time bound
STALL = 3.0  # how long the loop serves nothing; far beyond the bounds checked
# Another caller's wait, generously: the stalled call's attempt, the hand's answer and the
# scheduling of a loaded machine take far less than the stall it must not wait for.
OTHER_CALLER_BOUND = STALL / 2


class StalledLoop:
    """A thread whose event loop starts a read of the firmware version and, once the request has
    reached the hand, stops serving it until `resume()`: "busy" blocks the loop in a plain
    (non-asyncio) wait, "stopped" leaves the loop stopped but open."""

    def __init__(self, ctx, hand, how: str) -> None:
        self.ctx, self.hand, self.how = ctx, hand, how
        self.stalled = threading.Event()
        self._resume = threading.Event()
        self.outcome: object = None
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
                    self._resume.wait(STALL)  # blocks the loop: nothing it watches is served
                    return await read
                self.outcome = loop.run_until_complete(busy_then_read())
            else:
                self.stalled.set()  # the loop is stopped and stays open
                self._resume.wait(STALL)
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
    """How long `caller` on `ctx` took and what it gave while a loop stalled in a read on
    `stalled_ctx`, and what that read gave once its loop ran again."""
    with StalledLoop(stalled_ctx, hand, how) as stalled:
        started = time.monotonic()
        got, expected = await asyncio.to_thread(caller, ctx)
        took = time.monotonic() - started
        outcome = stalled.resume()
    assert got == expected
    assert took < OTHER_CALLER_BOUND, f"the other caller waited {took:.3f} s"
    # The stalled call was finished without its loop, and its loop got the outcome.
    assert outcome == IDENT.firmware_version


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
    rate, seconds = 100, 1.0
    buffer = main_mod.Tavi3MotorStatusBuffer(1000)
    collector = main_mod.DataCollector.new_tavi3_basic(ctx, buffer, SLAVE, rate)
    with StalledLoop(ctx, hand, how) as stalled:
        assert collector.start()
        await asyncio.sleep(seconds)
        collector.stop()
        await asyncio.to_thread(collector.wait)
        outcome = stalled.resume()
    assert buffer.sequence() >= rate * seconds / 2
    assert outcome == IDENT.firmware_version


def test_a_blocking_method_on_a_helper_thread_that_the_loop_waits_for_returns():
    done = run_python(
        """
        import asyncio, threading
        import main_mod
        from simulated_hand.identity_hand import FIRMWARE_VERSION, identity_hand
        from simulated_hand.pty_server import FakeRtuPty

        async def main():
            hand = identity_hand(1)
            with FakeRtuPty(hand) as server:
                ctx = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
                hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.03)
                read = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(1))
                helper = threading.Thread(
                    target=lambda: print("reset", ctx.tavi3_reset_collision_state(1)))
                helper.start()
                helper.join()  # the loop waits for the helper, which waits for the lock
                print(await read)
                await ctx.close()

        asyncio.run(main())
        """,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["reset", "None", Identity().firmware_version]


async def test_a_call_taken_over_leaves_the_loop_watching_nothing_of_its_own(hand_and_ctx):
    """The loop lets go of a call that a worker took over while the loop was blocked, and a later
    call on the same descriptor ends with its own watch gone: input that no call waits for then
    wakes the loop once at most and never keeps it busy."""
    hand, ctx = hand_and_ctx
    hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.01)
    taken_over = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(SLAVE))
    # The loop blocks (no await) while another thread's blocking call waits for the lock.
    helper = threading.Thread(target=ctx.tavi3_reset_collision_state, args=(SLAVE,))
    helper.start()
    helper.join(5)
    assert not helper.is_alive()
    assert await taken_over == IDENT.firmware_version
    gate = hand.gate(kind="read_input", address=FIRMWARE_VERSION)
    before = len(hand.requests)
    cancelled = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(SLAVE))
    await reached_the_hand(hand, before + 1)
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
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

    BOUND = 1.0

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
                time.sleep(4 * ATTEMPT)  # the loop serves nothing: a worker takes the read over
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
    assert handler.outcomes == ["read"]
