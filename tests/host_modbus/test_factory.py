"""The factory methods through the host Modbus callables: what each writes, the refusal of a
context that only the callables carry, and the key kept out of every record the kit hands to
Python and out of its error texts."""

from __future__ import annotations

import logging

import pytest

import main_mod
from main_mod import DeviceContext, ZelkoProtocolType
from tests.support.factory_checks import KEY, leaks, packed, shows_key

SLAVE = 4
FACTORY_TARGET = "kx_tavi3_sdk.zelko.api.factory"


def canfd_context():
    # Its writes go to the host write callable, which comes before its own bus.
    return main_mod.init_device_handler(ZelkoProtocolType.CanFd, 1)


WRITES = [
    ("factory_set_key", "abc", 90, [0x6162, 0x6300] + [0] * 8),
    ("factory_set_key", KEY, 90, packed(KEY)),
    ("factory_set_device_sn", "abc", 121, [0x6162, 0x6300] + [0] * 8),
    ("factory_set_device_sn", "", 121, [0] * 10),
    ("factory_set_device_sn", "ABCDEFGHIJKLMNOPQRSTUVWXY", 121, packed("ABCDEFGHIJKLMNOPQRST")),
    ("factory_set_device_sn", "é", 121, [0xC3A9] + [0] * 9),
]


@pytest.mark.parametrize("method, text, address, words", WRITES)
async def test_each_factory_write(host_modbus_hand, caplog, method, text, address, words):
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")
    assert await getattr(canfd_context(), method)(SLAVE, text) == ()
    writes = [(r.slave, r.address, r.values) for r in host_modbus_hand.requests_of("write")]
    assert writes == [(SLAVE, address, words)]
    sn_records = [r.getMessage() for r in caplog.records if r.name == FACTORY_TARGET]
    assert sn_records == ([f"Setting Tavi3 device SN: {text}, addr: 121"]
                          if method == "factory_set_device_sn" else [])


async def test_a_context_carried_by_the_callables_alone_is_refused(host_modbus_hand, caplog):
    ctx = DeviceContext()
    for method, text in (("factory_set_key", KEY), ("factory_set_device_sn", "KXUTR01")):
        with pytest.raises(RuntimeError, match="^Operation requires Modbus or CAN FD protocol$"):
            await getattr(ctx, method)(SLAVE, text)
    assert host_modbus_hand.requests == []
    assert not [r for r in caplog.records if r.name == FACTORY_TARGET]


@pytest.fixture
def trace_level():
    main_mod.init_logging(main_mod.LogLevel.Trace)  # the bridge hands Python down to Debug
    yield
    main_mod.init_logging(main_mod.LogLevel.Debug)


async def test_the_key_is_in_no_record_and_no_error(host_modbus_hand, caplog, trace_level):
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")
    ctx = canfd_context()
    assert await ctx.factory_set_key(SLAVE, KEY) == ()
    host_modbus_hand.script(kind="write", address=90, raise_exc=OSError("bus off"))
    with pytest.raises(RuntimeError) as failed:
        await ctx.factory_set_key(SLAVE, KEY)
    assert not shows_key(str(failed.value))
    # This road logs its writes at Trace only, which the native tests scan.
    assert leaks(r.getMessage() for r in caplog.records) == []
    assert host_modbus_hand.requests_of("write")[0].values == packed(KEY)


async def test_argument_errors(host_modbus_hand):
    ctx = canfd_context()
    with pytest.raises(TypeError, match="^argument 'operation_key': 'int' object is not an "
                                        "instance of 'str'$"):
        ctx.factory_set_key(SLAVE, 5)
    with pytest.raises(OverflowError):
        ctx.factory_set_device_sn(256, "x")
    assert host_modbus_hand.requests == []
