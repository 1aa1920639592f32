"""init_logging and get_sdk_version: the maximum level, the version record and the argument
rules of the `level` parameter."""

import json
import logging
import subprocess
import sys
import textwrap

import pytest

import main_mod
from tests.support.python_process import CHILD, run_python

LOGGER = "kx_tavi3_sdk.utils.logging"
VERSION_LINE = "kx-tavi3-sdk version: 1.5.1"


@pytest.fixture(autouse=True)
def restore_debug_level():
    """The maximum level is process-wide: give the other tests back the import's Debug."""
    yield
    main_mod.init_logging(main_mod.LogLevel.Debug)


def version_records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("call,logs", [
    (lambda: main_mod.init_logging(), True),
    (lambda: main_mod.init_logging(None), True),
    (lambda: main_mod.init_logging(level=None), True),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Info), True),
    (lambda: main_mod.init_logging(level=main_mod.LogLevel.Debug), True),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Trace), True),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Warn), False),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Error), False),
])
def test_version_record_when_info_passes(caplog, call, logs):
    caplog.clear()
    assert call() is None
    assert version_records(caplog) == ([(logging.INFO, VERSION_LINE)] if logs else [])


def test_level_left_at_warn_silences_the_next_info_record(caplog):
    main_mod.init_logging(main_mod.LogLevel.Warn)
    caplog.clear()
    main_mod.init_logging(main_mod.LogLevel.Warn)
    main_mod.init_logging(main_mod.LogLevel.Error)
    assert version_records(caplog) == []


@pytest.mark.parametrize("args,kwargs,message", [
    ((3,), {}, "argument 'level': 'int' object is not an instance of 'LogLevel'"),
    ((), {"level": 3}, "argument 'level': 'int' object is not an instance of 'LogLevel'"),
    ((True,), {}, "argument 'level': 'bool' object is not an instance of 'LogLevel'"),
    (("Info",), {}, "argument 'level': 'str' object is not an instance of 'LogLevel'"),
    (("ControlMode.Speed",), {},
     "argument 'level': 'ControlMode' object is not an instance of 'LogLevel'"),
])
def test_level_accepts_only_log_level_members(caplog, args, kwargs, message):
    if args == ("ControlMode.Speed",):
        args = (main_mod.ControlMode.Speed,)
    caplog.clear()
    with pytest.raises(TypeError) as info:
        main_mod.init_logging(*args, **kwargs)
    assert str(info.value) == message
    cause = info.value.__cause__
    assert type(cause) is TypeError and str(cause) == message[len("argument 'level': "):]
    assert version_records(caplog) == []  # failed before the level or the record


