"""The bridge from the kit's native work to asyncio futures."""

import asyncio
import contextvars
import os
import sys
import textwrap
import threading

import pytest

import main_mod
from tests.support.python_process import run_python
from tests.support.thread_peak import FEW_THREADS, run_with_thread_peak
from tests.support.waits import eventually


def test_awaitable_needs_a_running_loop():
    ctx = main_mod.DeviceContext()
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.close()


async def test_awaitable_is_a_future_of_the_running_loop():
    fut = main_mod.DeviceContext().close()
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert await fut == ()


async def test_many_gathered_awaitables_all_complete():
    ctx = main_mod.DeviceContext()
    results = await asyncio.wait_for(asyncio.gather(*(ctx.close() for _ in range(500))), 30)
    assert results == [()] * 500


async def test_cancelled_future_stays_cancelled_and_the_context_stays_usable():
    ctx = main_mod.DeviceContext()
    futures = [ctx.close() for _ in range(50)]
    for f in futures[::2]:
        f.cancel()
    done = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 30)
    for i, outcome in enumerate(done):
        if i % 2 == 0:
            assert isinstance(outcome, asyncio.CancelledError)
        else:
            assert outcome == ()
    assert await ctx.close() == ()


async def test_a_state_only_call_on_a_free_context_is_done_when_returned():
    """Nothing to wait for: no thread hop, the future is complete before the caller sees it. The
    same call behind a busy lock waits for its turn (see the burst test below)."""
    ctx = main_mod.DeviceContext()
    for fut in (ctx.set_hardware_type(1, main_mod.ZelkoHardwareType.Tavi3Vexar),
                ctx.tavi3_set_touch_vendor(1, main_mod.TouchVendor.Matrix)):
        assert fut.done() and fut.get_loop() is asyncio.get_running_loop()
        assert await fut == ()


async def test_the_singletons_the_kit_hands_back_keep_their_references():
    """The one abi3 build may be made with a later interpreter's headers, whose returns of None,
    True and False take no reference; on 3.11 each such return would cost the singleton one,
    until the interpreter frees it and aborts. Awaited calls that end on the loop's callback and
    a property of False, many times over, leave their counts where they were (from 3.12 on, where
    the singletons are immortal, their counts stand still whatever a return does)."""
    ctx = main_mod.DeviceContext()
    before = sys.getrefcount(None), sys.getrefcount(False)
    for _ in range(500):
        await main_mod.close_device_handler(
            main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1))
        assert ctx.is_mock is False
    after = sys.getrefcount(None), sys.getrefcount(False)
    assert after[0] > before[0] - 100 and after[1] > before[1] - 100, (before, after)


async def test_completion_runs_in_the_callers_context():
    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    seen = []
    fut = main_mod.DeviceContext().close()
    fut.add_done_callback(lambda f: seen.append(var.get()))
    await fut
    await eventually(lambda: seen, what="the done callback")
    assert seen == ["caller"]


def test_awaitables_on_loops_of_several_threads():
    errors = []

    def worker():
        try:
            async def run():
                ctx = main_mod.DeviceContext()
                for _ in range(50):
                    assert await ctx.close() == ()
            asyncio.run(run())
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors


def test_two_threads_making_the_first_awaitables_together_never_deadlock():
    """The first awaitable looks up asyncio and contextvars; here that lookup gives the GIL up
    (an import hook that sleeps) while a second thread makes its first awaitable."""
    result = run_python("""
        import asyncio, builtins, threading, time
        import main_mod
        from tests.support.waits import eventually_sync
        real_import = builtins.__import__
        looking_up = threading.Event()
        def slow_import(name, *args, **kwargs):
            if name in ("asyncio", "contextvars") and threading.current_thread().name == "first":
                looking_up.set()
                time.sleep(0.3)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = slow_import
        started = threading.Barrier(2)
        def close_once():
            async def close():
                started.wait()
                if threading.current_thread().name == "second":
                    # Arrives while "first" is inside the lookup.
                    eventually_sync(looking_up.is_set, what='"first" inside the lookup')
                return await main_mod.DeviceContext().close()
            print(threading.current_thread().name, asyncio.run(close()), flush=True)
        threads = [threading.Thread(target=close_once, name=name) for name in ("first", "second")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    """, timeout=30)
    assert result.returncode == 0, result.stderr[-2000:]
    assert sorted(result.stdout.splitlines()) == ["first ()", "second ()"]


