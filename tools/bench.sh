#!/usr/bin/env bash
# Benchmarks of the real service (optimised build): per-command cost, card event
# to posted document, idle footprint, TLS resumption, and commands over a delayed
# (wide-area) link with kept connections (--only wan). Prints tables; nothing here
# passes or fails.
#
#   bash tools/bench.sh [--commands N] [--events N] [--idle-seconds S] [--only LIST]
#
# The defaults take about six minutes (two idle windows of 60 seconds).
# VAV_BENCH_BUILD names another build folder (configured like linux-release).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VAV_BENCH_BUILD:-$repo/build/linux-release}
bash "$repo/tools/release-build.sh" "$build" veskanvav vreader vreader-card
# The driver stops every process it starts on its way out.
exec python3 "$repo/tools/bench/bench.py" --build "$build" "$@"
