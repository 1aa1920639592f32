"""The threads the kit runs log handlers on, as Python's logging would: the calling thread, the
loop's thread for work done there, a thread that hands a worker's records over, the delivery
thread. On each a handler may call the kit, synchronously or with asyncio.run, on the same context
or another; a handler's exception that is no Exception reaches the caller whose call made the
record; and a burst of calls that log takes no more threads than Python's own executor would."""

from __future__ import annotations

import asyncio
import logging
import os
import threading

import pytest

import main_mod
from simulated_hand.identity_hand import FIRMWARE_VERSION, SLAVE_ID, identity_hand
from tests.support.pty_line import LINE_SLAVE, open_on_pty
from tests.support.rules import (HANDLER_MAY_CALL_THE_KIT, HANDLER_THREAD_BOUND,
                                 HANDLER_WAITS_AS_PYTHONS, HANDLERS_RUN_WHERE_PYTHON_RUNS_THEM,
                                 INTERRUPT_REACHES_THE_CALLER, LOOP_RUNS_ITS_OWN_HANDLERS,
                                 RECORDS_BEFORE_THE_OUTCOME, RECORDS_GET_A_FREE_THREAD)
from tests.support.python_process import run_python
from tests.support.thread_peak import run_with_thread_peak
from tests.support.waits import eventually_sync

pytestmark = pytest.mark.bound(120, rule=HANDLER_MAY_CALL_THE_KIT)

VEXAR = main_mod.ZelkoHardwareType.Tavi3Vexar
KIT = logging.getLogger("kx_tavi3_sdk")
# A motion set going and forgotten that fails at once: its records go to the delivery thread.
# Five targets make the text of the one that holds the delivery thread, six that of a road.
FORGOTTEN_MOTION = "tavi3_move_hand failed: target_positions must have 21 elements, got {}"


def thread_name() -> str:
    """The OS name of this thread: the kit's pools name theirs."""
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


# --- the roads ------------------------------------------------------------------------------------
#
# Each road makes one record on its thread kind from a call on `ctx` and says where the handler of
# that record ran: "caller" (the thread that made the call, or runs its loop), "worker" (a thread of
# the kit's pools) or "delivery" (the kit's delivery thread).


def on_the_calling_thread(ctx):
    main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1, 3, VEXAR)


def on_the_loop(ctx):
    async def call():
        await ctx.set_hardware_type(3, VEXAR)
    asyncio.run(call())


def on_a_worker(ctx):
    async def call():
        await main_mod.close_device_handler(ctx)
    asyncio.run(call())


def on_the_delivery_thread(ctx):
    ctx.tavi3_move_hand(1, [0] * 6, 0.2, 0.01)


# road: how its record is made, the record's text, where its handler runs
ROADS = {
    "calling thread": (on_the_calling_thread, "init_device_handler: Set hw_type for slave 3",
                       "caller"),
    "loop's thread": (on_the_loop, "Set hardware type for slave 3", "caller"),
    "worker": (on_a_worker, "Kestrix and ZQWL CANFD devices closed", "worker"),
    "delivery thread": (on_the_delivery_thread, FORGOTTEN_MOTION.format(6), "delivery"),
}


