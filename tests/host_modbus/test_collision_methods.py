"""The collision protection methods of DeviceContext: the blocking setter, getter, reset and
motor-API query, which wait for the context's lock with the interpreter lock released, and the two
snapshot queries, which answer without it.

Activations come from the test copy of the module (see tests/support/collision_probe.py): the same
methods, plus rows that mark a joint active at a chosen age and run one detection step."""

from __future__ import annotations

import asyncio
import threading

import pytest

import main_mod
from main_mod import CollisionDetectionSource, CollisionProtectionConfig, CollisionProtectionStrategy
from tests.support.collision_probe import (  # noqa: F401
    PROBE,
    STATUS_WINDOW,
    needs_probe,
    probe_hand,
    status_window,
)

JOINTS = 21

FIELDS = (
    "enable",
    "source",
    "max_position_error",
    "max_current",
    "debounce_time_ms",
    "max_cached_status_age_ms",
    "strategy",
    "auto_clear_time_ms",
)
DEFAULTS = (
    False,
    CollisionDetectionSource.HardwareOnly,
    15.0,
    800.0,
    100,
    50,
    CollisionProtectionStrategy.SoftStop,
    1000,
)


def values(config) -> tuple:
    return tuple(getattr(config, f) for f in FIELDS)


def expect_answers_at_once(gate, call, *args):
    """What `call` gives while a call held at `gate` holds the context's lock: its answer came
    before the gate gave up, which a call that waited for the lock could not have given."""
    answer = call(*args)
    assert not gate.gave_up, "the answer waited for the context's lock"
    return answer


# --- the surface -------------------------------------------------------------------------------

SIGNATURES = [
    (
        "tavi3_set_collision_protection_config",
        "($self, slave_id, config)",
        "Configure collision and stall protection for a specific device.",
    ),
    (
        "tavi3_get_collision_protection_config",
        "($self, slave_id)",
        "Get collision and stall protection configuration for a specific device.",
    ),
    (
        "tavi3_is_collision_active",
        "($self, slave_id, joint_id)",
        "Check if a specific joint has an active collision/stall state.\n\n"
        "This is a synchronous read from the shared collision snapshot.",
    ),
    (
        "tavi3_get_all_collision_active",
        "($self, slave_id)",
        "Get the collision/stall active state for all 21 joints in a single call.\n"
        "Returns a list of 21 booleans.\n\n"
        "This is a synchronous read from the shared collision snapshot.",
    ),
    (
        "tavi3_reset_collision_state",
        "($self, slave_id)",
        "Reset the collision/stall state for all joints of a specific device.",
    ),
    (
        "tavi3_uses_motor_api",
        "($self, slave_id)",
        "Check if device uses Tavi3 Motor API (Tavi3 protocol, MIT control).\n\n"
        "Returns:\n    True if uses Tavi3 Motor API.",
    ),
]


