#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the native GoogleTest suite (Debug, then
# under the sanitizers with the interpreter-facing pytest files), the wheel, and the pytest suites
# under every interpreter. A step that fails keeps no other from running, save those that need
# what it makes; the run ends with one line a step (passed, failed, or not run and why) and fails
# when any step failed or did not run (scripts/test_steps.sh). Each step's output is kept in
# build/test-logs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --apt-only build wheel test
source scripts/python_env.sh
source scripts/compiler_cache.sh
STEP_LOGS=build/test-logs
source scripts/test_steps.sh
rm -rf "$STEP_LOGS"
mkdir -p "$STEP_LOGS"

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
if [ ${#venvs[@]} -eq 0 ]; then
  echo "test.sh: no CPython 3.11 or later found (\$PYTHON, python3, pyenv's versions)" >&2
  exit 1
fi
labels=()
setups=()
for i in "${!venvs[@]}"; do
  labels+=("$(basename "${venvs[$i]}")")
  groups=(test)
  [ "$i" -eq 0 ] && groups=(build wheel test)
  ./scripts/setup.sh --pip-only --venv "${venvs[$i]}" "${bases[$i]}" "${groups[@]}" \
    >"$(log_of "environment ${labels[$i]}")" 2>&1 &
  setups+=($!)
done
for i in "${!venvs[@]}"; do
  name="environment ${labels[$i]}"
  echo "== $name (${bases[$i]})"
  status=0
  wait "${setups[$i]}" || status=$?
  cat "$(log_of "$name")"
  if [ "$status" -eq 0 ]; then
    note "$name" passed
  else
    note "$name" "failed$(failure_of "$(log_of "$name")")"
  fi
done
builder="environment ${labels[0]}"

if passed "$builder"; then
  kx_use_python "${venvs[0]}/bin/python"
  PY_BIN="$("$PY" -c 'import sys; print(sys.executable)')"  # the interpreter, not a wrapper script
fi

# The sources follow .clang-format.
format_check() {
  git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/native/*.cpp' 'tests/native/*.hpp' |
    xargs clang-format --dry-run --Werror
}
step "format check" format_check

# The native suite runs in Debug, then under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer, each in a build directory of its own; any report fails the test that made
# it. Then the tests of the interpreter-facing core with that build's module: the interpreter is
# not sanitized, so the sanitizer's runtime is loaded into it first, and it keeps its own objects
# until exit (no leak check there). Line tables only and little optimisation keep builds short.
# KX_JOBS caps the jobs of each build and native run (by default one a core): a machine shared with
# other work takes fewer.
JOBS="${KX_JOBS:-$(nproc)}"
configure() {  # DIR CMAKE-ARGUMENT...
  local dir="$1"
  shift
  cmake -S . -B "build/$dir" -G Ninja -DKX_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY_BIN" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-}" "$@"
}
debug_build() {
  configure native -DCMAKE_BUILD_TYPE=Debug
  cmake --build build/native -j"$JOBS"
}
sanitized_build() {  # DIR SANITIZERS OPTIMISATION
  configure "$1" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="$3 -g1" -DKX_SANITIZE="$2"
  cmake --build "build/$1" -j"$JOBS" --target native_tests main_mod
}
native_tests() {  # DIR
  ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir "build/$1" --output-on-failure -j"$JOBS"
}
SANITIZED_PY_TESTS=(tests/test_exit_interpreter.py tests/test_thread_states.py
                    tests/test_awaitable.py tests/test_logging.py)
export UBSAN_OPTIONS=print_stacktrace=1
sanitized_python_tests() {  # DIR RUNTIME
  LD_PRELOAD="$("${CXX:-c++}" -print-file-name="$2")" PYTHONPATH="build/$1" \
    ASAN_OPTIONS=detect_leaks=0 \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan_python.supp" \
    "$PY_BIN" -m pytest -q -rfEs -p no:cacheprovider "${SANITIZED_PY_TESTS[@]}"
}

after "$builder" "build (Debug)" debug_build
after "build (Debug)" "native tests (Debug)" native_tests native
build_dirs=([0]=native)
build_names=([0]="build (Debug)")
for sanitized in "ASan+UBSan asan address,undefined -O0 libasan.so" \
                 "TSan tsan thread -O1 libtsan.so"; do
  read -r kind dir sanitizers level runtime <<<"$sanitized"
  build_dirs+=("$dir")
  build_names+=("build ($kind)")
  after "$builder" "build ($kind)" sanitized_build "$dir" "$sanitizers" "$level"
  after "build ($kind)" "native tests ($kind)" native_tests "$dir"
  after "build ($kind)" "interpreter-facing pytest ($kind)" sanitized_python_tests "$dir" "$runtime"
done

# The compiler's warnings located in the project's own files, in the builds above that passed (a
# build that failed compiled only some of the files). A build shows the warnings of the files it
# compiles: all of them in a fresh clone, as CI runs, only those changed since in a later run of
# the same tree.
source scripts/compiler_warnings.sh
compiler_warnings() {
  local i found
  found="$(for i in "${!build_dirs[@]}"; do
             if passed "${build_names[$i]}"; then
               warnings_of_ours "build/${build_dirs[$i]}" "$(log_of "${build_names[$i]}")"
             fi
           done | sort -u)"
  [ -n "$found" ] || return 0
  printf '%s\n' "$found"
  echo "$(printf '%s\n' "$found" | wc -l) warnings in the project's own files"
  return 1
}
after_any "${build_names[@]}" -- "compiler warnings" compiler_warnings
for name in "${build_names[@]}"; do
  passed "$name" || add_to_outcome "compiler warnings" "$name not looked at: it did not pass"
done

# The released wheel, built once: tests/test_wheel.py installs it into a fresh virtual environment
# of each interpreter. Without it the suites leave that file out, which would build one each.
wheel_build() {
  PYTHON="$PY" ./scripts/wheel.sh >"$STEP_LOGS/wheel-path"
}
after "$builder" "wheel" wheel_build
without_the_wheel=()
if passed wheel; then
  KX_WHEEL="$(sed -n 1p "$STEP_LOGS/wheel-path")"
  export KX_WHEEL
else
  without_the_wheel=(--ignore=tests/test_wheel.py)
fi

# The pytest suites take the module of the native build (scripts/run.sh installs the released
# one): one build fewer.
export PYTHONPATH="$PWD/build/native${PYTHONPATH:+:$PYTHONPATH}"
# The frame tests import the test copy of the module that the native build makes.
export KX_PROBE_DIR="$PWD/build/native/probe"
# Host transport slots are process-wide and cannot be emptied: each suite that installs host
# callables runs in a process of its own.
SUITES=(tests tests/host_modbus tests/host_can)
declare -A SUITE_ARGUMENTS=(
  [tests]="tests --ignore=tests/host_modbus --ignore=tests/host_can"
  [tests/host_modbus]="tests/host_modbus"
  [tests/host_can]="tests/host_can"
)
suite_name() {  # SUITE INDEX
  printf '%s under %s' "$1" "${labels[$2]}"
}
# The suites of one interpreter, one after the other, each whatever the one before did.
run_pytest_suites() {  # INDEX
  local suite log status arguments
  for suite in "${SUITES[@]}"; do
    log="$(log_of "$(suite_name "$suite" "$1")")"
    read -r -a arguments <<<"${SUITE_ARGUMENTS[$suite]}"
    status=0
    # Wide enough that a failed test's line in pytest's summary keeps its message.
    COLUMNS=200 "${venvs[$1]}/bin/python" -m pytest -q -rfEs -p no:cacheprovider "${arguments[@]}" \
      "${without_the_wheel[@]}" >"$log" 2>&1 || status=$?
    echo "$status" >"$log.status"
  done
}
# The interpreters run side by side, each in processes of its own (the machine's cores are
# mostly idle under one suite, whose tests wait on lines and timers); each suite's output is shown
# whole once its interpreter is done.
pids=()
for i in "${!venvs[@]}"; do
  pids+=("")
  if passed "build (Debug)" && passed "environment ${labels[$i]}"; then
    run_pytest_suites "$i" &
    pids[i]=$!
  fi
done
for i in "${!venvs[@]}"; do
  [ -z "${pids[$i]}" ] || wait "${pids[$i]}" || true
  for suite in "${SUITES[@]}"; do
    name="$(suite_name "$suite" "$i")"
    log="$(log_of "$name")"
    if ! passed "environment ${labels[$i]}"; then
      note "$name" "not run: environment ${labels[$i]} did not pass"
    elif ! passed "build (Debug)"; then
      note "$name" "not run: build (Debug) did not pass"
    elif [ ! -f "$log.status" ]; then
      note "$name" "not run: the run of its interpreter's suites ended before it"
    else
      echo "== $name (${venvs[$i]}/bin/python)"
      cat "$log"
      outcome="passed$(closing_line "$log")"
      [ "$(cat "$log.status")" -eq 0 ] || outcome="failed$(closing_line "$log")$(failure_of "$log")"
      [ "$suite" != tests ] || [ ${#without_the_wheel[@]} -eq 0 ] ||
        outcome+="; tests/test_wheel.py not run: wheel did not pass"
      # The tests that passed once run again, as a fake missed its schedule (the log names them).
      again="$(grep -c -E '^tests/[^ ]*::.*: run 1: ' "$log")" || true
      [ "$again" -eq 0 ] || outcome+="; $again made again as a fake missed its schedule"
      note "$name" "$outcome"
    fi
  done
done

summary
