#!/usr/bin/env bash
# Builds everything and runs every test: the native GoogleTest suite and the pytest suites.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --apt-only build wheel test
source scripts/python_env.sh
source scripts/compiler_cache.sh

# Every CPython from 3.11 up on this machine runs the pytest suites with the one abi3 build: the
# Python of scripts/python_env.sh ($PYTHON, or python3, or the one its .venv is made from) and
# every pyenv version, each once. None of them gets a package: each runs the suites from a virtual
# environment of its own in the build tree (kx_suite_venv), set up side by side with the others,
# made once and reused; the first one's also builds the kit and its wheel.
bases=()
venvs=()
add_interpreter() {
  local venv known
  venv="$(kx_suite_venv "$1")" || return 0
  for known in "${venvs[@]}"; do [ "$known" = "$venv" ] && return 0; done
  bases+=("$1")
  venvs+=("$venv")
}
add_interpreter "${KX_VENV_BASE:-$PY}"
PYENV_ROOT="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"
for candidate in "$PYENV_ROOT"/versions/*/bin/python; do
  [ -x "$candidate" ] && add_interpreter "$candidate"
done
setups=()
for i in "${!venvs[@]}"; do
  groups=(test)
  [ "$i" -eq 0 ] && groups=(build wheel test)
  ./scripts/setup.sh --pip-only --venv "${venvs[$i]}" "${bases[$i]}" "${groups[@]}" &
  setups+=($!)
done
set_up=1
for setup in "${setups[@]}"; do wait "$setup" || set_up=0; done
[ "$set_up" = 1 ] || { echo "test.sh: setting up the suites' environments failed" >&2; exit 1; }
interpreters=()
for venv in "${venvs[@]}"; do interpreters+=("$venv/bin/python"); done
kx_use_python "${interpreters[0]}"

# The sources follow .clang-format.
git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/native/*.cpp' 'tests/native/*.hpp' |
  xargs clang-format --dry-run --Werror

cmake -S . -B build/native -G Ninja -DKX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-}" \
      -DPython_EXECUTABLE="$(command -v "$PY")"
cmake --build build/native -j"$(nproc)"
ctest --test-dir build/native --output-on-failure -j"$(nproc)"

# The native suite again under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer, each in a build directory of its own; any report fails the test that made it.
# Then the tests of the interpreter-facing core with that build's module: the interpreter is not
# sanitized, so the sanitizer's runtime is loaded into it first, and it keeps its own objects
# until exit (no leak check there). Line tables only and little optimisation keep builds short.
PY_BIN="$("$PY" -c 'import sys; print(sys.executable)')"  # the interpreter, not a wrapper script
SANITIZED_PY_TESTS=(tests/test_exit_interpreter.py tests/test_thread_states.py
                    tests/test_awaitable.py tests/test_logging.py)
export UBSAN_OPTIONS=print_stacktrace=1
for sanitized in "asan address,undefined -O0 libasan.so" "tsan thread -O1 libtsan.so"; do
  read -r dir sanitizers level runtime <<<"$sanitized"
  cmake -S . -B "build/$dir" -G Ninja -DKX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE= \
        -DCMAKE_CXX_FLAGS="$level -g1" -DKX_SANITIZE="$sanitizers" -DPython_EXECUTABLE="$PY_BIN" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-}"
  cmake --build "build/$dir" -j"$(nproc)" --target native_tests main_mod
  ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir "build/$dir" --output-on-failure -j"$(nproc)"
  LD_PRELOAD="$("${CXX:-c++}" -print-file-name="$runtime")" PYTHONPATH="build/$dir" \
    ASAN_OPTIONS=detect_leaks=0 \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan_python.supp" \
    "$PY_BIN" -m pytest -q -p no:cacheprovider "${SANITIZED_PY_TESTS[@]}"
done

# The released wheel, built once: tests/test_wheel.py installs it into a fresh virtual environment
# of each interpreter.
KX_WHEEL="$(PYTHON="$PY" ./scripts/wheel.sh | sed -n 1p)"
export KX_WHEEL

# The pytest suites take the module of the native build (scripts/run.sh installs the released
# one): one build fewer.
export PYTHONPATH="$PWD/build/native${PYTHONPATH:+:$PYTHONPATH}"
# The frame tests import the test copy of the module that the native build makes.
export KX_PROBE_DIR="$PWD/build/native/probe"
# Host transport slots are process-wide and cannot be emptied: each suite that installs host
# callables runs in a process of its own.
run_pytest_suites() {
  "$1" -m pytest -q -p no:cacheprovider tests --ignore=tests/host_modbus --ignore=tests/host_can &&
    "$1" -m pytest -q -p no:cacheprovider tests/host_modbus &&
    "$1" -m pytest -q -p no:cacheprovider tests/host_can
}
# The interpreters run side by side, each in processes of its own (the machine's cores are
# mostly idle under one suite, whose tests wait on lines and timers); each one's output is shown
# whole once it is done.
logs="build/pytest-logs"
mkdir -p "$logs"
pids=()
for i in "${!interpreters[@]}"; do
  run_pytest_suites "${interpreters[$i]}" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!interpreters[@]}"; do
  interpreter="${interpreters[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== pytest under $("$interpreter" -c 'import platform; print(platform.python_version())')" \
       "($interpreter)"
  cat "$logs/$i.log"
  [ "$status" -eq 0 ] || failed+=("$interpreter")
done
echo "pytest ran under: ${interpreters[*]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "pytest failed under: ${failed[*]}" >&2
  exit 1
fi
