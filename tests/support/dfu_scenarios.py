"""The firmware-update tests that every road runs against the scripted update peer. The peer
answers from a thread of this process: a run in which it answered past an attempt's bound (a
loaded machine), where the case scripts no silence, is made again.

A test module imports these tests and defines the fixture `road` (tests/support/dfu_roads.py);
each pytest process runs them over its own road.
"""

from __future__ import annotations

import asyncio
import os
import re
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

from simulated_hand.motor_hand import f32

from .dfu_peer import (
    ABORT,
    ABORTED,
    COMPLETED,
    FINISH,
    OTA_BLOCK,
    OTA_STATUS,
    START,
    STARTED,
    STARTING,
    TRANSFER,
    DfuPeer,
    DfuScript,
    Heard,
    firmware,
    progress_line,
    state_line,
)
from .dfu_roads import Road, fresh_slave_id
from .fake_schedule import judged_on_time, kit_timeouts, made_again
from .waits import eventually

# The factor by which the kit's update waits are shortened in this run.
WAIT_SCALE = float(os.environ.get("KX_TAVI3_TEST_WAIT_SCALE", "1"))

ABORTED_BY_REQUEST = "Tavi3 OTA aborted by tavi3_abort_dfu"


def write_firmware(tmp_path, size: int, name: str = "fw.bin"):
    path = tmp_path / name
    path.write_bytes(firmware(size))
    return path


async def start(ctx, slave: int, path, heard: Heard | None = None, wait=None,
                method: str = "tavi3_start_dfu", target=None):
    callbacks = (heard.state, heard.progress_cb) if heard is not None else (None, None)
    fn = getattr(ctx, method)
    if method == "tavi3_start_dfu_with_target":
        return await fn(slave, str(path), target, wait, *callbacks)
    return await fn(slave, str(path), wait, *callbacks)


# --- a completed update --------------------------------------------------------------------


