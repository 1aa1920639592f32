#!/usr/bin/env bash
# Builds the released wheel: the source distribution first, then, from its unpacked files alone, the
# abi3 wheel in Release, which auditwheel repair turns into a manylinux wheel that carries every
# library outside the manylinux system set. Prints the wheel's path, then its platform tag, each on
# a line of its own. Installs what it needs and can be run again; its output lives in build/wheel.
#
# The platform tag follows the glibc and the libstdc++ of the machine that builds. KX_WHEEL_IMAGE
# names a manylinux build image (for example quay.io/pypa/manylinux_2_28_x86_64) to build in
# instead, for the wider tag of its older ones; the image runs under docker, or under the engine
# KX_CONTAINER_ENGINE names.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=build/wheel

if [ -n "${KX_WHEEL_IMAGE:-}" ] && [ -z "${KX_WHEEL_IN_IMAGE:-}" ]; then
  # The image's own Python 3.11 builds; the wheel lands in this checkout's build/wheel.
  "${KX_CONTAINER_ENGINE:-docker}" run --rm -v "$PWD:/io" -w /io -e KX_WHEEL_IN_IMAGE=1 \
    -e PYTHON=/opt/python/cp311-cp311/bin/python "$KX_WHEEL_IMAGE" ./scripts/wheel.sh >&2
  wheel="$(ls "$OUT"/*.whl)"
else
  if [ -n "${KX_WHEEL_IN_IMAGE:-}" ] && ! command -v apt-get >/dev/null; then
    # A manylinux image is RHEL-like and brings CMake and Ninja itself; fmt comes from EPEL.
    { yum install -y epel-release && yum install -y pkgconfig fmt-devel libusb1-devel; } >&2
    ./scripts/setup.sh --pip-only build wheel
  else
    ./scripts/setup.sh build wheel
  fi
  source scripts/python_env.sh
  source scripts/compiler_cache.sh
  rm -rf "$OUT"
  mkdir -p "$OUT/sdist" "$OUT/source" "$OUT/host"
  {
    "$PY" -c 'import sys, scikit_build_core.build as backend; backend.build_sdist(sys.argv[1])' \
      "$OUT/sdist"
    # Unpacked below the checkout, where its build directory lies as deep as the checkout's own
    # Release build's: the compiler cache sees the same relative paths in both.
    tar -xzf "$OUT"/sdist/*.tar.gz -C "$OUT/source" --strip-components=1
    "$PY" -m pip wheel --quiet --no-deps --no-build-isolation --wheel-dir "$OUT/host" "$OUT/source"
    "$PY" -m auditwheel repair --wheel-dir "$OUT" "$OUT"/host/*.whl
  } >&2
  wheel="$(ls "$OUT"/*.whl)"
fi

echo "$PWD/$wheel"
tag="${wheel##*-}"
echo "${tag%.whl}"
