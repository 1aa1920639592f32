# Sourced by the scripts that run a pytest model test on many more seeded schedules than the suite
# does. run_seeded_pytest TEST_FILE SEEDS_VARIABLE [COUNT] [FIRST]: seeds FIRST.. (200 from 1000 by
# default) in KX_JOBS parallel chunks (4 by default), each a pytest process with the module of
# build/native ($PYTHON, else the scripts' Python, runs them), the chunk given to the test as
# SEEDS_VARIABLE="FIRST:COUNT". Fails when any chunk failed; a failure prints its seed.
run_seeded_pytest() {
    local test_file=$1 seeds_variable=$2 count=${3:-200} first=${4:-1000}
    local jobs=${KX_JOBS:-4} status=0 start n pid
    local chunk=$(((count + jobs - 1) / jobs))
    local pids=()
    export PYTHONPATH="$PWD/build/native${PYTHONPATH:+:$PYTHONPATH}"
    for ((start = first; start < first + count; start += chunk)); do
        n=$((first + count - start < chunk ? first + count - start : chunk))
        env "$seeds_variable=$start:$n" COLUMNS=200 "$PY" -m pytest -q -rf -p no:cacheprovider \
            "$test_file" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    return $status
}
