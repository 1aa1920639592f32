"""The layers of the sources: the folders below the device core and the binding (utils/, serial/,
proto/, modbus/, can/) include nothing from them, so that each lower folder builds and tests on
its own and no include joins the folders of src/ in one cycle."""

from __future__ import annotations

import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
LOWER = ("utils", "serial", "proto", "modbus", "can")
UPPER = ("python", "zelko")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def upward_includes() -> list[str]:
    found = []
    for folder in LOWER:
        for path in sorted((SRC / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if included.split("/", 1)[0] in UPPER:
                    found.append(f"{path.relative_to(SRC)} includes {included}")
    return found


def test_the_lower_folders_include_nothing_from_the_device_core_or_the_binding():
    assert upward_includes() == []
