"""Fixtures that attach the fake hand to the kit.

The host callable slots are process-wide and cannot be emptied, so each router is installed once
per process and pointed at the current test's fake hand.
"""

from __future__ import annotations

import pytest

import main_mod

from simulated_hand.fake_hand import FakeHand, HostCanRouter, HostModbusRouter

HOST_MODBUS = HostModbusRouter()
HOST_CAN = HostCanRouter()


def attached_hand(router: HostModbusRouter, module):
    """Yields a new fake hand answering `module`'s host Modbus callables through `router`."""
    # Installed for every test: another test of the process may have put its own callables
    # into the process-wide slots.
    router.install(module)
    hand = FakeHand()
    router.target = hand
    yield hand
    router.target = None


@pytest.fixture
def host_modbus_hand():
    """A fake hand answering the host Modbus callables."""
    yield from attached_hand(HOST_MODBUS, main_mod)


@pytest.fixture
def host_can_hand():
    """A fake hand answering the host CAN callables; yields (hand, router)."""
    HOST_CAN.install(main_mod)
    hand = FakeHand()
    HOST_CAN.reset(hand)
    yield hand, HOST_CAN
    HOST_CAN.reset(None)


@pytest.fixture
def skip_identity():
    """Discovery makes the minimal record of a find, without reading its identity."""
    main_mod.tavi3_set_skip_device_info_query(True)
    yield
    main_mod.tavi3_set_skip_device_info_query(False)
