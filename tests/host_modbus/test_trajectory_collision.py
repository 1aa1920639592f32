"""Collision protection inside the motions: each tick of a trajectory runs the detection step,
and a confirmed stall ends the motion after the protection command of the configured strategy,
without a further tick or a hold; joints that protection holds refuse the motions that would move
them; the finger motion with per-joint gains runs without detection."""

from __future__ import annotations

import pytest

from main_mod import (
    CollisionDetectionSource,
    CollisionProtectionConfig,
    CollisionProtectionStrategy,
    DeviceContext,
)
from simulated_hand.motor_hand import VELOCITIES
from tests.support.trajectory_hand import (
    finger_commands,
    hand_at,
    hand_commands,
    joint_commands,
    status_window,
)
from tests.support.waits import eventually


SLAVE = 1
START = [float(j) for j in range(21)]


def protect(ctx, strategy=CollisionProtectionStrategy.SoftStop, cache_ms=50) -> None:
    ctx.tavi3_set_collision_protection_config(
        SLAVE,
        CollisionProtectionConfig(
            enable=True,
            source=CollisionDetectionSource.HardwareOnly,
            debounce_time_ms=0,
            max_cached_status_age_ms=cache_ms,
            strategy=strategy,
            auto_clear_time_ms=0,
        ),
    )


def protection_gains(strategy, driven: dict) -> list[tuple]:
    if strategy == CollisionProtectionStrategy.SoftStop:
        return [(1.0, 0.2)] * 21
    if strategy == CollisionProtectionStrategy.ZeroForce:
        return [(0.0, 0.0)] * 21
    return [driven.get(j, (1.0, 0.1)) for j in range(21)]


@pytest.mark.parametrize(
    "strategy",
    [
        CollisionProtectionStrategy.SoftStop,
        CollisionProtectionStrategy.ZeroForce,
        CollisionProtectionStrategy.HoldActual,
    ],
)
async def test_a_stall_ends_the_motion_with_the_strategys_protection_command(host_modbus_hand, strategy) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START, stalls={3})
    ctx = DeviceContext()
    protect(ctx, strategy)
    assert await ctx.tavi3_move_joint_with_gains_wait(SLAVE, 3, 30.0, 0.5, 0.02, 2.0, 0.5) == ()

    assert joint_commands(host_modbus_hand) == [], "stopped at its first tick: no tick, no hold"
    [(_, sets)] = hand_commands(host_modbus_hand)
    # All 21 joints at their measured positions, at rest, with the strategy's gains; under
    # HoldActual the driven joint keeps the motion's own gains.
    assert [s[2:] for s in sets] == [(p, 0.0, 0) for p in START]
    assert [s[:2] for s in sets] == protection_gains(strategy, {3: (2.0, 0.5)})
    assert ctx.tavi3_is_collision_active(SLAVE, 3) is True


async def test_protection_holds_its_joints_against_the_motions_that_would_move_them(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START, stalls={18})
    ctx = DeviceContext()
    protect(ctx)
    await ctx.tavi3_move_thumb_wait(SLAVE, [10.0] * 5, 0.3, 0.02)
    assert ctx.tavi3_get_all_collision_active(SLAVE) == [j == 18 for j in range(21)]

    host_modbus_hand.requests.clear()
    hand_at(SLAVE, host_modbus_hand, positions=START)  # the stall is gone, the activation stays
    refusals = [
        ("tavi3_move_thumb_wait", (SLAVE, [10.0] * 5, 0.3, 0.02), "Cannot execute trajectory: joints [18] are collision active"),
        ("tavi3_move_thumb_with_joint_gains_wait", (SLAVE, [10.0] * 5, 0.3, 0.02, [1.0] * 5, [0.1] * 5), "Cannot execute trajectory: joints [18] are collision active"),
        ("tavi3_move_hand_wait", (SLAVE, [5.0] * 21, 0.3, 0.02), "Cannot execute trajectory: joints [18] are collision active"),
        ("tavi3_move_joint_wait", (SLAVE, 18, 5.0, 0.3, 0.02), "Cannot execute trajectory: joint 18 is collision active"),
        ("tavi3_move_joint_with_speed_wait", (SLAVE, 18, 5.0, 10.0, 0.02), "Cannot execute trajectory: joint 18 is collision active"),
    ]
    for method, args, text in refusals:
        with pytest.raises(RuntimeError) as raised:
            await getattr(ctx, method)(*args)
        assert str(raised.value) == text, method
    # Only the speed-timed joint motion's front task read the status; nothing was commanded.
    assert [r.kind for r in host_modbus_hand.requests] == ["read_input"]

    # A joint that protection does not hold moves; the speed-timed hand motion does not check at
    # its start, and its ticks meet the whole-hand command's own guard.
    await ctx.tavi3_move_joint_wait(SLAVE, 3, 5.0, 0.1, 0.02)
    assert joint_commands(host_modbus_hand)[-1][1:] == (3, (1.0, 0.1, 5.0, 0.0, 0))
    with pytest.raises(RuntimeError) as raised:
        await ctx.tavi3_move_hand_with_speed_wait(SLAVE, [5.0] * 21, 10.0, 0.02)
    assert str(raised.value) == (
        "collision protection is active on slave 1 joint 18; reset collision state before "
        "sending regular control commands"
    )

    ctx.tavi3_reset_collision_state(SLAVE)
    assert await ctx.tavi3_move_thumb_wait(SLAVE, [10.0] * 5, 0.1, 0.02) == ()


async def test_a_stall_that_appears_mid_motion_stops_it_at_that_tick(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    protect(ctx, cache_ms=0)  # every tick reads the status afresh
    motion = ctx.tavi3_move_finger_wait(SLAVE, 1, [20.0] * 4, 1.0, 0.02)
    await eventually(lambda: len(finger_commands(host_modbus_hand)) >= 3, what="three ticks")
    host_modbus_hand.set_input(SLAVE, VELOCITIES, status_window(START, stalls={14}))
    assert await motion == ()
    ticks = finger_commands(host_modbus_hand)
    assert 3 <= len(ticks) < 1.0 / 0.02
    assert all(sets[2][2] != 20.0 for _, _, sets in ticks), "no hold"
    [(protected_at, _)] = hand_commands(host_modbus_hand)
    assert protected_at > ticks[-1][0]
    assert ctx.tavi3_is_collision_active(SLAVE, 14) is True


async def test_the_finger_motion_with_joint_gains_is_not_stopped_by_protection(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    protect(ctx, cache_ms=0)
    motion = ctx.tavi3_move_finger_with_joint_gains_wait(SLAVE, 1, [20.0] * 4, 0.3, 0.02, [1.0] * 4, [0.1] * 4)
    await eventually(lambda: len(finger_commands(host_modbus_hand)) >= 2, what="ticks")
    host_modbus_hand.set_input(SLAVE, VELOCITIES, status_window(START, stalls={14}))
    assert await motion == ()
    # The hold (joint 12's target clamped onto its limit of 15 degrees).
    assert finger_commands(host_modbus_hand)[-1][2] == [(1.0, 0.1, 15.0, 0.0, 0)] + [(1.0, 0.1, 20.0, 0.0, 0)] * 3
    assert hand_commands(host_modbus_hand) == []
    assert ctx.tavi3_is_collision_active(SLAVE, 14) is False
