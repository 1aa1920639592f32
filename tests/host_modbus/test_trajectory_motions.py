"""The motion methods of DeviceContext against a fake hand on the host Modbus callables: what
each motion sends and when (the status read at its start, one command per time step along the
plan, the final hold at the targets), the checks that refuse a motion and what was sent by then,
and how a newer motion takes over from a running one."""

from __future__ import annotations

import asyncio
import math
import re
import time

import pytest

from main_mod import DeviceContext
from simulated_hand.motor_hand import JOINT_MIT
from tests.support.fake_schedule import made_again
from tests.support.python_process import assert_exits_cleanly
from tests.support.trajectory_hand import (
    finger_commands,
    hand_at,
    hand_commands,
    joint_commands,
    status_reads,
    thumb_commands,
)
from tests.support.waits import eventually


SLAVE = 1
START = [float(j) for j in range(21)]  # joint j stands at j degrees
DEFAULT = (1.0, 0.1)


def by_joint(kind: str, hand) -> list[tuple[float, dict]]:
    """Every command of the kind as (time, {joint: (kp, kd, position, velocity, torque)})."""
    if kind == "joint":
        return [(at, {joint: s}) for at, joint, s in joint_commands(hand)]
    if kind == "hand":
        return [(at, dict(enumerate(sets))) for at, sets in hand_commands(hand)]
    if kind == "thumb":
        return [(at, {16 + k: s for k, s in enumerate(sets)}) for at, sets in thumb_commands(hand)]
    return [
        (at, {16 - 4 * f + k: s for k, s in enumerate(sets)}) for at, f, sets in finger_commands(hand)
    ]


def kept_pace(commands: list[tuple[float, dict]], dt: float) -> bool:
    """Whether the hand saw no gap of three time steps between two commands: a loaded machine
    that held the motion's thread up longer makes it skip the grid points it missed, and its
    count of ticks says nothing of the kit."""
    return all(b - a < 3 * dt for (a, _), (b, _) in zip(commands, commands[1:]))


def hold(targets: dict, kp, kd) -> dict:
    kps = kp if isinstance(kp, dict) else {j: kp for j in targets}
    kds = kd if isinstance(kd, dict) else {j: kd for j in targets}
    return {j: (kps[j], kds[j], t, 0.0, 0) for j, t in targets.items()}


HAND_TARGETS = [17.0] + [5.0] * 20  # joint 0 ends on its limit, 15
HAND_HOLD = {0: 15.0, **{j: 5.0 for j in range(1, 21)}}

