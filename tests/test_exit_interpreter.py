"""Interpreter exit: the kit's threads and the host's daemon threads meet a finalizing interpreter
without aborting it, and atexit handlers can still use the kit."""

from __future__ import annotations

from textwrap import dedent

from tests.support.python_process import run_python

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
