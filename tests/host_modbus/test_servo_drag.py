"""Servo drag through the host Modbus callables: start, update, stop and cancel of a stream; the
worker that sends the newest target on a common tick, refreshes an idle target and ends when no
stream is left; the 500 ms waits for the context's lock; and the streams that collision protection
or a failing command ends.

The worker runs in the background, so these tests wait for what it sends with generous bounds and
check order and counts, never exact times."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import math
import re
import time

import pytest

from main_mod import DeviceContext
from simulated_hand.motor_hand import HAND_MIT, JOINT_MIT, f32, word
from tests.support.collision_probe import PROBE, STATUS_WINDOW, needs_probe, probe_hand, status_window  # noqa: F401
from tests.support.probe_module import holding_the_lock
from tests.support.python_process import assert_exits_cleanly
from tests.support.waits import eventually


SLAVE = 1
NEVER = 2**64 - 1  # an interval or idle time that saturates
MOTOR_TARGET = "kx_tavi3_sdk.zelko.api.tavi3_motor"
CONTROL_TARGET = "kx_tavi3_sdk.python.api.tavi3_control"


def drag_writes(hand, joint=None) -> list[list[int]]:
    """The single-joint commands the hand received, as their six words."""
    return [
        list(r.values)
        for r in hand.requests
        if r.address == JOINT_MIT and r.kind.startswith("write") and (joint is None or r.values[0] == joint)
    ]


def command(joint, pos, kp=1.0, kd=0.1) -> list[int]:
    return [joint, int(f32(kp * 100)), int(f32(kd * 100)), word(int(f32(pos * 100))), 0, 0]


async def commands_sent(hand, count, joint=None) -> None:
    """Waits until the hand has had `count` drag commands (of `joint`, or of any joint)."""
    whose = "" if joint is None else f" of joint {joint}"
    await eventually(lambda: len(drag_writes(hand, joint)) >= count, what=f"{count} drag command(s){whose}")


async def worker_ended(ctx) -> None:
    await eventually(lambda: ctx.probe_servo_drag_status() == (0, False), what="the end of the worker")


def stream_ended(ctx, joint: int) -> bool:
    """Whether the joint's stream is gone: an update to it is refused. The worker records why
    it ends a stream as it ends it, and a handler may get the record a moment before."""
    try:
        ctx.tavi3_update_servo_drag(SLAVE, joint, 1.0)
    except RuntimeError as error:
        assert str(error) == f"servo_drag is not active for slave {SLAVE} joint {joint}", error
        return True
    return False


async def stream_ends(ctx, joint: int) -> None:
    await eventually(lambda: stream_ended(ctx, joint), what=f"the end of joint {joint}'s stream")


def start_args(joint=2, target=10.0, kp=1.0, kd=0.1, interval=10, idle=10_000, mode=0, omega=20.0):
    return (SLAVE, joint, target, kp, kd, -30.0, interval, idle, mode, omega)


def warnings(caplog, target=MOTOR_TARGET) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == target and r.levelno == logging.WARNING]


# --- one stream ----------------------------------------------------------------------------------


async def test_start_update_stop_sends_changes_holds_once_and_holds_the_final_target(host_modbus_hand):
    hand = host_modbus_hand
    ctx = DeviceContext()
    assert await ctx.tavi3_start_servo_drag(*start_args(kp=2.0, kd=0.5)) == ()
    await commands_sent(hand, 1)
    await asyncio.sleep(0.1)  # idle: no more until the idle time, 10 s away
    assert drag_writes(hand) == [command(2, 10.0, 2.0, 0.5)], "the start target once, as the hold"

    assert ctx.tavi3_update_servo_drag(SLAVE, 2, 20.0) is None
    await commands_sent(hand, 3)
    await asyncio.sleep(0.1)
    assert drag_writes(hand)[1:] == [command(2, 20.0, 2.0, 0.5)] * 2, "the change, then one hold"

    ctx.tavi3_update_servo_drag(SLAVE, 2, 20.0)  # the same value, newer: one more hold
    await commands_sent(hand, 4)
    await asyncio.sleep(0.1)
    assert len(drag_writes(hand)) == 4

    assert await ctx.tavi3_stop_servo_drag(SLAVE, 2, 30.0) == ()
    assert drag_writes(hand)[-1] == command(2, 30.0, 2.0, 0.5), "the final hold, with the gains"
    await asyncio.sleep(0.1)
    assert len(drag_writes(hand)) == 5
    with pytest.raises(RuntimeError, match="^servo_drag is not active for slave 1 joint 2$"):
        ctx.tavi3_update_servo_drag(SLAVE, 2, 1.0)


@pytest.mark.parametrize("idle_ms", [0, 1000])
async def test_an_idle_target_is_refreshed_once_its_idle_time_passed(host_modbus_hand, idle_ms):
    hand = host_modbus_hand
    ctx = DeviceContext()
    began = time.monotonic()  # before the idle time starts
    await ctx.tavi3_start_servo_drag(*start_args(interval=10, idle=idle_ms))
    await commands_sent(hand, 1)
    if idle_ms:
        await asyncio.sleep(0.1)
        sent = len(drag_writes(hand))
        # Unless a loaded machine stretched the look past the idle time itself.
        if time.monotonic() - began < idle_ms / 1000:
            assert sent == 1, "skipped while the idle time runs"
    await commands_sent(hand, 6)  # then every tick
    assert set(map(tuple, drag_writes(hand))) == {tuple(command(2, 10.0))}
    await ctx.tavi3_cancel_servo_drag(SLAVE, 2)


async def test_start_stores_the_filter_settings_and_refuses_bad_arguments(host_modbus_hand):
    ctx = DeviceContext()
    for args, text in (
        (start_args(joint=21, mode=2, omega=5.0), "joint_id must be 0..20"),
        (start_args(interval=0, mode=2, omega=5.0), "interval_ms must be positive"),
        (
            (250,) + start_args()[1:],
            "slave_id 250 has no joint position limits: joint commands need a slave id in 0..247",
        ),
    ):
        with pytest.raises(RuntimeError) as info:
            await ctx.tavi3_start_servo_drag(*args)
        assert str(info.value) == text
    assert (await ctx.tavi3_get_servo_filter_mode(), await ctx.tavi3_get_servo_damping_omega()) == (0, 20.0)

    for mode, omega, stored in ((7, 5000.0, (0, 1000.0)), (2, 0.0, (2, f32(0.0001))), (1, 33.0, (1, 33.0))):
        await ctx.tavi3_start_servo_drag(*start_args(mode=mode, omega=omega))
        assert (await ctx.tavi3_get_servo_filter_mode(), await ctx.tavi3_get_servo_damping_omega()) == stored
    with pytest.raises(ValueError, match="^omega must be a number, not NaN$"):
        ctx.tavi3_start_servo_drag(*start_args(omega=math.nan))
    await ctx.tavi3_cancel_servo_drag(SLAVE, 2)


async def test_a_nan_target_is_refused_where_it_is_given_and_never_reaches_the_worker(host_modbus_hand):
    hand = host_modbus_hand
    ctx = DeviceContext()
    with pytest.raises(ValueError, match="^target_pos must be a number, not NaN$"):
        ctx.tavi3_start_servo_drag(*start_args(target=math.nan))
    await ctx.tavi3_start_servo_drag(*start_args(target=10.0, idle=0))
    with pytest.raises(ValueError, match="^target_pos must be a number, not NaN$"):
        ctx.tavi3_update_servo_drag(SLAVE, 2, math.nan)
    with pytest.raises(ValueError, match="^final_pos must be a number, not NaN$"):
        ctx.tavi3_stop_servo_drag(SLAVE, 2, math.nan)
    await commands_sent(hand, 5)
    ctx.tavi3_update_servo_drag(SLAVE, 2, 20.0)  # the stream is still there
    await eventually(lambda: drag_writes(hand)[-1] == command(2, 20.0), what="the updated target")
    await ctx.tavi3_cancel_servo_drag(SLAVE, 2)
    assert {tuple(w) for w in drag_writes(hand)} == {tuple(command(2, 10.0)), tuple(command(2, 20.0))}

    with pytest.raises(RuntimeError, match="^joint_id must be 0..20$"):
        ctx.tavi3_update_servo_drag(SLAVE, 25, 1.0)
    with pytest.raises(RuntimeError, match="^servo_drag is not active for slave 3 joint 4$"):
        ctx.tavi3_update_servo_drag(3, 4, 1.0)
    for pending in (ctx.tavi3_stop_servo_drag(SLAVE, 21, 0.0), ctx.tavi3_cancel_servo_drag(SLAVE, 21)):
        with pytest.raises(RuntimeError, match="^joint_id must be 0..20$"):
            await pending


async def test_stop_without_stream_holds_with_default_gains_cancel_sends_nothing(host_modbus_hand):
    ctx = DeviceContext()
    assert await ctx.tavi3_cancel_servo_drag(SLAVE, 6) == ()
    assert await ctx.tavi3_cancel_servo_drag(SLAVE, 6) == ()
    assert host_modbus_hand.requests == []
    assert await ctx.tavi3_stop_servo_drag(SLAVE, 6, 40.0) == ()
    assert drag_writes(host_modbus_hand) == [command(6, 40.0)]


# --- the worker's tick ---------------------------------------------------------------------------


async def test_two_streams_share_the_smaller_interval(host_modbus_hand):
    hand = host_modbus_hand
    ctx = DeviceContext()
    await ctx.tavi3_start_servo_drag(*start_args(joint=3, interval=20, idle=0))
    await ctx.tavi3_start_servo_drag(*start_args(joint=4, interval=50, idle=0))
    # Counted over the same ticks, however long a loaded machine makes them: a stream of its own
    # 50 ms interval would have some 0.4 of the 20 ms one's.
    await eventually(lambda: len(drag_writes(hand, 3)) >= 15, what="15 ticks of joint 3")
    fast, slow = len(drag_writes(hand, 3)), len(drag_writes(hand, 4))
    await ctx.tavi3_cancel_servo_drag(SLAVE, 3)
    await ctx.tavi3_cancel_servo_drag(SLAVE, 4)
    assert slow >= fast * 0.7, "the 50 ms stream is served on the same tick"


@needs_probe
async def test_the_worker_ends_with_its_last_stream_and_a_start_makes_a_new_one(probe_hand):
    ctx = PROBE.DeviceContext()
    # Saturating times: the first stream would keep the worker asleep for good; a second start
    # wakes it, and removing the last stream lets it end.
    await ctx.tavi3_start_servo_drag(*start_args(joint=1, interval=NEVER, idle=NEVER))
    await eventually(lambda: len(drag_writes(probe_hand, 1)) == 1, what="the first command of joint 1")
    assert ctx.probe_servo_drag_status() == (1, True)
    await ctx.tavi3_start_servo_drag(*start_args(joint=2, interval=5, idle=0))
    await commands_sent(probe_hand, 5, joint=2)
    assert len(drag_writes(probe_hand, 1)) <= 2, "joint 1 sent once more as a hold at most"

    await ctx.tavi3_stop_servo_drag(SLAVE, 2, 0.0)
    await ctx.tavi3_cancel_servo_drag(SLAVE, 1)
    await worker_ended(ctx)
    sent = len(drag_writes(probe_hand))
    await asyncio.sleep(0.05)
    assert len(drag_writes(probe_hand)) == sent

    await ctx.tavi3_start_servo_drag(*start_args(joint=5, target=12.0, idle=0))
    assert ctx.probe_servo_drag_status() == (1, True)
    await commands_sent(probe_hand, 3, joint=5)
    await ctx.tavi3_cancel_servo_drag(SLAVE, 5)
    await worker_ended(ctx)


async def test_a_failing_command_keeps_the_stream(host_modbus_hand, caplog):
    hand = host_modbus_hand
    ctx = DeviceContext()
    hand.script(kind="write", address=JOINT_MIT, raise_exc=RuntimeError("bus down"))
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        await ctx.tavi3_start_servo_drag(*start_args(joint=7, target=-12.5, kp=1.5, idle=0))
        await commands_sent(hand, 3)
        await ctx.tavi3_cancel_servo_drag(SLAVE, 7)
    failed = [t for t in warnings(caplog) if t.startswith("servo_drag J7 command failed: ")]
    assert len(failed) == 1
    assert re.fullmatch(
        r"servo_drag J7 command failed: .*bus down.*\. from=-12\.50, to=-12\.50, delta=0\.00, "
        r"target_vel=0\.00, kp=1\.50, kd=0\.10, interval=10ms, idle_elapsed=\d+ms, "
        r"hold_sent=true, collision_active=false",
        failed[0],
    ), failed[0]
    # Refreshed on every tick (idle time 0), clamped to joint 7's limits (0..85).
    assert drag_writes(hand)[-1] == command(7, 0.0, 1.5)


async def test_a_command_past_its_bound_ends_the_stream(host_modbus_hand, caplog):
    hand = host_modbus_hand
    ctx = DeviceContext()
    hand.script(kind="write", address=JOINT_MIT, delay=0.6)
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        await ctx.tavi3_start_servo_drag(*start_args(joint=9, target=-1.25, idle=0))
        await eventually(lambda: any("timed out" in t for t in warnings(caplog)), what="the time-out warning")
    texts = warnings(caplog)
    took = [t for t in texts if t.startswith("servo_drag J9 command took ")]
    assert took and 500 <= int(took[0].split()[-1][:-2]) < 5000
    assert "servo_drag J9 command timed out after 500ms; stopping stream. from=-1.25, to=-1.25, delta=0.00" in texts
    await stream_ends(ctx, 9)


# --- the 500 ms lock wait ------------------------------------------------------------------------


@needs_probe
async def test_start_stop_and_cancel_give_up_after_500ms(probe_hand):
    ctx = PROBE.DeviceContext()
    for pending, text in (
        (lambda: ctx.tavi3_start_servo_drag(*start_args(joint=3, mode=2, omega=5.0)),
         "start_servo_drag J3 timed out waiting for DeviceContext lock after 500ms"),
        (lambda: ctx.tavi3_stop_servo_drag(SLAVE, 3, 0.0),
         "tavi3_stop_servo_drag timed out waiting for DeviceContext lock after 500ms"),
        (lambda: ctx.tavi3_cancel_servo_drag(SLAVE, 3),
         "tavi3_cancel_servo_drag timed out waiting for DeviceContext lock after 500ms"),
    ):
        # Held far longer than the wait, and ended once the wait gave up: a loaded machine that
        # started the wait late does not see the lock free by then.
        holder = await holding_the_lock(ctx, 1, 30_000)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            await pending()
        assert str(info.value) == text
        # A lower bound from before the call: a loaded machine only lengthens the span.
        assert time.monotonic() - started > 0.4
        holder.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await holder
    assert await ctx.tavi3_get_servo_filter_mode() == 0, "a start that never got the lock changed nothing"
    assert probe_hand.requests == []
    assert ctx.probe_servo_drag_status() == (0, False)


@needs_probe
async def test_a_long_wait_is_logged_with_the_milliseconds_waited(probe_hand, caplog):
    ctx = PROBE.DeviceContext()
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        holder = await holding_the_lock(ctx, 1, 150)
        await ctx.tavi3_start_servo_drag(*start_args(joint=3))
        await holder
        holder = await holding_the_lock(ctx, 2, 150)
        await ctx.tavi3_stop_servo_drag(SLAVE, 3, 0.0)
        await holder
    for target, prefix in ((MOTOR_TARGET, "start_servo_drag J3"), (CONTROL_TARGET, "tavi3_stop_servo_drag")):
        lines = [t for t in warnings(caplog, target) if t.startswith(prefix + " waited ")]
        assert len(lines) == 1, warnings(caplog, target)
        assert lines[0].endswith("ms for DeviceContext lock")
        assert 50 <= int(lines[0].split()[-4][:-2]) < 5000


@needs_probe
async def test_the_worker_waits_out_a_long_holder_and_goes_on(probe_hand, caplog):
    ctx = PROBE.DeviceContext()
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        await ctx.tavi3_start_servo_drag(*start_args(joint=3, idle=0))
        await commands_sent(probe_hand, 1)
        await ctx.probe_hold(1, 1300)
        sent = len(drag_writes(probe_hand))
        await commands_sent(probe_hand, sent + 3)
        await ctx.tavi3_cancel_servo_drag(SLAVE, 3)
    texts = warnings(caplog)
    assert any(
        t == "servo_drag worker timed out waiting for DeviceContext lock before tick setup after 500ms; retrying"
        or t == "servo_drag J3 timed out waiting for DeviceContext lock after 500ms; skipping this tick"
        for t in texts
    ), texts


# --- collision protection ------------------------------------------------------------------------

GUARD_TEXT = (
    "collision protection is active on slave 1 joint 4; reset collision state before sending "
    "regular control commands"
)


def protected_context(**config):
    ctx = PROBE.DeviceContext()
    settings = dict(enable=True, debounce_time_ms=0, auto_clear_time_ms=0)
    settings.update(config)
    ctx.tavi3_set_collision_protection_config(SLAVE, PROBE.CollisionProtectionConfig(**settings))
    return ctx


@needs_probe
async def test_a_held_joint_refuses_the_start_and_skips_the_final_hold(probe_hand):
    ctx = protected_context()
    ctx.probe_mark_collision(SLAVE, 4, 0)
    with pytest.raises(RuntimeError) as info:
        await ctx.tavi3_start_servo_drag(*start_args(joint=4, mode=2, omega=5000.0))
    assert str(info.value) == GUARD_TEXT
    assert (await ctx.tavi3_get_servo_filter_mode(), await ctx.tavi3_get_servo_damping_omega()) == (2, 1000.0)
    assert await ctx.tavi3_stop_servo_drag(SLAVE, 4, 10.0) == ()
    assert probe_hand.requests == []
    assert ctx.tavi3_is_collision_active(SLAVE, 4) is True


@needs_probe
async def test_a_command_refused_by_the_guard_ends_the_stream(probe_hand, caplog):
    ctx = protected_context()
    probe_hand.set_input(SLAVE, STATUS_WINDOW, status_window())
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        await ctx.tavi3_start_servo_drag(*start_args(joint=4, target=1.0))
        await commands_sent(probe_hand, 1)
        ctx.probe_mark_collision(SLAVE, 4, 0)
        ctx.tavi3_update_servo_drag(SLAVE, 4, 2.0)
        await eventually(lambda: any("command failed" in t for t in warnings(caplog)), what="the failure warning")
    line = next(t for t in warnings(caplog) if "command failed" in t)
    assert line.startswith(f"servo_drag J4 command failed: {GUARD_TEXT}. from=1.00, to=2.00, delta=1.00, ")
    assert line.endswith("hold_sent=false, collision_active=true")
    await stream_ends(ctx, 4)
    assert len(drag_writes(probe_hand)) == 1


@needs_probe
async def test_a_confirmed_stall_protects_the_hand_and_ends_the_stream(probe_hand, caplog):
    ctx = protected_context()
    probe_hand.set_input(SLAVE, STATUS_WINDOW, status_window(stalls=[4]))
    protecting = (
        "Collision/Stall marked active for drag joints [4]; executing protection command SoftStop "
        "to lock at stall position."
    )
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        await ctx.tavi3_start_servo_drag(*start_args(joint=4, target=1.0, idle=0))
        await eventually(lambda: any(r.address == HAND_MIT for r in probe_hand.requests), what="the protection command")
        await worker_ended(ctx)
        # The worker's record is on its way to the handlers as the worker ends.
        await eventually(lambda: protecting in warnings(caplog, "kx_tavi3_sdk.zelko.api.tavi3_trajectory"),
                         what="the record of the protection")
    assert drag_writes(probe_hand) == [], "no command after the confirmed stall"
    assert ctx.tavi3_is_collision_active(SLAVE, 4) is True


def test_the_interpreter_exits_with_a_worker_running():
    script = """
        import asyncio
        import main_mod
        from tests.support.waits import eventually
        written = []
        main_mod.set_modbus_write_callback(lambda slave, address, values: written.append(address))
        async def main():
            ctx = main_mod.DeviceContext()
            await ctx.tavi3_start_servo_drag(1, 2, 10.0, 1.0, 0.1, 0.0, 1, 0, 0, 20.0)
            await eventually(lambda: len(written) >= 2, what="the worker's commands")
        asyncio.run(main())
        print("leaving", flush=True)
    """
    assert_exits_cleanly(script, ["leaving"])
