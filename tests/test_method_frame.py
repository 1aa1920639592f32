"""The method frame through the test copy of the module, whose extra rows cover every shape,
lock policy and argument kind on operations that need no hand."""

import asyncio
import inspect
import logging
import time
import math
import threading

import pytest

from tests.support.fake_schedule import made_again
from tests.support.probe_module import probe_or_skip, wait_for_journal
from tests.support.thread_peak import FEW_THREADS, run_with_thread_peak

TIMED_TARGET = "kx_tavi3_sdk.python.api.tavi3_control"

probe = probe_or_skip()
# A hold that outlasts any wait a case makes on a loaded machine; the case ends it once its waits
# are over.
LONG_HOLD_MS = 60_000


async def ended_early(holder) -> None:
    """Ends a hold of the lock before its time; its journal keeps no "end"."""
    holder.cancel()
    with pytest.raises(asyncio.CancelledError):
        await holder


@pytest.fixture
def ctx():
    context = probe.DeviceContext()
    context.probe_take_journal()
    yield context
    context.probe_take_journal()


# --- shapes ----------------------------------------------------------------------------------


async def test_synchronous_and_blocking_return_at_once_without_a_future(ctx):
    assert ctx.probe_sync(1.5) == 3.0
    assert ctx.probe_blocking(4) == 5
    assert ctx.probe_take_journal() == ["blocking 4"]


async def test_blocking_waits_its_turn_in_the_same_queue_as_awaitables(ctx):
    holder = ctx.probe_hold(1, 150)
    seen = await wait_for_journal(ctx, "start 1")
    value = await asyncio.to_thread(ctx.probe_blocking, 7)
    await holder
    assert value == 8
    assert seen + ctx.probe_take_journal() == ["start 1", "end 1", "blocking 7"]


async def test_launch_returns_none_and_its_task_runs_on(ctx):
    assert ctx.probe_launch(1, 10) is None
    await wait_for_journal(ctx, "launched 1")


async def test_launch_and_wait_yields_the_task_outcome(ctx):
    assert await ctx.probe_launch_wait(3, 0) == 3


async def test_cancelling_a_wait_stops_the_waiting_not_the_task(ctx):
    waiting = ctx.probe_launch_wait(4, 200)
    await asyncio.sleep(0.02)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await wait_for_journal(ctx, "launched 4")


async def test_call_time_check_raises_before_any_work_exists(ctx):
    with pytest.raises(ValueError, match="^Speed must be positive$"):
        ctx.probe_checked(0.0)
    with pytest.raises(ValueError):
        ctx.probe_checked(float("nan"))
    assert await ctx.probe_checked(1.5) == ()
    assert ctx.probe_take_journal() == ["checked 1.5"]


def test_an_awaitable_without_running_loop_raises_and_does_nothing(ctx):
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.probe_hold(1, 0)
    assert ctx.probe_take_journal() == []


async def test_blocking_method_refuses_on_a_thread_of_the_kit(ctx):
    refused = []

    def read_holding(slave, address, count):
        try:
            ctx.probe_blocking(1)
        except RuntimeError as error:
            refused.append(str(error))
        return [0x4142] * count

    probe.set_modbus_read_holding_callback(read_holding)
    probe.set_modbus_read_input_callback(read_holding)
    await ctx.tavi3_get_device_sn(1)
    assert refused == [
        "DeviceContext.probe_blocking() waits for the device and cannot be called from a "
        "thread that runs the kit's asynchronous work"
    ]


async def test_an_exchange_row_reads_through_the_chosen_link(ctx):
    requests = []

    def read_input(slave, address, count):
        requests.append((slave, address, count))
        return [0x5633, 0x2E31] + [0] * (count - 2)

    probe.set_modbus_read_input_callback(read_input)
    assert await ctx.probe_read_text(5, 3030) == "V3.1"
    assert requests == [(5, 3030, 10)]


