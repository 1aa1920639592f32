"""The real-time servo methods and the smoothing settings of DeviceContext against a fake hand
served through the host Modbus callables: the words each command writes (clamped to the joint
limits, smoothed by the device-wide filter), the checks that refuse before any write, and what
a call does to the context's motion marker."""

from __future__ import annotations

import asyncio
import math

import pytest

import main_mod
from main_mod import DeviceContext
from simulated_hand.fake_hand import FakeHand
from simulated_hand.motor_hand import FINGER_MIT, HAND_MIT, JOINT_MIT, POSITIONS, THUMB_MIT, f32, seen, word
from tests.support.collision_probe import PROBE, needs_probe, probe_hand  # noqa: F401
from tests.support.waits import eventually

SLAVE = 1


# The built-in limits: joints 0, 4, 8, 12 within -15..15; 1..3, 5..7, 9..11, 13..15, 17, 18 within
# 0..85; 16 within 0..50; 19 within 0..110; 20 within 0..115.
LIMITS = [(-15.0, 15.0) if j in (0, 4, 8, 12) else (0.0, 85.0) for j in range(21)]
LIMITS[16], LIMITS[19], LIMITS[20] = (0.0, 50.0), (0.0, 110.0), (0.0, 115.0)


def clamp(j: int, x: float) -> float:
    low, high = LIMITS[j]
    return min(high, max(low, x))


def W(address: int, values: list[int]) -> tuple:
    return ("write", address, [word(v) for v in values])


def group(kp: float, kd: float, pos: float, vel: float) -> list[int]:
    """One joint's five words: kp and kd x 100, position and velocity x 100, torque 0."""
    return [int(f32(kp * 100)), int(f32(kd * 100)), int(f32(pos * 100)), int(f32(vel * 100)), 0]


# Targets past the limits on both sides, so that every command shows the clamp.
HAND_TARGETS = [100.0 if j % 2 else -100.0 for j in range(21)]
HAND_VELS = [float(j) for j in range(21)]
FINGER_TARGETS = [-20.0, 90.0, 42.5, -1.0]
FINGER_VELS = [1.0, 2.0, 3.0, 4.0]
THUMB_TARGETS = [60.0, 10.0, 90.0, 120.0, 7.5]
THUMB_VELS = [-1.0, -2.0, -3.0, -4.0, -5.0]


def hand_words(kp, kd):
    return [w for j in range(21) for w in group(kp, kd, clamp(j, HAND_TARGETS[j]), HAND_VELS[j])]


def finger_words(finger, kp, kd):
    first = 16 - 4 * finger
    return [finger] + [
        w
        for k in range(4)
        for w in group(kp[k], kd[k], clamp(first + k, FINGER_TARGETS[k]), FINGER_VELS[k])
    ]


def thumb_words(kp, kd):
    return [
        w
        for k in (4, 3, 0, 1, 2)
        for w in group(kp[k], kd[k], clamp(16 + k, THUMB_TARGETS[k]), THUMB_VELS[k])
    ]


KP4, KD4 = [0.5, 1.5, 2.5, 3.5], [0.25, 0.5, 0.75, 1.0]
KP5, KD5 = [0.5, 1.5, 2.5, 3.5, 20.0], [0.25, 0.5, 0.75, 1.0, 0.0]

# method, arguments, the one write the hand sees (default settings: no smoothing, no read).
CASES = [
    ("tavi3_servo_joint", (SLAVE, 3, 45.5, 1.0), W(JOINT_MIT, [3, 100, 10, 4550, 100, 0])),
    (
        "tavi3_servo_joint_with_gains",
        (SLAVE, 5, 100.0, 500.0, 20.0, 0.5),
        W(JOINT_MIT, [5, 2000, 50, 8500, 32767, 0]),  # velocity saturated, never clamped
    ),
    (
        "tavi3_servo_joint_with_gains",
        (SLAVE, 5, 10.0, math.nan, math.nan, 0.5),
        W(JOINT_MIT, [5, 0, 50, 1000, 0, 0]),  # a gain or a velocity has no limits: NaN goes as 0
    ),
    ("tavi3_servo_hand", (SLAVE, HAND_TARGETS, HAND_VELS), W(HAND_MIT, hand_words(1.0, 0.1))),
    (
        "tavi3_servo_hand_with_gains",
        (SLAVE, HAND_TARGETS, HAND_VELS, 2.0, 0.25),
        W(HAND_MIT, hand_words(2.0, 0.25)),
    ),
    (
        "tavi3_servo_finger",
        (SLAVE, 1, FINGER_TARGETS, FINGER_VELS),
        W(FINGER_MIT, finger_words(1, [1.0] * 4, [0.1] * 4)),
    ),
    (
        "tavi3_servo_finger_with_gains",
        (SLAVE, 4, FINGER_TARGETS, FINGER_VELS, KP4, KD4),
        W(FINGER_MIT, finger_words(4, KP4, KD4)),
    ),
    (
        "tavi3_servo_thumb",
        (SLAVE, THUMB_TARGETS, THUMB_VELS),
        W(THUMB_MIT, thumb_words([1.0] * 5, [0.1] * 5)),
    ),
    (
        "tavi3_servo_thumb_with_gains",
        (SLAVE, THUMB_TARGETS, THUMB_VELS, KP5, KD5),
        W(THUMB_MIT, thumb_words(KP5, KD5)),
    ),
]


