#!/usr/bin/env bash
# Installs what is missing and builds the optimised targets that the benchmark
# scripts drive, quietly (the log is shown only on failure):
#
#   bash tools/release-build.sh BUILD TARGET...
#
# BUILD is build/linux-release (the preset) or another folder, configured
# like it on first use.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
shift
log=$(mktemp /tmp/veskanvav-release-build-XXXXXX.log)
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
if ! cmake --build "$build" -j "$(nproc)" --target "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
fi
