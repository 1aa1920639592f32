"""The rules of one register read on a serial line, played by the fake hand's own RTU codec:
exception replies, silence against the 100 ms attempt bound, bad CRC, empty and late replies."""

from __future__ import annotations

import logging
import time

import pytest

import main_mod
from simulated_hand.fake_hand import FakeHand
from simulated_hand.identity_hand import Identity
from tests.support.pty_line import LINE_SLAVE, late_reply_landed, line, line_and_server  # noqa: F401

SLAVE = LINE_SLAVE
IDENT = Identity()
DEVICE_CTX = "kx_tavi3_sdk.modbus.device_ctx"

# Each single-value identity read: the method, the request it makes, what a good answer gives.
ROUTES = {
    "fw_version": ("tavi3_get_device_fw_version", "read_input", 3030,
                   "slave[1] read_input_registers(address: 3030, count: 10)", IDENT.firmware_version),
    "sn": ("tavi3_get_device_sn", "read_input", 3050,
           "slave[1] read_input_registers(address: 3050, count: 10)", IDENT.serial_number),
    "hand_type": ("tavi3_get_hand_type", "read_holding", 101,
                  "slave[1] read_holding_registers(address: 101, count: 1)", 1),
}

# Modbus exception code and the name the failure record gives it.
EXCEPTIONS = [
    (1, "IllegalFunction"),
    (2, "IllegalDataAddress"),
    (3, "IllegalDataValue"),
    (4, "ServerDeviceFailure"),
    (5, "Acknowledge"),
    (6, "ServerDeviceBusy"),
    (8, "MemoryParityError"),
    (10, "GatewayPathUnavailable"),
    (11, "GatewayTargetDevice"),
    (7, "Custom(7)"),
    (0x55, "Custom(85)"),
]


def records_of(caplog, level: int) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == DEVICE_CTX and r.levelno == level]


async def call(ctx, route: str, slave: int = SLAVE):
    return await getattr(ctx, ROUTES[route][0])(slave)


@pytest.mark.parametrize("code, name", EXCEPTIONS)
@pytest.mark.parametrize("route", ROUTES)
async def test_exception_reply_is_one_failed_attempt(line, caplog, route, code, name):
    hand, ctx = line
    _, kind, address, op, good = ROUTES[route]
    hand.script(kind=kind, address=address, exception_code=code)
    with pytest.raises(RuntimeError) as err:
        await call(ctx, route)
    assert str(err.value) == f"{op} failed"
    assert records_of(caplog, logging.WARNING) == [f"{op} failed with exception: {name}"]
    assert len(hand.requests_of(kind)) == 1
    assert await call(ctx, route) == good


@pytest.mark.parametrize("route", ROUTES)
async def test_silence_times_out_within_the_attempt_bound(line, caplog, route):
    hand, ctx = line
    _, kind, address, op, good = ROUTES[route]
    hand.script(kind=kind, address=address, silence=True)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        await call(ctx, route)
    elapsed = time.monotonic() - start
    assert str(err.value) == f"{op} failed"
    assert records_of(caplog, logging.DEBUG).count(f"{op} timeout") == 1
    # One attempt of 100 ms: it waited for the hand, and not much longer than one bound.
    assert 0.05 < elapsed < 1.0
    assert len(hand.requests_of(kind)) == 1
    assert await call(ctx, route) == good


@pytest.mark.parametrize("route", ROUTES)
async def test_bad_crc_is_a_failed_read(line, caplog, route):
    hand, ctx = line
    _, kind, address, op, good = ROUTES[route]
    hand.script(kind=kind, address=address, bad_crc=True)
    with pytest.raises(RuntimeError) as err:
        await call(ctx, route)
    assert str(err.value) == f"{op} failed"
    warns = records_of(caplog, logging.WARNING)
    assert len(warns) == 1 and warns[0].startswith(f"{op} failed: "), \
        (f"a read that fails on a bad CRC says so in one Warn record: {op} failed: ...", warns)
    assert len(hand.requests_of(kind)) == 1
    assert await call(ctx, route) == good


