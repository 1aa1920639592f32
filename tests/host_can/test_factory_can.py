"""The factory methods through the host CAN callables: the key goes to the hand in one CAN FD
frame and into no record the kit hands to Python."""

from __future__ import annotations

import logging

import main_mod
from main_mod import ZelkoProtocolType
from tests.support.factory_checks import KEY, leaks, packed

SLAVE = 4


async def test_the_key_travels_in_one_frame_and_no_record(host_can_hand, caplog):
    caplog.set_level(logging.DEBUG, logger="kx_tavi3_sdk")
    hand, router = host_can_hand
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, 1)
    assert await ctx.factory_set_key(SLAVE, KEY) == ()
    assert [(r.address, r.values) for r in hand.requests_of("write")] == [(90, packed(KEY))]
    assert len(router.sent) == 1
    # A hand that answers with a broken frame: the error names no key either.
    hand.script(kind="write", address=90, bad_crc=True)
    try:
        await ctx.factory_set_key(SLAVE, KEY)
    except RuntimeError as e:
        assert leaks([str(e)]) == []
    else:
        raise AssertionError("a broken answer was taken")
    assert caplog.records, "no record reached Python"
    assert leaks(r.getMessage() for r in caplog.records) == []
