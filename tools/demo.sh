#!/usr/bin/env bash
# The live demo: installs what is missing, builds the optimised Linux build and
# shows the service between a virtual VAV card and the test server. Run as root
# or with sudo available:
#
#   bash tools/demo.sh
#
# VAV_DEMO_BUILD names another build folder (configured like linux-release).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VAV_DEMO_BUILD:-$repo/build/linux-release}
log=$(mktemp /tmp/veskanvav-demo-build-XXXXXX.log)
driver_pid=

# On every way out: the driver is asked to stop (it stops the service and the
# test server and removes its temporary folder) and awaited.
# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
    if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
        kill -TERM "$driver_pid" 2>/dev/null || true
        wait "$driver_pid" 2>/dev/null || true
    fi
    rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "VeskanVAV demo: checking packages, then building ($build)"
if ! bash "$repo/tools/install-deps.sh" >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: installing the packages failed" >&2
    exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = "$repo/build/linux-release" ]; then
        configure=(cmake --preset linux-release -S "$repo")
    else
        configure=(cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    fi
    if ! (cd "$repo" && "${configure[@]}") >"$log" 2>&1; then
        cat "$log" >&2
        echo "demo: configuring failed" >&2
        exit 1
    fi
fi
if ! cmake --build "$build" -j "$(nproc)" --target veskanvav vreader vreader-card >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "demo: the build failed" >&2
    exit 1
fi

# Waited for in the background, so that a signal runs the trap at once.
python3 "$repo/tools/demo/demo.py" --build "$build" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=
exit "$status"
