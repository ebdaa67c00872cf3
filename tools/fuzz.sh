#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz: clang, ASan and UBSan) and
# runs each for the given time, one after the other (or P at a time):
#
#   bash tools/fuzz.sh [SECONDS] [TARGET...]     # default 30 s, every target
#   bash tools/fuzz.sh --runs N [TARGET...]      # N executions each, no time limit
#   bash tools/fuzz.sh --jobs J ...              # each target as one run over J processes
#   bash tools/fuzz.sh --parallel P ...          # P targets at a time (one core each)
#
# --jobs uses libFuzzer's fork mode: one run with one corpus and one count of
# executions, spread over J worker processes (one per core).
#
# Each target starts from its checked-in seeds and regression cases
# (tests/fuzz/corpus/<target>/) and keeps what it finds in a working corpus in
# the build tree (build/linux-fuzz/fuzz/<target>/corpus), so that longer runs
# go on from where the last one stopped. A finding (crash, broken check, leak,
# time-out) is written to build/linux-fuzz/fuzz/<target>/findings/.
#
# Prints one table row per target (executions, executions per second,
# findings) and ends with the line "fuzz: N targets, F with findings"; the exit
# status is non-zero when any target had a finding or the build failed.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo" || exit 1
fork=()
parallel=1
if [ "${1:-}" = --parallel ]; then
    if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
        echo "fuzz.sh: --parallel needs a number of targets" >&2
        exit 2
    fi
    parallel=$2
    shift 2
fi
if [ "${1:-}" = --jobs ]; then
    if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
        echo "fuzz.sh: --jobs needs a number of processes" >&2
        exit 2
    fi
    fork=(-fork="$2")
    shift 2
fi
limit=(-max_total_time="${1:-30}")
what="${1:-30} s"
if [ "${1:-}" = --runs ]; then
    if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
        echo "fuzz.sh: --runs needs a number of executions" >&2
        exit 2
    fi
    limit=(-runs="$2")
    what="$2 executions"
    shift 2
elif [ $# -gt 0 ]; then
    if ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
        echo "fuzz.sh: the first argument is a number of seconds or --runs N" >&2
        exit 2
    fi
    shift
fi
all_targets=(fuzz_command fuzz_base64 fuzz_der fuzz_header fuzz_token_json fuzz_config)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all_targets[@]}")
fi

build=$repo/build/linux-fuzz
if ! cmake --preset linux-fuzz >/dev/null </dev/null ||
    ! cmake --build --preset linux-fuzz -j 2 </dev/null; then
    echo "fuzz.sh: building the linux-fuzz preset failed" >&2
    echo "fuzz: ${#targets[@]} targets, ${#targets[@]} with findings"
    exit 1
fi

# Runs one target; its exit status goes to its work folder.
run_target() {
    local target=$1 work=$build/fuzz/$1
    # The code's own event lines would drown the log: -close_fd_mask=3 closes
    # the target's stdout and stderr (libFuzzer and the sanitizers keep theirs).
    nice "$build/tests/fuzz/$target" "${fork[@]}" "${limit[@]}" -timeout=20 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/findings/" \
        "$work/corpus" "$repo/tests/fuzz/corpus/$target" >"$work/last-run.log" 2>&1 </dev/null
    echo $? >"$work/last-run.status"
}

running=0
for target in "${targets[@]}"; do
    work=$build/fuzz/$target
    rm -rf "$work/findings" "$work/last-run.status"
    mkdir -p "$work/corpus" "$work/findings"
    echo "fuzz.sh: $target for $what" >&2
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

rows=()
bad=0
for target in "${targets[@]}"; do
    work=$build/fuzz/$target
    log=$work/last-run.log
    status=$(cat "$work/last-run.status" 2>/dev/null || echo 1)
    if [ ${#fork[@]} -eq 0 ]; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    else
        # Fork mode prints no final stats: the count is in its closing line
        # when a number of runs ended it, else in its last status line.
        runs=$(sed -n 's/^INFO: fuzzed for \([0-9]*\) iterations.*/\1/p' "$log")
        if [ -z "$runs" ]; then
            runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
        fi
        elapsed=$(sed -n 's/^INFO: exiting: [0-9]* time: \([0-9]*\)s.*/\1/p' "$log")
        rate=
        if [ -n "$runs" ] && [ -n "$elapsed" ] && [ "$elapsed" -gt 0 ]; then
            rate=$((runs / elapsed))
        fi
    fi
    findings=$(find "$work/findings" -type f | wc -l)
    if [ "$status" -ne 0 ] && [ "$findings" -eq 0 ]; then
        findings=1 # ended by something that left no input behind
    fi
    if [ "$findings" -gt 0 ]; then
        bad=$((bad + 1))
        echo "fuzz.sh: $target: finding, see $log and $work/findings/" >&2
        grep -m 5 -E 'fuzz check failed|ERROR:|SUMMARY:' "$log" >&2
    fi
    rows+=("$(printf '%-16s %14s %10s %9s %9s' "$target" "${runs:--}" "${rate:--}" "${elapsed:--}" "$findings")")
done

printf '%-16s %14s %10s %9s %9s\n' target executions 'exec/s' seconds findings
printf '%s\n' "${rows[@]}"
echo "fuzz: ${#targets[@]} targets, $bad with findings"
[ "$bad" -eq 0 ]