def test_methods_of_other_classes_bind_convert_and_borrow(ctx):
    counter = ctx.probe_counter()
    assert counter.add(2) is None
    counter.add(n=3)
    assert counter.value() == 5
    with pytest.raises(ValueError, match="^n must not be negative$"):
        counter.add(-1)
    with pytest.raises(TypeError, match=r"^argument 'n': "):
        counter.add("1")
    with pytest.raises(TypeError, match=r"^ProbeCounter.add\(\) missing 1 required positional"):
        counter.add()
    assert type(counter).value.__doc__ == "The value."
    assert list(inspect.signature(type(counter).add).parameters) == ["self", "n"]


# --- the device lock -------------------------------------------------------------------------


async def test_gathered_calls_never_interleave_under_the_lock(ctx):
    results = await asyncio.gather(*(ctx.probe_hold(i, 1) for i in range(20)))
    assert results == [1] * 20
    journal = ctx.probe_take_journal()
    assert len(journal) == 40
    for start, end in zip(journal[::2], journal[1::2]):
        assert start.startswith("start ") and end == "end " + start.split()[1]


async def test_cancelled_waiter_never_runs_and_the_next_gets_the_lock(ctx):
    # Held until the waiter's cancellation has been seen, however late a loaded machine runs it.
    holder = ctx.probe_hold(1, LONG_HOLD_MS)
    seen = await wait_for_journal(ctx, "start 1")
    doomed = ctx.probe_hold(2, 0)
    after = ctx.probe_hold(3, 0)
    await asyncio.sleep(0.02)
    doomed.cancel()
    await asyncio.sleep(0.02)  # the cancellation's callback runs on a later turn of the loop
    await ended_early(holder)
    assert await after == 0
    assert seen + ctx.probe_take_journal() == ["start 1", "start 3", "end 3"]


async def test_cancelling_the_holder_frees_the_lock(ctx):
    holder = ctx.probe_hold(1, 10_000)
    await wait_for_journal(ctx, "start 1")
    holder.cancel()
    assert await asyncio.wait_for(ctx.probe_hold(2, 0), 5) == 0


async def test_timed_lock_gives_up_at_its_deadline_and_leaves_the_queue(ctx):
    # Held past the wait's limit however late a loaded machine starts the wait, then let go.
    holder = ctx.probe_hold(1, LONG_HOLD_MS)
    seen = await wait_for_journal(ctx, "start 1")
    loop = asyncio.get_running_loop()
    started = loop.time()
    with pytest.raises(RuntimeError) as info:
        await ctx.probe_timed(2)
    assert str(info.value) == "probe_timed timed out waiting for DeviceContext lock after 500ms"
    assert loop.time() - started > 0.4
    await ended_early(holder)
    assert await asyncio.wait_for(ctx.probe_hold(3, 0), 10) == 0, "the lock is free again"
    assert seen + ctx.probe_take_journal() == ["start 1", "start 3", "end 3"]


async def test_timed_lock_gives_up_at_its_deadline_while_its_loop_is_stalled(ctx):
    """The deadline does not wait for the caller's loop: a loop that is busy past it (here, until
    after the holder is done) never lets the call run late, on a lock it should have left."""
    async def stalled_wait():
        began = time.monotonic()  # before the hold begins
        holder = ctx.probe_hold(1, 700)
        seen = await wait_for_journal(ctx, "start 1")
        pending = ctx.probe_timed(2)
        # The wait's limit passes before the hold ends only where it began within 200 ms of it.
        in_time = time.monotonic() - began < 0.2
        time.sleep(1.2)  # the stall: past the limit, and past the holder's end
        seen.extend(ctx.probe_take_journal())
        ended_in_the_stall = "end 1" in seen
        try:
            await pending
            outcome = None
        except RuntimeError as error:
            outcome = str(error)
        await holder
        seen.extend(ctx.probe_take_journal())
        return (outcome, seen) if in_time and ended_in_the_stall else None

    outcome, journal = await made_again(
        stalled_wait, "the wait began within 200 ms of the hold, which ended within the stall")
    assert outcome == "probe_timed timed out waiting for DeviceContext lock after 500ms"
    assert journal == ["start 1", "end 1"]


