"""The CAN FD slave search through the host CAN callables."""

from __future__ import annotations

import asyncio

import pytest

import main_mod
from main_mod import ZelkoProtocolType


def probed_slaves(router) -> list[int]:
    return [slave for slave, _, _ in router.sent]


async def scan(*args):
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, 1)
    return await main_mod.scan_canfd_devices(ctx, *args)


@pytest.mark.parametrize(
    "present, args, found, probed",
    [
        ({0x7F}, (), 0x7F, [0x7E, 0x7F]),
        ({0x7E}, (None, 100), 0x7E, [0x7E]),
        ({0x7E}, (b"\x01\x7e",), 0x7E, [0x01, 0x7E]),
        ({0x7E}, ([],), None, []),
        (set(), ([5, 6],), None, [5, 6]),
    ],
)
def test_scan_probes_candidates_in_order(host_can_hand, present, args, found, probed):
    hand, router = host_can_hand
    for slave in present:
        hand.set_holding(slave, 108, [slave])
    hand.present = present
    assert asyncio.run(scan(*args)) == found
    assert probed_slaves(router) == probed


def test_zero_slave_id_word_is_no_answer(host_can_hand):
    hand, router = host_can_hand
    hand.set_holding(0x7E, 108, [0])
    hand.set_holding(0x7F, 108, [0x7F])
    assert asyncio.run(scan()) == 0x7F


@pytest.mark.parametrize("ids, exc", [("ab", TypeError), ([256], OverflowError)])
def test_candidate_errors(host_can_hand, ids, exc):
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, 1)
    with pytest.raises(exc):
        main_mod.scan_canfd_devices(ctx, ids)