@pytest.mark.parametrize("args,kwargs,message", [
    ((main_mod.LogLevel.Info, 1), {},
     "init_logging() takes from 0 to 1 positional arguments but 2 were given"),
    ((), {"lvl": main_mod.LogLevel.Info},
     "init_logging() got an unexpected keyword argument 'lvl'"),
    ((main_mod.LogLevel.Info,), {"level": main_mod.LogLevel.Info},
     "init_logging() got multiple values for argument 'level'"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        main_mod.init_logging(*args, **kwargs)
    assert str(info.value) == message


def test_signatures_and_version():
    assert main_mod.init_logging.__text_signature__ == "(level=...)"
    assert main_mod.get_sdk_version() == "1.5.1" == main_mod.__version__


def test_bridge_keeps_the_level_it_cached_on_a_targets_first_record(caplog):
    """A Python level set on a target's logger after its first record is not seen by the kit."""
    main_mod.init_logging()  # makes sure the target has had its first record
    logger = logging.getLogger(LOGGER)
    old = logger.level
    logger.setLevel(logging.ERROR)
    try:
        caplog.clear()
        main_mod.init_logging()
        assert version_records(caplog) == [(logging.INFO, VERSION_LINE)]
    finally:
        logger.setLevel(old)


def test_debug_passes_from_the_import_on_and_trace_never_does():
    """A fresh process whose kit loggers take every level: the listing's Debug record arrives
    with its source location, and with the maximum level at Trace the register operations' Trace
    records are made yet never handed to Python."""
    code = textwrap.dedent("""
        import asyncio, json, logging
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append([r.name, r.levelno, r.getMessage(), r.pathname, r.lineno])
        kit = logging.getLogger("kx_tavi3_sdk")
        kit.setLevel(1)
        kit.addHandler(Keep(level=1))
        import main_mod
        main_mod.list_available_ports()
        main_mod.init_logging(main_mod.LogLevel.Trace)
        main_mod.list_available_ports()
        async def read():
            try:
                await main_mod.DeviceContext().tavi3_get_device_fw_version(1)
            except RuntimeError:
                pass
        asyncio.run(read())
        print(json.dumps(records))
    """)
    result = subprocess.run([*CHILD, sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    records = json.loads(result.stdout)
    listing = [r for r in records
               if r[0] == "kx_tavi3_sdk.serial.serialport" and r[2].startswith("usb ports:\n")]
    assert len(listing) == 2
    assert listing[0][1] == logging.DEBUG
    assert listing[0][3].endswith("serialport.cpp") and listing[0][4] > 0
    assert [r[1] for r in records if r[0] == LOGGER] == [logging.INFO]
    assert all(r[1] >= logging.DEBUG for r in records), records
    assert not [r for r in records if r[0] == "kx_tavi3_sdk.modbus.device_ctx"], records


@pytest.mark.parametrize("level_at_first_record,level_after,arrives", [
    (logging.DEBUG, logging.ERROR, True),
    (logging.WARNING, logging.DEBUG, False),
])
def test_levels_of_a_target_are_taken_once_at_its_first_record(level_at_first_record, level_after,
                                                              arrives):
    """The first record of the serial listing's target is Debug; the Info record that comes after
    the Python level changed is passed or dropped as the level stood at that first record."""
    code = textwrap.dedent(f"""
        import json, logging
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append([r.levelno, r.getMessage()])
        listing = logging.getLogger("kx_tavi3_sdk.serial.serialport")
        listing.setLevel({level_at_first_record})
        listing.addHandler(Keep(level=1))
        import main_mod
        main_mod.list_available_ports()
        listing.setLevel({level_after})
        del records[:]
        main_mod.available_usb_ports(0, 0)
        print(json.dumps(records))
    """)
    result = subprocess.run([*CHILD, sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    records = json.loads(result.stdout)
    info = [r for r in records if r[0] == logging.INFO]
    assert info == ([[logging.INFO, "Available USB ports: []"]] if arrives else [])


def test_a_record_python_discards_is_dropped_without_the_gil():
    """While this thread keeps the GIL, a worker makes an Info record that the target's logger
    (at Warning since before its first record) discards, under the context's lock: the lock comes
    free without the worker ever getting the GIL."""
    result = run_python("""
        import asyncio, logging, sys, time
        logging.getLogger("kx_tavi3_sdk.python.py_device").setLevel(logging.WARNING)
        import main_mod
        async def main():
            ctx = main_mod.DeviceContext()
            hw = main_mod.ZelkoHardwareType.Tavi3Vexar
            await ctx.set_hardware_type(1, hw)  # the target's first record: its levels are learnt
            ctx.slave_id = 7  # reads 0 while an operation holds the context
            sys.setswitchinterval(100)  # no other thread gets the GIL while this one runs
            pending = ctx.set_hardware_type(1, hw)
            seen = [ctx.slave_id]
            deadline = time.monotonic() + 2
            while seen[-2:] != [0, 7] and time.monotonic() < deadline:
                if ctx.slave_id != seen[-1]:
                    seen.append(ctx.slave_id)
            held = ctx.slave_id == 0
            sys.setswitchinterval(0.005)
            await pending
            print("held by the record" if held else "freed")
        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "freed"
