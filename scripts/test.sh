#!/usr/bin/env bash
# Builds everything and runs every test: the native GoogleTest suite and the pytest suites.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
PY="${PYTHON:-python3}"

# The sources follow .clang-format.
git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/native/*.cpp' 'tests/native/*.hpp' |
  xargs clang-format --dry-run --Werror

cmake -S . -B build/native -G Ninja -DKX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
      -DPython_EXECUTABLE="$(command -v "$PY")"
cmake --build build/native -j"$(nproc)"
ctest --test-dir build/native --output-on-failure -j"$(nproc)"

"$PY" -m pip install --quiet .
# Host transport slots are process-wide and cannot be emptied: each suite that installs host
# callables runs in a process of its own.
"$PY" -m pytest -q tests --ignore=tests/host_modbus --ignore=tests/host_can
for suite in tests/host_modbus tests/host_can; do
  if [ -d "$suite" ]; then "$PY" -m pytest -q "$suite"; fi
done