def test_a_loop_that_cannot_watch_a_descriptor_still_gets_its_results():
    class WithoutReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def calls():
        ctx = main_mod.DeviceContext()
        return await asyncio.wait_for(asyncio.gather(*(ctx.close() for _ in range(50))), 30)

    loop = WithoutReaders()
    try:
        assert loop.run_until_complete(calls()) == [()] * 50
    finally:
        loop.close()


def test_a_closed_loop_gives_its_descriptor_back():
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    async def calls():
        ctx = main_mod.DeviceContext()
        assert await asyncio.gather(*(ctx.close() for _ in range(5))) == [()] * 5

    asyncio.run(calls())
    before = open_descriptors()
    for _ in range(20):
        asyncio.run(calls())
    assert open_descriptors() - before < 5


# The kit's side of the thread tests below: its module, quiet, and a host read of a firmware text.
KIT = """
import main_mod
from main_mod import TouchVendor, ZelkoHardwareType
main_mod.init_logging(main_mod.LogLevel.Warn)

def read_input(slave, address, count):
    return [0x5631] + [0] * (count - 1)  # the firmware text "V1"
main_mod.set_modbus_read_input_callback(read_input)
"""

# Each call needs the context's lock: state only, a port closed (none is open), a host read.
LOCKED_CALLS = {
    "set_hardware_type": ("ctx.set_hardware_type(1, ZelkoHardwareType.Tavi3Vexar)", ()),
    "tavi3_set_touch_vendor": ("ctx.tavi3_set_touch_vendor(1, TouchVendor.Matrix)", ()),
    "close": ("ctx.close()", ()),
    "tavi3_get_device_fw_version": ("ctx.tavi3_get_device_fw_version(1)", "V1"),
}
# And one that takes no lock at all, and one that takes the slave's update lock instead: the
# aborts queue there one behind another.
GATHERED_CALLS = {**LOCKED_CALLS,
                  "tavi3_get_servo_lpf_alpha": ("ctx.tavi3_get_servo_lpf_alpha()", 1.0),
                  "tavi3_abort_dfu": ("ctx.tavi3_abort_dfu(1)", ())}


# The script's first host read holds the context's lock until the script sets `gate`; `entered` is
# set once it does.
HELD_BY_THE_FIRST_READ = """
from tests.support.waits import eventually
entered, gate = threading.Event(), threading.Event()
def slow_first_read(slave, address, count):
    if not entered.is_set():
        entered.set()
        gate.wait(60)
    return read_input(slave, address, count)
main_mod.set_modbus_read_input_callback(slow_first_read)
"""


def gathered_peak(script: str, prelude: str = "") -> tuple[int, str]:
    return run_with_thread_peak(KIT + prelude + textwrap.dedent(script))


@pytest.mark.parametrize("loop_kind", ["selector", "without_readers"])
@pytest.mark.parametrize("method", sorted(GATHERED_CALLS))
def test_ten_thousand_gathered_calls_keep_to_a_few_threads(method, loop_kind):
    """The loop's very first calls, gathered before any is done: each completion goes through the
    loop's batched delivery, none takes a thread of its own (one per call would be hundreds). A
    loop that cannot watch a descriptor is woken through its thread-safe scheduling instead."""
    call, expected = GATHERED_CALLS[method]
    peak, summary = gathered_peak(f"""
        class WithoutReaders(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError
        async def gathered():
            ctx = main_mod.DeviceContext()
            with ThreadPeak() as threads:
                results = await asyncio.wait_for(
                    asyncio.gather(*({call} for _ in range(10000))), 200)
            print(threads.peak)
            print(len(results), {{repr(r) for r in results}})
        loop = WithoutReaders() if {loop_kind!r} == "without_readers" else asyncio.new_event_loop()
        try:
            loop.run_until_complete(gathered())
        finally:
            loop.close()
    """)
    assert summary == f"10000 {{{repr(expected)!r}}}"
    assert peak < FEW_THREADS


