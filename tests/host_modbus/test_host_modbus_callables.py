"""Register reads and writes through the host Modbus callables: arguments, result conversion and
the error text of a Python exception."""

import gc
import threading
import weakref

import pytest

import main_mod
from tests.support.fixtures import HOST_MODBUS

FW_VERSION_REGISTER = 3030
HAND_TYPE_REGISTER = 101


def test_setters_have_their_signature_and_documentation():
    for name, summary in [
        ("set_can_tx_callback", "Set callback for transmitting CAN FD frames."),
        ("set_can_rx_callback", "Set callback for receiving CAN FD frames."),
        ("set_modbus_write_callback", "Set callback for writing Modbus holding registers (FC16)."),
        ("set_modbus_read_input_callback", "Set callback for reading Modbus input registers (FC04)."),
        ("set_modbus_read_holding_callback",
         "Set callback for reading Modbus holding registers (FC03)."),
    ]:
        fn = getattr(main_mod, name)
        assert fn.__text_signature__ == "(func)"
        assert fn.__doc__.startswith(summary + "\n\nArgs:\n    func: ")
        assert fn.__doc__.endswith("\n\nReturns:\n    None")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'func'"):
        main_mod.set_modbus_write_callback()


async def test_read_input_goes_to_the_callable_with_its_arguments(host_modbus_hand):
    hand = host_modbus_hand
    hand.set_input(7, FW_VERSION_REGISTER, hand.text_words("V1.2.3"))
    ctx = main_mod.DeviceContext()
    assert await ctx.tavi3_get_device_fw_version(7) == "V1.2.3"
    assert [(r.slave, r.address, r.count) for r in hand.requests_of("read_input")] == \
        [(7, FW_VERSION_REGISTER, 10)]


# What a read callable returns, and the text of the error the read fails with (None: success
# with `words`).
READ_RESULTS = [
    ([0x5631, 0x2E30] + [0] * 8, "V1.0", None),
    (tuple([0x4142] + [0] * 9), "AB", None),
    # bytes: a sequence of small ints, one register each (0x0041 0x0042: the text starts at \0)
    (bytes([0x41, 0x42]), "", None),
    ("AB", None, "TypeError: Can't extract `str` to `Vec`"),
    ([70000], None, "OverflowError: out of range integral type conversion attempted"),
    ([-1], None, "OverflowError: out of range integral type conversion attempted"),
    ([1.5], None, "TypeError: 'float' object cannot be interpreted as an integer"),
    (42, None, "TypeError: 'int' object is not an instance of 'Sequence'"),
    (None, None, "TypeError: 'None' is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("result,text,error", READ_RESULTS)
async def test_read_result_conversion(host_modbus_hand, result, text, error):
    host_modbus_hand.script(kind="read_input", result=result)
    ctx = main_mod.DeviceContext()
    if error is None:
        assert await ctx.tavi3_get_device_fw_version(1) == text
    else:
        with pytest.raises(RuntimeError) as info:
            await ctx.tavi3_get_device_fw_version(1)
        assert str(info.value) == error


class StrFails(Exception):
    def __str__(self):
        raise ValueError("no text")


class Outer:
    class Inner(Exception):
        pass


@pytest.mark.parametrize(
    "exc,text",
    [
        (ValueError("x"), "ValueError: x"),
        (KeyError("k"), "KeyError: 'k'"),
        (Outer.Inner("nested"), "Outer.Inner: nested"),
        (StrFails(), "StrFails: <exception str() failed>"),
    ],
)
async def test_exception_of_the_callable_becomes_the_error_text(host_modbus_hand, exc, text):
    host_modbus_hand.script(kind="read_holding", raise_exc=exc)
    ctx = main_mod.DeviceContext()
    with pytest.raises(RuntimeError) as info:
        await ctx.tavi3_get_hand_type(3)
    assert str(info.value) == text
    # The callable's own exception stays reachable, with the traceback of where it was raised.
    assert info.value.__cause__ is exc
    assert exc.__traceback__ is not None
    # Nothing is retried on the host path.
    assert len(host_modbus_hand.requests_of("read_holding")) == 1


async def test_callables_run_on_a_worker_thread_and_not_the_loop(host_modbus_hand):
    seen = []
    original = HOST_MODBUS.read_holding

    def spy(slave, address, count):
        seen.append(threading.get_ident())
        return original(slave, address, count)

    main_mod.set_modbus_read_holding_callback(spy)
    try:
        host_modbus_hand.set_holding(2, HAND_TYPE_REGISTER, [1])
        await main_mod.DeviceContext().tavi3_get_hand_type(2)
    finally:
        main_mod.set_modbus_read_holding_callback(HOST_MODBUS.read_holding)
    assert seen and seen[0] != threading.get_ident()


async def test_replacing_a_callable_releases_the_previous_one(host_modbus_hand):
    class Reader:
        def __call__(self, slave, address, count):
            return [1]

    first = Reader()
    ref = weakref.ref(first)
    main_mod.set_modbus_read_holding_callback(first)
    del first
    main_mod.set_modbus_read_holding_callback(HOST_MODBUS.read_holding)
    gc.collect()
    assert ref() is None


async def test_none_as_callable_fails_with_the_type_error_of_calling_none(host_modbus_hand):
    main_mod.set_modbus_read_holding_callback(None)
    try:
        with pytest.raises(RuntimeError) as info:
            await main_mod.DeviceContext().tavi3_get_hand_type(1)
        assert str(info.value) == "TypeError: 'NoneType' object is not callable"
    finally:
        main_mod.set_modbus_read_holding_callback(HOST_MODBUS.read_holding)


async def test_callable_may_replace_its_own_slot_while_it_runs(host_modbus_hand):
    def replacing(slave, address, count):
        main_mod.set_modbus_read_holding_callback(HOST_MODBUS.read_holding)
        return [1]

    main_mod.set_modbus_read_holding_callback(replacing)
    assert await main_mod.DeviceContext().tavi3_get_hand_type(1) == 1
    host_modbus_hand.set_holding(1, HAND_TYPE_REGISTER, [2])
    assert await main_mod.DeviceContext().tavi3_get_hand_type(1) == 2


async def test_calls_of_two_contexts_meet_at_the_gate(host_modbus_hand):
    import asyncio

    gate = host_modbus_hand.gate(kind="read_holding", slave=4)
    host_modbus_hand.set_holding(4, HAND_TYPE_REGISTER, [1])
    host_modbus_hand.set_holding(5, HAND_TYPE_REGISTER, [2])
    held = asyncio.ensure_future(main_mod.DeviceContext().tavi3_get_hand_type(4))
    await asyncio.get_running_loop().run_in_executor(None, gate.entered.wait, 5)
    # While one call waits inside the callable, another context's call gets through.
    assert await main_mod.DeviceContext().tavi3_get_hand_type(5) == 2
    assert not held.done()
    gate.release()
    assert await held == 1
    kinds = [(r.slave, r.kind) for r in host_modbus_hand.requests]
    assert kinds == [(4, "read_holding"), (5, "read_holding")]