async def test_completed_update_reports_every_state_and_chunk(road: Road, tmp_path, capfd):
    async def body():
        # A device that is ready late and reports its offset some bytes behind what it took, over
        # more than one flow-control window.
        peer = DfuPeer(DfuScript(ready_delay=0.2, offset_lag=road.chunk))
        size = road.first_flow_read_at() + 3 * road.chunk + 10
        total = road.total(size)
        path = write_firmware(tmp_path, size)
        slave = fresh_slave_id()
        heard = Heard()
        async with road.context(peer) as ctx:
            capfd.readouterr()
            began = time.monotonic()
            assert await start(ctx, slave, path, heard) == ()
            # The peer counts its delay from the start command, which comes after `began`.
            assert time.monotonic() - began >= 0.2
            out = capfd.readouterr().out

        assert heard.state_values() == [STARTING, STARTED, TRANSFER, COMPLETED]
        progress = [f32(f32(p) / f32(total)) for p in range(road.chunk, total + 1, road.chunk)]
        assert heard.progress == [(slave, p) for p in progress]
        assert {s for s, _ in heard.states} == {slave}
        assert threading.get_ident() not in heard.threads  # called on the kit's worker
        assert out == (state_line(slave, STARTING) + state_line(slave, STARTED)
                       + state_line(slave, TRANSFER)
                       + "".join(progress_line(slave, f"{f32(100.0 * p):.1f}") for p in progress)
                       + state_line(slave, COMPLETED))

        assert peer.commands == [START, FINISH]
        assert peer.total == total and peer.target == 0
        assert {block[0] for block in peer.blocks} == {road.chunk}
        assert {len(block) for block in peer.blocks} == {4 + road.chunk // 2}
        assert peer.image == firmware(size) + bytes(total - size)
        # The main firmware's target is written, never read back.
        assert not [r for r in peer.requests if r.kind == "read_holding" and r.address == 508]

    await judged_on_time(body)


async def test_update_without_callbacks_prints_the_kits_own_lines(road: Road, tmp_path, capfd):
    async def body():
        peer = DfuPeer()
        path = write_firmware(tmp_path, road.chunk)
        slave = fresh_slave_id()
        async with road.context(peer) as ctx:
            capfd.readouterr()
            assert await ctx.start_dfu(slave, str(path), None, None, None) == ()
            out = capfd.readouterr().out
        assert out == (state_line(slave, STARTING) + state_line(slave, STARTED)
                       + state_line(slave, TRANSFER) + progress_line(slave, "100.0")
                       + state_line(slave, COMPLETED))

    await judged_on_time(body)


# --- failures ----------------------------------------------------------------------------


@dataclass
class Failure:
    name: str
    script: Callable[[Road], DfuScript]
    size: Callable[[Road], int]
    error: Callable[[Road], str]  # a regular expression the whole message matches
    states: list[int]
    commands: list[int]
    method: str = "tavi3_start_dfu"
    # Whether the error is the one the window's wait finds, before the periodic health check is
    # due: a premise a loaded machine, slow to fill the window, may break.
    window_first: bool = False


def exact(text: str) -> str:
    return re.escape(text)


def stalled_at(road: Road, device_offset: int) -> int:
    """Where the sending stops for a device whose offset stays at `device_offset`."""
    return ((road.window + device_offset) // road.chunk + 1) * road.chunk


def bigger_than_a_window(road: Road) -> int:
    return road.window + 12 * road.chunk


FAILURES = [
    Failure(
        "device error during the ready wait",
        lambda r: DfuScript(init_status=11), lambda r: r.chunk,
        lambda r: exact("Device error during OTA init: status=11 (ERR_PACKET (packet size is 0 "
                        "or exceeds limit))"),
        [STARTING, ABORTED], [START]),
    Failure(
        "error status during the transfer",
        lambda r: DfuScript(status_from=(1, 13)), bigger_than_a_window,
        lambda r: exact(f"Device reset or error during OTA transfer: status=13 (ERR_TIMEOUT (flash "
                        f"write timeout)), current chunk size: {r.chunk}, max allowed size: "
                        f"{r.chunk}, offset: {r.first_flow_read_at()}, total: "
                        f"{r.total(bigger_than_a_window(r))}"),
        [STARTING, STARTED, TRANSFER, ABORTED], [START, ABORT], window_first=True),
    Failure(
        "device reset during the transfer",
        lambda r: DfuScript(status_from=(1, 0)), bigger_than_a_window,
        lambda r: exact(f"Device reset or error during OTA transfer: status=0 (Idle), current "
                        f"chunk size: {r.chunk}, max allowed size: {r.chunk}, offset: "
                        f"{r.first_flow_read_at()}, total: {r.total(bigger_than_a_window(r))}"),
        [STARTING, STARTED, TRANSFER, ABORTED], [START, ABORT], window_first=True),
    Failure(
        "offset lag found by the periodic check",
        # Slow enough that the health check's 3 s (shortened as the kit's) pass before the window
        # fills and the offset is asked for.
        lambda r: DfuScript(offset_lag=500, chunk_delay=0.1 * WAIT_SCALE), lambda r: 40 * r.chunk,
        lambda r: r"OTA transfer offset lag detected: expected near (\d+), device reported (\d+)",
        [STARTING, STARTED, TRANSFER, ABORTED], [START, ABORT]),
    Failure(
        "stalled offset",
        lambda r: DfuScript(stall_at=2 * r.chunk), bigger_than_a_window,
        lambda r: exact(f"OTA transfer stalled: device offset {2 * r.chunk} has not advanced for "
                        f"3s (offset {stalled_at(r, 2 * r.chunk)}, window {r.window})"),
        [STARTING, STARTED, TRANSFER, ABORTED], [START, ABORT], window_first=True),
    Failure(
        "device that stops answering",
        lambda r: DfuScript(silent_from=1), bigger_than_a_window,
        lambda r: exact(f"Device stopped answering during OTA transfer: no status for 3s at "
                        f"offset {r.first_flow_read_at()} (device offset 0)"),
        [STARTING, STARTED, TRANSFER, ABORTED], [START, ABORT]),
    Failure(
        "error status in the final verification",
        lambda r: DfuScript(status_from=(2 * r.chunk, 14)), lambda r: 2 * r.chunk - 5,
        lambda r: exact(f"Device reset or error during final OTA verification: status=14 "
                        f"(ERR_WRITE (flash write failed)), last chunk size: {r.chunk}, max "
                        f"allowed size: {r.chunk}, total: {2 * r.chunk}"),
        [STARTING, STARTED, TRANSFER, ABORTED], [START]),
    Failure(
        "offset short of the total in the final verification",
        lambda r: DfuScript(stall_at=r.chunk), lambda r: 2 * r.chunk,
        lambda r: exact(f"OTA final verification failed: device offset mismatch (expected offset "
                        f"{2 * r.chunk})"),
        [STARTING, STARTED, TRANSFER, ABORTED], [START, ABORT]),
    Failure(
        "target not read back",
        lambda r: DfuScript(echoes_target=False), lambda r: r.chunk,
        lambda r: exact("Failed to confirm OTA target MotorFw. Device may not support "
                        "target-based OTA (V1.1+ required)."),
        [STARTING], [], method="tavi3_start_motor_dfu"),
    Failure(
        "finish refused for the image",
        lambda r: DfuScript(refuse_finish=True), lambda r: r.chunk,
        lambda r: r"Tavi3 OTA finish command failed: .+",
        [STARTING, STARTED, TRANSFER], [START, FINISH], method="tavi3_start_image_dfu"),
]


# The periodic health check's interval during the transfer, shortened as the kit's.
HEALTH_CHECK = 3.0 * WAIT_SCALE


def window_asked_first(peer: DfuPeer) -> bool:
    """Whether the device was first asked for its offset during the transfer before the periodic
    health check could be due. The transfer starts after the last status read of the ready wait
    reached the device, and that check is due a whole interval after the start: a read that
    reached the device within the interval of that moment was the window's."""
    requests = list(peer.requests)
    first_block = next((i for i, r in enumerate(requests) if r.address == OTA_BLOCK), None)
    if first_block is None:
        return False
    ready = [r.at for r in requests[:first_block] if r.address == OTA_STATUS]
    asked = next((r.at for r in requests[first_block:]
                  if r.kind == "read_holding" and r.address == OTA_STATUS), None)
    return bool(ready) and asked is not None and asked - ready[-1] < HEALTH_CHECK


def taken_when_first_asked(peer: DfuPeer) -> int:
    """The bytes the device had taken when it was first asked for its offset during the transfer:
    a lag shows in its offset only once it took more than the lag."""
    taken = 0
    for r in list(peer.requests):
        if r.address == OTA_BLOCK and r.values:
            taken += r.values[0]
        elif taken and r.kind == "read_holding" and r.address == OTA_STATUS:
            break
    return taken


@pytest.mark.parametrize("case", FAILURES, ids=[f.name for f in FAILURES])
async def test_failed_update_ends_with_its_error(road: Road, tmp_path, case: Failure):
    path = write_firmware(tmp_path, case.size(road))

    # Time-outs a case scripts (its silent status reads) are its own.
    scripted = re.compile(r"^(?!.*\(address: 501,)" if case.script(road).silent_from else "")

    async def update():
        peer = DfuPeer(case.script(road))
        slave = fresh_slave_id()
        heard = Heard()
        with kit_timeouts() as timeouts:
            async with road.context(peer) as ctx:
                began = time.monotonic()
                with pytest.raises(RuntimeError) as failed:
                    await start(ctx, slave, path, heard, method=case.method)
                took = time.monotonic() - began
                # The context is free again at once: its lock was released.
                assert await ctx.tavi3_abort_dfu(slave) == ()
        if timeouts.of(scripted) or (case.window_first and not window_asked_first(peer)):
            return None
        # The periodic check is due by time; a loaded machine may bring it before the lag shows.
        lag = case.script(road).offset_lag
        if lag and taken_when_first_asked(peer) <= lag:
            return None
        return peer, heard, failed, took

    peer, heard, failed, took = await made_again(
        update, "the peer answered in time, and was asked for its offset by the window's wait or "
                "once its lag showed, as the case needs")
    match = re.fullmatch(case.error(road), str(failed.value))
    assert match, str(failed.value)
    if case.name.startswith("offset lag"):
        expected, reported = map(int, match.groups())
        assert expected - reported == 500
        assert took >= 3.0 * WAIT_SCALE
    assert heard.state_values() == case.states + ([] if case.states[-1] == ABORTED else [ABORTED])
    assert peer.commands == case.commands
    assert took < 12.0


async def test_refused_finish_of_the_main_firmware_still_completes(road: Road, tmp_path):
    async def body():
        peer = DfuPeer(DfuScript(refuse_finish=True))
        slave = fresh_slave_id()
        heard = Heard()
        async with road.context(peer) as ctx:
            assert await start(ctx, slave, write_firmware(tmp_path, road.chunk), heard) == ()
        assert heard.state_values() == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert peer.commands == [START, FINISH]

    await judged_on_time(body)


@pytest.mark.parametrize("left_over", ["Starting", "Transfer"])
async def test_left_over_state_blocks_the_next_start_until_abort(road: Road, tmp_path, left_over):
    async def body():
        script, method = ((DfuScript(echoes_target=False), "tavi3_start_motor_dfu")
                          if left_over == "Starting"
                          else (DfuScript(refuse_finish=True), "tavi3_start_image_dfu"))
        peer = DfuPeer(script)
        path = write_firmware(tmp_path, road.chunk)
        slave = fresh_slave_id()
        first, second = Heard(), Heard()
        async with road.context(peer) as ctx:
            with pytest.raises(RuntimeError):
                await start(ctx, slave, path, first, method=method)
            sent = len(peer.requests)
            with pytest.raises(RuntimeError, match=f"^DFU not available, current state: {left_over}$"):
                await start(ctx, slave, path, second)
            assert len(peer.requests) == sent  # refused before any traffic
            assert await ctx.tavi3_abort_dfu(slave) == ()
            # The abort is heard by the callbacks of the update that left the state behind.
            assert first.state_values()[-1] == ABORTED and second.states == []
            peer.dfu = DfuScript()
            assert await start(ctx, slave, path, second) == ()
        assert second.state_values() == [STARTING, STARTED, TRANSFER, COMPLETED]

    await judged_on_time(body)


async def test_cancelled_update_frees_the_context_and_tells_the_device_nothing(road: Road,
                                                                              tmp_path):
    peer = DfuPeer(DfuScript(chunk_delay=0.02))
    path = write_firmware(tmp_path, 100 * road.chunk)
    slave = fresh_slave_id()
    heard = Heard()
    async with road.context(peer) as ctx:
        task = asyncio.ensure_future(start(ctx, slave, path, heard))
        await eventually(lambda: len(heard.progress) >= 2, what="two progress reports")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The context's lock is free: another update of the slave runs at once, and is refused
        # by the state the cancelled one left.
        with pytest.raises(RuntimeError, match="^DFU not available, current state: Transfer$"):
            await start(ctx, slave, path)
        assert ABORT not in peer.commands
        assert await ctx.tavi3_abort_dfu(slave) == ()
    assert heard.state_values() == [STARTING, STARTED, TRANSFER, ABORTED]
    assert len(peer.blocks) < 100


# --- abort ---------------------------------------------------------------------------------


@dataclass
class AbortCase:
    when: str  # the state the host hears, or sees left behind, when it aborts
    script: DfuScript = field(default_factory=DfuScript)
    size_chunks: int = 1
    # What the callbacks hear, in order; a state in parentheses (a tuple) may be missing: an abort
    # heard at Started may come before the first chunk is accepted or after it.
    states: list = field(default_factory=list)
    commands: list[int] = field(default_factory=list)
    outcome: str | None = None  # the update's error; None: it completed


ABORTS = [
    AbortCase("Idle"),
    AbortCase("Starting", DfuScript(ready_delay=30.0), 1, [STARTING, ABORTED], [START, ABORT],
              ABORTED_BY_REQUEST),
    AbortCase("Started", DfuScript(chunk_delay=0.02), 200, [STARTING, STARTED, (TRANSFER,), ABORTED],
              [START, ABORT], ABORTED_BY_REQUEST),
    AbortCase("Transfer", DfuScript(chunk_delay=0.02), 200, [STARTING, STARTED, TRANSFER, ABORTED],
              [START, ABORT], ABORTED_BY_REQUEST),
    AbortCase("Completed", DfuScript(), 2, [STARTING, STARTED, TRANSFER, COMPLETED, ABORTED],
              [START, FINISH]),
    AbortCase("Aborted", DfuScript(init_status=10), 1, [STARTING, ABORTED], [START],
              "Device error during OTA init: status=10 (ERR_SIZE (firmware size is 0))"),
]


def expand(states: list) -> list[list[int]]:
    """Every sequence that `states` allows."""
    sequences: list[list[int]] = [[]]
    for state in states:
        if isinstance(state, tuple):
            sequences = [seq + list(option) for seq in sequences for option in ((), state)]
        else:
            sequences = [seq + [state] for seq in sequences]
    return sequences


@pytest.mark.parametrize("case", ABORTS, ids=[a.when for a in ABORTS])
async def test_abort_at_each_state(road: Road, tmp_path, case: AbortCase):
    peer = DfuPeer(case.script)
    path = write_firmware(tmp_path, case.size_chunks * road.chunk)
    slave = fresh_slave_id()
    heard = Heard()
    heard_state = {STARTED: threading.Event(), TRANSFER: threading.Event()}
    heard.on_state = lambda s: heard_state[s].set() if s in heard_state else None
    async with road.context(peer) as ctx:
        if case.when == "Idle":
            assert await ctx.tavi3_abort_dfu(slave) == ()
            assert await start(ctx, slave, path, heard) == ()
            assert heard.state_values() == [STARTING, STARTED, TRANSFER, COMPLETED]
            return
        update = asyncio.ensure_future(start(ctx, slave, path, heard))
        if case.when == "Starting":
            # The update waits for the device to be ready.
            await eventually(lambda: peer.commands == [START], what="the start command")
        elif case.when == "Started":
            await eventually(heard_state[STARTED].is_set, what="the Started state")
        elif case.when == "Transfer":
            await eventually(lambda: len(heard.progress) >= 3, what="three progress reports")
        else:
            await asyncio.wait([update])  # the update ended first
        began = time.monotonic()
        assert await ctx.tavi3_abort_dfu(slave) == ()
        assert time.monotonic() - began < 3.0
        if case.outcome is None:
            assert await update == ()
        else:
            with pytest.raises(RuntimeError) as failed:
                await update
            assert str(failed.value) == case.outcome
        # Nothing holds the context or the slave: the next update runs.
        blocks_before = len(peer.blocks)
        peer.dfu = DfuScript()
        assert await start(ctx, slave, path) == ()
    assert heard.state_values() in expand(case.states)
    assert peer.commands[: len(case.commands)] == case.commands
    if case.when in ("Started", "Transfer"):
        assert blocks_before < case.size_chunks  # the aborted transfer stopped early
