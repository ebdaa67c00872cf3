#!/usr/bin/env bash
# Builds and tests everything: the static checks (tools/lint.sh), the Linux
# build (ASan and UBSan) natively, the suites that start threads under
# ThreadSanitizer, then the Windows build under Wine. After the Linux build, its
# .deb runs under a real systemd in a container. Run from anywhere, as root or with sudo
# available (packages are installed when missing):
#
#   bash tools/test.sh
#
# Between the two, every fuzz target runs for 20 seconds (tools/fuzz.sh).
#
# The last line is "N passed, N failed" over both test runs and the fuzz targets
# (a lane that fails to configure or build counts as one more failure; skipped
# tests count as neither);
# the exit status is non-zero when anything failed.
#
# VAV_WINDOWS_DEPS names an already built libcurl/mbedTLS prefix to reuse (see
# cmake/windows-deps.cmake); VAV_WINEPREFIX a Wine prefix (see tools/wine-env.sh).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo" || exit 1
jobs=2
logs=$repo/build/test-logs
passed=0
failed=0
skipped=0

stage() {
    echo
    echo "==== $* ($(date -u +%H:%M:%S))"
}

# Adds the counts of a ctest log ("NN% tests passed, F tests failed out of M").
count_ctest() {
    local log=$1 line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$line" ]; then
        if grep -q 'No tests were found' "$log"; then
            return 0
        fi
        echo "test.sh: no ctest summary in $log" >&2
        failed=$((failed + 1))
        return 0
    fi
    local bad total not_run
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    # ctest counts skipped and disabled tests as not failed; they did not pass either.
    not_run=$(grep -cE '^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$' "$log")
    passed=$((passed + total - bad - not_run))
    failed=$((failed + bad))
    skipped=$((skipped + not_run))
}

# Configures, builds and tests one preset; the Windows one under Wine.
run_lane() {
    local preset=$1
    stage "configure $preset"
    if ! cmake --preset "$preset" </dev/null; then
        echo "test.sh: configuring $preset failed" >&2
        failed=$((failed + 1))
        return
    fi
    stage "build $preset"
    # Keeps going, so that one broken file does not hide the rest of the lane:
    # ctest then reports the tests whose executable is missing as failed.
    if ! cmake --build --preset "$preset" -j "$jobs" -- -k </dev/null; then
        echo "test.sh: building $preset failed; testing what was built" >&2
        failed=$((failed + 1))
    fi
    stage "test $preset"
    if [ "$preset" = windows ]; then
        # shellcheck source=tools/wine-env.sh
        source "$repo/tools/wine-env.sh"
        if ! wine_start </dev/null; then
            failed=$((failed + 1))
            return
        fi
    fi
    local reports=$repo/build/$preset/tsan-reports
    rm -rf "$reports" && mkdir -p "$reports"
    # The container test is a lane of its own (run_container).
    ctest --preset "$preset" -LE container </dev/null 2>&1 | tee "$logs/ctest-$preset.log"
    if [ "$preset" = windows ]; then
        wine_stop
    fi
    count_ctest "$logs/ctest-$preset.log"
    # ThreadSanitizer writes its reports there (TSAN_OPTIONS of the preset),
    # also those of the service processes that the Python suites start.
    if [ -n "$(ls -A "$reports")" ]; then
        echo "test.sh: ThreadSanitizer reports in $reports:" >&2
        cat "$reports"/* >&2
        failed=$((failed + 1))
    fi
    rmdir "$reports" 2>/dev/null
}

# The .deb of the linux build under a real systemd booted in a container
# (tests/packaging/container_test.py). A lane of its own: its first run makes
# the container's root file system with debootstrap from the Debian mirror,
# which takes minutes; later runs reuse it from the build tree (about 30 s).
run_container() {
    stage "test the package under systemd in a container"
    # A failed download is the test's to find: it downloads what is missing.
    [ -z "$prefetch_pid" ] || wait "$prefetch_pid" || true
    ctest --preset linux -L container </dev/null 2>&1 | tee "$logs/ctest-container.log"
    count_ctest "$logs/ctest-container.log"
}

# Each libFuzzer target for a short, fixed time (tools/fuzz.sh): one passed or
# failed test per target, failed when it had a finding.
run_fuzz() {
    stage "fuzz (20 s per target)"
    # Two at a time: a target keeps one core busy, and the run is bounded by time.
    bash "$repo/tools/fuzz.sh" --parallel 2 20 </dev/null 2>&1 | tee "$logs/fuzz.log"
    local line
    line=$(grep -E '^fuzz: [0-9]+ targets, [0-9]+ with findings$' "$logs/fuzz.log" | tail -n 1)
    if [ -z "$line" ]; then
        echo "test.sh: no fuzz summary in $logs/fuzz.log" >&2
        failed=$((failed + 1))
        return
    fi
    local total bad
    total=$(sed -E 's/^fuzz: ([0-9]+) targets, ([0-9]+) with findings$/\1/' <<<"$line")
    bad=$(sed -E 's/^fuzz: ([0-9]+) targets, ([0-9]+) with findings$/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
}

stage "install dependencies"
if ! bash "$repo/tools/install-deps.sh" </dev/null; then
    echo "test.sh: installing dependencies failed" >&2
    echo "0 passed, 1 failed"
    exit 1
fi
mkdir -p "$logs"

# The container's packages download beside the builds: on a first run the
# download is most of the container lane's time, and it needs no CPU.
container_cache=$repo/build/linux/tests/packaging/container
prefetch_pid=
if [ ! -f "$container_cache/root.stamp" ]; then
    mkdir -p "$container_cache"
    python3 "$repo/tests/packaging/container_test.py" --prefetch "$container_cache" \
        >"$logs/container-prefetch.log" 2>&1 </dev/null &
    prefetch_pid=$!
fi

# The Windows libcurl is built from source (cmake/windows-deps.cmake), most of
# it one process at a time: at the lowest priority it fills the cores that the
# Linux lanes leave idle while their tests wait, instead of running alone at
# the end. The Windows lane's configure finds it ready, or builds it itself
# when this failed.
deps_pid=
if [ -z "${VAV_WINDOWS_DEPS:-}" ]; then
    nice -n 19 bash "$repo/tools/build-windows-deps.sh" "$repo/build/windows/deps" \
        >"$logs/windows-deps.log" 2>&1 </dev/null &
    deps_pid=$!
fi

stage "static checks"
if bash "$repo/tools/lint.sh" </dev/null 2>&1 | tee "$logs/lint.log"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
run_lane linux
run_container
# Only the suites that start threads are built and run here (tests/CMakeLists.txt).
run_lane linux-tsan
run_fuzz
[ -z "$deps_pid" ] || wait "$deps_pid" || true
run_lane windows

echo
if [ "$skipped" -gt 0 ]; then
    echo "($skipped skipped, counted as neither)"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