# method (its _wait form), arguments, kind of block, the hold, requested duration (None: from
# the speed), status reads at the start.
CASES = [
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, 0.3, 0.03), "joint", hold({3: 30.0}, *DEFAULT), 0.3, 1),
    ("tavi3_move_joint_with_gains_wait", (SLAVE, 3, 30.0, 0.3, 0.03, 2.0, 0.5), "joint", hold({3: 30.0}, 2.0, 0.5), 0.3, 1),
    # 30 degrees at 10 rpm (60 degrees per second): 0.5 s; the front task reads, then the joint task.
    ("tavi3_move_joint_with_speed_wait", (SLAVE, 3, 33.0, 10.0, 0.03), "joint", hold({3: 33.0}, *DEFAULT), 0.5, 2),
    ("tavi3_move_joint_with_speed_and_gains_wait", (SLAVE, 3, 33.0, 10.0, 0.03, 3.0, 0.2), "joint", hold({3: 33.0}, 3.0, 0.2), 0.5, 2),
    ("tavi3_move_hand_wait", (SLAVE, HAND_TARGETS, 0.3, 0.03), "hand", hold(HAND_HOLD, *DEFAULT), 0.3, 1),
    ("tavi3_move_hand_with_gains_wait", (SLAVE, HAND_TARGETS, 0.3, 0.03, 2.0, 0.5), "hand", hold(HAND_HOLD, 2.0, 0.5), 0.3, 1),
    # Joint 20 has the longest way, 15 degrees: 0.25 s at 10 rpm.
    ("tavi3_move_hand_with_speed_wait", (SLAVE, HAND_TARGETS, 10.0, 0.03), "hand", hold(HAND_HOLD, *DEFAULT), 0.25, 1),
    ("tavi3_move_hand_with_speed_and_gains_wait", (SLAVE, HAND_TARGETS, 10.0, 0.03, 2.0, 0.5), "hand", hold(HAND_HOLD, 2.0, 0.5), 0.25, 1),
    ("tavi3_move_thumb_wait", (SLAVE, [10.0, 20.0, 30.0, 40.0, 50.0], 0.3, 0.03), "thumb", hold({16: 10.0, 17: 20.0, 18: 30.0, 19: 40.0, 20: 50.0}, *DEFAULT), 0.3, 1),
    ("tavi3_move_thumb_with_gains_wait", (SLAVE, [10.0, 20.0, 30.0, 40.0, 50.0], 0.3, 0.03, 2.0, 0.5), "thumb", hold({16: 10.0, 17: 20.0, 18: 30.0, 19: 40.0, 20: 50.0}, 2.0, 0.5), 0.3, 1),
    (
        "tavi3_move_thumb_with_joint_gains_wait",
        (SLAVE, [10.0, 20.0, 30.0, 40.0, 50.0], 0.3, 0.03, [1.0, 2.0, 3.0, 4.0, 5.0], [0.1, 0.2, 0.3, 0.4, 0.5]),
        "thumb",
        hold({16: 10.0, 17: 20.0, 18: 30.0, 19: 40.0, 20: 50.0}, {16: 1.0, 17: 2.0, 18: 3.0, 19: 4.0, 20: 5.0}, {16: 0.1, 17: 0.2, 18: 0.3, 19: 0.4, 20: 0.5}),
        0.3,
        1,
    ),
    # Finger 4 is the pinky, joints 0..3 in list order.
    ("tavi3_move_finger_wait", (SLAVE, 4, [10.0, 20.0, 30.0, 40.0], 0.3, 0.03), "finger", hold({0: 10.0, 1: 20.0, 2: 30.0, 3: 40.0}, *DEFAULT), 0.3, 1),
    ("tavi3_move_finger_with_gains_wait", (SLAVE, 1, [10.0, 20.0, 30.0, 40.0], 0.3, 0.03, 2.0, 0.5), "finger", hold({12: 10.0, 13: 20.0, 14: 30.0, 15: 40.0}, 2.0, 0.5), 0.3, 1),
    (
        "tavi3_move_finger_with_joint_gains_wait",
        (SLAVE, 2, [10.0, 20.0, 30.0, 40.0], 0.3, 0.03, [1.0, 2.0, 3.0, 4.0], [0.1, 0.2, 0.3, 0.4]),
        "finger",
        hold({8: 10.0, 9: 20.0, 10: 30.0, 11: 40.0}, {8: 1.0, 9: 2.0, 10: 3.0, 11: 4.0}, {8: 0.1, 9: 0.2, 10: 0.3, 11: 0.4}),
        0.3,
        1,
    ),
]


@pytest.mark.parametrize("method, args, kind, expected_hold, duration, reads", CASES, ids=[c[0] for c in CASES])
async def test_a_motion_reads_ticks_along_its_plan_and_holds_at_its_targets(
    host_modbus_hand, method, args, kind, expected_hold, duration, reads
) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)

    async def motion():
        host_modbus_hand.requests.clear()
        began = time.monotonic()  # before the motion's clock starts
        assert await getattr(DeviceContext(), method)(*args) == ()
        commands = by_joint(kind, host_modbus_hand)
        return (began, commands) if kept_pace(commands, 0.03) else None

    began, commands = await made_again(motion, "the motion's ticks came at its pace")
    assert host_modbus_hand.requests[0].kind == "read_input"
    assert len(status_reads(host_modbus_hand)) == reads, "protection is off: no reads per tick"
    *ticks, (hold_at, held) = commands
    assert held == expected_hold
    gains = {j: s[:2] for j, s in expected_hold.items()}
    steps = duration / 0.03
    assert 0.5 * steps <= len(ticks) <= steps + 2, len(ticks)
    for _, sets in ticks:
        assert {j: s[:2] for j, s in sets.items()} == gains
        assert all(s[4] == 0 for s in sets.values())
    # The first tick starts where the joint stood; the ticks move towards the target and the
    # hold comes once the plan has run its course.
    first_at, first = ticks[0]
    for j, s in first.items():
        assert s[2] == pytest.approx(START[j], abs=0.1)
    for j in expected_hold:
        path = [sets[j][2] for _, sets in ticks] + [held[j][2]]
        step = 1 if path[-1] >= path[0] else -1
        assert all(step * (b - a) >= -0.011 for a, b in zip(path, path[1:])), path
    assert 0.8 * duration <= hold_at - began
    assert hold_at - first_at <= duration + 1.0