@pytest.mark.parametrize("read, address, kind, good", [
    ("tavi3_get_hand_type", 101, "read_holding", 1),
    ("tavi3_get_device_fw_version", 3030, "read_input", "V3.1.4"),
])
async def test_a_reply_with_fewer_registers_than_asked_answers_nothing(line, read, address, kind,
                                                                       good):
    """Over the serial line a reply answers a read only with the registers asked for: one with
    fewer (an empty one included) is a frame of another request, and the read's one attempt ends
    without an answer. (A host callable's short list has its own rule.)"""
    hand, ctx = line
    hand.script(kind=kind, address=address, short=1)
    with pytest.raises(RuntimeError, match=r"\) failed$"):
        await getattr(ctx, read)(SLAVE)
    assert len(hand.requests_of(kind)) == 1
    assert await getattr(ctx, read)(SLAVE) == good


async def test_late_reply_is_never_taken_for_the_next_answer(line_and_server):
    hand, ctx, server = line_and_server
    # The first answer comes after its attempt was abandoned and carries other words.
    hand.script(kind="read_input", address=3030, words=FakeHand.text_words("STALE"), late=0.25)
    with pytest.raises(RuntimeError):
        await ctx.tavi3_get_device_fw_version(SLAVE)
    await late_reply_landed(server)  # the stale answer now waits on the line
    assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version
    # Same again, followed by a read of another shape.
    hand.script(kind="read_input", address=3030, words=FakeHand.text_words("STALE"), late=0.25)
    with pytest.raises(RuntimeError):
        await ctx.tavi3_get_device_fw_version(SLAVE)
    await late_reply_landed(server)
    assert await ctx.tavi3_get_hand_type(SLAVE) == 1
    assert await ctx.tavi3_get_device_sn(SLAVE) == IDENT.serial_number


async def test_a_slave_that_never_answers_fails_every_read_in_bounded_time(line):
    hand, ctx = line
    hand.present = {SLAVE}
    start = time.monotonic()
    for route in ROUTES:
        with pytest.raises(RuntimeError, match=r"^slave\[9\] read_.* failed$"):
            await call(ctx, route, slave=9)
    # The identity read goes on through every step, one attempt each, and gives its fallbacks.
    info = await ctx.tavi3_get_device_info(9)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == ("", "", "")
    assert info.hand_type is main_mod.HandType.Left
    assert time.monotonic() - start < 5
    assert [r.address for r in hand.requests if r.slave == 9] == [3030, 3050, 101, 3050, 135, 3030,
                                                                  3040, 101, 240]
    # The context is still good for the slave that answers.
    assert await ctx.tavi3_get_device_sn(SLAVE) == IDENT.serial_number


# The retrying holding read (two attempts, exception replies retried too) serves the one-register
# getters; these run once such a getter is a method of DeviceContext.
@pytest.mark.parametrize(
    "faults, outcome",
    [
        ([dict(silence=True)], SLAVE),
        ([dict(exception_code=2)], SLAVE),
        ([dict(bad_crc=True)], SLAVE),
        ([dict(silence=True), dict(silence=True)],
         "Failed, slave[1] read_holding_registers(address: 108, count: 1) failed after 2 attempts"),
        ([dict(exception_code=4), dict(silence=True)],
         "Failed, slave[1] read_holding_registers(address: 108, count: 1) failed after 2 attempts"),
    ],
    ids=["silence-then-answer", "exception-then-answer", "bad-crc-then-answer", "silent-twice",
         "exception-then-silence"],
)
async def test_retrying_holding_read_makes_two_attempts(line, caplog, faults, outcome):
    hand, ctx = line
    for fault in faults:
        hand.script(kind="read_holding", address=108, **fault)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as err:
            await ctx.tavi3_get_slave_id(SLAVE)
        assert str(err.value) == outcome
    else:
        assert await ctx.tavi3_get_slave_id(SLAVE) == outcome
    assert len([r for r in hand.requests_of("read_holding") if r.address == 108]) == 2
    retries = [m for m in records_of(caplog, logging.WARNING) if ", retry " in m]
    assert [m[-len("retry 0/2"):] for m in retries] == ["retry 0/2", "retry 1/2"][: len(faults)]
