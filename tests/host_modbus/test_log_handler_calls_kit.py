"""A logging handler that calls the kit on every kit record, while motions, a servo drag, a data
collector and a firmware update run: records reach Python from a thread that holds no kit lock
(the delivery thread, or the thread that takes a call's outcome), so the handler's read of the same context waits for the lock like any caller's
and never for its whole bound, and the records of each source arrive complete and in the order
they were made. A handler may also run a kit read on an event loop of its own, on whatever thread
it runs: the read belongs to that loop."""

from __future__ import annotations

import asyncio
import logging
import threading

from simulated_hand.identity_hand import FIRMWARE_VERSION

import main_mod
from main_mod import DataCollector, DeviceContext, Tavi3MotorStatusBuffer
from simulated_hand.motor_hand import JOINT_MIT, VELOCITIES, motor_hand
from simulated_hand.pty_server import FakeRtuPty
from tests.support.dfu_peer import DfuPeer
from tests.support.dfu_roads import fresh_slave_id
from tests.support.dfu_scenarios import write_firmware
from tests.support.fixtures import HOST_MODBUS
from tests.support.trajectory_hand import hand_at
from tests.support.waits import eventually

BOUND = 1.0  # the handler's read of the context, in seconds
MOTION, DRAG, COLLECTED = 200, 201, 202  # a slave of the fake hand for each source
TRAJECTORY = "kx_tavi3_sdk.zelko.api.tavi3_trajectory"
SERVO = "kx_tavi3_sdk.zelko.api.tavi3_motor"
COLLECTOR = "kx_tavi3_sdk.zelko.data_collector"
OTA = "kx_tavi3_sdk.zelko.device_ota"


class BySlave:
    """Answers the host Modbus callables from the update's peer for its slave, from the fake
    hand for every other."""

    def __init__(self, hand, peer, peer_slave: int) -> None:
        self.hand, self.peer, self.peer_slave = hand, peer, peer_slave

    def _for(self, slave):
        return self.peer if slave == self.peer_slave else self.hand

    def host_read(self, kind, slave, address, count):
        return self._for(slave).host_read(kind, slave, address, count)

    def host_write(self, slave, address, values):
        return self._for(slave).host_write(slave, address, values)


class KitCallingHandler(logging.Handler):
    """Reads the firmware version of the record's context, bounded, on every record of a source;
    notes every message in arrival order and how each read ended."""

    def __init__(self, loop: asyncio.AbstractEventLoop, contexts: dict) -> None:
        super().__init__(logging.DEBUG)
        self.loop, self.loop_thread = loop, threading.get_ident()
        self.contexts = contexts  # logger name -> (context, slave)
        self.messages: list[tuple[str, str]] = []
        self.outcomes: list[tuple[str, str]] = []
        self.on_loop: list[asyncio.Task] = []

    def handle(self, record: logging.LogRecord) -> bool:
        # Not under the handler's lock: off the loop it waits for the loop, which hands the
        # records of its own calls to this handler too (as it would Python's records logged there).
        if self.filter(record):
            self.emit(record)
        return True

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        self.messages.append((record.name, message))
        if record.name not in self.contexts:
            return
        ctx, slave = self.contexts[record.name]
        read = lambda: ctx.tavi3_get_device_fw_version(slave)  # noqa: E731  (made on the loop)
        if threading.get_ident() == self.loop_thread:  # the loop cannot wait for itself
            self.on_loop.append(self.loop.create_task(self.outcome_of(message, read)))
            return
        asyncio.run_coroutine_threadsafe(self.outcome_of(message, read), self.loop).result()

    async def outcome_of(self, message, read) -> None:
        try:
            await asyncio.wait_for(read(), BOUND)
            self.outcomes.append((message, "read"))
        except TimeoutError:
            self.outcomes.append((message, "bound"))
        except Exception as e:  # a failed read is no wait for a lock
            self.outcomes.append((message, f"failed: {e}"))

    def calls(self) -> int:
        return sum(name in self.contexts for name, _ in self.messages)

    def of(self, name: str) -> list[str]:
        return [m for n, m in self.messages if n == name]


