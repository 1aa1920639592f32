"""The firmware-update methods of DeviceContext at their call: signatures and docs, the argument
errors raised before any awaitable exists, the mapping of a target to what the device is told,
and the refusals of a file or a context before the update enters its first state."""

from __future__ import annotations

import pytest

from main_mod import DeviceContext, OtaTarget
from tests.support.dfu_peer import COMPLETED, DfuPeer, Heard
from tests.support.dfu_roads import PTY, fresh_slave_id
from tests.support.dfu_scenarios import f32, start, write_firmware
from tests.support.fake_schedule import judged_on_time

START_PARAMS = "($self, slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress)"
METHODS = {
    "tavi3_start_dfu": (START_PARAMS, "Start Tavi3 firmware upgrade over Modbus RTU or CANFD."),
    "tavi3_start_dfu_with_target": (
        "($self, slave_id, file_path, target, wait_secs, on_dfu_state, on_dfu_progress)",
        "Start Tavi3 firmware or resource upgrade with target type (V1.1+)."),
    "tavi3_start_mcu_dfu": (START_PARAMS, "Start Tavi3 Main Board MCU firmware upgrade (V1.1+)."),
    "tavi3_start_image_dfu": (START_PARAMS, "Start Tavi3 Image resource pack upgrade (V1.1+)."),
    "tavi3_start_motor_dfu": (START_PARAMS, "Start Tavi3 Motor board firmware upgrade (V1.1+)."),
    "tavi3_abort_dfu": ("($self, slave_id)", "Abort the current Tavi3 DFU transfer."),
    "start_dfu": (START_PARAMS, "Compatibility alias for older examples."),
}


@pytest.mark.parametrize("name", METHODS)
def test_signature_and_first_doc_line(name):
    method = getattr(DeviceContext, name)
    signature, first_line = METHODS[name]
    assert method.__text_signature__ == signature
    assert method.__doc__.splitlines()[0] == first_line


def test_full_docs_of_the_two_documented_starts():
    assert DeviceContext.tavi3_start_dfu.__doc__ == (
        "Start Tavi3 firmware upgrade over Modbus RTU or CANFD.\n"
        "Note: Modbus OTA is only supported on Tavi3 firmware >= 0.0.4.\n\n"
        "Args:\n    slave_id: Device slave ID\n    file_path: Firmware file path\n"
        "    wait_secs: Reserved wait seconds parameter for compatibility\n\n"
        "Returns:\n    None when the transfer completes successfully")
    assert DeviceContext.tavi3_start_dfu_with_target.__doc__.splitlines()[2:6] == [
        "Args:", "    slave_id: Device slave ID", "    file_path: Firmware or resource file path",
        "    target: OtaTarget enum or integer (0=MainFw, 1=Image, 2=MotorFw)"]


class IntValue:
    def __init__(self, value):
        self.int_value = value


INVALID = "Invalid target type, must be OtaTarget or integer"
CALL_ERRORS = [
    ("tavi3_start_dfu", (256, "fw.bin", None, None, None), OverflowError,
     "out of range integral type conversion attempted"),
    ("tavi3_start_dfu", (1, "fw.bin", -1, None, None), OverflowError, "negative"),
    ("tavi3_start_dfu", (1, 5, None, None, None), TypeError,
     "argument 'file_path': 'int' object is not an instance of 'str'"),
    ("tavi3_start_image_dfu", (1, "fw.bin", None, None), TypeError,
     "missing 1 required positional argument: 'on_dfu_progress'"),
    ("tavi3_abort_dfu", (256,), OverflowError, "out of range integral type conversion attempted"),
    *[("tavi3_start_dfu_with_target", (1, "fw.bin", target, None, None, None), ValueError, INVALID)
      for target in (300, -1, 1.0, "1", None, object())],
    ("tavi3_start_dfu_with_target", (1, "fw.bin", IntValue(300), None, None, None), OverflowError,
     "out of range integral type conversion attempted"),
    ("tavi3_start_dfu_with_target", (1, "fw.bin", IntValue("1"), None, None, None), TypeError,
     "cannot be interpreted as an integer"),
    # The target is judged after every other argument.
    ("tavi3_start_dfu_with_target", (1, "fw.bin", 300, -1, None, None), OverflowError, "negative"),
]


