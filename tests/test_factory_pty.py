"""The factory methods on a serial line: the key's write retries and the serial number's does not,
and the key is in no record the kit hands to Python and in no error text."""

from __future__ import annotations

import logging
import time

import pytest

import main_mod
from main_mod import Baudrate
from tests.support.factory_checks import KEY, leaks, packed, shows_key
from tests.support.fake_schedule import judged_on_time
from tests.support.waits import eventually
from simulated_hand.fake_hand import FakeHand
from simulated_hand.pty_server import FakeRtuPty

SLAVE = 4


async def test_written_over_the_line(caplog):
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")
    hand = FakeHand()
    with FakeRtuPty(hand) as pty:
        ctx = await main_mod.modbus_open(pty.port, Baudrate.Baud5Mbps)
        assert await ctx.factory_set_key(SLAVE, KEY) == ()
        assert await ctx.factory_set_device_sn(SLAVE, "KXUTR01") == ()
        await ctx.close()
    assert [(r.address, r.values) for r in hand.requests_of("write")] == [
        (90, packed(KEY)), (121, packed("KXUTR01"))]
    assert leaks(r.getMessage() for r in caplog.records) == []


async def test_a_silent_hand_fails_the_key_after_two_attempts_but_not_the_serial_number(caplog):
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")
    hand = FakeHand()
    hand.present = set()  # nobody answers
    with FakeRtuPty(hand) as pty:
        ctx = await main_mod.modbus_open(pty.port, Baudrate.Baud5Mbps)
        began = time.monotonic()
        assert await ctx.factory_set_device_sn(SLAVE, "KXUTR01") == ()
        # A call that gave up on a silent hand may return before the fake read its request.
        await eventually(lambda: hand.requests_of("write"), what="the serial number's write")
        assert len(hand.requests_of("write")) == 1
        with pytest.raises(RuntimeError) as failed:
            await ctx.factory_set_key(SLAVE, KEY)
        assert time.monotonic() - began < 2.0
        await eventually(lambda: len(hand.requests_of("write")) >= 3, what="the key's writes")
        await ctx.close()
    assert str(failed.value) == (
        f"slave[{SLAVE}] write_multiple_registers(address: 90, data: <redacted>) failed after 2 "
        "attempts")
    assert [r.address for r in hand.requests_of("write")] == [121, 90, 90]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert (f"slave[{SLAVE}] write_multiple_registers(address: 121, data: "
            f"{packed('KXUTR01')}) timeout") in warnings
    assert not shows_key(str(failed.value))
    assert leaks(r.getMessage() for r in caplog.records) == []


async def test_an_exception_reply_fails_the_serial_number_at_once():
    async def refused():
        hand = FakeHand()
        hand.script(kind="write", address=121, exception_code=2)
        with FakeRtuPty(hand) as pty:
            ctx = await main_mod.modbus_open(pty.port, Baudrate.Baud5Mbps)
            with pytest.raises(RuntimeError, match="^Illegal data address$"):
                await ctx.factory_set_device_sn(SLAVE, "KXUTR01")
            await ctx.close()
        assert len(hand.requests_of("write")) == 1

    await judged_on_time(refused)
