"""What only a process of its own shows about a running data collector. Interpreter exit: its
thread meets a finalizing interpreter (host callables, log records) without aborting or hanging
the process, and an atexit handler can still stop and join it. Ctrl-C: a wait for it ends at once
with KeyboardInterrupt, and the collector runs on."""

from __future__ import annotations

from textwrap import dedent

import pytest

from tests.support.python_process import assert_exits_cleanly, run_python

# A running collector whose every cycle calls a host callable and, with `failing`, logs a
# warning at its first error: both need the interpreter lock.
COLLECTOR = """
import logging, sys, main_mod
from tests.support.waits import eventually_sync
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
def read_input(slave, address, count):
    if FAILING:
        raise RuntimeError("unplugged")
    return [0] * count
main_mod.set_modbus_read_input_callback(read_input)
buffer = main_mod.Tavi3MotorStatusBuffer(10)
collector = main_mod.DataCollector.new_tavi3_basic(
    main_mod.DeviceContext(), buffer, 1, 1000)
assert collector.start()
if not FAILING:
    eventually_sync(lambda: buffer.sequence() >= 20, what="twenty samples")
time.sleep(0.05)
"""

# Keeps the interpreter finalizing for a while with the interpreter lock free (see
# tests/test_exit_interpreter.py), so that the collector's thread asks for it meanwhile.
SLOW_FINALIZATION = """
import os, sys, time
class SlowFinalization:
    def __del__(self, sleep=time.sleep, write=os.write):
        sleep(0.5)
        write(1, b"finalized\\n")
sys.ps1 = SlowFinalization()
"""


@pytest.mark.parametrize("failing", [False, True])
@pytest.mark.parametrize("slow_finalization", [False, True])
def test_exit_with_a_collector_running(failing, slow_finalization):
    script = (SLOW_FINALIZATION if slow_finalization else "import time\n") + dedent(f"""
        FAILING = {failing}
    """) + COLLECTOR + 'print("leaving", flush=True)\n'
    expected = ["leaving", "finalized"] if slow_finalization else ["leaving"]
    assert_exits_cleanly(script, expected)


def test_atexit_handler_can_stop_and_join_a_running_collector():
    result = run_python("import time\nFAILING = False\n" + COLLECTOR + dedent("""
        import atexit
        def at_exit():
            collector.stop()
            collector.wait()
            print("joined", collector.is_running(), buffer.sequence() > 0, flush=True)
        atexit.register(at_exit)
        print("leaving", flush=True)
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["leaving", "joined False True"]
    assert "Tavi3 data collector stopped" in result.stderr


def test_collector_runtime_refused_ends_the_run_and_clears_running():
    """COLLECTOR_THREADS=0 refuses the collector runtime: the thread ends at once, `is_running`
    says so, the join reports the failure, and a later start tries again."""
    result = run_python("""
        import logging, os, sys
        os.environ["COLLECTOR_THREADS"] = "0"  # read when the first collector thread needs it
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout,
                            format="%(levelname)s %(message)s")
        import main_mod
        from tests.support.waits import eventually_sync
        collector = main_mod.DataCollector.new_tavi3_basic(
            main_mod.DeviceContext(), main_mod.Tavi3MotorStatusBuffer(1))
        for _ in range(2):
            started = collector.start()
            eventually_sync(lambda: not collector.is_running(), what="the end of the refused run")
            running = collector.is_running()
            collector.wait()
            print("run", started, running, flush=True)
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    run = [
        "ERROR Data collector thread failed: Worker threads cannot be set to 0",
        "ERROR Data collector thread join failed: Any { .. }",
        "run True False",
    ]
    assert result.stdout.splitlines() == run + run


def test_a_collector_run_then_close_leaves_the_interpreter_sound():
    """The collector's thread gives its Python thread state back when it ends; the thread that
    then closes the context keeps its own (deleting another thread's state unbinds the deleting
    thread's own from 3.12 on, and the next release aborted the process)."""
    assert_exits_cleanly("import time\nFAILING = False\n" + COLLECTOR + dedent("""
        import asyncio
        collector.stop()
        collector.wait()
        async def close(context):
            await context.close()
        for _ in range(3):
            asyncio.run(close(main_mod.DeviceContext()))
            before = buffer.sequence()
            assert collector.start()
            eventually_sync(lambda: buffer.sequence() > before, what="a sample of the new run")
            collector.stop()
            collector.wait()
        print("closed", buffer.sequence() > 0, flush=True)
    """), ["closed", "True"])


def test_ctrl_c_ends_a_wait_at_once_and_a_later_wait_still_joins():
    result = run_python("""
        import os, signal, threading, time
        import main_mod
        from tests.support.waits import eventually_sync
        main_mod.set_modbus_read_input_callback(lambda slave, address, count: [0] * count)
        buffer = main_mod.Tavi3MotorStatusBuffer(10)
        collector = main_mod.DataCollector.new_tavi3_basic(
            main_mod.DeviceContext(), buffer, 1, 200)
        assert collector.start()
        sent = []
        def ctrl_c():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.3, ctrl_c).start()
        try:
            collector.wait()
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted after", time.monotonic() - sent[0], flush=True)
        before = buffer.sequence()
        eventually_sync(lambda: buffer.sequence() > before, what="a sample after the interrupt")
        print("running", collector.is_running(), buffer.sequence() > before, flush=True)
        collector.stop()
        print("joined", collector.wait(), collector.is_running(), flush=True)
    """, timeout=30)
    assert result.returncode == 0, result.stderr[-2000:]
    interrupted, running, joined = result.stdout.splitlines()
    word, after, delay = interrupted.split()
    assert (word, after) == ("interrupted", "after")
    # A wait slice is 50 ms; a wait deaf to Ctrl-C would end only with the collector, never: the
    # bound is slack for a loaded machine alone.
    assert float(delay) < 5.0
    assert running == "running True True"
    assert joined == "joined None False"
