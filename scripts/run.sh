#!/usr/bin/env bash
# Builds main_mod and installs it into the Python of scripts/python_env.sh, then runs the kit's
# main job with it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh build
source scripts/python_env.sh
source scripts/compiler_cache.sh
"$PY" -m pip install --quiet --no-build-isolation . 1>&2
"$PY" scripts/main_job.py "$@"
