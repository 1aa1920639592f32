"""The pages against what they describe: the README's Layout names every Python test file, with
its folder below tests/ where it has one."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"


def test_the_layout_names_every_test_file():
    layout = (ROOT / "README.md").read_text().split("## Layout", 1)[1]
    named = {name.removeprefix("tests/")
             for name in re.findall(r"`((?:[a-z_]+/)*test_[a-z0-9_]+\.py)`", layout)}
    files = {str(path.relative_to(TESTS)) for path in TESTS.rglob("test_*.py")}
    assert files - named == set(), "test files the README's Layout does not name"
    assert named - files == set(), "names in the README's Layout that are no test file"