async def test_timed_lock_warns_after_a_long_wait(ctx, caplog):
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")

    async def long_wait():
        caplog.clear()
        began = time.monotonic()  # before the hold begins
        holder = ctx.probe_hold(1, 120)
        await wait_for_journal(ctx, "start 1")
        waiting = ctx.probe_timed(2)
        # A wait that began within 70 ms of the 120 ms hold lasts the 50 ms that earn a record.
        in_time = time.monotonic() - began < 0.07
        try:
            outcome = await waiting
        except RuntimeError as error:
            outcome = error
        await holder
        ctx.probe_take_journal()
        return outcome if in_time else None

    assert await made_again(long_wait, "the wait began within 70 ms of the hold") == ()
    warnings = [r for r in caplog.records if r.name == TIMED_TARGET]
    assert len(warnings) == 1
    assert warnings[0].levelno == logging.WARNING
    text = warnings[0].getMessage()
    assert text.startswith("probe_timed waited ") and text.endswith("ms for DeviceContext lock")
    assert 50 <= int(text.split()[2][:-2]) < 5000


def test_ten_thousand_timed_lock_waiters_hold_no_thread():
    """Calls with a time limit on the lock wait in its queue without a thread: behind a holder that
    outlasts the limit they all give up at it; behind a short one they all run."""
    # The lock's queue is what counts here: the waiters' "waited" Warn records, one per call,
    # each handed over by the worker that made it, are left out of it.
    peak, summary = run_with_thread_peak(f"""
        import logging
        logging.getLogger({TIMED_TARGET!r}).setLevel(logging.ERROR)
""" + """
        from tests.support.probe_module import load_probe, wait_for_journal
        probe = load_probe()
        async def waiters(hold_ms, n):
            ctx = probe.DeviceContext()
            holder = ctx.probe_hold(1, hold_ms)
            seen = await wait_for_journal(ctx, "start 1")
            outcomes = await asyncio.gather(*(ctx.probe_timed(2) for _ in range(n)),
                                            return_exceptions=True)
            if hold_ms > 1000:  # held until every waiter gave up, then let go
                holder.cancel()
            await asyncio.gather(holder, return_exceptions=True)
            journal = seen + ctx.probe_take_journal()
            return sorted({str(o) for o in outcomes}), journal.count("timed 2"), len(journal)
        async def main():
            with ThreadPeak() as threads:
                late = await waiters(60_000, 10000)
                in_time = await waiters(50, 1000)
            print(threads.peak)
            print(late, in_time)
        asyncio.run(main())
    """)
    timed_out = "probe_timed timed out waiting for DeviceContext lock after 500ms"
    assert summary == f"{([timed_out], 0, 1)} {(['()'], 1000, 1002)}"
    assert peak < FEW_THREADS


# --- arguments -------------------------------------------------------------------------------


def kinds_args(**changes):
    args = dict(
        u8=255,
        u16=65535,
        u64=2**64 - 1,
        f32=0.5,
        enabled=True,
        baudrate=probe.Baudrate.Baud5Mbps,
        reals=[1, 2.5],
        text="hé",
        config=probe.CollisionProtectionConfig(),
    )
    args.update(changes)
    return args


async def test_every_kind_converts(ctx):
    text = await ctx.probe_kinds(**kinds_args())
    assert text == f"255 65535 {2**64 - 1} 0.5 true Baud5Mbps [1,2.5] hé 800"
    for reals in [(1.0,), range(2), b"\x01"]:
        assert await ctx.probe_kinds(**kinds_args(reals=reals))
    assert (await ctx.probe_kinds(**kinds_args(u8=True))).startswith("1 ")
    assert " inf " in await ctx.probe_kinds(**kinds_args(f32=1e40))


class RaisesFromIndex:
    def __index__(self):
        raise TypeError("bad index") from KeyError("root")


