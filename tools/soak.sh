#!/usr/bin/env bash
# Soak of the real service (optimised build): 10,000 commands of each letter
# (L, S, C, I and an unknown one) while a second card comes and goes, with the
# service's resident memory, open file descriptors and threads printed at the
# start, every 1,000 commands and at the end. A benchmark: nothing passes or
# fails. About ten minutes on two cores.
#
#   bash tools/soak.sh [--per-letter N] [--every N] [--toggle-seconds S]
#
# VAV_SOAK_BUILD names another build folder (configured like linux-release).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VAV_SOAK_BUILD:-$repo/build/linux-release}
log=$(mktemp /tmp/veskanvav-soak-build-XXXXXX.log)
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
if ! cmake --build "$build" -j "$(nproc)" --target veskanvav vreader >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
fi
# The driver stops every process it starts on its way out.
exec python3 "$repo/tools/soak/soak.py" --build "$build" "$@"
