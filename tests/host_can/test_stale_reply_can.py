"""Through the host CAN callables, a reply that the receive callable gives after its request
was abandoned never answers a later request, and an answer that cannot be the request's own is
refused. The fake hand answers with the tests' own RTU codec."""

from __future__ import annotations

import time

import pytest

import main_mod
from main_mod import ZelkoHardwareType, ZelkoProtocolType
from simulated_hand import rtu_codec as rtu
from simulated_hand.identity_hand import FIRMWARE_VERSION, HAND_TYPE, Identity, identity_hand


SLAVE = 0x7E
MASTER = 1
IDENT = Identity()


def canfd_context():
    return main_mod.init_device_handler(ZelkoProtocolType.CanFd, MASTER)


async def abandon_firmware_read(hand, ctx) -> None:
    """The hand's answer to the firmware read reaches the receive callable one call too late."""
    hand.script(kind="read_input", address=FIRMWARE_VERSION, late=0.0)
    with pytest.raises(RuntimeError, match="^No response from slave$"):
        await ctx.tavi3_get_device_fw_version(SLAVE)


async def test_late_firmware_text_never_becomes_the_serial_number(host_can_hand):
    hand, router = host_can_hand
    identity_hand(SLAVE, hand=hand)
    ctx = canfd_context()
    await abandon_firmware_read(hand, ctx)
    # The late answer is read away before the request, and settles what the link owed.
    assert await ctx.tavi3_get_device_sn(SLAVE) == IDENT.serial_number
    # Clean again: no further wait.
    started = time.monotonic()
    assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version
    assert time.monotonic() - started < 0.1


async def test_identity_after_an_abandoned_read_is_the_hands_own(host_can_hand):
    hand, _ = host_can_hand
    identity_hand(SLAVE, hand=hand)
    ctx = canfd_context()
    await abandon_firmware_read(hand, ctx)
    info = await ctx.tavi3_get_device_info(SLAVE)
    assert (info.serial_number, info.firmware_version) == (IDENT.serial_number,
                                                           IDENT.firmware_version)
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch


def answer_to_hand_type(slave: int, master: int, words: list[int]) -> tuple[int, bytes]:
    reply = rtu.read_reply(slave, rtu.READ_HOLDING, words)
    return rtu.can_id(slave, master, len(reply)), reply


# Answers to the hand-type read (one holding register) that belong to another request.
FOREIGN = {
    "another master": (answer_to_hand_type(SLAVE, 2, [1]),
                       "Invalid reply identifier: expected slave 0x7E and master 0x01, got can_id "
                       "0x007E0207"),
    "another hand's bytes": (((SLAVE << 16) | (MASTER << 8) | 7,
                              rtu.read_reply(0x7F, rtu.READ_HOLDING, [1])),
                             "Invalid slave id in reply: expected 126, got 127"),
    "another count": (answer_to_hand_type(SLAVE, MASTER, [1, 0]),
                      "Invalid byte count in reply: expected 2, got 4"),
}


@pytest.mark.parametrize("case", FOREIGN)
async def test_answer_of_another_request_is_refused(host_can_hand, case):
    hand, _ = host_can_hand
    identity_hand(SLAVE, hand=hand)
    answer, error = FOREIGN[case]
    hand.script(kind="read_holding", address=HAND_TYPE, result=answer)
    ctx = canfd_context()
    with pytest.raises(RuntimeError) as info:
        await ctx.tavi3_get_hand_type(SLAVE)
    assert str(info.value) == error
    assert await ctx.tavi3_get_hand_type(SLAVE) == IDENT.hand_type_word