@pytest.mark.parametrize(
    "method, args, kind",
    [
        ("tavi3_move_joint", (SLAVE, 3, 30.0, 0.2, 0.02), "joint"),
        ("tavi3_move_joint_with_speed", (SLAVE, 3, 33.0, 10.0, 0.02), "joint"),
        ("tavi3_move_hand", (SLAVE, HAND_TARGETS, 0.2, 0.02), "hand"),
        ("tavi3_move_hand_with_speed_and_gains", (SLAVE, HAND_TARGETS, 10.0, 0.02, 1.0, 0.1), "hand"),
        ("tavi3_move_thumb", (SLAVE, [10.0] * 5, 0.2, 0.02), "thumb"),
        ("tavi3_move_finger_with_joint_gains", (SLAVE, 3, [10.0] * 4, 0.2, 0.02, [1.0] * 4, [0.1] * 4), "finger"),
    ],
)
async def test_the_synchronous_form_returns_at_once_and_the_motion_runs_on(
    host_modbus_hand, method, args, kind
) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)

    def held() -> bool:
        return any(s[3] == 0.0 and s[2] in (10.0, 15.0, 30.0, 33.0) for _, sets in by_joint(kind, host_modbus_hand)[-1:] for s in sets.values())

    async def launch():
        host_modbus_hand.requests.clear()
        assert getattr(DeviceContext(), method)(*args) is None
        # Returned before its motion's end, unless a loaded machine held this thread up that long.
        before_the_hold = not held()
        await eventually(held, what="the hold")
        return before_the_hold or None

    await made_again(launch, "the call returned before its motion held at its targets")


# --- refusals ------------------------------------------------------------------------------------

LIMITS_250 = "slave_id 250 has no joint position limits: joint commands need a slave id in 0..247"

# method, arguments, the task's error, what the hand saw by then ("" nothing, "read" the status
# read of a whole-hand motion, which claims the session first).
TASK_ERRORS = [
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, 0.0, 0.01), "Duration must be positive", ""),
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, math.nan, 0.01), "Duration must be positive", ""),
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, math.inf, 0.01), "Duration must be positive", ""),
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, 0.5, 1.0), "dt must be in (0, duration]", ""),
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, 0.5, 1e-7), "dt must be in (0, duration]", ""),
    ("tavi3_move_joint_wait", (SLAVE, 3, 30.0, 0.5, math.nan), "dt must be in (0, duration]", ""),
    ("tavi3_move_joint_wait", (SLAVE, 21, 30.0, 0.5, 0.1), "Invalid joint_id 21: must be 0..20", ""),
    ("tavi3_move_joint_wait", (250, 3, 30.0, 0.5, 0.1), LIMITS_250, ""),
    ("tavi3_move_joint_wait", (SLAVE, 5, 90.01, 0.5, 0.1), "Joint 5 target 90.01° out of range [0.0°, 85.0°]", ""),
    ("tavi3_move_joint_with_speed_wait", (SLAVE, 3, 30.0, 0.0, 0.01), "Speed must be positive", ""),
    ("tavi3_move_joint_with_speed_wait", (SLAVE, 3, 30.0, math.nan, 0.01), "Speed must be positive", ""),
    ("tavi3_move_hand_wait", (SLAVE, [5.0] * 20, 0.5, 0.1), "target_positions must have 21 elements, got 20", "read"),
    ("tavi3_move_hand_wait", (SLAVE, [5.0] * 22, 0.5, 0.1), "target_positions must have 21 elements, got 22", "read"),
    ("tavi3_move_hand_wait", (SLAVE, [5.0] * 21, 0.0, 0.1), "Duration must be positive", "read"),
    ("tavi3_move_hand_wait", (SLAVE, [5.0] * 21, math.inf, 0.1), "Duration must be positive", "read"),
    ("tavi3_move_hand_wait", (SLAVE, [5.0] * 21, 0.5, 0.0), "dt must be in (0, duration]", "read"),
    ("tavi3_move_hand_wait", (SLAVE, [5.0] * 20 + [121.0], 0.5, 0.1), "Joint 20 target 121.00° out of range [0.0°, 115.0°]", ""),
    ("tavi3_move_hand_wait", (250, [5.0] * 21, 0.5, 0.1), LIMITS_250, ""),
    ("tavi3_move_hand_with_speed_wait", (SLAVE, [5.0] * 21, -5.0, 0.1), "Speed must be positive", ""),
    # The duration from the speed is 0.25 s, shorter than dt.
    ("tavi3_move_hand_with_speed_wait", (SLAVE, [5.0] * 21, 10.0, 1.0), "dt must be in (0, duration]", "read"),
    ("tavi3_move_finger_wait", (SLAVE, 0, [0.0] * 4, 0.5, 0.1), "finger_index must be 1..4", ""),
    ("tavi3_move_finger_with_joint_gains_wait", (SLAVE, 5, [0.0] * 4, 0.5, 0.1, [1.0] * 4, [0.1] * 4), "finger_index must be 1..4", ""),
    ("tavi3_move_finger_wait", (SLAVE, 1, [0.0] * 4, 0.5, 2.0), "dt must be in (0, duration]", ""),
    ("tavi3_move_thumb_wait", (SLAVE, [70.0, 10.0, 10.0, 10.0, 10.0], 0.5, 0.1), "Joint 16 target 70.00° out of range [0.0°, 50.0°]", ""),
    ("tavi3_move_thumb_with_joint_gains_wait", (SLAVE, [1.0] * 5, -1.0, 0.1, [1.0] * 5, [0.1] * 5), "Duration must be positive", ""),
]


