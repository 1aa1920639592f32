"""Teaching, replay and the reserved admittance methods of DeviceContext against a fake hand on
the host Modbus callables: what each run sends and when, the refusals (after the lock, nothing
sent), frames checked as they are reached, the collision guard of the whole-hand commands, the
lock held for the whole run, and a cancelled run."""

from __future__ import annotations

import asyncio
import time
import math

import pytest

from main_mod import (
    CollisionDetectionSource,
    CollisionProtectionConfig,
    DeviceContext,
)
from simulated_hand.motor_hand import HAND_MIT, JOINT_MIT, POSITIONS, VELOCITIES
from tests.support.trajectory_hand import (
    hand_at,
    hand_commands,
    joint_commands,
    mit_set,
)
from tests.support.waits import eventually


SLAVE = 1
START = [float(j) for j in range(21)]
ZERO_SET = (0.0, 0.0, 0.0, 0.0, 0)


def steps(hand) -> list[tuple]:
    """What the hand saw, reads as ("read",) and commands as (address, decoded sets)."""
    out = []
    for r in hand.requests:
        if r.kind == "read_input":
            out.append(("read", r.address))
        elif r.address == HAND_MIT:
            out.append((HAND_MIT, [mit_set(r.values[5 * j : 5 * j + 5]) for j in range(21)]))
        elif r.address == JOINT_MIT:
            out.append((JOINT_MIT, r.values[0], mit_set(r.values[1:6])))
    return out


async def test_teach_hand_records_each_period_between_compliant_commands_and_holds_the_last_pose(
    host_modbus_hand, caplog
) -> None:
    caplog.set_level("INFO", logger="kx_tavi3_sdk.zelko.api.tavi3_trajectory")
    hand_at(SLAVE, host_modbus_hand, positions=START)
    began = time.monotonic()  # before the teaching's clock starts
    recording = await DeviceContext().tavi3_teach_hand(SLAVE, 0.3, 1.0)
    assert recording == [START] * 4  # ceil(1.0 / 0.3)
    compliant = (HAND_MIT, [ZERO_SET] * 21)
    hold = (HAND_MIT, [(1.0, 0.2, p, 0.0, 0) for p in START])
    assert steps(host_modbus_hand) == [compliant] + [("read", VELOCITIES), compliant] * 4 + [hold]
    # Sample k is read k periods after a start no earlier than `began` at the earliest, and the
    # hold one period after the last sample; the samples span three periods and what a loaded
    # machine adds, a second at most.
    reads = [r.at for r in host_modbus_hand.requests_of("read_input")]
    assert all(at - began >= k * 0.3 - 0.05 for k, at in enumerate(reads)), [at - began for at in reads]
    assert reads[-1] - reads[0] <= 3 * 0.3 + 1.0
    assert host_modbus_hand.requests[-1].at - began >= 4 * 0.3 - 0.05
    assert [r.getMessage() for r in caplog.records if r.name.endswith("tavi3_trajectory")] == [
        "teach_hand: entering full-hand teaching mode (21 joints), T=1.0s, dt=0.300s",
        "teach_hand: recorded 4 samples (1.2s)",
    ]


