#!/usr/bin/env bash
# Runs the serial-line model test (tests/native/modbus_line_model_test.cpp) on many seeds:
# `scripts/line_model.sh [COUNT] [FIRST]` (1000 from 1000 by default), in parallel chunks, with
# the native test binary of build/native (built with -DKX_BUILD_TESTS=ON). A failure prints its
# seed, the reply taken and the schedule.
set -euo pipefail
count=${1:-1000}
first=${2:-1000}
binary=${KX_NATIVE_TESTS:-"$(dirname "$0")/../build/native/tests/native/native_tests"}
jobs=${KX_JOBS:-8}
chunk=$(((count + jobs - 1) / jobs))
status=0
pids=()
for ((start = first; start < first + count; start += chunk)); do
    n=$((first + count - start < chunk ? first + count - start : chunk))
    KX_LINE_MODEL_SEEDS="$start:$n" "$binary" --gtest_filter='Seeds/LineModelTest.*' \
        --gtest_brief=1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