@pytest.mark.parametrize("method, args, write", CASES, ids=[c[0] for c in CASES])
async def test_each_command_writes_its_clamped_block_once(host_modbus_hand, method, args, write):
    assert await getattr(DeviceContext(), method)(*args) == ()
    assert seen(host_modbus_hand, SLAVE) == [write]


FOUR, FIVE = [1.0] * 4, [1.0] * 5

# Refused when awaited, before any request: method, arguments, exception, text.
REFUSALS = [
    ("tavi3_servo_finger", (SLAVE, 1, [1.0] * 3, FOUR), ValueError, "target_positions must have 4 elements"),
    ("tavi3_servo_finger", (SLAVE, 1, FOUR, FIVE), ValueError, "target_velocities must have 4 elements"),
    ("tavi3_servo_finger", (SLAVE, 0, [1.0] * 3, FOUR), ValueError, "target_positions must have 4 elements"),
    ("tavi3_servo_finger", (SLAVE, 5, FOUR, FOUR), RuntimeError, "finger_index must be 1..4"),
    ("tavi3_servo_finger_with_gains", (SLAVE, 2, FOUR, FOUR, FIVE, FOUR), ValueError, "kp must have 4 elements"),
    ("tavi3_servo_finger_with_gains", (SLAVE, 2, FOUR, FOUR, FOUR, []), ValueError, "kd must have 4 elements"),
    ("tavi3_servo_thumb", (SLAVE, FOUR, FIVE), ValueError, "target_positions must have 5 elements"),
    ("tavi3_servo_thumb_with_gains", (SLAVE, FIVE, FOUR, FOUR, FIVE), ValueError, "target_velocities must have 5 elements"),
    ("tavi3_servo_thumb_with_gains", (SLAVE, FIVE, FIVE, FIVE, FOUR), ValueError, "kd must have 5 elements"),
    ("tavi3_servo_hand", (SLAVE, [1.0] * 20, [1.0] * 20), RuntimeError, "target_positions must have 21 elements"),
    ("tavi3_servo_hand_with_gains", (SLAVE, [1.0] * 21, [1.0] * 22, 1.0, 0.1), RuntimeError, "target_velocities must have 21 elements"),
    ("tavi3_servo_joint", (SLAVE, 21, 1.0, 0.0), RuntimeError, "joint_id must be 0..20"),
    (
        "tavi3_servo_joint",
        (250, 3, 1.0, 0.0),
        RuntimeError,
        "slave_id 250 has no joint position limits: joint commands need a slave id in 0..247",
    ),
]


@pytest.mark.parametrize("method, args, exc, text", REFUSALS)
async def test_refused_when_awaited_before_any_request(host_modbus_hand, method, args, exc, text):
    pending = getattr(DeviceContext(), method)(*args)
    with pytest.raises(exc) as info:
        await pending
    assert str(info.value) == text
    assert host_modbus_hand.requests == []


# A NaN target lies within no joint's limits, so the clamp cannot keep it from going out as 0
# degrees: refused at the call, by the parameter's name (and the element's index in a list).
NAN_TARGETS = [
    ("tavi3_servo_joint", (SLAVE, 5, math.nan, 0.0), "target_pos"),
    ("tavi3_servo_joint_with_gains", (SLAVE, 5, math.nan, 0.0, 1.0, 0.1), "target_pos"),
    ("tavi3_servo_hand", (SLAVE, [1.0] * 20 + [math.nan], [0.0] * 21), "target_positions[20]"),
    ("tavi3_servo_hand_with_gains", (SLAVE, [math.nan] * 21, [0.0] * 21, 1.0, 0.1), "target_positions[0]"),
    ("tavi3_servo_finger", (SLAVE, 2, [1.0, math.nan, 1.0, 1.0], FOUR), "target_positions[1]"),
    ("tavi3_servo_finger_with_gains", (SLAVE, 2, [1.0] * 3 + [math.nan], FOUR, FOUR, FOUR), "target_positions[3]"),
    # Before the length check of the work.
    ("tavi3_servo_thumb", (SLAVE, [1.0, 1.0, math.nan], FIVE), "target_positions[2]"),
    ("tavi3_servo_thumb_with_gains", (SLAVE, [1.0] * 4 + [math.nan], FIVE, FIVE, FIVE), "target_positions[4]"),
]