@pytest.mark.parametrize("name, signature, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_and_doc(name, signature, doc):
    method = getattr(main_mod.DeviceContext, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_fresh_context_answers_the_defaults():
    ctx = main_mod.DeviceContext()
    assert values(ctx.tavi3_get_collision_protection_config(1)) == DEFAULTS
    assert ctx.tavi3_get_all_collision_active(1) == [False] * JOINTS
    assert ctx.tavi3_is_collision_active(1, 0) is False
    assert ctx.tavi3_uses_motor_api(0) is True
    assert ctx.tavi3_uses_motor_api(247) is True


def test_setter_takes_a_copy_and_the_getter_makes_new_objects():
    ctx = main_mod.DeviceContext()
    config = CollisionProtectionConfig(
        enable=True,
        source=CollisionDetectionSource.Hybrid,
        max_position_error=7.5,
        max_current=650.0,
        debounce_time_ms=40,
        max_cached_status_age_ms=20,
        strategy=CollisionProtectionStrategy.HoldActual,
        auto_clear_time_ms=0,
    )
    stored = values(config)
    assert ctx.tavi3_set_collision_protection_config(1, config) is None
    config.max_current = 1.0  # after the call: does not reach what was stored
    first = ctx.tavi3_get_collision_protection_config(1)
    assert values(first) == stored
    assert first is not config
    first.enable = False  # a returned object is the caller's own
    second = ctx.tavi3_get_collision_protection_config(1)
    assert second is not first
    assert values(second) == stored
    assert values(ctx.tavi3_get_collision_protection_config(2)) == DEFAULTS, "one slave only"


def test_slave_ids_without_an_entry_and_argument_widths():
    ctx = main_mod.DeviceContext()
    enabled = CollisionProtectionConfig(enable=True, auto_clear_time_ms=0)
    for slave in (248, 250, 255):
        assert ctx.tavi3_set_collision_protection_config(slave, enabled) is None
        assert values(ctx.tavi3_get_collision_protection_config(slave)) == DEFAULTS
        assert ctx.tavi3_reset_collision_state(slave) is None
        assert ctx.tavi3_is_collision_active(slave, 3) is False
        assert ctx.tavi3_get_all_collision_active(slave) == [False] * JOINTS
        assert ctx.tavi3_uses_motor_api(slave) is True
    assert ctx.tavi3_is_collision_active(1, 21) is False
    assert ctx.tavi3_is_collision_active(1, 65535) is False
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        ctx.tavi3_get_all_collision_active(256)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        ctx.tavi3_is_collision_active(1, 65536)
    with pytest.raises(TypeError, match="^argument 'config': "):
        ctx.tavi3_set_collision_protection_config(1, {"enable": True})


# --- the device lock ----------------------------------------------------------------------------


# A blocking method that waited for the device lock with the GIL held would keep the holder's host
# callable, which needs the GIL, from ever finishing: the tests that make such a wait hang then,
# and end at their own bound naming the rule.
GIL_RULE = "a GIL holder never waits for a kit lock: it gives the GIL up first"


@pytest.mark.bound(30, rule=GIL_RULE)
async def test_queries_answer_while_another_call_holds_the_lock(host_modbus_hand):
    hand = host_modbus_hand
    hand.set_input(1, 3030, hand.text_words("V1"))
    ctx = main_mod.DeviceContext()
    gate = hand.gate(kind="read_input")
    holder = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(1))
    blocked = []
    try:
        assert await asyncio.to_thread(gate.entered.wait, 10)
        assert expect_answers_at_once(gate, ctx.tavi3_is_collision_active, 1, 4) is False
        assert expect_answers_at_once(gate, ctx.tavi3_get_all_collision_active, 1) == [False] * JOINTS
        for call in (
            lambda: ctx.tavi3_reset_collision_state(1),
            lambda: ctx.tavi3_get_collision_protection_config(1),
            lambda: ctx.tavi3_uses_motor_api(1),
        ):
            blocked.append(asyncio.ensure_future(asyncio.to_thread(call)))
        await asyncio.sleep(0.2)
        assert not any(b.done() for b in blocked), "the blocking methods wait for the lock"
        assert not holder.done()
    finally:
        gate.release()
    assert await holder == "V1"
    reset, config, uses = await asyncio.wait_for(asyncio.gather(*blocked), 10)
    assert reset is None and values(config) == DEFAULTS and uses is True


async def test_blocking_methods_refuse_a_kit_thread(host_modbus_hand):
    """A host callable runs on a kit thread while its own call holds the lock: a blocking method
    called there would wait for itself. It refuses; the snapshot queries still answer."""
    hand = host_modbus_hand
    hand.set_input(1, 3030, hand.text_words("V2"))
    ctx = main_mod.DeviceContext()
    outcomes = {}
    serve = hand.host_read
    blocking = {
        "tavi3_set_collision_protection_config": (1, CollisionProtectionConfig()),
        "tavi3_get_collision_protection_config": (1,),
        "tavi3_reset_collision_state": (1,),
        "tavi3_uses_motor_api": (1,),
    }

    def reentrant(kind, slave, address, count):
        for name, args in blocking.items():
            try:
                getattr(ctx, name)(*args)
                outcomes[name] = "returned"
            except RuntimeError as exc:
                outcomes[name] = str(exc)
        outcomes["query"] = (ctx.tavi3_is_collision_active(1, 0), ctx.tavi3_get_all_collision_active(1))
        return serve(kind, slave, address, count)

    hand.host_read = reentrant
    assert await asyncio.wait_for(ctx.tavi3_get_device_fw_version(1), 10) == "V2"
    for name in blocking:
        assert outcomes[name] == (
            f"DeviceContext.{name}() waits for the device and cannot be called from a thread "
            "that runs the kit's asynchronous work"
        )
    assert outcomes["query"] == (False, [False] * JOINTS)
    assert ctx.tavi3_uses_motor_api(1) is True, "the lock was left free"


# --- activations (test copy of the module) ------------------------------------------------------


def probe_context(auto_clear_time_ms=1000):
    ctx = PROBE.DeviceContext()
    config = PROBE.CollisionProtectionConfig(
        enable=True, debounce_time_ms=0, auto_clear_time_ms=auto_clear_time_ms
    )
    ctx.tavi3_set_collision_protection_config(1, config)
    return ctx


def active_joints(ctx, slave=1) -> list[int]:
    return [j for j, active in enumerate(ctx.tavi3_get_all_collision_active(slave)) if active]


@needs_probe
def test_auto_clear_expiry_by_the_query():
    ctx = probe_context(auto_clear_time_ms=1000)
    ctx.probe_mark_collision(1, 2, 1200)
    ctx.probe_mark_collision(1, 5, 500)
    ctx.probe_mark_collision(1, 9, 1200)
    assert ctx.tavi3_is_collision_active(1, 2) is False, "expired: cleared by the query"
    assert ctx.tavi3_is_collision_active(1, 5) is True
    assert active_joints(ctx) == [5], "the list query clears joint 9 on its own"

    held = probe_context(auto_clear_time_ms=0)
    held.probe_mark_collision(1, 7, 5000)
    assert held.tavi3_is_collision_active(1, 7) is True
    assert active_joints(held) == [7]


@needs_probe
def test_reset_and_disabling_clear_the_slave_enabling_keeps_it():
    ctx = probe_context(auto_clear_time_ms=0)
    ctx.tavi3_set_collision_protection_config(2, PROBE.CollisionProtectionConfig(enable=True))
    for joint in (0, 20):
        ctx.probe_mark_collision(1, joint, 0)
    ctx.probe_mark_collision(2, 3, 0)
    assert active_joints(ctx) == [0, 20]

    assert ctx.tavi3_reset_collision_state(1) is None
    assert active_joints(ctx) == []
    assert active_joints(ctx, 2) == [3], "other slaves keep theirs"

    ctx.tavi3_set_collision_protection_config(
        2, PROBE.CollisionProtectionConfig(enable=True, max_current=100.0, auto_clear_time_ms=0)
    )
    assert active_joints(ctx, 2) == [3], "a configuration that enables leaves the joints active"
    ctx.tavi3_set_collision_protection_config(2, PROBE.CollisionProtectionConfig(enable=False))
    assert active_joints(ctx, 2) == []
    assert ctx.tavi3_is_collision_active(2, 3) is False


@needs_probe
@pytest.mark.bound(30, rule=GIL_RULE)
async def test_a_detection_step_shows_in_the_snapshot_before_it_releases_the_lock(probe_hand):
    hand = probe_hand
    hand.set_input(1, STATUS_WINDOW, status_window(stalls={4}, positions=[1.5] * 21))
    ctx = probe_context()
    gate = hand.gate(kind="write", address=1100)
    step = asyncio.ensure_future(ctx.probe_collision_step(1, 4, 0.0))
    try:
        assert await asyncio.to_thread(gate.entered.wait, 10)
        assert expect_answers_at_once(gate, ctx.tavi3_is_collision_active, 1, 4) is True
        assert active_joints(ctx) == [4]
        getter = asyncio.ensure_future(
            asyncio.to_thread(ctx.tavi3_get_collision_protection_config, 1)
        )
        await asyncio.sleep(0.2)
        assert not getter.done() and not step.done()
    finally:
        gate.release()
    assert await asyncio.wait_for(step, 10) is True
    assert (await asyncio.wait_for(getter, 10)).enable is True
    reads = [(r.address, r.count) for r in hand.requests_of("read_input")]
    assert reads == [(STATUS_WINDOW, 111)], "one bulk status read, nothing cached before"
    (command,) = hand.requests_of("write")
    assert (command.address, command.count) == (1100, 105)
    assert command.values[:5] == [100, 20, 150, 0, 0], "SoftStop holds the measured position"

    assert ctx.tavi3_reset_collision_state(1) is None
    assert ctx.tavi3_is_collision_active(1, 4) is False