class HoldsTheDeliveryThread(logging.Handler):
    """Holds the delivery thread in the handler of a forgotten motion's record until released: a
    worker's records then wait for no one there, and the worker hands them over itself."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.holding = threading.Event()
        self.release = threading.Event()
        self.delivery_thread: int | None = None

    def handle(self, record: logging.LogRecord) -> bool:
        # Without the handler's lock, which other threads' records would wait for meanwhile.
        if record.getMessage() == FORGOTTEN_MOTION.format(5) and not self.holding.is_set():
            self.delivery_thread = threading.get_ident()
            self.holding.set()
            self.release.wait(30)
        return True


@pytest.fixture
def delivery_thread_held():
    """For the worker road: the delivery thread busy with a record of a motion of its own (made on
    another pool than the road's records, so that they need not follow it)."""
    holder = HoldsTheDeliveryThread()
    KIT.addHandler(holder)
    try:
        main_mod.DeviceContext().tavi3_move_hand(1, [0] * 5, 0.2, 0.01)
        assert holder.holding.wait(30), "the delivery thread never took the holding record"
        yield holder
    finally:
        holder.release.set()
        KIT.removeHandler(holder)


class CallsTheKit(logging.Handler):
    """On the first record whose message starts with `text`, calls `call` and keeps where it ran and what
    came of it; keeps every message it sees after that."""

    def __init__(self, text: str, call) -> None:
        super().__init__(logging.DEBUG)
        self.text, self.call = text, call
        self.where: tuple[int, str] | None = None
        self.outcome = None
        self.later: list[str] = []
        self.done = threading.Event()

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if self.where is not None:
            self.later.append(message)
            return
        if not message.startswith(self.text):
            return
        self.where = (threading.get_ident(), thread_name())
        try:
            self.outcome = ("returned", self.call())
        except Exception as error:
            self.outcome = ("raised", f"{type(error).__name__}: {error}")
        self.done.set()


def where_it_ran(where: tuple[int, str], caller: int, delivery: int | None = None) -> str:
    """Where a handler ran; `delivery`: the delivery thread, where it is known (a thread that
    hands a loop's worker records over, a worker in Python's terms, may bear any name)."""
    ident, name = where
    if ident == caller:
        return "caller"
    if delivery is not None:
        return "delivery" if ident == delivery else "worker"
    return "worker" if name in ("bridge-worker", "main-worker") else "delivery"


def nested_read(ctx):
    """The handler's awaited call, run with asyncio.run: it makes a record of its own. Where
    asyncio.run refuses (on a running loop's thread) the coroutine is closed unrun."""
    async def call():
        return await ctx.set_hardware_type(7, VEXAR)
    coroutine = call()
    try:
        return asyncio.run(coroutine)
    finally:
        coroutine.close()


# What the handler calls, and what it gives
HANDLER_CALLS = {
    "synchronous": (lambda ctx: ctx.tavi3_uses_motor_api(1), ("returned", True)),
    "asyncio.run": (nested_read, ("returned", ())),
}


def python_handler_outcome(call) -> tuple:
    """What the same handler call gives when a coroutine's own logging call runs it, in pure
    Python: the control for the loop's thread, where asyncio.run is Python's own to refuse."""
    logger = logging.getLogger("tests.handler_roads")
    handler = CallsTheKit("in a coroutine", lambda: call(main_mod.DeviceContext()))
    logger.addHandler(handler)
    try:
        async def logs():
            logger.warning("in a coroutine")
        asyncio.run(logs())
    finally:
        logger.removeHandler(handler)
    return handler.outcome


@pytest.mark.parametrize("call_kind", HANDLER_CALLS)
@pytest.mark.parametrize("context", ["same", "other"])
@pytest.mark.parametrize("road", ROADS)
def test_a_handler_may_call_the_kit_on_every_road(road, context, call_kind, request):
    make, text, runs_on = ROADS[road]
    # The worker road holds the delivery thread; the delivery road only learns which it is (a
    # thread bears the name of the one that made it), then lets it go to hand the road's record.
    holder = (request.getfixturevalue("delivery_thread_held")
              if road in ("worker", "delivery thread") else None)
    if road == "delivery thread":
        holder.release.set()
    ctx = (main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
           if road in ("calling thread", "worker") else main_mod.DeviceContext())
    target = ctx if context == "same" else main_mod.DeviceContext()
    call, expected = HANDLER_CALLS[call_kind]
    if road == "loop's thread" and call_kind == "asyncio.run":
        expected = python_handler_outcome(call)
    handler = CallsTheKit(text, lambda: call(target))
    KIT.addHandler(handler)
    try:
        make(ctx)
        assert handler.done.wait(30), f"{HANDLER_MAY_CALL_THE_KIT}: the handler never returned"
        if holder:
            holder.release.set()
        if call_kind == "asyncio.run" and expected == ("returned", ()):
            eventually_sync(lambda: "Set hardware type for slave 7: Tavi3Vexar" in handler.later,
                            what="the record of the handler's own call, at the handler")
    finally:
        KIT.removeHandler(handler)
    delivery = holder.delivery_thread if holder else None
    assert where_it_ran(handler.where, threading.get_ident(), delivery) == runs_on, \
        (HANDLERS_RUN_WHERE_PYTHON_RUNS_THEM, road, handler.where)
    assert handler.outcome == expected, \
        f"{HANDLER_MAY_CALL_THE_KIT}: on the {road} the handler's {call_kind} call"


class BlocksUntilReleased(logging.Handler):
    """Blocks in the handler of the first record of the worker road's call until released."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.blocking = threading.Event()
        self.release = threading.Event()

    def handle(self, record: logging.LogRecord) -> bool:
        # Without the handler's lock, which the other call's records would wait for.
        if record.getMessage().startswith("Kestrix and ZQWL CANFD devices closed") and \
                not self.blocking.is_set():
            self.blocking.set()
            self.release.wait(30)
        return True


def test_a_call_whose_records_queue_behind_a_blocked_handler_gets_a_thread_of_its_own(
        delivery_thread_held):
    """One thread hands a loop's worker records over as a rule: while its handler blocks, a call
    whose records come next gets another thread, and its outcome does not wait for that handler."""
    handler = BlocksUntilReleased()
    KIT.addHandler(handler)

    async def both():
        blocked = asyncio.ensure_future(main_mod.close_device_handler(
            main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)))
        await asyncio.to_thread(handler.blocking.wait, 30)
        try:
            await asyncio.wait_for(main_mod.close_device_handler(
                main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)), 20)
        except asyncio.TimeoutError:
            pytest.fail(f"{RECORDS_GET_A_FREE_THREAD}: the second call waited for the first's "
                        "blocked handler")
        finally:
            handler.release.set()
        await blocked

    try:
        asyncio.run(both())
    finally:
        handler.release.set()
        KIT.removeHandler(handler)


# --- a handler's interrupt -------------------------------------------------------------------------


class HandlerStop(BaseException):
    """A user's own exception that is no Exception: Python's logging lets it out of the logging
    call, to the code that logged."""


class Raises(logging.Handler):
    """Raises HandlerStop on the first record whose message starts with `text`."""

    def __init__(self, text: str) -> None:
        super().__init__(logging.DEBUG)
        self.text = text
        self.raised = False

    def emit(self, record: logging.LogRecord) -> None:
        if not self.raised and record.getMessage().startswith(self.text):
            self.raised = True
            raise HandlerStop(record.getMessage())


def outcome_of(run) -> str:
    try:
        run()
    except HandlerStop:
        return "HandlerStop"
    except Exception as error:
        return type(error).__name__
    return "returned"


def awaited_motion(ctx):
    async def call():
        await ctx.tavi3_move_hand_wait(1, [0] * 6, 0.2, 0.01)
    asyncio.run(call())


# road: how its record is made, and the start of the record's text
INTERRUPT_ROADS = {
    "calling thread": (on_the_calling_thread, "init_device_handler: Set hw_type for slave 3"),
    "loop's thread": (on_the_loop, "Set hardware type for slave 3"),
    "worker": (on_a_worker, "Kestrix and ZQWL CANFD devices closed"),
    "a running call's, wherever handed": (awaited_motion, "spawn_move_hand: read motor status"),
}


@pytest.mark.parametrize("road", INTERRUPT_ROADS)
def test_a_handlers_interrupt_reaches_the_caller_on_every_road(road):
    make, text = INTERRUPT_ROADS[road]
    ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
    handler = Raises(text)
    KIT.addHandler(handler)
    try:
        outcome = outcome_of(lambda: make(ctx))
    finally:
        KIT.removeHandler(handler)
    assert handler.raised, f"{INTERRUPT_REACHES_THE_CALLER}: on the {road} the record never came"
    assert outcome == "HandlerStop", f"{INTERRUPT_REACHES_THE_CALLER}: on the {road}: {outcome}"


# A read whose reply the loop's reader callback refuses (a broken CRC), beside a read of another
# line, gathered: the handler of the refusal's record raises, and the read whose reply was refused
# gets it, whether it then tries again (the slave-id read) or ends there (the firmware read).
REFUSED_READS = {
    "tried again": ("tavi3_get_slave_id", "read_holding", SLAVE_ID),
    "ended": ("tavi3_get_device_fw_version", "read_input", FIRMWARE_VERSION),
}


@pytest.mark.parametrize("refused", REFUSED_READS)
async def test_a_handlers_interrupt_in_a_gather_reaches_the_read_whose_reply_was_refused(refused):
    method, kind, address = REFUSED_READS[refused]
    hand, beside = identity_hand(LINE_SLAVE), identity_hand(LINE_SLAVE)
    handler = Raises(f"slave[{LINE_SLAVE}] {kind}_registers(address: {address}, count: ")
    async with open_on_pty(hand) as (ctx, _), open_on_pty(beside) as (other, _):
        hand.script(kind=kind, address=address, bad_crc=True)
        KIT.addHandler(handler)
        try:
            outcomes = await asyncio.gather(getattr(ctx, method)(LINE_SLAVE),
                                            other.tavi3_get_hand_type(LINE_SLAVE),
                                            return_exceptions=True)
        finally:
            KIT.removeHandler(handler)
    assert handler.raised, f"{INTERRUPT_REACHES_THE_CALLER}: the refusal's record never came"
    refused_outcome, beside_outcome = outcomes
    assert isinstance(refused_outcome, HandlerStop), \
        f"{INTERRUPT_REACHES_THE_CALLER}: the refused read gave {refused_outcome!r}"
    assert not isinstance(beside_outcome, BaseException), beside_outcome


# --- the loop's thread and a worker's records ------------------------------------------------------


class NotesThreads(logging.Handler):
    """Notes the thread of every record of the worker road's call, taking a while over each."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.threads: list[int] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith("spawn_move_hand: read motor status"):
            self.threads.append(threading.get_ident())
            threading.Event().wait(0.002)


def test_the_loops_thread_hands_over_no_workers_records_in_a_burst():
    """A gather of awaited motions that fail at once, each making a record on a worker, with a
    handler slow enough that workers queue their hand-overs: none of those records reaches a
    handler on the loop's thread."""
    handler = NotesThreads()
    KIT.addHandler(handler)
    ctx = main_mod.DeviceContext()

    async def burst():
        loop_thread = threading.get_ident()
        await asyncio.gather(*(ctx.tavi3_move_hand_wait(1, [0] * 6, 0.2, 0.01) for _ in range(200)),
                             return_exceptions=True)
        return loop_thread

    try:
        loop_thread = asyncio.run(burst())
    finally:
        KIT.removeHandler(handler)
    assert len(handler.threads) == 200, (RECORDS_BEFORE_THE_OUTCOME, len(handler.threads))
    assert loop_thread not in handler.threads, LOOP_RUNS_ITS_OWN_HANDLERS


# --- a burst of calls that log ----------------------------------------------------------------------

# 1000 awaited motions on one context that each fail at once with a record made on a worker,
# gathered on one loop, with a handler that takes a lock (as logging's own do) and a little time.
BURST = """
import logging, time
import main_mod

class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.0002)

logging.getLogger().addHandler(Slow())
logging.getLogger().setLevel(logging.WARNING)
ctx = main_mod.DeviceContext()

async def burst():
    await asyncio.gather(*(ctx.tavi3_move_hand_wait(1, [0] * 6, 0.2, 0.01) for _ in range(1000)),
                         return_exceptions=True)

with ThreadPeak() as seen:
    asyncio.run(burst())
print(seen.peak)
"""


def test_a_burst_of_calls_that_log_takes_no_more_threads_than_pythons_executor_would():
    """Counted threads, not time: the burst's records reach their handlers on at most as many
    threads as the loop's default executor runs (min(32, processors + 4)); the kit's pools grow by
    no more than that to replace them. Beside those: the script's thread, the thread that counts,
    the delivery thread and the record queue's timer, the core workers of the two pools the calls
    use (one per processor each),
    a standby thread and one spare for each of those pools, and for each pool one thread that has
    left it and not yet ended (a standby that found nothing to do: on a loaded machine it may still
    be unwinding when the next standby starts), and likewise one hand-over thread that has left
    its place and not yet ended."""
    processors = os.cpu_count() or 1
    executor = min(32, processors + 4)
    bound = 4 + 2 * processors + executor + 2 * 3 + 1
    peak, _ = run_with_thread_peak(BURST)
    assert peak <= bound, f"{HANDLER_THREAD_BOUND}: {peak} threads at the peak (bound {bound})"


# --- a handler that waits for a call whose records come to it ------------------------------------

# A handler of the kit's records (`LOCKING`: with its lock, as logging's own handlers are; else
# without) that, on the first record of a motion set going and forgotten (on the delivery thread),
# waits for a call whose records come back to it: the kit's call with asyncio.run, or in Python a
# function that logs through the same logger, with asyncio.to_thread. The script says whether the
# handler returned within a few seconds.
WAITS_FOR_ITS_OWN = """
import asyncio, logging, os, sys, threading, time
import main_mod
LOCKING, WAITS_FOR = {locking}, {waits_for!r}
returned = threading.Event()

class WaitsForItsOwn(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.waited = False
    def handle(self, record):
        if LOCKING:
            return super().handle(record)
        self.emit(record)
        return True
    def emit(self, record):
        if self.waited or not record.getMessage().startswith("tavi3_move_hand failed"):
            return
        self.waited = True
        if WAITS_FOR == "kit":
            async def call():
                await main_mod.close_device_handler(
                    main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1))
        else:
            async def call():
                await asyncio.to_thread(logging.getLogger("kx_tavi3_sdk.tests").warning, "mine")
        asyncio.run(call())
        returned.set()

kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(WaitsForItsOwn())
main_mod.DeviceContext().tavi3_move_hand(1, [0] * 6, 0.2, 0.01)
if WAITS_FOR == "python":
    threading.Thread(target=kit.warning, args=("tavi3_move_hand failed (Python's)",),
                     daemon=True).start()
print("returned" if returned.wait(3) else "waits", flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("locking", [True, False], ids=["locking handler", "lock-free handler"])
def test_a_handler_that_waits_for_a_call_whose_records_come_to_it_waits_as_pythons_would(locking):
    """The concurrency page's rule: the thread that hands the call's records over waits for the
    handler's lock, which the waiting handler holds, as with Python's own threads; a handler
    without the lock returns."""
    seen = {}
    for waits_for in ("python", "kit"):
        result = run_python(WAITS_FOR_ITS_OWN.format(locking=locking, waits_for=waits_for),
                            timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        seen[waits_for] = result.stdout.split()
    assert seen["python"] == ["waits" if locking else "returned"], "the control"
    assert seen["kit"] == seen["python"], (HANDLER_WAITS_AS_PYTHONS, seen)