def in_order(messages: list[str], *prefixes: str) -> bool:
    """Each prefix starts a message, and the first of each came in this order."""
    found = [next((i for i, m in enumerate(messages) if m.startswith(p)), None) for p in prefixes]
    return None not in found and found == sorted(found)


def once(messages: list[str], prefix: str) -> bool:
    return sum(m.startswith(prefix) for m in messages) == 1


async def motions(ctx) -> None:
    assert await ctx.tavi3_move_joint_wait(MOTION, 3, 30.0, 0.3, 0.03) == ()
    assert await ctx.tavi3_move_hand_wait(MOTION, [5.0] * 21, 0.3, 0.03) == ()
    first = asyncio.ensure_future(ctx.tavi3_move_joint_wait(MOTION, 3, 10.0, 2.0, 0.03))
    await asyncio.sleep(0.2)
    assert await ctx.tavi3_move_joint_wait(MOTION, 5, 40.0, 0.3, 0.03) == ()
    assert await first == (), "a superseded motion ends without error"


async def test_a_handler_that_calls_the_kit_never_waits_for_the_lock_of_its_record(
    host_modbus_hand, tmp_path
) -> None:
    hand = host_modbus_hand
    hand_at(MOTION, hand, positions=[float(j) for j in range(21)])
    motor_hand(COLLECTED, hand)
    # Failing drag commands and status reads: records made under the context's lock.
    hand.script(kind="write", slave=DRAG, address=JOINT_MIT, raise_exc=RuntimeError("drag"), times=None)
    hand.script(kind="read_input", slave=COLLECTED, address=VELOCITIES, raise_exc=RuntimeError("x"), times=None)
    peer, updated = DfuPeer(), fresh_slave_id()
    HOST_MODBUS.target = BySlave(hand, peer, updated)

    motion_ctx, drag_ctx, collected_ctx = DeviceContext(), DeviceContext(), DeviceContext()
    with FakeRtuPty(peer) as pty:
        update_ctx = await main_mod.modbus_open(pty.port, main_mod.Baudrate.Baud5Mbps)
        handler = KitCallingHandler(
            asyncio.get_running_loop(),
            {
                TRAJECTORY: (motion_ctx, MOTION),
                SERVO: (drag_ctx, DRAG),
                COLLECTOR: (collected_ctx, COLLECTED),
                OTA: (update_ctx, updated),
            },
        )
        kit = logging.getLogger("kx_tavi3_sdk")
        kit.addHandler(handler)
        collector = DataCollector.new_tavi3_basic(collected_ctx, Tavi3MotorStatusBuffer(1), COLLECTED, 200)
        try:
            await drag_ctx.tavi3_start_servo_drag(DRAG, 2, 10.0, 1.0, 0.1, -30.0, 50, 10_000, 0, 20.0)
            await asyncio.to_thread(collector.start)
            firmware = write_firmware(tmp_path, 3 * 128)
            update = update_ctx.tavi3_start_dfu(updated, str(firmware), None, None, None)
            await asyncio.wait_for(asyncio.gather(motions(motion_ctx), update), 30)
            await eventually(lambda: handler.of(SERVO), what="a drag record")
        finally:
            await asyncio.to_thread(lambda: (collector.stop(), collector.wait()))
            await drag_ctx.tavi3_cancel_servo_drag(DRAG, 2)
            await eventually(lambda: len(handler.outcomes) == handler.calls(), what="every read's end")
            await asyncio.gather(*handler.on_loop)
            kit.removeHandler(handler)
            await update_ctx.close()

    waited = [m for m, outcome in handler.outcomes if outcome == "bound"]
    assert waited == [], "reads that waited for their whole bound"

    trajectory = handler.of(TRAJECTORY)
    assert in_order(trajectory, "spawn_move_joint (Background): J3 3.00° → 30.00°",
                    "spawn_move_joint: J3 trajectory complete", "spawn_move_hand (Background)",
                    "spawn_move_hand: trajectory complete", "spawn_move_joint (Background): J3 3.00° → 10.00°",
                    "spawn_move_joint: J3 trajectory session"), trajectory
    assert in_order(trajectory, "spawn_move_joint (Background): J5", "spawn_move_joint: J5 trajectory complete")
    for end in ("spawn_move_joint: J3 trajectory complete", "spawn_move_hand: trajectory complete",
                "spawn_move_joint: J3 trajectory session", "spawn_move_joint: J5 trajectory complete"):
        assert once(trajectory, end), end
    assert any(m.startswith("servo_drag J2 command failed: ") for m in handler.of(SERVO))
    assert in_order(handler.of(COLLECTOR), "data collector started: slave_id=202",
                    "Tavi3 motor collection error", "Tavi3 data collector stopped")
    update_records = handler.of(OTA)
    assert in_order(update_records, f"[{updated}] start_dfu_tavi3: file=",
                    f"[{updated}] Tavi3 OTA finish command sent and confirmed")
    assert all(once(update_records, m) for m in update_records), update_records


