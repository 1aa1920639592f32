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


# utils/ holds layers of its own: each of its subfolders (runtime, logging) counts as a folder,
# and its loose files as one more.
SPLIT = ("utils",)


def layer_of(parts: tuple[str, ...]) -> str:
    if parts[0] in SPLIT and len(parts) > 2:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]


def test_no_includes_join_the_folders_of_src_in_a_cycle():
    """Each folder of src/ (and each subfolder of utils/) includes only folders that do not
    include it back, directly or through others."""
    reaches: dict[str, set[str]] = {}
    for path in SRC.rglob("*"):
        parts = path.relative_to(SRC).parts
        if path.suffix not in (".cpp", ".hpp", ".h") or len(parts) < 2:
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (SRC / included.split("/", 1)[0]).is_dir():
                continue
            target = layer_of(tuple(included.split("/")))
            if target != layer_of(parts):
                reaches.setdefault(layer_of(parts), set()).add(target)
    changed = True
    while changed:
        changed = False
        for folder, targets in reaches.items():
            more = set().union(*(reaches.get(t, set()) for t in targets)) - targets
            if more:
                targets |= more
                changed = True
    cycles = sorted(f for f, targets in reaches.items() if f in targets)
    assert cycles == [], f"the folders of src/ include each other in a cycle: {cycles}"
