"""The module frame: import, version, registration and the one-import-per-process rule."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import main_mod

from tests.support.module_exports import exported_symbols
from tests.support.probe_module import load_probe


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


# function: (text signature, whether a documentation text follows the signature)
FUNCTIONS = {
    "get_sdk_version": ("()", False),
    "init_logging": ("(level=...)", False),
    "available_usb_ports": ("(vid, pid)", False),
    "list_available_ports": ("()", False),
    "modbus_open": ("(port_name, baudrate)", True),
    "modbus_close": ("(client)", False),
    "init_device_handler": ("(protocol_type, master_id=0, slave_id=None, hw_type=None)", True),
    "close_device_handler": ("(client)", True),
    "tavi3_auto_detect": ("(scan_all=False, port=None, protocol=None, slave_id=None, "
                          "modbus_baudrate=None, canfd_data_baudrate=None, broadcast=True)", True),
    "tavi3_auto_detect_device": ("(port_name=None, quick=...)", False),
    "tavi3_auto_detect_modbus": ("(port_name=None, quick=...)", False),
    "init_from_detected": ("(device)", True),
    "tavi3_set_skip_device_info_query": ("(skip)", True),
    "list_zqwl_devices": ("()", True),
    "init_zqwl_canfd": ("(port_name, arb_baudrate=1000000, data_baudrate=5000000)", True),
    "close_zqwl": ("()", True),
    "scan_canfd_devices": ("(ctx, candidate_ids=None, timeout_ms=500)", True),
    "init_socketcan_canfd": ("(iface=None)", True),
    "close_socketcan": ("()", True),
    "is_socketcan_available": ("(iface)", True),
    "set_can_tx_callback": ("(func)", True),
    "set_can_rx_callback": ("(func)", True),
    "set_modbus_read_input_callback": ("(func)", True),
    "set_modbus_read_holding_callback": ("(func)", True),
    "set_modbus_write_callback": ("(func)", True),
}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_signature_and_documentation(name):
    signature, documented = FUNCTIONS[name]
    fn = getattr(main_mod, name)
    assert fn.__name__ == name
    assert fn.__module__ == "main_mod"
    assert fn.__self__ is main_mod
    assert fn.__text_signature__ == signature
    assert bool(fn.__doc__) == documented


@pytest.mark.parametrize("name", ["get_sdk_version", "list_available_ports", "list_zqwl_devices",
                                  "close_zqwl", "close_socketcan"])
def test_functions_without_parameters_take_no_arguments(name):
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        getattr(main_mod, name)(1)


def test_each_copy_of_the_module_exports_its_entry_point_alone():
    """The module under test and the copies the same build made beside it (the tests' probe, and
    the stub generator's, which also gives scripts/generate_stub.py its walk of the records)."""
    copies = {Path(main_mod.__file__): ["PyInit_main_mod"]}
    probe = load_probe()
    if probe is not None:
        copies[Path(probe.__file__)] = ["PyInit_frame_probe"]
    for stub_export in (Path(main_mod.__file__).parent / "stub_export").glob("stub_export*.so"):
        copies[stub_export] = ["PyInit_stub_export", "kx_describe_stub_records"]
    for module, entry_points in copies.items():
        assert exported_symbols(module) == sorted(entry_points), module


def test_import_starts_no_thread():
    result = run_python("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import main_mod
        after = len(os.listdir('/proc/self/task'))
        print(before, after)
    """)
    assert result.returncode == 0, result.stderr
    counts = result.stdout.split()
    assert len(counts) == 2 and counts[0] == counts[1], \
        ("importing the module starts no thread (threads before, after)", result.stdout)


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
        import asyncio, threading, time, main_mod
        from tests.support.waits import eventually
        reading = threading.Event()
        def slow_read(slave, addr, count):
            reading.set()
            time.sleep(0.3)
            return [0] * count
        main_mod.set_modbus_read_input_callback(slow_read)
        async def main():
            ctx = main_mod.DeviceContext()
            pending = [ctx.tavi3_get_device_fw_version(1) for _ in range(5)]
            await eventually(reading.is_set, what="the first read")
            print("leaving")
        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"


def test_interpreter_exit_while_completions_are_delivered_never_aborts():
    # Workers deliver results and hand log records over while the interpreter finalizes; CPython
    # ends such a thread when it asks for the GIL back, and that must not abort the process.
    script = """
        import asyncio, logging, main_mod
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
        async def main():
            ctx = main_mod.DeviceContext()
            hw = main_mod.ZelkoHardwareType.Tavi3Vexar
            await asyncio.gather(*(ctx.set_hardware_type(1, hw) for _ in range(50)))
            pending = [ctx.set_hardware_type(2, hw) for _ in range(200)]
        asyncio.run(main())
    """
    for _ in range(15):
        result = run_python(script)
        assert result.returncode == 0, result.stderr[-2000:]
