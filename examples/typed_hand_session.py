"""A session with a Tavi3 hand, typed throughout: discovery, connection, a motion and data
collection.

The test suite checks it with mypy in strict mode against the module's type stub; beside a hand it
runs as it is:

    python3 examples/typed_hand_session.py
"""

from __future__ import annotations

import asyncio

import main_mod as sdk

JOINTS = 21
MOTION_SECONDS = 1.5
MOTION_STEP_SECONDS = 0.01
OPEN_HAND = [0.0] * JOINTS
RELAXED_FIST = [30.0] * JOINTS


async def find_hand() -> sdk.DetectedDevice | None:
    """The first hand on any port: a quick scan first, then the streaming detector."""
    devices: list[sdk.DetectedDevice] = await sdk.tavi3_auto_detect(scan_all=False)
    if devices:
        return devices[0]
    scanner = sdk.Tavi3AutoDetector(stop_on_first=True, protocol=sdk.ProtocolType.Auto)
    async for found in scanner:
        await scanner.stop()
        device: sdk.DetectedDevice = found
        return device
    return None


def describe(device: sdk.DetectedDevice) -> str:
    vendor = device.touch_vendor
    touch = "no touch sensor" if vendor is None else f"touch vendor {int(vendor)}"
    return f"{device.port_name} slave {device.slave_id} at {int(device.baudrate)} Mbit/s, {touch}"


def peak_positions(samples: list[sdk.Tavi3MotorStatusData]) -> list[float]:
    """The largest position each joint reached over the samples."""
    peaks = [float("-inf")] * JOINTS
    for sample in samples:
        peaks = [max(peak, position) for peak, position in zip(peaks, sample.positions)]
    return peaks


async def session() -> int:
    sdk.init_logging(sdk.LogLevel.Info)
    print("kx-tavi3-sdk", sdk.get_sdk_version())

    device = await find_hand()
    if device is None:
        print("no hand found")
        return 1
    print("found", describe(device))

    ctx: sdk.DeviceContext = await sdk.init_from_detected(device)
    slave_id = device.slave_id
    try:
        # Reads the hand's identity and loads its real joint limits.
        info: sdk.DeviceInfo = await ctx.tavi3_get_device_info(slave_id)
        print("serial", info.serial_number, "firmware", info.firmware_version)

        guard = sdk.CollisionProtectionConfig(
            enable=True, strategy=sdk.CollisionProtectionStrategy.SoftStop
        )
        ctx.tavi3_set_collision_protection_config(slave_id, guard)

        motors = sdk.Tavi3MotorStatusBuffer(max_size=512)
        collector = sdk.DataCollector.new_tavi3_basic(
            ctx, motors, slave_id=slave_id, motor_frequency=100
        )
        if not collector.start():
            print("the collector did not start")
            return 1
        try:
            await ctx.tavi3_move_hand_wait(slave_id, RELAXED_FIST, MOTION_SECONDS, MOTION_STEP_SECONDS)
            await ctx.tavi3_move_hand_wait(slave_id, OPEN_HAND, MOTION_SECONDS, MOTION_STEP_SECONDS)
        finally:
            collector.stop()
            collector.wait()

        samples = motors.pop_all()
        print(f"{len(samples)} motor samples at {collector.get_motor_frequency()} Hz")
        if samples:
            print("peak positions", [round(p, 1) for p in peak_positions(samples)])
        if ctx.tavi3_is_collision_active(slave_id, 0):
            ctx.tavi3_reset_collision_state(slave_id)
    finally:
        await sdk.close_device_handler(ctx)
    return 0


if __name__ == "__main__":
    raise SystemExit(asyncio.run(session()))
