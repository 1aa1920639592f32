#!/usr/bin/env bash
# Runs the model test of the host's CAN callables (tests/host_can/test_own_answer_can_schedules.py)
# on many more seeded schedules than the suite does: `scripts/host_can_schedules.sh [COUNT] [FIRST]`
# (200 from 1000 by default), in KX_JOBS parallel chunks (4 by default), each a pytest process with
# the module of build/native ($PYTHON, else the scripts' Python, runs them). A failure prints its
# seed and what it broke.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh
source scripts/seeded_pytest.sh
run_seeded_pytest tests/host_can/test_own_answer_can_schedules.py KX_HOST_CAN_SEEDS "$@"