@pytest.mark.parametrize("method, args, text, seen", TASK_ERRORS)
async def test_the_task_refuses_and_the_wait_form_raises_its_text(
    host_modbus_hand, method, args, text, seen
) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    future = getattr(ctx, method)(*args)
    with pytest.raises(RuntimeError) as raised:
        await future
    assert str(raised.value) == text
    assert [r.kind for r in host_modbus_hand.requests] == (["read_input"] if seen else [])


CALL_ERRORS = [
    ("tavi3_move_hand_with_speed", (SLAVE, [5.0] * 21, 0.0, 0.1), RuntimeError, "Speed must be positive"),
    ("tavi3_move_hand_with_speed_and_gains", (SLAVE, [5.0] * 21, math.nan, 0.1, 1.0, 0.1), RuntimeError, "Speed must be positive"),
    ("tavi3_move_thumb", (SLAVE, [1.0] * 4, 0.5, 0.1), RuntimeError, "target_positions must have exactly 5 elements"),
    ("tavi3_move_thumb_wait", (SLAVE, [1.0] * 6, 0.5, 0.1), RuntimeError, "target_positions must have exactly 5 elements"),
    ("tavi3_move_finger", (SLAVE, 1, [], 0.5, 0.1), RuntimeError, "target_positions must have exactly 4 elements"),
    ("tavi3_move_finger_with_joint_gains", (SLAVE, 1, [1.0] * 4, 0.5, 0.1, [1.0] * 4, [0.1] * 3), RuntimeError, "kd must have exactly 4 elements"),
    ("tavi3_move_finger_with_joint_gains_wait", (SLAVE, 1, [1.0] * 3, 0.5, 0.1, [1.0] * 3, [0.1] * 4), RuntimeError, "target_positions must have exactly 4 elements"),
    ("tavi3_move_thumb_with_joint_gains", (SLAVE, [1.0] * 5, 0.5, 0.1, [1.0] * 4, [0.1] * 5), RuntimeError, "kp must have exactly 5 elements"),
    ("tavi3_move_thumb", (SLAVE, [1.0] * 4, 0.5, "0.1"), TypeError, "argument 'dt': "),
    ("tavi3_move_finger", (SLAVE, 256, [1.0] * 4, 0.5, 0.1), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_move_joint", (SLAVE, 65536, 1.0, 0.5, 0.1), OverflowError, "out of range integral type conversion attempted"),
    ("tavi3_move_hand", (SLAVE, "12", 0.5, 0.1), TypeError, "argument 'target_positions': "),
    # A NaN target lies within no joint's limits: refused at the call, by the parameter's name.
    ("tavi3_move_joint", (SLAVE, 5, math.nan, 0.5, 0.1), ValueError, "target_pos must be a number, not NaN"),
    ("tavi3_move_joint_with_speed_and_gains_wait", (SLAVE, 5, math.nan, 10.0, 0.1, 1.0, 0.1), ValueError, "target_pos must be a number, not NaN"),
    ("tavi3_move_hand_with_speed_wait", (SLAVE, [5.0] * 20 + [math.nan], 10.0, 0.1), ValueError, "target_positions[20] must be a number, not NaN"),
    ("tavi3_move_finger_with_joint_gains", (SLAVE, 1, [math.nan] * 4, 0.5, 0.1, [1.0] * 4, [0.1] * 4), ValueError, "target_positions[0] must be a number, not NaN"),
    ("tavi3_move_thumb_wait", (SLAVE, [1.0, math.nan], 0.5, 0.1), ValueError, "target_positions[1] must be a number, not NaN"),
]


@pytest.mark.parametrize("method, args, error, text", CALL_ERRORS)
async def test_call_time_checks_raise_before_any_task(host_modbus_hand, method, args, error, text) -> None:
    with pytest.raises(error) as raised:
        getattr(DeviceContext(), method)(*args)
    assert str(raised.value).startswith(text)
    await asyncio.sleep(0.05)
    assert host_modbus_hand.requests == []


TRAJECTORY_LOG = "kx_tavi3_sdk.zelko.api.tavi3_trajectory"


def trajectory_records(caplog) -> list[tuple[str, str]]:
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == TRAJECTORY_LOG]


