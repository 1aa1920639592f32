"""The kit's Modbus RTU client on a pseudo-terminal: pymodbus answers the happy paths as an
independent peer, the fake hand's own codec plays exception replies, silence, bad CRC and late
replies."""

import time

import pytest

import main_mod
from simulated_hand.fake_hand import FakeHand
from simulated_hand.pty_server import FakeRtuPty, PymodbusPty
from tests.support.pty_line import late_reply_landed


FW_VERSION_REGISTER = 3030
HAND_TYPE_REGISTER = 101


async def open_on(port):
    return await main_mod.modbus_open(port, main_mod.Baudrate.Baud1Mbps)


async def test_reads_against_pymodbus(caplog):
    hand = FakeHand()
    hand.set_input(1, FW_VERSION_REGISTER, hand.text_words("V2.0.1"))
    hand.set_holding(1, HAND_TYPE_REGISTER, [1])
    with PymodbusPty(hand, [1]) as server:
        ctx = await open_on(server.port)
        assert await ctx.tavi3_get_device_fw_version(1) == "V2.0.1"
        assert await ctx.tavi3_get_hand_type(1) == 1
        await ctx.close()
    assert [(r.kind, r.address, r.count) for r in hand.requests] == [
        ("read_input", FW_VERSION_REGISTER, 10),
        ("read_holding", HAND_TYPE_REGISTER, 1),
    ]
    # A pty has no serial_struct: the low-latency flag fails, the open does not.
    assert any(r.message.startswith("enable_low_latency failed: ") for r in caplog.records)


@pytest.mark.parametrize(
    "fault",
    [
        dict(exception_code=2),
        dict(silence=True),
        dict(bad_crc=True),
        dict(late=0.3),
    ],
    ids=["exception", "silence", "bad_crc", "late"],
)
async def test_failed_read_is_one_attempt_and_a_late_reply_is_never_taken(fault):
    hand = FakeHand()
    hand.set_input(1, FW_VERSION_REGISTER, hand.text_words("OK"))
    with FakeRtuPty(hand) as server:
        ctx = await open_on(server.port)
        hand.script(kind="read_input", **fault)
        started = time.monotonic()
        with pytest.raises(RuntimeError):
            await ctx.tavi3_get_device_fw_version(1)
        assert time.monotonic() - started < 5
        if "late" in fault:
            await late_reply_landed(server)  # before the next request
        assert await ctx.tavi3_get_device_fw_version(1) == "OK"
        await ctx.close()
    assert len(hand.requests_of("read_input")) == 2
