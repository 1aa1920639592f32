"""The data collector against a fake hand served through the host Modbus callables: paced cycles,
the tactile schedule, the skip while a command holds the device, the error and statistics
records, starting, stopping, restarting and releasing a collector, and the buffers it fills."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import statistics
import threading
import time

import pytest

from main_mod import DataCollector, DeviceContext, Tavi3MotorStatusBuffer, Tavi3TouchDataBuffer
from simulated_hand.fake_hand import FakeHand
from simulated_hand.motor_hand import (
    CURRENT_WORDS,
    ERROR_CODE_WORDS,
    POSITION_WORDS,
    VELOCITIES,
    VELOCITY_WORDS,
    centi,
    motor_hand,
    signed,
    status_window,
)
from tests.support.waits import eventually_sync

SLAVE = 1
TARGET = "kx_tavi3_sdk.zelko.data_collector"
STATUS = 2030  # the motor status window
SUMMARY = 4100  # the tactile summary
DATA_MODE = 4023
PRESSURE_COUNTS = [36, 31, 57, 21, 52, 21, 52, 21, 52, 21, 52]
SUMMARY_WORDS = [1000 + i for i in range(42)]
READ_FAILED = "CommError: Failed to perform bulk read for motor status"


def touch_hand(hand: FakeHand, slave: int = SLAVE) -> FakeHand:
    """A pressure hand in ForceSummary mode: one tactile sample is one summary read."""
    motor_hand(slave, hand)
    hand.set_holding(slave, DATA_MODE, [1])
    hand.set_input(slave, SUMMARY, SUMMARY_WORDS)
    return hand


def reads(hand: FakeHand, since: float = 0.0) -> list[int]:
    """The addresses of the input reads made after `since`."""
    return [r.address for r in hand.requests_of("read_input") if r.at > since]


def messages(caplog, level: str) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == TARGET and r.levelname == level]


@contextlib.contextmanager
def running(collector: DataCollector):
    assert collector.start() is True
    try:
        yield collector
    finally:
        collector.stop()
        collector.wait()


@pytest.fixture
def caplog_debug(caplog):
    with caplog.at_level(logging.DEBUG, logger="kx_tavi3_sdk"):
        yield caplog


# --- cycles and records --------------------------------------------------------------------------


def test_paced_cycles_append_decoded_status_records(host_modbus_hand):
    motor_hand(SLAVE, host_modbus_hand)
    buffer = Tavi3MotorStatusBuffer(10)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), buffer, SLAVE, 100)
    with running(collector):
        eventually_sync(lambda: buffer.len() >= 12, what="12 samples in the buffer")
    requests = [r for r in host_modbus_hand.requests if r.address == STATUS]
    assert {(r.kind, r.slave, r.count) for r in requests} == {("read_input", SLAVE, 111)}
    gaps = [b.at - a.at for a, b in zip(requests, requests[1:])]
    assert 0.009 <= statistics.median(gaps) < 0.05  # 10 ms cycles

    assert buffer.sequence() == buffer.len() == len(requests)
    first, second = buffer.peek_latest(), buffer.peek_latest()
    assert first is not second
    assert first.statuses == second.statuses == ERROR_CODE_WORDS
    assert first.errors == ERROR_CODE_WORDS
    assert first.positions == centi(POSITION_WORDS)
    assert first.velocities == centi(VELOCITY_WORDS)
    assert first.currents == [float(signed(w)) for w in CURRENT_WORDS]


class CountingHand(FakeHand):
    """Numbers its status windows: the first status word of the n-th window is n."""

    def __init__(self) -> None:
        super().__init__()
        self.windows = 0

    def execute(self, req, fault):
        words = super().execute(req, fault)
        if req.kind == "read_input" and req.address == VELOCITIES and len(words) > 90:
            words[90] = self.windows
            self.windows += 1
        return words


@pytest.fixture
def counting_hand(host_modbus_hand):
    from tests.support.fixtures import HOST_MODBUS

    hand = CountingHand()
    hand.set_input(SLAVE, VELOCITIES, status_window())
    HOST_MODBUS.target = hand
    return hand


def numbers(records) -> list[int]:
    return [r.statuses[0] for r in records]


def test_buffer_keeps_the_newest_thousand_whatever_its_max_size(counting_hand):
    buffer = Tavi3MotorStatusBuffer(0)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), buffer, SLAVE, 1_000_000)
    with running(collector):
        eventually_sync(lambda: buffer.sequence() >= 1300, what="sample 1300")
        assert buffer.len() == 1000
    appended = buffer.sequence()
    latest = buffer.pop_latest(2)
    assert numbers(latest) == [appended - 2, appended - 1]
    assert buffer.sequence() == appended + 1
    assert numbers(buffer.pop_all()) == list(range(appended - 1000, appended - 2))
    assert buffer.is_empty()


def test_pop_latest_and_peek_leave_the_older_records(counting_hand):
    buffer = Tavi3MotorStatusBuffer(3)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), buffer, SLAVE, 500)
    with running(collector):
        eventually_sync(lambda: buffer.len() >= 5, what="5 samples in the buffer")
    held = buffer.len()
    assert numbers([buffer.peek_latest()]) == [held - 1]
    assert numbers(buffer.pop_latest(2)) == [held - 2, held - 1]
    assert numbers(buffer.pop_latest(held)) == list(range(held - 2))
    assert buffer.pop_latest(1) == []


# --- the tactile schedule ------------------------------------------------------------------------


def schedule(motor_hz: int, touch_hz: int, cycles: int) -> list[int]:
    """The reads `cycles` cycles make, as the schedule orders them."""
    every = max(motor_hz // touch_hz, 1) if motor_hz and touch_hz else 1
    out = []
    for cycle in range(cycles):
        if motor_hz:
            out.append(STATUS)
        if touch_hz and (not motor_hz or cycle % every == 0):
            out.append(SUMMARY)
    return out


@pytest.mark.parametrize(
    "motor_hz, touch_hz, period",
    [(60, 20, 1 / 60), (10, 50, 1 / 50), (0, 50, 1 / 50), (200, 0, 1 / 200)],
)
def test_touch_schedule(host_modbus_hand, motor_hz, touch_hz, period):
    touch_hand(host_modbus_hand)
    motor, touch = Tavi3MotorStatusBuffer(1), Tavi3TouchDataBuffer(1)
    collector = DataCollector.new_tavi3_full(
        DeviceContext(), motor, touch, SLAVE, motor_hz, touch_hz
    )
    with running(collector):
        eventually_sync(lambda: len(reads(host_modbus_hand)) >= 12, what="12 reads")
    seen = reads(host_modbus_hand)
    assert seen == schedule(motor_hz, touch_hz, len(seen))[: len(seen)]
    # One cycle per period: the first read of each cycle starts a period after the previous one.
    starts = [r.at for r in host_modbus_hand.requests_of("read_input")
              if r.address == (STATUS if motor_hz else SUMMARY)]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    assert period * 0.9 <= statistics.median(gaps) < period + 0.04

    if touch_hz:
        sample = touch.peek_latest()
        assert sample.summary == SUMMARY_WORDS
        assert sample.modules == [[0] * n for n in PRESSURE_COUNTS]
    else:
        assert touch.is_empty()


def test_raised_touch_frequency_paces_a_motor_only_collector(host_modbus_hand):
    touch_hand(host_modbus_hand)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), Tavi3MotorStatusBuffer(1), SLAVE, 10)
    collector.update_touch_frequency(50)
    with running(collector):
        eventually_sync(lambda: len(reads(host_modbus_hand)) >= 8, what="8 reads")
    starts = [r.at for r in host_modbus_hand.requests_of("read_input")]
    assert set(reads(host_modbus_hand)) == {STATUS}  # still no tactile data
    assert 0.018 <= statistics.median(b - a for a, b in zip(starts, starts[1:])) < 0.06


# --- a busy device -------------------------------------------------------------------------------


def test_command_holding_the_device_makes_the_collector_skip(host_modbus_hand, caplog_debug):
    motor_hand(SLAVE, host_modbus_hand)
    gate = host_modbus_hand.gate(kind="write", address=1000)
    buffer = Tavi3MotorStatusBuffer(1)
    ctx = DeviceContext()
    collector = DataCollector.new_tavi3_basic(ctx, buffer, SLAVE, 500)

    async def command_held_for_a_while() -> tuple[float, float]:
        command = ctx.tavi3_set_motor_position(SLAVE, 3, 10.0)
        assert await asyncio.to_thread(gate.entered.wait, 10)
        held_from = time.monotonic()
        await asyncio.sleep(0.2)  # a hundred cycles of the collector
        held_until = time.monotonic()
        gate.release()
        assert await command == ()
        return held_from, held_until

    with running(collector):
        eventually_sync(lambda: buffer.len() >= 3, what="3 samples in the buffer")
        held_from, held_until = asyncio.run(command_held_for_a_while())
        during = buffer.sequence()
        eventually_sync(lambda: buffer.sequence() >= during + 3, what="the reads after the command")
    status_reads = [r.at for r in host_modbus_hand.requests_of("read_input")]
    assert not [at for at in status_reads if held_from < at < held_until]
    assert messages(caplog_debug, "WARNING") == []


# --- errors and statistics -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "fault, text",
    [
        (dict(raise_exc=RuntimeError("bus down")), READ_FAILED),
        (dict(short=1), "CommError: Bulk read returned insufficient data, expected 111, got 110"),
    ],
)
def test_errors_are_logged_at_the_first_and_every_hundredth_of_a_run(
    host_modbus_hand, caplog_debug, fault, text
):
    motor_hand(SLAVE, host_modbus_hand)
    host_modbus_hand.script(kind="read_input", address=STATUS, times=None, **fault)
    buffer = Tavi3MotorStatusBuffer(1)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), buffer, SLAVE, 5000)
    warning = f"Tavi3 motor collection error: {text}"

    for run in range(2):  # a restart counts from 0 again
        caplog_debug.clear()
        since = len(reads(host_modbus_hand))
        needed = 150 if run == 0 else 1
        with running(collector):
            eventually_sync(lambda: len(reads(host_modbus_hand)) - since >= needed, what=f"{needed} reads")
        failed = len(reads(host_modbus_hand)) - since
        assert messages(caplog_debug, "WARNING") == [warning] * len(range(0, failed, 100))
    assert buffer.is_empty()


@pytest.mark.parametrize("enable_stats", [True, False])
def test_statistics_every_thousand_cycles(host_modbus_hand, caplog_debug, enable_stats):
    motor_hand(SLAVE, host_modbus_hand)
    buffer = Tavi3MotorStatusBuffer(1)
    collector = DataCollector.new_tavi3_basic(
        DeviceContext(), buffer, SLAVE, 1_000_000, enable_stats
    )
    with running(collector):
        eventually_sync(lambda: buffer.sequence() >= 1100, what="sample 1100")
    stats = messages(caplog_debug, "DEBUG")
    expected = "Tavi3 collector stats: motor ok/errors=1000/0, touch ok/errors=0/0"
    assert (expected in stats) is enable_stats
    assert all(not m.startswith("Tavi3 collector stats") for m in stats) is not enable_stats


def test_slave_without_record_fails_every_tactile_read_but_not_the_motor_reads(
    host_modbus_hand, caplog_debug
):
    touch_hand(host_modbus_hand, slave=250)
    motor, touch = Tavi3MotorStatusBuffer(1), Tavi3TouchDataBuffer(1)
    collector = DataCollector.new_tavi3_full(DeviceContext(), motor, touch, 250, 100, 100)
    with running(collector):
        eventually_sync(lambda: motor.sequence() >= 3, what="3 motor samples")
    assert touch.is_empty() and touch.sequence() == 0
    warnings = messages(caplog_debug, "WARNING")
    assert len(warnings) == 1 and warnings[0].startswith("Tavi3 touch collection error: ")
    assert motor.peek_latest().statuses == ERROR_CODE_WORDS


# --- starting, stopping, releasing ---------------------------------------------------------------


def test_start_stop_wait_and_restart(host_modbus_hand, caplog_debug):
    motor_hand(SLAVE, host_modbus_hand)
    buffer = Tavi3MotorStatusBuffer(1)
    collector = DataCollector.new_tavi3_full(
        DeviceContext(), buffer, Tavi3TouchDataBuffer(1), 3, 100, 0
    )
    collector.update_motor_frequency(200)  # the start log shows the construction values

    assert collector.start() is True and collector.is_running() is True
    assert collector.start() is False  # running: no warning either
    eventually_sync(lambda: buffer.len() >= 1, what="a sample in the buffer")
    assert collector.stop() is None and collector.is_running() is False
    assert collector.start() is False  # the ended thread's handle is still held
    assert collector.wait() is None
    assert collector.wait() is None
    collector.stop()  # not running: nothing logged
    # A sample of the second run (the first may have made any number, on a loaded machine): its
    # thread has started, and said so, before the stop below.
    restarted_at = buffer.sequence()
    assert collector.start() is True
    eventually_sync(lambda: buffer.sequence() > restarted_at, what="a sample of the second run")
    collector.stop()
    collector.wait()

    records = [(r.levelname, r.getMessage()) for r in caplog_debug.records if r.name == TARGET]
    started = ("INFO", "data collector started: slave_id=3, motor_frequency=100Hz, "
                       "touch_frequency=0Hz")
    stopped = ("INFO", "Tavi3 data collector stopped")
    signal = ("DEBUG", "Data collector stop signal sent")
    # The calling thread's records are handed over by each call's end; each run's thread's in the
    # order it made them; across threads no order is promised (a run's end may come after the
    # next run's start).
    assert records[0] == ("INFO", "Motor frequency updated: 100Hz -> 200Hz")
    assert sorted(records[1:]) == sorted([started, signal, stopped] * 2)
    running = 0
    for record in records:
        running += (record == started) - (record == stopped)
        assert running >= 0, f"a run's end came before its start: {records}"


def test_wait_lets_the_collector_run_and_another_thread_stop_it(host_modbus_hand):
    motor_hand(SLAVE, host_modbus_hand)
    buffer = Tavi3MotorStatusBuffer(1)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), buffer, SLAVE, 200)
    assert collector.start()
    waiter = threading.Thread(target=collector.wait)
    waiter.start()
    before = buffer.sequence()
    # The host callable gets the GIL while the waiter waits.
    eventually_sync(lambda: buffer.sequence() >= before + 5, what="5 more samples")
    assert waiter.is_alive()
    collector.stop()
    waiter.join(10)
    assert not waiter.is_alive()
    assert collector.start() is True  # the waiter took the handle
    collector.stop()
    collector.wait()


def test_releasing_a_running_collector_stops_it(host_modbus_hand, caplog_debug):
    motor_hand(SLAVE, host_modbus_hand)
    buffer = Tavi3MotorStatusBuffer(1)
    collector = DataCollector.new_tavi3_basic(DeviceContext(), buffer, SLAVE, 200)
    assert collector.start()
    eventually_sync(lambda: buffer.len() >= 1, what="a sample in the buffer")
    del collector
    eventually_sync(lambda: "Data collector stop signal sent" in messages(caplog_debug, "DEBUG"),
                    what="the record of the stop signal")
    eventually_sync(lambda: "Tavi3 data collector stopped" in messages(caplog_debug, "INFO"),
                    what="the record of the stop")
    settled = buffer.sequence()
    time.sleep(0.05)
    assert buffer.sequence() == settled


def test_several_collectors_share_a_context_and_a_buffer(host_modbus_hand):
    motor_hand(SLAVE, host_modbus_hand)
    motor_hand(2, host_modbus_hand)
    ctx, buffer = DeviceContext(), Tavi3MotorStatusBuffer(1)
    collectors = [DataCollector.new_tavi3_basic(ctx, buffer, s, 300) for s in (SLAVE, 2)]
    def read_slaves():
        return {r.slave for r in host_modbus_hand.requests_of("read_input")}

    # On a loaded machine one collector may take many cycles before the other's first: the wait
    # is for both, within the generous bound, not for a count of samples.
    with running(collectors[0]), running(collectors[1]):
        eventually_sync(lambda: buffer.sequence() >= 20 and read_slaves() == {SLAVE, 2},
                        what="20 samples, from both collectors")
    assert read_slaves() == {SLAVE, 2}