class ServingLogs:
    """Answers the host Modbus callables from the fake hand; a read of `logging_slave` first logs
    a Python record on the kit worker that calls it."""

    def __init__(self, hand, logging_slave: int) -> None:
        self.hand, self.logging_slave = hand, logging_slave

    def host_read(self, kind, slave, address, count):
        if slave == self.logging_slave:
            logging.getLogger("tests.kit_worker").warning("serving slave %d", slave)
        return self.hand.host_read(kind, slave, address, count)

    def host_write(self, slave, address, values):
        return self.hand.host_write(slave, address, values)


class ReadsOnItsOwnLoop(logging.Handler):
    """On each record that starts with one of `triggers`, runs a read of the hand with
    asyncio.run on the thread it is called on, and notes (trigger, thread, outcome)."""

    def __init__(self, ctx, slave: int, triggers: tuple[str, ...]) -> None:
        super().__init__(logging.DEBUG)
        self.ctx, self.slave, self.triggers = ctx, slave, triggers
        self.outcomes: list[tuple[str, int, str]] = []

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if not message.startswith(self.triggers):
            return

        async def read():
            return await asyncio.wait_for(self.ctx.tavi3_get_device_fw_version(self.slave), BOUND)

        reading = read()
        try:
            outcome = asyncio.run(reading)
        except BaseException as e:  # noqa: BLE001 - reported by the test
            outcome = f"{type(e).__name__}: {e}"
            reading.close()  # never started on a running loop
        trigger = next(t for t in self.triggers if message.startswith(t))
        self.outcomes.append((trigger, threading.get_ident(), outcome))


OWN_LOOP_TRIGGERS = ("Set hardware type for slave", "serving slave")


async def test_a_handler_that_runs_a_kit_read_on_a_loop_of_its_own_gets_the_answer_off_the_loop(
    host_modbus_hand,
) -> None:
    """The record of a call awaited on the loop reaches the handler on the loop's thread, where
    asyncio.run raises Python's own RuntimeError, as for any record logged in a coroutine, and
    nothing hangs; a Python record that a host callable logs reaches it on the kit worker that
    runs the callable, inside that worker's call (which holds its own context: the handler reads
    through another one), and the read gets its answer there."""
    hand = host_modbus_hand
    for slave in (1, 2):
        hand.set_input(slave, FIRMWARE_VERSION, hand.text_words("V1"))
    HOST_MODBUS.target = ServingLogs(hand, logging_slave=2)
    ctx = DeviceContext()
    handler = ReadsOnItsOwnLoop(DeviceContext(), 1, OWN_LOOP_TRIGGERS)
    loggers = [logging.getLogger("kx_tavi3_sdk"), logging.getLogger("tests.kit_worker")]
    for logger in loggers:
        logger.addHandler(handler)
    try:
        for _ in range(5):
            await ctx.set_hardware_type(3, main_mod.ZelkoHardwareType.Tavi3Vexar)
            assert await ctx.tavi3_get_device_fw_version(2) == "V1"
    finally:
        for logger in loggers:
            logger.removeHandler(handler)
    loop_thread = threading.get_ident()
    on_the_loop, on_a_worker = OWN_LOOP_TRIGGERS
    assert sorted({(t, thread == loop_thread, o) for t, thread, o in handler.outcomes}) == sorted({
        (on_the_loop, True, "RuntimeError: asyncio.run() cannot be called from a running event loop"),
        (on_a_worker, False, "V1"),
    })
    assert len(handler.outcomes) == 10
