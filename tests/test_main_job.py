"""The main job run once in a process of its own against the simulated hand, and its report
checked step by step; and the step runner's handling of a step that cannot run."""

from __future__ import annotations

import functools
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

import main_mod

from simulated_hand.motor_hand import POSITION_WORDS, centi
from simulated_hand.touch_hand import PRESSURE_COUNTS
from simulated_hand.whole_hand import WHOLE_HAND_IDENTITY, WHOLE_HAND_SLAVE
from tests.support.python_process import kit_env

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"

STEP_NAMES = ["discovery", "connection", "identity", "motor_reads", "motor_commands",
              "hand_trajectory", "tactile_read", "data_collection", "close"]
TRAJECTORY_BUILT = hasattr(main_mod.DeviceContext, "tavi3_move_hand_wait")


@pytest.fixture(scope="module")
def job() -> subprocess.CompletedProcess:
    """The main job with the simulated flag, so that a hand on this machine changes nothing."""
    return subprocess.run([sys.executable, str(SCRIPTS / "main_job.py"), "--simulated"],
                          cwd=ROOT, env=kit_env(), capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def simulated(job) -> dict:
    assert job.returncode == 0, job.stderr
    report = json.loads(job.stdout)
    assert report["sdk_version"] == main_mod.get_sdk_version()
    # What this machine has comes first, whatever it is.
    assert isinstance(report["devices"], list) and report["discovery_seconds"] >= 0
    return report["simulated_hand"]


@pytest.fixture(scope="module")
def steps(simulated) -> dict:
    return {s["step"]: s for s in simulated["steps"]}


def test_the_run_is_labelled_simulated(job, simulated):
    assert simulated["simulated"] is True
    assert simulated["label"].startswith("SIMULATED HAND")
    assert simulated["slave_id"] == WHOLE_HAND_SLAVE
    notices = [line for line in job.stderr.splitlines() if "SIMULATED hand" in line]
    assert len(notices) == 1
    # The pty cannot take the serial port's low-latency flag: gathered, not printed.
    assert "enable_low_latency" not in job.stderr
    assert all(w["logger"].startswith("kx_tavi3_sdk") for w in simulated["kit_warnings"])


def test_every_step_in_order_with_its_record_shape(simulated):
    assert [s["step"] for s in simulated["steps"]] == STEP_NAMES
    for record in simulated["steps"]:
        if record["step"] == "hand_trajectory" and not TRAJECTORY_BUILT:
            assert record == {"step": "hand_trajectory", "status": "unavailable",
                              "note": "not available in this build: no "
                                      "DeviceContext.tavi3_move_hand_wait"}
            continue
        assert record["status"] == "ok", record
        assert isinstance(record["result"], dict)
        assert 0 <= record["seconds"] < 20
        assert set(record["hand_received"]) == {"reads", "writes", "first_writes"}


def test_what_the_steps_found_is_the_simulated_hand(steps):
    ident = WHOLE_HAND_IDENTITY
    (found,) = steps["discovery"]["result"]["devices"]
    assert (found["slave_id"], found["serial_number"], found["touch_vendor"]) == (
        WHOLE_HAND_SLAVE, ident.serial_number, "Pressure")
    identity = steps["identity"]["result"]
    assert (identity["serial_number"], identity["firmware_version"], identity["hand_type"]) == (
        ident.serial_number, ident.firmware_version, "Right")
    motors = steps["motor_reads"]["result"]
    assert motors["status_positions_deg"] == [round(v, 2) for v in centi(POSITION_WORDS)]
    assert motors["all_motor_positions_agree"] is True
    assert steps["tactile_read"]["result"]["module_points"] == PRESSURE_COUNTS


def test_commands_reached_the_hand(steps):
    sent = steps["motor_commands"]["hand_received"]
    assert sent["first_writes"] == [[1000, [3, 0, 4550]], [1010, [0] + [1000] * 5], [117, [1]]]
    if TRAJECTORY_BUILT:
        moved = steps["hand_trajectory"]["hand_received"]
        # Whole-hand MIT blocks with the default gains, from where joint 0 stands (12.34 deg).
        assert moved["writes"] >= 2
        assert moved["first_writes"][0][0] == 1100
        assert moved["first_writes"][0][1][:3] == [100, 10, 1234]


def test_a_second_of_collection_fills_both_buffers(steps):
    collected = steps["data_collection"]["result"]
    # 60 Hz and 5 Hz for one second; generous bounds for a loaded machine.
    assert 10 <= collected["motor_samples"] <= 70
    assert 1 <= collected["touch_samples"] <= 7
    assert steps["data_collection"]["hand_received"]["reads"] >= collected["motor_samples"]


# --- the step runner -------------------------------------------------------------------------


@functools.cache
def load_sequence():
    """The main job's step table, loaded from scripts/ (not an importable package)."""
    found = importlib.util.spec_from_file_location("hand_sequence", SCRIPTS / "hand_sequence.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # its dataclasses look their module up by name
    found.loader.exec_module(module)
    return module


async def refused(_road):
    raise RuntimeError("the hand refused")


async def never_called(_road):
    raise AssertionError("a step that cannot run was run")


@pytest.mark.parametrize("make, road_fields, expected", [
    (lambda seq: seq.Step("motion", never_called, ("tavi3_no_such_motion",)), {},
     {"status": "unavailable",
      "note": "not available in this build: no DeviceContext.tavi3_no_such_motion"}),
    (lambda seq: seq.Step("helper", never_called, functions=("no_such_function",)), {},
     {"status": "unavailable", "note": "not available in this build: no main_mod.no_such_function"}),
    (lambda seq: seq.Step("identity", never_called, needs="ctx"), {},
     {"status": "skipped", "note": "no ctx from an earlier step"}),
    (lambda seq: seq.Step("motion", refused, ("close",), needs="ctx"), {"ctx": object()},
     {"status": "failed", "error": "RuntimeError: the hand refused"}),
], ids=["missing method", "missing function", "missing earlier result", "failing call"])
async def test_a_step_that_cannot_run_is_reported_not_raised(make, road_fields, expected):
    seq = load_sequence()
    step = make(seq)
    record = await seq.run_step(step, seq.Road("/dev/null", **road_fields))
    record.pop("seconds", None)
    assert record == {"step": step.name, **expected}