@pytest.mark.parametrize(
    "name, value, exc, text",
    [
        ("u8", 256, OverflowError, "out of range integral type conversion attempted"),
        ("u8", -1, OverflowError, "out of range integral type conversion attempted"),
        ("u16", 65536, OverflowError, "out of range integral type conversion attempted"),
        ("u8", 1.0, TypeError, "argument 'u8': 'float' object cannot be interpreted as an integer"),
        ("u8", "1", TypeError, "argument 'u8': 'str' object cannot be interpreted as an integer"),
        ("u16", probe.ControlMode.Current, TypeError, "argument 'u16': "),
        ("u64", -1, OverflowError, None),
        ("f32", "x", TypeError, "argument 'f32': must be real number, not str"),
        ("enabled", 1, TypeError, "argument 'enabled': 'int' object is not an instance of 'bool'"),
        ("enabled", None, TypeError, "argument 'enabled': 'None' is not an instance of 'bool'"),
        ("baudrate", 1, TypeError, "argument 'baudrate': 'int' object is not an instance of"),
        ("baudrate", probe.BaudrateCAN.Baud5Mbps, TypeError, "argument 'baudrate': "),
        ("reals", "12", TypeError, "argument 'reals': Can't extract `str` to `Vec`"),
        ("reals", {1.0}, TypeError, "argument 'reals': 'set' object is not an instance of 'Sequence'"),
        ("reals", [1.0, "x"], TypeError, "argument 'reals': must be real number, not str"),
        ("text", 3, TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
        ("config", {}, TypeError, "argument 'config': 'dict' object is not an instance of"),
    ],
)
async def test_conversion_errors_raise_at_call(ctx, name, value, exc, text):
    with pytest.raises(exc) as info:
        ctx.probe_kinds(**kinds_args(**{name: value}))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)
    assert ctx.probe_take_journal() == []


async def test_a_wrapped_type_error_carries_the_inner_errors_cause(ctx):
    with pytest.raises(TypeError) as info:
        ctx.probe_kinds(**kinds_args(u8=RaisesFromIndex()))
    assert str(info.value) == "argument 'u8': bad index"
    assert isinstance(info.value.__cause__, KeyError)


async def test_config_is_copied_at_the_call(ctx):
    config = probe.CollisionProtectionConfig()
    pending = ctx.probe_kinds(**kinds_args(config=config))
    config.max_current = 1.0
    assert (await pending).endswith(" 800")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c: c.probe_hold(1), "DeviceContext.probe_hold() missing 1 required positional "
         "argument: 'ms'"),
        (lambda c: c.probe_hold(), "DeviceContext.probe_hold() missing 2 required positional "
         "arguments: 'tag' and 'ms'"),
        (lambda c: c.probe_hold(1, 2, 3), "DeviceContext.probe_hold() takes 2 positional "
         "arguments but 3 were given"),
        (lambda c: c.probe_hold(1, ms=2, x=3), "DeviceContext.probe_hold() got an unexpected "
         "keyword argument 'x'"),
        (lambda c: c.probe_hold(1, 2, tag=1), "DeviceContext.probe_hold() got multiple values "
         "for argument 'tag'"),
    ],
)
async def test_binding_errors_name_the_method(ctx, call, text):
    with pytest.raises(TypeError) as info:
        call(ctx)
    assert str(info.value) == text


def test_signatures_come_from_the_rows():
    names = list(inspect.signature(probe.DeviceContext.probe_kinds).parameters)
    assert names == ["self", "u8", "u16", "u64", "f32", "enabled", "baudrate", "reals",
                     "text", "config"]
    assert probe.DeviceContext.probe_hold.__doc__ == "Hold the lock."
    assert list(inspect.signature(probe.DeviceContext.probe_take_journal).parameters) == ["self"]


def test_every_thread_gets_its_own_answer(ctx):
    results = []

    def worker(i):
        results.append(ctx.probe_sync(float(i)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [2.0 * i for i in range(8)]
    assert not math.isnan(sum(results))
