#!/usr/bin/env bash
# Runs the model tests of the links on many seeds: the serial line's
# (tests/native/modbus_line_model_test.cpp) and the CAN FD links'
# (tests/native/canfd_link_model_test.cpp): `scripts/line_model.sh [COUNT] [FIRST]` (1000 from
# 1000 by default), in parallel chunks, with the native test binary of build/native (built with
# -DKX_BUILD_TESTS=ON); KX_MODELS narrows them to one ("LineModelTest" or "CanLinkModelTest"). A
# failure prints its seed, the reply taken and the schedule.
set -euo pipefail
count=${1:-1000}
first=${2:-1000}
binary=${KX_NATIVE_TESTS:-"$(dirname "$0")/../build/native/tests/native/native_tests"}
jobs=${KX_JOBS:-4}
models=${KX_MODELS:-"LineModelTest:CanLinkModelTest"}
filter="Seeds/${models//:/.*:Seeds/}.*"
chunk=$(((count + jobs - 1) / jobs))
status=0
pids=()
for ((start = first; start < first + count; start += chunk)); do
    n=$((first + count - start < chunk ? first + count - start : chunk))
    KX_LINE_MODEL_SEEDS="$start:$n" "$binary" --gtest_filter="$filter" \
        --gtest_brief=1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