def test_ten_thousand_calls_waiting_for_a_busy_context_hold_no_thread():
    """A host read holds the context's lock while calls of every locked kind arrive: they wait in
    the lock's queue without a thread, none is done before the lock is free, and then all are
    done with their own results."""
    names = sorted(LOCKED_CALLS)
    makers = ", ".join(f"lambda: {LOCKED_CALLS[name][0]}" for name in names)
    peak, summary = gathered_peak(prelude=HELD_BY_THE_FIRST_READ, script=f"""
        async def burst():
            ctx = main_mod.DeviceContext()
            makers = [{makers}]
            with ThreadPeak() as threads:
                holder = ctx.tavi3_get_device_fw_version(1)
                await eventually(entered.is_set, what="the holder's read")
                waiting = [makers[i % len(makers)]() for i in range(10000)]
                await asyncio.sleep(0.2)
                early = sum(f.done() for f in waiting)
                gate.set()
                results = await asyncio.wait_for(asyncio.gather(holder, *waiting), 200)
            print(threads.peak)
            kinds = [results[1 + i::len(makers)] for i in range(len(makers))]
            print(early, repr(results[0]), [sorted({{repr(r) for r in kind}}) for kind in kinds])
        asyncio.run(burst())
    """)
    expected = [[repr(LOCKED_CALLS[name][1])] for name in names]
    assert summary == f"0 'V1' {expected!r}"
    assert peak < FEW_THREADS


def test_ten_thousand_servo_drag_starts_run_out_of_time_behind_a_busy_context_without_a_thread():
    """A start waits at most 500 ms for the context's lock, in the lock's queue: a crowd of them
    behind a holder takes no thread each, and every one ends with its time-out once its bound
    has passed, having changed nothing."""
    peak, summary = gathered_peak(prelude=HELD_BY_THE_FIRST_READ, script="""
        async def burst():
            ctx = main_mod.DeviceContext()
            with ThreadPeak() as threads:
                holder = ctx.tavi3_get_device_fw_version(1)
                await eventually(entered.is_set, what="the holder's read")
                starts = [ctx.tavi3_start_servo_drag(1, 2, 10.0, 1.0, 0.1, 0.0, 10, 0, 3, 5.0)
                          for _ in range(10000)]
                outcomes = await asyncio.wait_for(asyncio.gather(*starts, return_exceptions=True), 200)
                gate.set()
                await holder
            print(threads.peak)
            print(sorted({repr(o) for o in outcomes}), await ctx.tavi3_get_servo_filter_mode())
        asyncio.run(burst())
    """)
    timed_out = RuntimeError("start_servo_drag J2 timed out waiting for DeviceContext lock after 500ms")
    assert summary == f"{[repr(timed_out)]!r} 0"
    assert peak < FEW_THREADS


# Ten thousand motions of one joint on one context, each newer one ending the one before at its
# next step; the host takes every command, so the last one completes.
MOTIONS = {
    "gathered_waits": """
        results = await asyncio.wait_for(asyncio.gather(
            *(ctx.tavi3_move_joint_wait(1, 2, 10.0, 0.1, 0.01) for _ in range(10000))), 200)
    """,
    # The speed form's waits also launch their motions: none holds a thread while its motion runs
    # (a waiter that did would hold the threads the motions need, and none would end).
    "gathered_speed_waits": """
        results = await asyncio.wait_for(asyncio.gather(
            *(ctx.tavi3_move_hand_with_speed_wait(1, [0.0] * 21, 100.0, 0.01)
              for _ in range(10000))), 200)
    """,
    # The last waited motion queues behind every launched one for each of its steps, so its end
    # comes after theirs.
    "launched_then_one_waited": """
        launched = [ctx.tavi3_move_joint(1, 2, 10.0, 0.1, 0.01) for _ in range(10000)]
        results = launched + [await asyncio.wait_for(
            ctx.tavi3_move_joint_wait(1, 2, 10.0, 0.1, 0.01), 200)]
    """,
}


@pytest.mark.parametrize("form", sorted(MOTIONS))
def test_ten_thousand_motions_keep_to_a_few_threads(form):
    """A motion waits for the context's lock in the lock's queue, for its start and for every
    step after it, without a thread: a crowd of them takes no thread each (hundreds)."""
    body = textwrap.indent(textwrap.dedent(MOTIONS[form]), " " * 16)
    peak, summary = gathered_peak(f"""
        main_mod.set_modbus_read_input_callback(lambda slave, address, count: [0] * count)
        main_mod.set_modbus_write_callback(lambda slave, address, values: None)
        async def motions():
            ctx = main_mod.DeviceContext()
            with ThreadPeak() as threads:
{body}
            print(threads.peak)
            print(len(results), sorted({{repr(r) for r in results}}))
        asyncio.run(motions())
    """)
    launched = form == "launched_then_one_waited"
    expected = ["()", "None"] if launched else ["()"]
    assert summary == f"{10000 + launched} {expected!r}"
    assert peak < FEW_THREADS