@pytest.mark.parametrize("name, args, error, text", CALL_ERRORS)
async def test_argument_errors_raise_at_the_call(name, args, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        getattr(DeviceContext(), name)(*args)


TARGETS = [
    ("tavi3_start_dfu", None, 0),
    ("start_dfu", None, 0),
    ("tavi3_start_mcu_dfu", None, 0),
    ("tavi3_start_image_dfu", None, 1),
    ("tavi3_start_motor_dfu", None, 2),
    ("tavi3_start_dfu_with_target", 1, 1),
    ("tavi3_start_dfu_with_target", OtaTarget.Image, 1),
    ("tavi3_start_dfu_with_target", OtaTarget.MotorFw, 2),
    ("tavi3_start_dfu_with_target", 2, 2),
    ("tavi3_start_dfu_with_target", 7, 0),
    ("tavi3_start_dfu_with_target", OtaTarget.MainFw, 0),
]


@pytest.mark.parametrize("method, target, written", TARGETS)
async def test_each_method_updates_its_target(tmp_path, method, target, written):
    async def body():
        peer = DfuPeer()
        async with PTY.context(peer) as ctx:
            assert await start(ctx, fresh_slave_id(), write_firmware(tmp_path, 10), method=method,
                               target=target) == ()
        assert peer.target == written
        # Only a target other than the main firmware is read back.
        read_back = [r for r in peer.requests if r.kind == "read_holding" and r.address == 508]
        assert len(read_back) == (written != 0)

    await judged_on_time(body)


def sparse_file(tmp_path, size):
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(size)
    return path


REFUSED_FILES = [
    (lambda tmp: tmp / "missing.bin", lambda p: f"Firmware file not found: {p}"),
    (lambda tmp: write_firmware(tmp, 0), lambda p: "Firmware file is empty"),
    (lambda tmp: tmp, lambda p: "Is a directory (os error 21)"),
    # 4 GiB would wrap the device's 32-bit size; so would 4 GiB - 1 once padded to a chunk.
    (lambda tmp: sparse_file(tmp, 1 << 32),
     lambda p: "Firmware file too large: 4294967296 bytes (the update carries at most 4294967168 "
               "bytes)"),
    (lambda tmp: sparse_file(tmp, (1 << 32) - 1),
     lambda p: "Firmware file too large: 4294967295 bytes (the update carries at most 4294967168 "
               "bytes)"),
]


@pytest.mark.parametrize("make, message", REFUSED_FILES)
async def test_refused_file_sends_nothing_and_enters_no_state(tmp_path, capfd, make, message):
    path = make(tmp_path)
    peer = DfuPeer()
    heard = Heard()
    async with PTY.context(peer) as ctx:
        capfd.readouterr()
        with pytest.raises(RuntimeError) as refused:
            await start(ctx, fresh_slave_id(), path, heard)
        assert capfd.readouterr().out == ""
    assert str(refused.value) == message(path)
    assert heard.states == [] and heard.progress == []
    assert peer.requests == []


async def test_context_without_a_bus_of_its_own_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="^Tavi3 OTA requires Modbus RTU or CANFD connection$"):
        await start(DeviceContext(), fresh_slave_id(), write_firmware(tmp_path, 10))


def raising(*_):
    raise ValueError("the host's own bug")


@pytest.mark.parametrize("on_state, on_progress", [(raising, raising), (5, "not callable")])
async def test_host_callbacks_cannot_fail_an_update(tmp_path, capfd, on_state, on_progress):
    async def body():
        peer = DfuPeer()
        slave = fresh_slave_id()
        async with PTY.context(peer) as ctx:
            capfd.readouterr()
            assert await ctx.tavi3_start_dfu(slave, str(write_firmware(tmp_path, 10)), None,
                                             on_state, on_progress) == ()
            out = capfd.readouterr()
        assert out.out.endswith(f"\n[DFU] slave_id={slave} state=Completed\n")
        assert "the host's own bug" not in out.out + out.err
        assert peer.commands[-1] == 3  # finished

    await judged_on_time(body)


async def test_callbacks_receive_plain_ints_and_floats(tmp_path):
    async def body():
        peer = DfuPeer()
        heard = Heard()
        async with PTY.context(peer) as ctx:
            await start(ctx, fresh_slave_id(), write_firmware(tmp_path, 300), heard)
        assert all(type(s) is int and type(v) is int for s, v in heard.states)
        assert all(type(s) is int and type(p) is float for s, p in heard.progress)
        assert heard.state_values()[-1] == COMPLETED
        # Each the widening of the 32-bit quotient of the bytes sent and the padded total.
        assert [p for _, p in heard.progress] == [f32(1 / 3), f32(2 / 3), 1.0]

    await judged_on_time(body)
