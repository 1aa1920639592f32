"""Ctrl-C while a handler of a call's own record runs on the calling thread: the call raises the
KeyboardInterrupt once its work is done, as Python's logging lets it out of a logging call. Each
case runs in a process of its own, beside a pure-Python control that logs the same way."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap

import pytest

from tests.support.python_process import CHILD, kit_env

pytestmark = pytest.mark.bound(120)

# A handler that sleeps on the first record of `logger` it gets on the main thread, once it has
# said so, until Ctrl-C interrupts it; the script reports whether `run()` returned or raised.
SCRIPT = """
import asyncio, logging, sys, threading, time
import main_mod

class Sleeps(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.slept = False
    def emit(self, record):
        if self.slept or threading.current_thread() is not threading.main_thread():
            return
        if not record.name.startswith("{logger}"):
            return
        self.slept = True
        print("handling", flush=True)
        # asyncio.run takes Ctrl-C as a cancellation of its task, which the handler sees.
        task = asyncio.current_task() if asyncio._get_running_loop() else None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (task and task.cancelling()):
            time.sleep(0.02)

logging.getLogger().addHandler(Sleeps())
logging.getLogger().setLevel(logging.DEBUG)

async def awaited():
    {awaited}

def run():
{run}

try:
    run()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("raised KeyboardInterrupt", flush=True)
"""

# A call that makes an Info record on the calling thread, one that makes a Debug record on the
# loop's thread when awaited, and the control's record, logged by Python where the call is made.
KIT_SYNC = "main_mod.init_logging(main_mod.LogLevel.Info)"
KIT_AWAITED = ("await main_mod.DeviceContext().set_hardware_type(9, "
               "main_mod.ZelkoHardwareType.Tavi3Vexar)")
PYTHON = "logging.getLogger('tests.interrupt').info('the same record')"

# How the script runs the call: on the main thread, or awaited on an event loop there.
RUNS = {
    "sync": "    {call}",
    "asyncio.run": "    asyncio.run(awaited())",
    "run_until_complete": "    asyncio.new_event_loop().run_until_complete(awaited())",
}
CASES = [("sync", KIT_SYNC), ("asyncio.run", KIT_AWAITED), ("run_until_complete", KIT_AWAITED)]


def interrupted(run: str, call: str, logger: str) -> str:
    """What the script printed after Ctrl-C reached it while its handler slept."""
    code = SCRIPT.format(awaited=call, run=RUNS[run].format(call=call), logger=logger)
    process = subprocess.Popen([*CHILD, sys.executable, "-c", textwrap.dedent(code)], text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=kit_env())
    try:
        assert process.stdout.readline() == "handling\n", process.stderr.read()[-2000:]
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, stderr[-2000:]
    return stdout.strip()


@pytest.mark.parametrize("run, kit_call", CASES, ids=[run for run, _ in CASES])
def test_ctrl_c_in_a_handler_of_a_calls_own_record_reaches_the_caller(run, kit_call):
    python = interrupted(run, PYTHON, "tests.interrupt")
    assert python == "raised KeyboardInterrupt", "the control"
    kit = interrupted(run, kit_call, "kx_tavi3_sdk")
    assert kit == python, \
        "a handler's KeyboardInterrupt on the calling thread reaches the caller, as Python's"