@pytest.mark.parametrize("method, args, name", NAN_TARGETS, ids=[c[0] for c in NAN_TARGETS])
async def test_a_nan_target_is_refused_at_the_call_and_sends_nothing(host_modbus_hand, method, args, name):
    ctx = DeviceContext()
    await ctx.tavi3_set_servo_filter_mode(1)  # a smoothing command would read the hand first
    with pytest.raises(ValueError) as info:
        getattr(ctx, method)(*args)
    assert str(info.value) == f"{name} must be a number, not NaN"
    await asyncio.sleep(0.02)
    assert host_modbus_hand.requests == []


def test_argument_conversion_fails_at_the_call():
    ctx = DeviceContext()
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        ctx.tavi3_servo_joint(SLAVE, 70000, 1.0, 0.0)
    with pytest.raises(OverflowError):
        ctx.tavi3_set_servo_filter_mode(256)
    with pytest.raises(OverflowError):
        ctx.tavi3_set_servo_filter_mode(-1)
    with pytest.raises(TypeError, match="^argument 'target_positions': "):
        ctx.tavi3_servo_hand(SLAVE, "abc", [0.0] * 21)
    for method, arg in (("tavi3_set_servo_lpf_alpha", "alpha"), ("tavi3_set_servo_damping_omega", "omega")):
        with pytest.raises(ValueError, match=f"^{arg} must be a number, not NaN$"):
            getattr(ctx, method)(float("nan"))


# --- motion marker -------------------------------------------------------------------------------

# method, arguments, whether the call marks a new motion (a running trajectory then ends).
MOTION_CASES = [
    ("tavi3_servo_joint", (SLAVE, 3, 1.0, 0.0), True),
    ("tavi3_servo_joint", (SLAVE, 21, 1.0, 0.0), True),  # refused after the mark
    ("tavi3_servo_joint", (SLAVE, 3, math.nan, 0.0), False),  # refused at the call
    ("tavi3_servo_hand", (SLAVE, [1.0] * 20, [0.0] * 21), True),
    ("tavi3_servo_finger", (SLAVE, 0, FOUR, FOUR), False),  # refused before it
    ("tavi3_servo_finger", (SLAVE, 2, FOUR, FOUR), True),
    ("tavi3_servo_thumb", (SLAVE, FOUR, FIVE), False),  # the length check comes first
    ("tavi3_servo_thumb_with_gains", (SLAVE, FIVE, FIVE, FIVE, FIVE), True),
]


@needs_probe
async def test_which_calls_mark_a_new_motion(probe_hand):
    ctx = PROBE.DeviceContext()
    for method, args, marks in MOTION_CASES:
        before = ctx.probe_motion_session()
        try:
            await getattr(ctx, method)(*args)
        except (RuntimeError, ValueError):
            pass
        assert ctx.probe_motion_session() == before + int(marks), (method, args)


# --- smoothing settings --------------------------------------------------------------------------


async def test_settings_defaults_and_clamps(host_modbus_hand):
    ctx = DeviceContext()
    assert (
        await ctx.tavi3_get_servo_filter_mode(),
        await ctx.tavi3_get_servo_lpf_alpha(),
        await ctx.tavi3_get_servo_damping_omega(),
    ) == (0, 1.0, 20.0)
    low = f32(0.0001)
    for value, stored in ((0, low), (-3, low), (5, 1.0), (0.25, 0.25), (float("inf"), 1.0)):
        assert await ctx.tavi3_set_servo_lpf_alpha(value) == ()
        assert await ctx.tavi3_get_servo_lpf_alpha() == stored, value
    for value, stored in ((0, low), (1_000_000, 1000.0), (33.5, 33.5), (float("-inf"), low)):
        assert await ctx.tavi3_set_servo_damping_omega(value) == ()
        assert await ctx.tavi3_get_servo_damping_omega() == stored, value
    for mode, stored in ((1, 1), (2, 2), (3, 0), (255, 0), (0, 0)):
        assert await ctx.tavi3_set_servo_filter_mode(mode) == ()
        assert await ctx.tavi3_get_servo_filter_mode() == stored, mode
    assert host_modbus_hand.requests == [], "settings never touch the bus"


