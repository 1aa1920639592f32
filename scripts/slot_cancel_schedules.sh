#!/usr/bin/env bash
# Runs the model test of calls cancelled while they wait for a place in the executor's width
# (tests/test_slot_cancel_schedules.py) on many more seeded schedules than the suite does:
# `scripts/slot_cancel_schedules.sh [COUNT] [FIRST]` (200 from 1000 by default), in KX_JOBS
# parallel chunks (4 by default). A failure prints its seed and what it broke.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh
source scripts/seeded_pytest.sh
run_seeded_pytest tests/test_slot_cancel_schedules.py KX_SLOT_CANCEL_SEEDS "$@"
