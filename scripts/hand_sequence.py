"""The road a host program takes with a hand, as a table of steps: discovery on one port,
connection, identity, motor reads and commands, a hand trajectory, a tactile read and a second of
data collection, then closing.

Each step is one entry of `STEPS`: the kit methods it needs, what it needs from the steps before
it, and a coroutine that returns what it found as plain JSON values. A method this build of the
kit lacks turns its step into "not available in this build" instead of a failure; a failed step
does not stop the steps that do not depend on it.
"""

from __future__ import annotations

import asyncio
import threading
import time
from dataclasses import dataclass
from typing import Awaitable, Callable

import main_mod

# No step may hold the job up: the kit's awaitables are cancelled past this bound.
STEP_TIMEOUT_S = 20.0

NOT_AVAILABLE = "not available in this build"

JOINTS = 21
TRAJECTORY_DURATION_S = 0.5
TRAJECTORY_DT_S = 0.02
# A half-closed hand: each finger joint bent, the thumb a little less.
TRAJECTORY_TARGETS = [20.0] * 16 + [10.0] * 5

COLLECTION_S = 1.0
COLLECTION_MOTOR_HZ = 60
COLLECTION_TOUCH_HZ = 5


def member_name(member) -> str | None:
    return None if member is None else str(member).rsplit(".", 1)[-1]


def device_summary(d) -> dict:
    """A found hand as JSON values."""
    return {
        "protocol": member_name(d.protocol_type),
        "port": d.port_name,
        "slave_id": d.slave_id,
        "baudrate": member_name(d.baudrate),
        "data_baudrate": d.data_baudrate,
        "hardware_type": member_name(d.hardware_type),
        "touch_vendor": member_name(d.touch_vendor),
        "sku_type": member_name(d.sku_type),
        "serial_number": d.serial_number,
        "firmware_version": d.firmware_version,
        "hardware_version": d.hardware_version,
    }


def rounded(values, digits: int = 2) -> list:
    return [round(v, digits) for v in values]


class StepFailed(Exception):
    """A step whose call succeeded but whose answer cannot carry the road on."""


@dataclass
class Road:
    """What the steps hand on to each other."""

    port: str
    device: object = None  # the DetectedDevice of the discovery step
    ctx: object = None  # the DeviceContext of the connection step
    slave: int | None = None


# --- the steps -------------------------------------------------------------------------------


async def discover(road: Road) -> dict:
    found = await main_mod.tavi3_auto_detect(port=road.port, protocol=main_mod.ZelkoProtocolType.Modbus)
    if not found:
        raise StepFailed(f"no hand answered on {road.port}")
    road.device = found[0]
    road.slave = found[0].slave_id
    return {"devices": [device_summary(d) for d in found]}


async def connect(road: Road) -> dict:
    road.ctx = await main_mod.init_from_detected(road.device)
    return {"slave_id": road.ctx.slave_id, "touch_vendor": member_name(road.ctx.touch_vendor)}


async def read_identity(road: Road) -> dict:
    info = await road.ctx.tavi3_get_device_info(road.slave)
    return {
        "serial_number": info.serial_number,
        "firmware_version": info.firmware_version,
        "hardware_version": info.hardware_version,
        "hardware_type": member_name(info.hardware_type),
        "hand_type": member_name(info.hand_type),
    }


async def read_motors(road: Road) -> dict:
    status = await road.ctx.tavi3_get_motor_status_data(road.slave)
    positions = await road.ctx.tavi3_get_all_motor_positions(road.slave)
    return {
        "status_positions_deg": rounded(status.positions),
        "status_velocities_rpm": rounded(status.velocities),
        "status_currents_ma": rounded(status.currents, 1),
        "status_errors": list(status.errors),
        # The list read and the status record read the same registers.
        "all_motor_positions_agree": list(positions) == list(status.positions),
    }


async def command_motors(road: Road) -> dict:
    await road.ctx.tavi3_set_motor_position(road.slave, 3, 45.5)
    await road.ctx.tavi3_set_all_motor_positions(road.slave, [10.0] * JOINTS)
    await road.ctx.tavi3_clear_motor_errors(road.slave)
    return {
        "sent": [
            "tavi3_set_motor_position(motor 3, 45.5 deg)",
            f"tavi3_set_all_motor_positions({JOINTS} x 10.0 deg)",
            "tavi3_clear_motor_errors()",
        ]
    }


async def move_hand(road: Road) -> dict:
    await road.ctx.tavi3_move_hand_wait(road.slave, TRAJECTORY_TARGETS, TRAJECTORY_DURATION_S,
                                        TRAJECTORY_DT_S)
    return {"targets_deg": TRAJECTORY_TARGETS, "duration_s": TRAJECTORY_DURATION_S,
            "dt_s": TRAJECTORY_DT_S}


