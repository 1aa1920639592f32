"""Python thread states of the kit's threads: each thread has one while it lives, and a pool
thread that retires gives its state back."""

from __future__ import annotations

from tests.support.python_process import run_python


def test_retired_pool_threads_give_their_thread_states_back():
    """A burst of host calls that wait together (on a loop whose executor is as wide) grows the
    bridge pool by extra threads, each
    with a thread state; once the extra threads have retired (after their idle keep-alive), no
    thread state is left without a thread."""
    result = run_python("""
        import asyncio, ctypes, os, threading, time
        from concurrent.futures import ThreadPoolExecutor
        import main_mod
        from tests.support.waits import eventually, eventually_sync

        api = ctypes.pythonapi  # its calls keep the GIL: the list does not change under them
        api.PyInterpreterState_Main.restype = ctypes.c_void_p
        api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
        api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
        api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
        api.PyThreadState_Next.restype = ctypes.c_void_p

        def thread_states():
            n, state = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
            while state:
                n, state = n + 1, api.PyThreadState_Next(state)
            return n

        def threads():
            return len(os.listdir("/proc/self/task"))

        release = threading.Event()
        entered = []
        def read_input(slave, address, count):
            entered.append(slave)
            release.wait(10)
            return [0] * count
        main_mod.set_modbus_read_input_callback(read_input)

        async def burst(n):
            # The calls run as wide as the loop's executor: as wide as the burst. (An executor
            # set is shut down by a thread of asyncio's own, which may outlive asyncio.run by a
            # moment: one call needs none.)
            if n > 1:
                asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(n))
            entered.clear()
            calls = [main_mod.DeviceContext().tavi3_get_device_fw_version(1) for _ in range(n)]
            await eventually(lambda: len(entered) == n, what=f"{n} reads waiting together")
            release.set()
            await asyncio.gather(*calls)

        extra = 48  # calls past the pool's core threads, one per processor
        asyncio.run(burst(os.cpu_count() + extra))
        peak = threads()
        eventually_sync(lambda: threads() <= peak - extra, timeout=40, poll=0.2,
                        what="the extra threads' retirement")
        time.sleep(0.5)
        asyncio.run(burst(1))  # one more acquisition on a kit thread
        print(peak - extra, threads(), thread_states())
    """, timeout=90)
    assert result.returncode == 0, result.stderr[-2000:]
    without_extra, alive, states = map(int, result.stdout.split())
    assert alive <= without_extra, "the extra threads did not retire"
    # At most one state per thread still alive (this process has one Python thread).
    assert states <= alive
