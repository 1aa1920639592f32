"""The kit's main job: look for hands with the default discovery and print what it found as JSON,
together with the SDK version and the serial ports a hand could sit on."""

import asyncio
import json

import main_mod

# Discovery ends by itself; this only bounds a machine whose ports all stay silent.
DISCOVERY_TIMEOUT_S = 60.0


def _name(member) -> str | None:
    return None if member is None else str(member).rsplit(".", 1)[-1]


def _device(d) -> dict:
    return {
        "text": repr(d),
        "protocol": _name(d.protocol_type),
        "port": d.port_name,
        "slave_id": d.slave_id,
        "baudrate": _name(d.baudrate),
        "data_baudrate": d.data_baudrate,
        "hardware_type": _name(d.hardware_type),
        "touch_vendor": _name(d.touch_vendor),
        "sku_type": _name(d.sku_type),
        "serial_number": d.serial_number,
        "firmware_version": d.firmware_version,
        "hardware_version": d.hardware_version,
    }


async def _discover() -> list:
    return await asyncio.wait_for(main_mod.tavi3_auto_detect(), DISCOVERY_TIMEOUT_S)


def main() -> None:
    report = {"sdk_version": main_mod.get_sdk_version()}
    report["ports"] = json.loads(main_mod.list_available_ports())
    try:
        report["devices"] = [_device(d) for d in asyncio.run(_discover())]
    except asyncio.TimeoutError:
        report["devices"] = []
        report["error"] = f"discovery did not finish within {DISCOVERY_TIMEOUT_S:.0f} s"
    print(json.dumps(report, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
