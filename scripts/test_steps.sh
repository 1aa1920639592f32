# Sourced by scripts/test.sh: the steps of a run, each of which runs whatever another did, and the
# summary at its end. Each step's output is shown and kept in a log of its own under $STEP_LOGS.
#
#   step NAME COMMAND...          runs COMMAND, stopping at its first failed command, and notes
#                                 how it ended and how long it took; a failure names its first
#                                 error line and its log
#   after NEEDED NAME COMMAND...  the same, when the step NEEDED passed, else notes why not
#   after_any NEEDED... -- NAME COMMAND...
#                                 the same, when any of the steps NEEDED passed, else notes that
#                                 none did
#   note NAME OUTCOME             notes a step that ran elsewhere: "passed ...", "failed ...", or
#                                 "not run: why"
#   add_to_outcome NAME TEXT      adds "; TEXT" to the outcome of a step that ran
#   failure_of LOG                what a failed step's outcome says after "failed": the first
#                                 error line of its log, and the log
#   summary                       one line a step and the closing count; fails when any step
#                                 failed or did not run

STEP_LOGS="${STEP_LOGS:-build/test-logs}"
step_names=()
declare -A step_outcomes=()

note() {  # NAME OUTCOME
  step_names+=("$1")
  step_outcomes[$1]="$2"
}

add_to_outcome() {  # NAME TEXT
  if [[ -n "${step_outcomes[$1]:-}" && "${step_outcomes[$1]}" != "not run"* ]]; then
    step_outcomes[$1]+="; $2"
  fi
}

log_of() {  # NAME: the file that keeps the step's output
  printf '%s/%s.log' "$STEP_LOGS" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9.-' '_')"
}

passed() {  # NAME
  [[ "${step_outcomes[$1]:-}" == passed* ]]
}

# What a log's runner said last about its tests (ctest's and pytest's closing lines), in brackets.
closing_line() {  # LOG
  local line
  line="$(grep -E '^[0-9]+% tests passed|^=* ?[0-9]+ (passed|failed|errors?|skipped)|no tests ran' \
            "$1" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//')" || true
  [ -z "$line" ] || printf ' (%s)' "$line"
}

# The lines that say what went wrong, the most telling first: pytest's summary of a failed test,
# a test that ended the process at its bound, a sanitizer's report, ctest's summary of a failed
# test, a compiler's or the format check's error, CMake's, ninja's failed command, a Python
# exception's last line, a virtual environment that could not be made.
ERROR_LINES=('^(FAILED|ERROR) ' 'ended at its bound of ' '^Fatal Python error'
             '^==[0-9]+==ERROR: |^WARNING: ThreadSanitizer|: runtime error: '
             '\*\*\*(Failed|Exception|Timeout)|\(Failed\)$' ': (fatal )?error: ' '^CMake Error'
             '^FAILED: ' '^[A-Za-z_.]*(Error|Exception): ' '^Could not make ')

# The first line of a log that says what went wrong, else its last line, shortened. A native
# test's failure is named with the place of its first failed check.
first_error() {  # LOG
  local pattern plain line="" place
  plain="$(sed 's/\x1b\[[0-9;]*[mK]//g' "$1")" || true
  for pattern in "${ERROR_LINES[@]}"; do
    line="$(printf '%s\n' "$plain" | grep -E -- "$pattern" | sed -n 1p)" || true
    [ -z "$line" ] || break
  done
  [ -n "$line" ] || line="$(printf '%s\n' "$plain" | grep -v '^[[:space:]]*$' | tail -n 1)" || true
  if [[ "$pattern" == *Failed* ]]; then
    place="$(failed_check_after "$plain" "$line")"
    [ -z "$place" ] || line+=" at $place"
  fi
  line="$(printf '%s' "$line" | tr -s ' \t' ' ' | sed 's/^ //; s/ \.\.\.*\*\*\*/ ***/')"
  [ ${#line} -le 200 ] || line="${line:0:197}..."
  printf '%s' "${line:-its log is empty}"
}

# Where the native test whose ctest line is LINE first failed a check: the file (from the source
# root, as the build named it) and line of GoogleTest's first "FILE:LINE: Failure" in its output.
failed_check_after() {  # PLAIN-LOG LINE
  printf '%s\n' "$1" | awk -v line="$2" '
    $0 == line { seen = 1 }
    seen && /^[^ ]+:[0-9]+: Failure$/ { sub(/: Failure$/, ""); print; exit }' |
    sed -E 's#^(\.\.?/)+##'
}

failure_of() {  # LOG
  printf ': %s (log: %s)' "$(first_error "$1")" "$1"
}

step() {  # NAME COMMAND...
  local name="$1" log status took start="$SECONDS"
  shift
  mkdir -p "$STEP_LOGS"
  log="$(log_of "$name")"
  echo "== $name"
  # The command runs with errexit in a subshell of its own, outside any condition (where bash would
  # ignore errexit): a function of several commands ends at its first failure.
  local errexit="${-//[^e]/}"
  set +e
  (set -e; "$@") 2>&1 | tee "$log"
  status="${PIPESTATUS[0]}"
  [ -z "$errexit" ] || set -e
  took="$(printf ' in %dm%02ds' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))"
  if [ "$status" -eq 0 ]; then
    note "$name" "passed$took$(closing_line "$log")"
  else
    note "$name" "failed$took$(closing_line "$log")$(failure_of "$log")"
  fi
}

after() {  # NEEDED NAME COMMAND...
  local needed="$1" name="$2"
  shift 2
  if passed "$needed"; then
    step "$name" "$@"
  else
    note "$name" "not run: $needed did not pass"
  fi
}

after_any() {  # NEEDED... -- NAME COMMAND...
  local needed=() one
  while [ "$1" != "--" ]; do needed+=("$1"); shift; done
  shift
  for one in "${needed[@]}"; do
    if passed "$one"; then
      step "$@"
      return
    fi
  done
  local names
  names="$(printf '%s, ' "${needed[@]}")"
  note "$1" "not run: none of ${names%, } passed"
}

summary() {
  local name count_passed=0 count_failed=0 count_not_run=0
  echo "== summary"
  for name in "${step_names[@]}"; do
    printf '%-44s %s\n' "$name:" "${step_outcomes[$name]}"
    case "${step_outcomes[$name]}" in
      passed*) count_passed=$((count_passed + 1)) ;;
      failed*) count_failed=$((count_failed + 1)) ;;
      *) count_not_run=$((count_not_run + 1)) ;;
    esac
  done
  # The closing count in the form CI runners read; a step that did not run counts as skipped.
  printf 'steps: %d passed, %d failed' "$count_passed" "$count_failed"
  [ "$count_not_run" -eq 0 ] || printf ', %d skipped' "$count_not_run"
  printf '\n'
  [ "$count_failed" -eq 0 ] && [ "$count_not_run" -eq 0 ]
}
