#!/usr/bin/env bash
# Benchmarks of the real service (optimised build): per-command cost, card event
# to posted document, idle footprint. Prints tables; nothing here passes or fails.
#
#   bash tools/bench.sh [--commands N] [--events N] [--idle-seconds S] [--only LIST]
#
# The defaults take about three minutes (two idle windows of 60 seconds).
# VAV_BENCH_BUILD names another build folder (configured like linux-release).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VAV_BENCH_BUILD:-$repo/build/linux-release}
log=$(mktemp /tmp/veskanvav-bench-build-XXXXXX.log)
trap 'rm -f "$log"' EXIT

if ! bash "$repo/tools/install-deps.sh" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = "$repo/build/linux-release" ]; then
        (cd "$repo" && cmake --preset linux-release) >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    else
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 ||
            { cat "$log" >&2; exit 1; }
    fi
fi
if ! cmake --build "$build" -j "$(nproc)" --target veskanvav vreader vreader-card >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
fi
# The driver stops every process it starts on its way out.
exec python3 "$repo/tools/bench/bench.py" --build "$build" "$@"
