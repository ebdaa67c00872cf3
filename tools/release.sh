#!/usr/bin/env bash
# Builds a release: the .deb and the MSI, each with its SBOM, optimised, from
# this checkout's commit; signs the Windows files when given a certificate (with
# time stamps when given a time-stamp server); writes SHA256SUMS over them all.
#
#   bash tools/release.sh --build-number N --ca-dir DIR [--out DIR]
#                         [--sign-cert PEM --sign-key PEM [--timestamp-url URL]]
#                         [--only linux|windows] [--allow-dirty]
#
#   --out DIR        where the release goes (default build/release/<version>)
#   --only           one package only
#   --allow-dirty    build uncommitted changes (the release then matches no commit)
#
# The build trees are build/release/linux and build/release/windows. Windows
# needs VAV_WINDOWS_DEPS or builds the dependencies into its tree once (see
# cmake/windows-deps.cmake). Packages that are installed when missing come from
# tools/install-deps.sh.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_number='' ca_dir='' out='' sign_cert='' sign_key='' timestamp_url='' only='' dirty=0
while [ $# -gt 0 ]; do
    case $1 in
    --build-number) build_number=$2; shift ;;
    --ca-dir) ca_dir=$(realpath "$2"); shift ;;
    --out) out=$(realpath -m "$2"); shift ;;
    --sign-cert) sign_cert=$(realpath "$2"); shift ;;
    --sign-key) sign_key=$(realpath "$2"); shift ;;
    --timestamp-url) timestamp_url=$2; shift ;;
    --only) only=$2; shift ;;
    --allow-dirty) dirty=1 ;;
    *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if [[ ! $build_number =~ ^[0-9]+$ ]]; then
    echo "release.sh: --build-number N is required (the third field of the version)" >&2
    exit 2
fi
if { [ -n "$sign_cert" ] && [ -z "$sign_key" ]; } || { [ -z "$sign_cert" ] && [ -n "$sign_key" ]; }; then
    echo "release.sh: --sign-cert and --sign-key go together" >&2
    exit 2
fi
if [ -n "$timestamp_url" ] && [ -z "$sign_cert" ]; then
    echo "release.sh: --timestamp-url needs --sign-cert and --sign-key" >&2
    exit 2
fi
if [ -z "$ca_dir" ]; then
    echo "release.sh: --ca-dir DIR is required: a package without the vendor's CA cannot reach the server" >&2
    exit 2
fi
case $only in '' | linux | windows) ;; *) echo "release.sh: --only linux|windows" >&2; exit 2 ;; esac

cd "$repo"
if [ $dirty -eq 0 ] && [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: the checkout has uncommitted changes; commit them (or --allow-dirty)" >&2
    exit 2
fi
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(veskanvav VERSION \([0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt).$build_number
out=${out:-$repo/build/release/$version}
log=$repo/build/release/release.log
mkdir -p "$out" "$(dirname "$log")"
: >"$log"

step() { # name command...: runs it with its output in the log, shown on failure
    local name=$1
    shift
    echo "release: $name"
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "release.sh: $name failed (log: $log)" >&2
        exit 1
    fi
}

step "install dependencies" bash tools/install-deps.sh
# No ccache: its base-folder rewriting leaves relative paths, as deep as the
# build folder, in the debug information, so the bytes would depend on it.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAV_BUILD_NUMBER="$build_number"
        -DVAV_PACKAGE_CA_DIR="$ca_dir" -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
files=()
if [ "$only" != windows ]; then
    tree=build/release/linux
    step "configure linux" cmake -S . -B "$tree" "${common[@]}"
    step "build the .deb" cmake --build "$tree" -j "${VAV_JOBS:-2}" --target vav_deb
    for file in "veskanvav_${version}_amd64.deb" "veskanvav_${version}_amd64.cdx.json"; do
        cp "$tree/$file" "$out/"
        files+=("$file")
    done
fi
if [ "$only" != linux ]; then
    tree=build/release/windows
    step "configure windows" cmake -S . -B "$tree" "${common[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
        -DVAV_SIGN_CERT="$sign_cert" -DVAV_SIGN_KEY="$sign_key" \
        -DVAV_SIGN_TIMESTAMP_URL="$timestamp_url"
    # The MSI is made again, so that every release gets fresh signatures.
    rm -f "$tree/veskanvav-${version}-x64.msi"
    step "build the MSI" cmake --build "$tree" -j "${VAV_JOBS:-2}" --target vav_msi
    for file in "veskanvav-${version}-x64.msi" "veskanvav-${version}-x64.cdx.json"; do
        cp "$tree/$file" "$out/"
        files+=("$file")
    done
fi
(cd "$out" && sha256sum "${files[@]}" >SHA256SUMS)
echo "release: $version from commit $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) in $out:"
(cd "$out" && cat SHA256SUMS)
if [ -n "$sign_cert" ] && [ "$only" != linux ]; then
    echo "release: signed with $(openssl x509 -in "$sign_cert" -noout -subject)${timestamp_url:+, time-stamped by $timestamp_url}"
fi