def errors(caplog) -> list[str]:
    return [m for level, m in trajectory_records(caplog) if level == "ERROR"]


async def test_a_refused_fire_and_forget_motion_moves_nothing_and_leaves_its_error_record(
    host_modbus_hand, caplog
) -> None:
    ctx = DeviceContext()
    with caplog.at_level("ERROR", logger=TRAJECTORY_LOG):
        assert ctx.tavi3_move_joint_with_speed(SLAVE, 3, 30.0, 0.0, 0.01) is None
        assert ctx.tavi3_move_finger(SLAVE, 5, [1.0] * 4, 0.5, 0.1) is None
        assert ctx.tavi3_move_joint(SLAVE, 5, 90.01, 0.5, 0.1) is None
        await eventually(lambda: len(errors(caplog)) >= 3, what="the records")
        await asyncio.sleep(0.05)
    assert sorted(errors(caplog)) == [
        "tavi3_move_finger failed: finger_index must be 1..4",
        "tavi3_move_joint failed: Joint 5 target 90.01° out of range [0.0°, 85.0°]",
        "tavi3_move_joint_with_speed failed: Speed must be positive",
    ]
    assert host_modbus_hand.requests == []


# Every fire-and-forget form, for slave 250, which has no joint limits to check a target against.
LAUNCHED = [
    ("tavi3_move_joint", (250, 3, 30.0, 0.5, 0.1)),
    ("tavi3_move_joint_with_speed", (250, 3, 30.0, 10.0, 0.1)),
    ("tavi3_move_joint_with_gains", (250, 3, 30.0, 0.5, 0.1, 1.0, 0.1)),
    ("tavi3_move_joint_with_speed_and_gains", (250, 3, 30.0, 10.0, 0.1, 1.0, 0.1)),
    ("tavi3_move_hand", (250, [5.0] * 21, 0.5, 0.1)),
    ("tavi3_move_hand_with_speed", (250, [5.0] * 21, 10.0, 0.1)),
    ("tavi3_move_hand_with_gains", (250, [5.0] * 21, 0.5, 0.1, 1.0, 0.1)),
    ("tavi3_move_hand_with_speed_and_gains", (250, [5.0] * 21, 10.0, 0.1, 1.0, 0.1)),
    ("tavi3_move_finger", (250, 1, [1.0] * 4, 0.5, 0.1)),
    ("tavi3_move_finger_with_gains", (250, 1, [1.0] * 4, 0.5, 0.1, 1.0, 0.1)),
    ("tavi3_move_finger_with_joint_gains", (250, 1, [1.0] * 4, 0.5, 0.1, [1.0] * 4, [0.1] * 4)),
    ("tavi3_move_thumb", (250, [1.0] * 5, 0.5, 0.1)),
    ("tavi3_move_thumb_with_gains", (250, [1.0] * 5, 0.5, 0.1, 1.0, 0.1)),
    ("tavi3_move_thumb_with_joint_gains", (250, [1.0] * 5, 0.5, 0.1, [1.0] * 5, [0.1] * 5)),
]


