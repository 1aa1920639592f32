"""Collision protection meets the joint, motor, finger and thumb methods: each method refuses with
the guard's exact text, and sends nothing, while protection holds one of the joints it drives,
and goes through when it applies no force. Joints are marked active through the test copy of the
module, which carries these methods too."""

from __future__ import annotations

import pytest

from tests.support.collision_probe import PROBE, needs_probe, probe_hand  # noqa: F401

pytestmark = needs_probe

SLAVE = 1
Z = [0.0] * 21


def one(at: int, value: float, n: int = 21) -> list[float]:
    values = [0.0] * n
    values[at] = value
    return values


def refusal(joint: int) -> str:
    return (
        f"collision protection is active on slave {SLAVE} joint {joint}; "
        "reset collision state before sending regular control commands"
    )


# method, arguments, the joint held, whether the method is refused.
CASES = [
    ("tavi3_set_motor_position", (SLAVE, 5, 1.0), 5, True),
    ("tavi3_set_motor_current", (SLAVE, 5, 1.0), 5, True),
    ("tavi3_set_motor_velocity", (SLAVE, 5, 1.0), 5, True),
    ("tavi3_set_motor_mit", (SLAVE, 5, 0.0, 0.0, 0.0, 0.5, 0.01), 5, True),
    ("tavi3_set_motor_mit", (SLAVE, 5, 30.0, 9.0, 0.0, 0.0, 0.0), 5, False),
    ("tavi3_set_all_motor_positions", (SLAVE, [1.0]), 20, True),
    ("tavi3_set_all_motor_velocities", (SLAVE, []), 20, True),
    ("tavi3_set_all_motor_currents", (SLAVE, Z), 20, True),
    ("tavi3_single_joint_control", (SLAVE, 5, 0, 1.0), 5, True),
    ("tavi3_single_joint_control", (SLAVE, 21, 0, 1.0), 5, False),
    ("tavi3_multi_joint_control", (SLAVE, 0, [0.0] * 20), 9, True),  # before the length check
    ("tavi3_joint_mit_control", (SLAVE, 5, 1.0, 0.0, 0.0, 0.0, 0.0), 5, True),
    ("tavi3_joint_mit_control", (SLAVE, 5, 0.0, 0.0, 45.0, 3.0, 0.0), 5, False),
    ("tavi3_set_joint_mit_params", (SLAVE, 5, 0.0, 0.0, 0.0, 0.0, 100.0), 5, True),
    ("tavi3_hand_mit_control", (SLAVE, Z, one(3, 0.5), Z, Z, Z), 3, True),
    ("tavi3_hand_mit_control_without_retry", (SLAVE, Z, Z, [30.0] * 21, Z, Z), 3, False),
    ("tavi3_set_all_mit_kp", (SLAVE, one(20, 0.001)), 0, True),
    ("tavi3_set_all_mit_kd", (SLAVE, Z), 0, False),
    ("tavi3_set_all_mit_positions", (SLAVE, Z), 0, True),
    ("tavi3_set_all_mit_velocities", (SLAVE, Z), 0, True),
    ("tavi3_set_all_mit_torques", (SLAVE, Z), 0, False),
    ("tavi3_set_all_mit_params", (SLAVE, Z, Z, Z, Z, one(0, 1.0)), 0, True),
    ("tavi3_set_all_mit_params_without_retry", (SLAVE, Z, Z, [5.0] * 21, Z, Z), 0, False),
    ("tavi3_finger_control", (SLAVE, 1, 0, [0.0] * 4), 13, True),
    ("tavi3_finger_control", (SLAVE, 2, 0, [0.0] * 4), 13, False),
    ("tavi3_thumb_control", (SLAVE, 0, [0.0] * 5), 16, True),
    ("tavi3_finger_mit_control", (SLAVE, 4, one(6, 0.5, 20)), 1, True),
    ("tavi3_finger_mit_control", (SLAVE, 4, [9.0, 0.0, 9.0, 9.0, 0.0] * 4), 1, True),
    ("tavi3_finger_mit_control", (SLAVE, 4, [0.0, 0.0, 9.0, 9.0, 0.0] * 4), 1, False),
    ("tavi3_thumb_mit_control", (SLAVE, one(24, 1.0, 25)), 20, True),
    # Settings and reads are not commands the guard looks at.
    ("tavi3_clear_motor_errors", (SLAVE,), 5, False),
    ("tavi3_set_calibration_current", (SLAVE, 100.0), 5, False),
    ("tavi3_set_max_continuous_current", (SLAVE, 100.0), 5, False),
    ("tavi3_get_all_motor_positions", (SLAVE,), 5, False),
]


def protected_context():
    ctx = PROBE.DeviceContext()
    config = PROBE.CollisionProtectionConfig(enable=True, auto_clear_time_ms=0)
    ctx.tavi3_set_collision_protection_config(SLAVE, config)
    return ctx


@pytest.mark.parametrize("method, args, held, refused", CASES, ids=[c[0] for c in CASES])
async def test_guard_of_each_method(probe_hand, method, args, held, refused) -> None:
    ctx = protected_context()
    ctx.probe_mark_collision(SLAVE, held, 0)
    call = getattr(ctx, method)(*args)
    if refused:
        with pytest.raises(RuntimeError) as raised:
            await call
        assert str(raised.value) == refusal(held)
        assert probe_hand.requests == []
    else:
        await call
        assert len(probe_hand.requests) == 1


async def test_expired_activation_is_released_by_the_command(probe_hand) -> None:
    ctx = PROBE.DeviceContext()
    config = PROBE.CollisionProtectionConfig(enable=True, auto_clear_time_ms=1000)
    ctx.tavi3_set_collision_protection_config(SLAVE, config)
    ctx.probe_mark_collision(SLAVE, 5, 1500)
    await ctx.tavi3_set_motor_current(SLAVE, 5, 1.0)
    assert len(probe_hand.requests) == 1
    assert ctx.tavi3_get_all_collision_active(SLAVE)[5] is False