# --- smoothing -----------------------------------------------------------------------------------

STATUS_READ = ("read_input", 2030, 111)


def measured(hand: FakeHand) -> FakeHand:
    """The hand with its joint j at j - 10 degrees (exact in binary)."""
    hand.set_input(SLAVE, POSITIONS, [word(100 * (j - 10)) for j in range(21)])
    return hand


def damped_step(p, v, x, omega, dt, low, high):
    """The kit's second-order step in single precision: sub-steps with omega h <= 0.5, then the
    clamp (a clamped joint stops)."""
    steps = 1
    span = f32(omega * dt)
    while span > 0.5 * steps:
        steps += 1
    h = dt if steps == 1 else f32(dt / steps)
    w2, w2x = f32(omega * omega), f32(2 * omega)
    for _ in range(steps):
        v = f32(v + f32(f32(f32(w2 * f32(x - p)) - f32(w2x * v)) * h))
        p = f32(p + f32(v * h))
    if p < low or p > high:
        return min(high, max(low, p)), 0.0
    return p, v


def joint_write(joint, pos, kp=1.0, kd=0.1):
    return W(JOINT_MIT, [joint] + group(kp, kd, pos, 0.0))


async def smoothing_context(mode=0, alpha=1.0, omega=20.0):
    ctx = DeviceContext()
    await ctx.tavi3_set_servo_filter_mode(mode)
    await ctx.tavi3_set_servo_lpf_alpha(alpha)
    await ctx.tavi3_set_servo_damping_omega(omega)
    return ctx


async def test_first_order_mixes_from_the_measured_position(host_modbus_hand):
    hand = measured(host_modbus_hand)
    ctx = await smoothing_context(mode=0, alpha=0.5)  # mode 0 with alpha below 1: first order
    await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)  # measured -2: the mean is 4
    await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)  # from 4: 7
    await ctx.tavi3_servo_joint(SLAVE, 8, 40.0, 0.0)  # clamped to 15 first: 11
    assert seen(hand, SLAVE) == [
        STATUS_READ,
        joint_write(8, 4.0),
        joint_write(8, 7.0),
        joint_write(8, 11.0),
    ]
    assert await ctx.tavi3_get_servo_filter_mode() == 0


async def test_every_command_of_a_slave_continues_the_same_filter_state(host_modbus_hand):
    hand = measured(host_modbus_hand)
    ctx = await smoothing_context(mode=1, alpha=0.5)
    await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)  # joint 8 from -2 to 4
    targets = [10.0] * 21
    await ctx.tavi3_servo_hand(SLAVE, targets, [0.0] * 21)
    hand_block = seen(hand, SLAVE)[-1][2]
    sent = [((hand_block[5 * j + 2] ^ 0x8000) - 0x8000) / 100 for j in range(21)]
    assert sent[8] == 7.0, "joint 8 goes on from the joint command's 4"
    assert sent[1] == clamp(1, f32(0.5 * (1 - 10) + 5.0)), "the others from their measured position"
    assert [r for r in seen(hand, SLAVE) if r == STATUS_READ] == [STATUS_READ], "seeded once"


async def test_first_order_with_alpha_one_sends_the_target_but_seeds(host_modbus_hand):
    hand = measured(host_modbus_hand)
    ctx = await smoothing_context(mode=1, alpha=1.0)
    await ctx.tavi3_servo_joint(SLAVE, 3, 33.0, 0.0)
    await ctx.tavi3_servo_joint(SLAVE, 3, 34.0, 0.0)
    assert seen(hand, SLAVE) == [STATUS_READ, joint_write(3, 33.0), joint_write(3, 34.0)]


async def test_second_order_first_step_then_a_long_pause_in_sub_steps(host_modbus_hand):
    hand = measured(host_modbus_hand)
    ctx = await smoothing_context(mode=2, omega=20.0)
    p, v = damped_step(-2.0, 0.0, 10.0, 20.0, f32(0.005), -15.0, 15.0)
    await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)
    assert abs(p - (-1.88)) < 1e-5, "1 % of the way from the measured position"
    await asyncio.sleep(0.2)  # integrates 0.05 s, omega dt = 1: two sub-steps
    p2, _ = damped_step(p, v, 10.0, 20.0, f32(0.05), -15.0, 15.0)
    await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)
    assert seen(hand, SLAVE) == [STATUS_READ, joint_write(8, p), joint_write(8, p2)]