async def test_every_fire_and_forget_form_logs_how_its_motion_failed(host_modbus_hand, caplog) -> None:
    with caplog.at_level("ERROR", logger=TRAJECTORY_LOG):
        for method, args in LAUNCHED:
            assert getattr(DeviceContext(), method)(*args) is None
        await eventually(lambda: len(errors(caplog)) >= len(LAUNCHED), what="the records")
    assert sorted(errors(caplog)) == sorted(f"{method} failed: {LIMITS_250}" for method, _ in LAUNCHED)


# --- sessions ------------------------------------------------------------------------------------


async def test_a_newer_motion_ends_the_running_one_at_its_next_step(host_modbus_hand, caplog) -> None:
    caplog.set_level("DEBUG", logger=TRAJECTORY_LOG)
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    first = asyncio.ensure_future(ctx.tavi3_move_joint_wait(SLAVE, 3, 30.0, 2.0, 0.02))
    await eventually(lambda: len(joint_commands(host_modbus_hand)) >= 3, what="the first ticks")
    second = ctx.tavi3_move_joint_wait(SLAVE, 5, 40.0, 0.3, 0.02)
    assert await first == (), "a superseded motion ends without error"
    assert await second == ()
    commands = joint_commands(host_modbus_hand)
    # Nothing more for joint 3 once joint 5 moves, and no hold at its target.
    first_of_5 = next(i for i, (_, joint, _) in enumerate(commands) if joint == 5)
    assert all(joint == 5 for _, joint, _ in commands[first_of_5:])
    assert (1.0, 0.1, 30.0, 0.0, 0) not in [s for _, j, s in commands if j == 3]
    assert commands[-1][1:] == (5, (1.0, 0.1, 40.0, 0.0, 0))
    interrupted = [m for _, m in trajectory_records(caplog) if "interrupted" in m]
    assert len(interrupted) == 1
    assert re.fullmatch(
        r"spawn_move_joint: J3 trajectory session (\d+) interrupted by session (\d+)\. Exiting loop\.",
        interrupted[0],
    )
    own, newer = map(int, re.findall(r"\d+", interrupted[0])[1:])
    assert newer == own + 1


async def test_a_fire_and_forget_motion_a_newer_one_ends_is_no_error(host_modbus_hand, caplog) -> None:
    caplog.set_level("DEBUG", logger=TRAJECTORY_LOG)
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    assert ctx.tavi3_move_joint(SLAVE, 3, 30.0, 2.0, 0.02) is None
    await eventually(lambda: len(joint_commands(host_modbus_hand)) >= 3, what="the first ticks")
    await ctx.tavi3_move_joint_wait(SLAVE, 5, 40.0, 0.2, 0.02)
    await eventually(
        lambda: any("interrupted" in m for _, m in trajectory_records(caplog)), what="the first's end"
    )
    await asyncio.sleep(0.05)
    assert errors(caplog) == []


async def test_a_servo_command_before_the_hold_ends_the_motion_silently(host_modbus_hand, caplog) -> None:
    caplog.set_level("DEBUG", logger=TRAJECTORY_LOG)
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    # dt equal to the duration: one tick at once, the hold at start + dt.
    motion = ctx.tavi3_move_joint_wait(SLAVE, 3, 30.0, 0.4, 0.4)
    await eventually(lambda: joint_commands(host_modbus_hand), what="the tick")
    await ctx.tavi3_servo_joint(SLAVE, 5, 10.0, 0.0)
    assert await motion == ()
    assert [j for _, j, _ in joint_commands(host_modbus_hand)] == [3, 5], "no hold for joint 3"
    assert not [m for _, m in trajectory_records(caplog) if "interrupted" in m or "complete" in m]