async def test_teach_joint_works_on_its_joint_alone(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    assert await DeviceContext().tavi3_teach_joint(SLAVE, 7, 0.02, 0.05) == [7.0] * 3
    compliant = (JOINT_MIT, 7, ZERO_SET)
    assert steps(host_modbus_hand) == [compliant] + [("read", VELOCITIES), compliant] * 3 + [
        (JOINT_MIT, 7, (1.0, 0.2, 7.0, 0.0, 0))
    ]


# method, arguments, text: refused after the lock, before anything is sent.
REFUSALS = [
    ("tavi3_teach_hand", (SLAVE, -1.0, 0.0), "Duration must be positive"),
    ("tavi3_teach_hand", (SLAVE, 0.1, math.nan), "Duration must be positive"),
    ("tavi3_teach_hand", (SLAVE, 0.1, math.inf), "Duration must be positive"),
    ("tavi3_teach_hand", (SLAVE, 0.0, 1.0), "dt must be positive"),
    ("tavi3_teach_hand", (SLAVE, math.nan, 1.0), "dt must be positive"),
    # Not recorded "for ever": a dt that is not finite, or below a microsecond, is refused.
    ("tavi3_teach_hand", (SLAVE, math.inf, 1.0), "dt must be positive"),
    ("tavi3_teach_hand", (SLAVE, 5e-7, 1.0), "dt must be positive"),
    ("tavi3_teach_hand", (SLAVE, 1e-50, 1.0), "dt must be positive"),
    ("tavi3_teach_joint", (SLAVE, 21, 0.1, 1.0), "joint_id must be 0..20"),
    ("tavi3_teach_joint", (SLAVE, 3, 0.1, -1.0), "Duration must be positive"),
    ("tavi3_replay_hand", (SLAVE, [], 0.1, 1.0, 0.1), "trajectory must not be empty"),
    ("tavi3_replay_hand", (SLAVE, [START], -0.1, 1.0, 0.1), "dt must be positive"),
    ("tavi3_replay_hand", (SLAVE, [START + [0.0]], 0.1, 1.0, 0.1), "Frame 0 has 22 joints, expected 21"),
    ("tavi3_replay_joint", (SLAVE, 3, [], 0.1, 1.0, 0.1), "positions must not be empty"),
    ("tavi3_replay_joint", (SLAVE, 3, [1.0], math.inf, 1.0, 0.1), "dt must be positive"),
    ("tavi3_admittance_joint", (SLAVE, 3, 1.0, 1.0, 1.0, 1.0, 0.1, 1.0), "Admittance control requires tactile sensor integration (not yet implemented)"),
    ("tavi3_admittance_hand", (SLAVE, [], [], [], [], 0.1, 1.0), "Admittance control requires tactile sensor integration (not yet implemented)"),
]


@pytest.mark.parametrize("method, args, text", REFUSALS)
async def test_refusals_send_nothing(host_modbus_hand, method, args, text) -> None:
    ctx = DeviceContext()
    with pytest.raises(RuntimeError) as raised:
        await getattr(ctx, method)(*args)
    assert str(raised.value) == text
    assert host_modbus_hand.requests == []


@pytest.mark.parametrize("method, args", [("tavi3_teach_hand", (SLAVE, 1e-6, 1e6)), ("tavi3_teach_joint", (SLAVE, 0, 1e-6, 3e7))])
async def test_a_recording_too_large_to_hold_is_a_clear_error(host_modbus_hand, method, args) -> None:
    with pytest.raises(RuntimeError, match=r"samples are more than a recording may hold \(\d+\)$"):
        await getattr(DeviceContext(), method)(*args)
    assert host_modbus_hand.requests == []


@pytest.mark.parametrize(
    "frames, sent, text",
    [
        # The velocities of frame 1 need frame 2, which is short: frame 1 is never sent.
        ([START, START, START[:20], START], 1, "Frame 2 has 20 joints, expected 21"),
        # A long frame gives its first 21 values to the velocities, and fails when reached.
        ([START, START, START, START + [1.0] * 4], 3, "Frame 3 has 25 joints, expected 21"),
    ],
)
async def test_replay_hand_checks_each_frame_when_it_is_reached(host_modbus_hand, frames, sent, text) -> None:
    with pytest.raises(RuntimeError) as raised:
        await DeviceContext().tavi3_replay_hand(SLAVE, frames, 0.01, 1.0, 0.1)
    assert str(raised.value) == text
    assert len(hand_commands(host_modbus_hand)) == sent, "frames before it sent, no hold"


async def test_replay_hand_of_one_frame_sends_it_then_holds_it_a_period_later(host_modbus_hand) -> None:
    began = time.monotonic()  # before the replay's clock starts
    assert await DeviceContext().tavi3_replay_hand(SLAVE, [START], 0.2, 2.0, 0.5) == ()
    [(first_at, first), (hold_at, held)] = hand_commands(host_modbus_hand)
    assert first == held == [(2.0, 0.5, p, 0.0, 0) for p in START]
    # A period after a start no earlier than `began` (the frame itself may have come late).
    assert hold_at - began >= 0.19


async def test_replay_joint_sends_the_next_samples_velocity_and_its_joint_id_unchecked(host_modbus_hand) -> None:
    # 0.75 degrees in 0.125 s: 6 degrees per second, 1 rpm.
    began = time.monotonic()  # before the replay's clock starts
    assert await DeviceContext().tavi3_replay_joint(SLAVE, 30, [0.0, 0.75, 0.75], 0.125, 1.0, 0.1) == ()
    assert [(j, s) for _, j, s in joint_commands(host_modbus_hand)] == [
        (30, (1.0, 0.1, 0.0, 1.0, 0)),
        (30, (1.0, 0.1, 0.75, 0.0, 0)),
        (30, (1.0, 0.1, 0.75, 0.0, 0)),
        (30, (1.0, 0.1, 0.75, 0.0, 0)),  # the hold
    ]
    # The k-th command goes on the grid, k steps from a start no earlier than `began` (a command
    # a loaded machine held up says nothing of when the next one is due).
    at = [t for t, _, _ in joint_commands(host_modbus_hand)]
    assert all(t - began >= k * 0.11 for k, t in enumerate(at)), [t - began for t in at]


async def test_replay_meets_the_collision_guard_unless_its_gains_are_zero(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START, stalls={5})
    ctx = DeviceContext()
    ctx.tavi3_set_collision_protection_config(
        SLAVE,
        CollisionProtectionConfig(
            enable=True, source=CollisionDetectionSource.HardwareOnly, debounce_time_ms=0, auto_clear_time_ms=0
        ),
    )
    await ctx.tavi3_move_joint_wait(SLAVE, 5, 10.0, 0.2, 0.02)  # stopped by protection
    assert ctx.tavi3_is_collision_active(SLAVE, 5) is True
    host_modbus_hand.requests.clear()
    with pytest.raises(RuntimeError) as raised:
        await ctx.tavi3_replay_hand(SLAVE, [START, START], 0.01, 1.0, 0.1)
    assert str(raised.value) == (
        "collision protection is active on slave 1 joint 5; reset collision state before "
        "sending regular control commands"
    )
    assert host_modbus_hand.requests == []
    assert await ctx.tavi3_replay_hand(SLAVE, [START, START], 0.01, 0.0, 0.0) == ()
    assert len(hand_commands(host_modbus_hand)) == 3
    # The end hold of teaching has gains: refused, the recording discarded.
    with pytest.raises(RuntimeError, match="collision protection is active on slave 1 joint 5"):
        await ctx.tavi3_teach_hand(SLAVE, 0.01, 0.02)


async def test_teaching_holds_the_lock_and_a_running_motion_waits_for_it(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    motion = ctx.tavi3_move_joint_wait(SLAVE, 3, 30.0, 0.6, 0.02)
    await eventually(lambda: len(joint_commands(host_modbus_hand)) >= 2, what="ticks")
    teaching = ctx.tavi3_teach_hand(SLAVE, 0.1, 0.3)
    await eventually(lambda: hand_commands(host_modbus_hand), what="teaching")
    other = ctx.tavi3_get_all_motor_positions(SLAVE)
    assert len(await teaching) == 3
    await other
    assert await motion == ()
    teach_at = [t for t, _ in hand_commands(host_modbus_hand)]
    # Nothing else reached the hand while teaching ran; the motion went on after it, to its hold.
    between = [r for r in host_modbus_hand.requests if teach_at[0] < r.at < teach_at[-1]]
    assert all(r.address in (HAND_MIT, VELOCITIES) for r in between)
    positions_read = next(r.at for r in host_modbus_hand.requests if r.address == POSITIONS)
    assert positions_read > teach_at[-1]
    assert joint_commands(host_modbus_hand)[-1][1:] == (3, (1.0, 0.1, 30.0, 0.0, 0))
    assert joint_commands(host_modbus_hand)[-2][0] > teach_at[-1]


async def test_a_cancelled_teaching_sends_no_hold_and_frees_the_context(host_modbus_hand) -> None:
    hand_at(SLAVE, host_modbus_hand, positions=START)
    ctx = DeviceContext()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(ctx.tavi3_teach_hand(SLAVE, 0.1, 5.0), 0.25)
    await asyncio.sleep(0.15)
    # The joints stay compliant: the last command is the zero one, and no more come.
    assert hand_commands(host_modbus_hand)[-1][1] == [ZERO_SET] * 21
    count = len(host_modbus_hand.requests)
    assert await asyncio.wait_for(ctx.tavi3_get_all_motor_positions(SLAVE), 1.0) == START
    assert len(host_modbus_hand.requests) == count + 1
