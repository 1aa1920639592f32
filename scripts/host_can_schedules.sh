#!/usr/bin/env bash
# Runs the model test of the host's CAN callables (tests/host_can/test_own_answer_can_schedules.py)
# on many more seeded schedules than the suite does: `scripts/host_can_schedules.sh [COUNT] [FIRST]`
# (200 from 1000 by default), in KX_JOBS parallel chunks (4 by default), each a pytest process with
# the module of build/native ($PYTHON, else the scripts' Python, runs them). A failure prints its
# seed and what it broke.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh
count=${1:-200}
first=${2:-1000}
jobs=${KX_JOBS:-4}
chunk=$(((count + jobs - 1) / jobs))
export PYTHONPATH="$PWD/build/native${PYTHONPATH:+:$PYTHONPATH}"
status=0
pids=()
for ((start = first; start < first + count; start += chunk)); do
    n=$((first + count - start < chunk ? first + count - start : chunk))
    KX_HOST_CAN_SEEDS="$start:$n" COLUMNS=200 "$PY" -m pytest -q -rf -p no:cacheprovider \
        tests/host_can/test_own_answer_can_schedules.py &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
