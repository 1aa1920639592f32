"""The test copy of the module (`frame_probe`, made by the native build), loaded once per process.

It sits in KX_PROBE_DIR when the run names it (the test script does, and then it must load), else
in `probe/` beside the `main_mod` under test. Its classes, host callable slots and runtimes are its
own, separate from `main_mod`'s. A run against a module that no test build made (an installed
wheel) has none: the tests that need it say so, each with the one reason below.
"""

from __future__ import annotations

import functools
import importlib.util
import os
import pathlib

import main_mod
import pytest

from .skips import OUTSIDE_THE_KIT
from .waits import eventually

MISSING_PROBE = (OUTSIDE_THE_KIT
                 + "needs the probe module frame_probe, which only the native test build makes")


@functools.cache
def load_probe():
    """The probe module, or None where no build made one (a run that names none)."""
    configured = os.environ.get("KX_PROBE_DIR")
    directory = (pathlib.Path(configured) if configured
                 else pathlib.Path(main_mod.__file__).resolve().parent / "probe")
    for path in sorted(directory.glob("frame_probe*.so")):
        found = importlib.util.spec_from_file_location("frame_probe", path)
        try:
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
        except ImportError:
            # A build directory in the middle of a rebuild; the full test run names its own.
            if configured:
                raise
            return None
        return module
    if configured:
        raise RuntimeError(f"no frame_probe module in {directory}")
    return None


def probe_or_skip():
    """The probe module; where the run has none, the test (or, called at its top, the whole test
    module) is skipped with the one reason, at the caller's line."""
    __tracebackhide__ = True
    probe = load_probe()
    if probe is None:
        pytest.skip(MISSING_PROBE, allow_module_level=True)
    return probe


# The mark of a test that needs the probe module, in a test module whose other tests do not.
needs_probe = pytest.mark.skipif(load_probe() is None, reason=MISSING_PROBE)


async def wait_for_journal(ctx, entry: str, seen: list[str] | None = None) -> list[str]:
    """Moves the probe's journal into `seen` until `entry` is in it; gives `seen`. The journal is
    one per process: what the test compares later is `seen` plus what it takes after this."""
    seen = [] if seen is None else seen

    def arrived() -> bool:
        seen.extend(ctx.probe_take_journal())
        return entry in seen

    await eventually(arrived, what=lambda: f"{entry!r} in the journal (it has {seen})")
    return seen


async def holding_the_lock(ctx, tag: int, ms: int):
    """Starts the probe's hold of the context's lock for `ms` and waits until it holds it; gives
    the hold's awaitable. Entries already in the journal are dropped."""
    ctx.probe_take_journal()
    holder = ctx.probe_hold(tag, ms)
    await wait_for_journal(ctx, f"start {tag}")
    return holder
