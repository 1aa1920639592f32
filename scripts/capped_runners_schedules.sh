#!/usr/bin/env bash
# Runs the hand-over runners' model-based test on many more seeded schedules than the suite does:
# `scripts/capped_runners_schedules.sh [FIRST-LAST] [BUILD_DIR]` (default 1-3000, build/native).
# A failure prints its seed and the rule it broke.
set -euo pipefail
seeds="${1:-1-3000}"
build="${2:-build/native}"
KX_CAPPED_RUNNERS_SEEDS="$seeds" "$build/tests/native/native_tests" \
    --gtest_filter='CappedRunnersModelTest.*'
