"""The module frame: import, version, registration and the one-import-per-process rule."""

import os
import subprocess
import sys
import textwrap

import main_mod


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


def test_version_and_doc():
    assert main_mod.__version__ == "1.5.1"
    assert main_mod.get_sdk_version() == "1.5.1"
    assert main_mod.__doc__ == ""
    assert main_mod.get_sdk_version.__text_signature__ == "()"


def test_all_starts_with_version_then_registration_order():
    assert main_mod.__all__[0] == "__version__"
    for name in main_mod.__all__:
        assert hasattr(main_mod, name), name
    assert len(set(main_mod.__all__)) == len(main_mod.__all__)


def test_import_starts_no_thread():
    result = run_python("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import main_mod
        after = len(os.listdir('/proc/self/task'))
        print(before, after)
    """)
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == after


def test_second_import_in_one_process_fails_and_first_module_stays_usable():
    result = run_python("""
        import sys
        import main_mod
        first = main_mod
        del sys.modules['main_mod']
        try:
            import main_mod
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), str(e).startswith(
                'Failed to initialize python logging'))
        print(first.get_sdk_version())
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] == "PanicException False True"
    assert lines[1] == "1.5.1"


def test_interpreter_exits_cleanly_with_work_in_flight():
    result = run_python("""
        import asyncio, time, main_mod
        def slow_read(slave, addr, count):
            time.sleep(0.3)
            return [0] * count
        main_mod.set_modbus_read_input_callback(slow_read)
        async def main():
            ctx = main_mod.DeviceContext()
            pending = [ctx.tavi3_get_device_fw_version(1) for _ in range(5)]
            await asyncio.sleep(0.05)
            print("leaving")
        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"
