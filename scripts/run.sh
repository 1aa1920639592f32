#!/usr/bin/env bash
# Builds and installs main_mod, then runs the kit's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
source scripts/compiler_cache.sh
PY="${PYTHON:-python3}"
"$PY" -m pip install --quiet --no-build-isolation . 1>&2
"$PY" scripts/main_job.py "$@"
