#!/usr/bin/env bash
# The whole fault matrix: every server fault against every card fault that can
# meet it, on the real executable (Linux build with ASan and UBSan), the virtual
# card reader and the test server. Prints the matrix with a verdict per cell;
# the exit status is non-zero when a cell fails. About seven minutes on two cores
# (one cell waits out the exchange's 305-s time-out).
#
#   bash tools/faultmatrix.sh [--jobs N] [--cells SERVER/CARD,...] [-v]
#
# ctest runs the short form (e2e.fault_matrix). VAV_MATRIX_BUILD names another
# build folder configured like the linux preset.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VAV_MATRIX_BUILD:-$repo/build/linux}
log=$(mktemp /tmp/veskanvav-matrix-build-XXXXXX.log)
trap 'rm -f "$log"' EXIT

if ! bash "$repo/tools/install-deps.sh" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset linux) >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi
if ! cmake --build "$build" -j "$(nproc)" --target veskanvav vreader >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
fi
exec python3 "$repo/tests/e2e/fault_matrix.py" --exe "$build/service/veskanvav" \
    --vreader "$build/tools/vreader/libvreader.so" --work "$build/fault-matrix" "$@"