async def test_digit_motions_log_their_start_and_end_at_their_levels(host_modbus_hand, caplog) -> None:
    caplog.set_level("DEBUG", logger=TRAJECTORY_LOG)
    ctx = DeviceContext()
    await ctx.tavi3_move_finger_wait(SLAVE, 2, [1.0] * 4, 0.1, 0.05)
    await ctx.tavi3_move_thumb_wait(SLAVE, [1.0] * 5, 0.1, 0.05)
    await ctx.tavi3_move_finger_with_joint_gains_wait(SLAVE, 3, [1.0] * 4, 0.1, 0.05, [1.0] * 4, [0.1] * 4)
    assert trajectory_records(caplog) == [
        ("DEBUG", "spawn_move_finger (Background): F2 starting trajectory. T=0.10s (eff=0.10s), dt=0.050s"),
        ("INFO", "spawn_move_finger: F2 trajectory complete"),
        ("DEBUG", "spawn_move_thumb (Background): starting trajectory. T=0.10s (eff=0.10s), dt=0.050s"),
        ("DEBUG", "spawn_move_thumb: trajectory complete"),
        ("INFO", "spawn_move_finger_with_joint_gains (Background): F3 starting trajectory. T=0.10s (eff=0.10s), dt=0.050s"),
        ("INFO", "spawn_move_finger_with_joint_gains: F3 trajectory complete"),
    ]


async def test_a_refused_hand_motion_still_ends_the_running_one_a_refused_joint_motion_does_not(
    host_modbus_hand,
) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    running = asyncio.ensure_future(ctx.tavi3_move_joint_wait(SLAVE, 3, 30.0, 0.6, 0.02))
    await eventually(lambda: len(joint_commands(host_modbus_hand)) >= 2, what="ticks")
    # Refused before it claims the session: the running motion goes on to its hold.
    with pytest.raises(RuntimeError, match="Duration must be positive"):
        await ctx.tavi3_move_thumb_wait(SLAVE, [1.0] * 5, 0.0, 0.1)
    with pytest.raises(RuntimeError, match="out of range"):
        await ctx.tavi3_move_hand_wait(SLAVE, [5.0] * 20 + [130.0], 0.5, 0.1)
    await running
    assert joint_commands(host_modbus_hand)[-1][1:] == (3, (1.0, 0.1, 30.0, 0.0, 0))

    host_modbus_hand.requests.clear()
    running = asyncio.ensure_future(ctx.tavi3_move_joint_wait(SLAVE, 3, 10.0, 2.0, 0.02))
    await eventually(lambda: len(joint_commands(host_modbus_hand)) >= 2, what="ticks")
    # Claims the session, then fails its length check: the running motion ends without a hold.
    with pytest.raises(RuntimeError, match="must have 21 elements, got 3"):
        await ctx.tavi3_move_hand_wait(SLAVE, [1.0, 2.0, 3.0], 0.5, 0.1)
    # Bounded only against a hang: a motion run to its end would leave its hold, checked here.
    await asyncio.wait_for(running, 10)
    assert (1.0, 0.1, 10.0, 0.0, 0) not in [s for _, _, s in joint_commands(host_modbus_hand)]