async def test_second_order_at_its_largest_omega_stays_within_the_limits(host_modbus_hand):
    hand = measured(host_modbus_hand)
    ctx = await smoothing_context(mode=2, omega=1000.0)
    for _ in range(5):
        await ctx.tavi3_servo_hand(SLAVE, HAND_TARGETS, [0.0] * 21)
        await asyncio.sleep(0.06)
    writes = [r.values for r in hand.requests if r.kind.startswith("write")]
    last = writes[-1]
    for j in range(21):
        sent = (last[5 * j + 2] ^ 0x8000) - 0x8000
        assert abs(sent / 100 - clamp(j, HAND_TARGETS[j])) <= 0.02, j


async def test_a_failed_seeding_read_sends_nothing_and_is_tried_again(host_modbus_hand):
    hand = measured(host_modbus_hand)
    ctx = await smoothing_context(mode=1, alpha=0.5)
    hand.script(kind="read_input", raise_exc=TimeoutError("no answer"))
    with pytest.raises(RuntimeError, match="^CommError: Failed to perform bulk read for motor status$"):
        await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)
    await ctx.tavi3_servo_joint(SLAVE, 8, 10.0, 0.0)
    assert seen(hand, SLAVE) == [STATUS_READ, STATUS_READ, joint_write(8, 4.0)]


async def test_an_unordered_limit_pair_clamps_to_its_maximum(host_modbus_hand):
    # The hand reports joint 3 as (min 30, max 20): every target goes out at 20.
    host_modbus_hand.set_holding(SLAVE, 240, [0] * 3 + [3000] + [0] * 17)
    host_modbus_hand.set_holding(SLAVE, 270, [8500] * 3 + [2000] + [8500] * 17)
    ctx = DeviceContext()
    await ctx.tavi3_get_all_joint_position_limits(SLAVE)
    for target in (0.0, 25.0, 90.0):
        await ctx.tavi3_servo_joint(SLAVE, 3, target, 0.0)
    writes = [v for v in seen(host_modbus_hand, SLAVE) if v[0] == "write"]
    assert writes == [joint_write(3, 20.0)] * 3


# --- collision guard -----------------------------------------------------------------------------


@needs_probe
async def test_guard_refuses_unless_every_gain_is_zero(probe_hand):
    ctx = PROBE.DeviceContext()
    ctx.tavi3_set_collision_protection_config(
        SLAVE, PROBE.CollisionProtectionConfig(enable=True, auto_clear_time_ms=0)
    )
    ctx.probe_mark_collision(SLAVE, 4, 0)
    text = (
        "collision protection is active on slave 1 joint 4; reset collision state before sending "
        "regular control commands"
    )
    for call in (
        ctx.tavi3_servo_joint(SLAVE, 4, 1.0, 0.0),
        ctx.tavi3_servo_joint_with_gains(SLAVE, 4, 1.0, 0.0, 0.0, 0.5),
        ctx.tavi3_servo_finger(SLAVE, 3, FOUR, FOUR),
        ctx.tavi3_servo_hand_with_gains(SLAVE, [0.0] * 21, [0.0] * 21, 0.5, 0.0),
    ):
        with pytest.raises(RuntimeError) as info:
            await call
        assert str(info.value) == text
    assert probe_hand.requests == []
    assert await ctx.tavi3_servo_joint_with_gains(SLAVE, 4, 1.0, 0.0, 0.0, 0.0) == ()
    assert await ctx.tavi3_servo_finger_with_gains(SLAVE, 3, FOUR, FOUR, [0.0] * 4, [0.0] * 4) == ()
    assert [r.address for r in probe_hand.requests] == [JOINT_MIT, FINGER_MIT]


async def test_a_servo_call_ends_a_running_trajectory(host_modbus_hand):
    ctx = DeviceContext()
    started = asyncio.get_running_loop().time()
    motion = asyncio.ensure_future(ctx.tavi3_move_joint_wait(SLAVE, 2, 60.0, 3.0, 0.01))
    await eventually(lambda: any(r.address == JOINT_MIT for r in host_modbus_hand.requests),
                     what="the motion's first step")
    assert await ctx.tavi3_servo_joint(SLAVE, 5, 1.0, 0.0) == ()
    await asyncio.wait_for(motion, 5)
    assert asyncio.get_running_loop().time() - started < 2.5, "ended long before its 3 s"
    after_servo = [r for r in seen(host_modbus_hand, SLAVE) if r[0] == "write"]
    servo_at = after_servo.index(W(JOINT_MIT, [5, 100, 10, 100, 0, 0]))
    assert all(r[2][0] == 5 for r in after_servo[servo_at:] if r[1] == JOINT_MIT), "no step after it"
