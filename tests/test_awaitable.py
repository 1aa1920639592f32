"""The bridge from the kit's native work to asyncio futures."""

import asyncio
import contextvars
import os
import threading

import pytest

import main_mod
from tests.support.python_process import run_python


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


async def test_completion_runs_in_the_callers_context():
    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    seen = []
    fut = main_mod.DeviceContext().close()
    fut.add_done_callback(lambda f: seen.append(var.get()))
    await fut
    await asyncio.sleep(0)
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
        real_import = builtins.__import__
        def slow_import(name, *args, **kwargs):
            if name in ("asyncio", "contextvars") and threading.current_thread().name == "first":
                time.sleep(0.3)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = slow_import
        started = threading.Barrier(2)
        def close_once():
            async def close():
                started.wait()
                if threading.current_thread().name == "second":
                    time.sleep(0.1)  # arrives while "first" is inside the lookup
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


def test_ten_thousand_calls_gathered_on_one_context_keep_to_a_few_threads():
    """Calls waiting for a busy context hold no thread: the process's threads, counted whenever
    the host read runs, stay far below one per call."""
    result = run_python("""
        import asyncio, os
        import main_mod
        main_mod.init_logging(main_mod.LogLevel.Warn)
        def threads():
            return len(os.listdir("/proc/self/task"))
        peak = threads()
        def read_input(slave, address, count):
            global peak
            peak = max(peak, threads())
            return [0x5631] + [0] * (count - 1)
        main_mod.set_modbus_read_input_callback(read_input)
        async def gathered():
            ctx = main_mod.DeviceContext()
            assert await ctx.tavi3_get_device_fw_version(1) == "V1"  # the loop is set up
            calls = [ctx.tavi3_get_device_fw_version(1) for _ in range(10000)]
            return await asyncio.wait_for(asyncio.gather(*calls), 100)
        assert asyncio.run(gathered()) == ["V1"] * 10000
        print(peak)
    """, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert int(result.stdout) < 64