async def read_touch(road: Road) -> dict:
    data = await road.ctx.tavi3_get_all_touch_data(road.slave)
    modules = data.modules
    return {
        "summary_values": len(data.summary),
        "module_points": [len(m) for m in modules],
        "palm_first_values": list(modules[0][:4]) if modules else [],
    }


async def joined(thread: threading.Thread, timeout: float) -> bool:
    """Waits for `thread` without blocking the event loop."""
    deadline = time.monotonic() + timeout
    while thread.is_alive() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return not thread.is_alive()


async def collect(road: Road) -> dict:
    motor_buffer = main_mod.Tavi3MotorStatusBuffer(100)
    touch_buffer = main_mod.Tavi3TouchDataBuffer(10)
    collector = main_mod.DataCollector.new_tavi3_full(
        road.ctx, motor_buffer, touch_buffer, road.slave, COLLECTION_MOTOR_HZ, COLLECTION_TOUCH_HZ)
    if not collector.start():
        raise StepFailed("the collector did not start")
    try:
        await asyncio.sleep(COLLECTION_S)
    finally:
        collector.stop()
        # The join releases the interpreter lock; a thread of its own keeps the loop free.
        join = threading.Thread(target=collector.wait, daemon=True)
        join.start()
        if not await joined(join, 5.0):
            raise StepFailed("the collector thread did not end")
    motor = motor_buffer.pop_all()
    touch = touch_buffer.pop_all()
    return {
        "seconds": COLLECTION_S,
        "motor_hz": COLLECTION_MOTOR_HZ,
        "touch_hz": COLLECTION_TOUCH_HZ,
        "motor_samples": len(motor),
        "touch_samples": len(touch),
        "last_positions_deg": rounded(motor[-1].positions) if motor else [],
    }


async def close(road: Road) -> dict:
    await road.ctx.close()
    road.ctx = None
    return {"closed": True}


@dataclass(frozen=True)
class Step:
    name: str
    run: Callable[[Road], Awaitable[dict]]
    methods: tuple[str, ...] = ()  # DeviceContext methods the step calls
    functions: tuple[str, ...] = ()  # module names the step uses
    needs: str | None = None  # the Road field an earlier step must have filled


STEPS = [
    Step("discovery", discover, functions=("tavi3_auto_detect",)),
    Step("connection", connect, functions=("init_from_detected",), needs="device"),
    Step("identity", read_identity, ("tavi3_get_device_info",), needs="ctx"),
    Step("motor_reads", read_motors,
         ("tavi3_get_motor_status_data", "tavi3_get_all_motor_positions"), needs="ctx"),
    Step("motor_commands", command_motors,
         ("tavi3_set_motor_position", "tavi3_set_all_motor_positions", "tavi3_clear_motor_errors"),
         needs="ctx"),
    Step("hand_trajectory", move_hand, ("tavi3_move_hand_wait",), needs="ctx"),
    Step("tactile_read", read_touch, ("tavi3_get_all_touch_data",), needs="ctx"),
    Step("data_collection", collect,
         functions=("DataCollector", "Tavi3MotorStatusBuffer", "Tavi3TouchDataBuffer"),
         needs="ctx"),
    Step("close", close, ("close",), needs="ctx"),
]


def missing_names(step: Step) -> list[str]:
    cls = getattr(main_mod, "DeviceContext", None)
    missing = [f"main_mod.{n}" for n in step.functions if not hasattr(main_mod, n)]
    missing += [f"DeviceContext.{n}" for n in step.methods if not hasattr(cls, n)]
    return missing


# Called after each step with its name and record; the simulated hand adds what it received.
Observer = Callable[[str, dict], None]


async def run_step(step: Step, road: Road) -> dict:
    record: dict = {"step": step.name}
    missing = missing_names(step)
    if missing:
        record.update(status="unavailable", note=f"{NOT_AVAILABLE}: no {', '.join(missing)}")
        return record
    if step.needs is not None and getattr(road, step.needs) is None:
        record.update(status="skipped", note=f"no {step.needs} from an earlier step")
        return record
    start = time.perf_counter()
    try:
        result = await asyncio.wait_for(step.run(road), STEP_TIMEOUT_S)
        record.update(status="ok", result=result)
    except asyncio.TimeoutError:
        record.update(status="failed", error=f"no answer within {STEP_TIMEOUT_S:.0f} s")
    except Exception as exc:  # a failed step is reported, the road goes on
        record.update(status="failed", error=f"{type(exc).__name__}: {exc}")
    record["seconds"] = round(time.perf_counter() - start, 3)
    return record


async def run_sequence(port: str, observe: Observer | None = None) -> list[dict]:
    """Runs every step of `STEPS` against the hand on `port` and gives their records; the
    context is closed whatever happened."""
    road = Road(port)
    records = []
    try:
        for step in STEPS:
            record = await run_step(step, road)
            if observe is not None:
                observe(step.name, record)
            records.append(record)
    finally:
        if road.ctx is not None:
            await asyncio.wait_for(road.ctx.close(), STEP_TIMEOUT_S)
    return records