async def test_cancelling_the_wait_leaves_the_motion_running_to_its_hold(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(ctx.tavi3_move_hand_wait(SLAVE, HAND_TARGETS, 0.5, 0.02), 0.1)
    await eventually(lambda: hand_commands(host_modbus_hand)[-1][1][0] == (1.0, 0.1, 15.0, 0.0, 0), what="the hold")
    # The context is free for other work once the motion is over.
    assert await ctx.tavi3_get_all_motor_positions(SLAVE) is not None


async def test_a_failed_start_read_starts_from_the_last_commanded_positions(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    # A fresh context starts from 0 degrees when its read fails.
    host_modbus_hand.script(kind="read_input", raise_exc=RuntimeError("bus down"))
    await ctx.tavi3_move_joint_wait(SLAVE, 3, 30.0, 0.2, 0.02)
    first = joint_commands(host_modbus_hand)
    assert first[0][2][2] == pytest.approx(0.0, abs=0.05)
    last_tick = first[-2][2][2]
    # The next motion whose read fails starts where the last tick of this one was planned, not at
    # its hold (which is not recorded).
    host_modbus_hand.requests.clear()
    host_modbus_hand.script(kind="read_input", raise_exc=RuntimeError("bus down"))
    await ctx.tavi3_move_joint_wait(SLAVE, 3, 10.0, 0.2, 0.02)
    assert joint_commands(host_modbus_hand)[0][2][2] == pytest.approx(last_tick, abs=0.05)
    assert last_tick != 30.0


async def test_the_speed_timed_joint_motion_needs_its_status_read(host_modbus_hand) -> None:
    host_modbus_hand.script(kind="read_input", raise_exc=RuntimeError("bus down"))
    with pytest.raises(RuntimeError) as raised:
        await DeviceContext().tavi3_move_joint_with_speed_wait(SLAVE, 3, 30.0, 10.0, 0.02)
    assert str(raised.value) == "CommError: Failed to perform bulk read for motor status"
    assert [r.kind for r in host_modbus_hand.requests] == ["read_input"]


async def test_a_late_tick_is_followed_at_once_and_skipped_grid_points_are_not_made_up(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    # The third tick's write takes 95 ms at dt = 20 ms.
    commands_before = 2
    host_modbus_hand.script(kind="write", address=JOINT_MIT, delay=0.0, times=commands_before)
    host_modbus_hand.script(kind="write", address=JOINT_MIT, delay=0.095)
    await DeviceContext().tavi3_move_joint_wait(SLAVE, 3, 30.0, 0.6, 0.02)
    at = [t for t, _, _ in joint_commands(host_modbus_hand)]
    gaps = [b - a for a, b in zip(at, at[1:])]
    # The tick after the late one runs at once, and the grid points that passed during it (0.06 ..
    # 0.12 s) are not made up: at most 30 - 4 + 1 ticks over the 30 grid points of 0.6 s.
    assert gaps[2] >= 0.09
    assert len(at) - 1 <= 27


def test_the_interpreter_exits_with_motions_running() -> None:
    # A synchronous motion on main-worker and a waited one on the bridge, both mid-plan, both
    # calling the host callables, when the interpreter leaves (two contexts: neither ends the other).
    script = """
        import asyncio
        import main_mod
        from simulated_hand.motor_hand import HAND_MIT, THUMB_MIT
        from tests.support.waits import eventually
        written = set()
        main_mod.set_modbus_read_input_callback(lambda slave, address, count: [0] * count)
        main_mod.set_modbus_write_callback(lambda slave, address, values: written.add(address))
        async def main():
            main_mod.DeviceContext().tavi3_move_hand(1, [5.0] * 21, 10.0, 0.002)
            waited = main_mod.DeviceContext().tavi3_move_thumb_wait(1, [5.0] * 5, 10.0, 0.002)
            await eventually(lambda: {HAND_MIT, THUMB_MIT} <= written, what="a command of each motion")
        asyncio.run(main())
        print("leaving", flush=True)
    """
    assert_exits_cleanly(script, ["leaving"])


async def test_a_wait_motions_records_are_handled_when_its_await_returns(host_modbus_hand) -> None:
    """The motion's steps, locked ones included, work for the call that waits for it: with a
    handler slow enough that the delivery thread would lag behind, every record of the motion is
    in the handler's hands when the await returns."""
    import logging

    class Slow(logging.Handler):
        def __init__(self) -> None:
            super().__init__(logging.DEBUG)
            self.seen: list[str] = []

        def emit(self, record: logging.LogRecord) -> None:
            time.sleep(0.01)
            self.seen.append(record.getMessage())

    hand_at(SLAVE, host_modbus_hand, positions=START)
    handler = Slow()
    logger = logging.getLogger(TRAJECTORY_LOG)
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        ctx = DeviceContext()
        for _ in range(3):
            handler.seen.clear()
            assert await ctx.tavi3_move_hand_wait(SLAVE, HAND_TARGETS, 0.1, 0.02) == ()
            assert [m for m in handler.seen if m.startswith("spawn_move_hand")][-1] == \
                "spawn_move_hand: trajectory complete", \
                "the records of a motion a call waits for travel with the call"
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
