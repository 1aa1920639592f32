"""Interpreter exit: the kit's threads and the host's daemon threads meet a finalizing interpreter
without aborting it, and atexit handlers can still use the kit."""

from __future__ import annotations

import re
import time
from textwrap import dedent

import pytest

from tests.support.python_process import run_python

# An exit that hangs fails here, well within the suite's bound.
pytestmark = pytest.mark.bound(120)

# Keeps the interpreter finalizing for a while with the GIL free: an object that `sys` drops
# early in finalization, after every atexit handler, sleeps in its __del__. Anything it reports
# goes straight to file descriptor 1: sys.stdout may be gone by then.
SLOW_FINALIZATION = """
import os, sys, time
class SlowFinalization:
    def __del__(self, sleep=time.sleep, write=os.write, sys=sys):
        write(1, b"finalizing %d\\n" % sys.is_finalizing())
        sleep(1.0)
        write(1, b"finalized\\n")
sys.ps1 = SlowFinalization()
"""


def test_daemon_thread_inside_a_synchronous_call_at_exit_is_ended_quietly():
    """A daemon thread keeps opening an adapter on a silent pseudo-terminal; each open waits with
    the GIL released and takes the GIL back as the interpreter finalizes."""
    result = run_python(SLOW_FINALIZATION + dedent("""
        import os, threading, tty, logging
        logging.disable(logging.CRITICAL)
        import main_mod
        from tests.support.waits import eventually_sync
        master, slave = os.openpty()
        tty.setraw(slave)
        port = os.ttyname(slave)
        opening = threading.Event()
        def reopen_forever():
            while True:
                opening.set()
                try:
                    main_mod.init_zqwl_canfd(port)
                except RuntimeError:
                    pass
                main_mod.close_zqwl()
        threading.Thread(target=reopen_forever, daemon=True).start()
        # Each open waits on the silent line for a while: the exit comes inside one.
        eventually_sync(opening.is_set, what="the first open")
        print("leaving", flush=True)
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["leaving", "finalizing", "1", "finalized"]


def test_atexit_handler_registered_before_the_import_can_await_the_kit():
    """A "put the hand at rest" handler registered before the import runs after the kit's own
    import-time set-up: its host callable is called and its awaitable completes."""
    result = run_python("""
        import asyncio, atexit
        def at_rest():
            import main_mod
            async def read():
                ctx = main_mod.DeviceContext()
                return await asyncio.wait_for(ctx.tavi3_get_device_fw_version(1), 10)
            print("at rest:", asyncio.run(read()), flush=True)
        atexit.register(at_rest)
        import main_mod
        def read_input(slave, address, count):
            return [0x5631] + [0] * (count - 1)
        main_mod.set_modbus_read_input_callback(read_input)
        print("leaving", flush=True)
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["leaving", "at rest: V1"]


def test_awaitable_made_once_finalization_began_raises_at_once():
    result = run_python(SLOW_FINALIZATION + dedent("""
        import asyncio, main_mod
        class LateUser:
            def __init__(self):
                self.loop = asyncio.new_event_loop()
                self.ctx = main_mod.DeviceContext()
            def __del__(self, write=os.write, wait_for=asyncio.wait_for):
                async def close():
                    return await wait_for(self.ctx.close(), 10)
                try:
                    outcome = repr(self.loop.run_until_complete(close()))
                except BaseException as e:
                    outcome = f"{type(e).__name__}: {e}"
                self.loop.close()
                write(1, f"late: {outcome}\\n".encode())
        sys.ps2 = LateUser()
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    assert ("late: RuntimeError: Python interpreter is finalizing: no new awaitable can be made"
            in result.stdout.splitlines()), result.stdout


# --- a log handler still at work when the exit's bound for the records passes -------------------

# A handler of the kit's records that is still busy when the kit's exit hook gives up on it, and
# what the exit then waits for: the script's own end and the kit's 2 s, or `logging`'s shutdown,
# which waits for a handler's lock as it would in a pure-Python program.
BUSY_HANDLERS = {
    # Runs Python code for 6 s without the handler's lock: finalization begins meanwhile.
    "runs python past the bound": """
class Busy(logging.Handler):
    def handle(self, record):
        end = time.monotonic() + 6
        while time.monotonic() < end:
            sum(range(1000))
        return True
""",
    # Never ends.
    "spins in a filter": """
class Busy(logging.Handler):
    def filter(self, record):
        while True:
            pass
""",
    # Holds its lock for 4 s: logging's shutdown waits for it.
    "blocks in emit behind its lock": """
class Busy(logging.Handler):
    def emit(self, record):
        time.sleep(4)
""",
}
EXIT_WITH_A_BUSY_HANDLER = """
import logging, sys, time
{handler}
kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(Busy(logging.DEBUG))
import main_mod
# Motions set going and forgotten: their records (they fail at once) go to the delivery thread.
for slave in (1, 2, 3):
    main_mod.DeviceContext().tavi3_move_hand(slave, [0] * 6, 0.2, 0.01)
time.sleep(0.5)
print("leaving", flush=True)
sys.exit(3)
"""


@pytest.mark.parametrize("handler", BUSY_HANDLERS.values(), ids=BUSY_HANDLERS.keys())
def test_exit_with_a_handler_still_busy_ends_as_a_daemon_thread_would_let_it(handler):
    """The script's status, the count of what was never handed over, no signal, and an end within
    the exit's bound (or once logging's shutdown has the handler's lock)."""
    started = time.monotonic()
    result = run_python(EXIT_WITH_A_BUSY_HANDLER.format(handler=handler), timeout=60)
    took = time.monotonic() - started
    assert result.returncode == 3, (result.returncode, result.stderr[-2000:])
    assert result.stdout.split() == ["leaving"]
    assert re.search(r"^kx-tavi3-sdk: [1-9]\d* log records were not handed to Python logging "
                     r"before exit$", result.stderr, re.M), result.stderr[-2000:]
    assert took < 30, "seconds to the process's end"
