#!/usr/bin/env bash
# Runs the record queue's model-based test on many more seeded schedules than the suite does:
# `scripts/record_queue_schedules.sh [FIRST-LAST] [BUILD_DIR]` (default 1-20000, build/native).
# A failure prints its seed and the steps that led to it.
set -euo pipefail
seeds="${1:-1-20000}"
build="${2:-build/native}"
KX_RECORD_QUEUE_SEEDS="$seeds" "$build/tests/native/native_tests" \
    --gtest_filter='RecordQueueModelTest.*'
