"""The kit's main job: report the SDK version and the serial ports a hand could sit on."""

import json

import main_mod


def main() -> None:
    report = {"sdk_version": main_mod.get_sdk_version()}
    if hasattr(main_mod, "list_available_ports"):
        report["ports"] = json.loads(main_mod.list_available_ports())
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
