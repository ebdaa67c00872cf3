#!/usr/bin/env bash
# Builds the packages twice from the same sources, in two folders of different
# names and depths, one after the other, and compares what they ship byte for
# byte. Prints the first difference; exit status 0 when everything is equal, 1
# when something differs, 2 on a usage or build error, 77 outside a git
# checkout.
#
#   bash tools/reproduce.sh [--windows] [--tree] [--rev REV] [--work DIR] [--keep]
#
#   --rev REV   the commit to build (default HEAD)
#   --tree      the checkout's files as they are (committed or not) instead of a commit
#   --windows   the Windows build instead (VAV_WINDOWS_DEPS must name a built prefix):
#               veskanvav.exe, messages.dll, the SBOM and the unsigned MSI
#   --work DIR  where the two trees go (default: a temporary folder); removed after
#   --keep      keep the two trees
#
# Release builds of only the package targets, without ccache (a cache hit from
# the other folder would hide a path in an object). SOURCE_DATE_EPOCH is the
# commit's time.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
windows=0 tree=0 rev=HEAD work='' keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --windows) windows=1 ;;
    --tree) tree=1 ;;
    --rev) rev=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "reproduce.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if ! git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    echo "SKIPPED: $repo is not a git checkout"
    exit 77
fi
if [ $windows -eq 1 ] && [ ! -f "${VAV_WINDOWS_DEPS:-}/vav-deps.stamp" ]; then
    echo "reproduce.sh: --windows needs VAV_WINDOWS_DEPS naming a built dependency prefix" >&2
    exit 2
fi
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/veskanvav-reproduce-XXXXXX)
    [ $keep -eq 1 ] || trap 'rm -rf "$work"' EXIT
else
    work=$(realpath -m "$work")
    [ $keep -eq 1 ] || trap 'rm -rf "$work/a" "$work/second-build" "$work/deb"' EXIT
fi
SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct "$rev") || exit 2
export SOURCE_DATE_EPOCH
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

# Copies the sources into $1.
export_sources() {
    mkdir -p "$1"
    if [ $tree -eq 1 ]; then
        (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
            tar --null --no-recursion -T - -cf - 2>/dev/null) | tar -xf - -C "$1"
    else
        git -C "$repo" archive "$rev" | tar -xf - -C "$1"
    fi
}

# Configures and builds the package targets of the sources in $1, into $1/build.
build() {
    local src=$1 log=$1/build.log options targets
    if [ $windows -eq 1 ]; then
        options=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake"
                 -DVAV_WINDOWS_DEPS="$VAV_WINDOWS_DEPS")
        targets=(vav_msi)
    else
        options=()
        targets=(vav_deb)
    fi
    echo "reproduce.sh: building in $src ($(date -u +%H:%M:%S))"
    if ! cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" \
        -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= -DVAV_PACKAGE_TEST_BUILD=ON \
        >"$log" 2>&1 || ! cmake --build "$src/build" -j "${VAV_JOBS:-2}" --target "${targets[@]}" \
        >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "reproduce.sh: the build in $src failed (log: $log)" >&2
        exit 2
    fi
}

first=$work/a/veskanvav
second=$work/second-build/b/veskanvav-sources
rm -rf "$work/a" "$work/second-build"
export_sources "$first"
export_sources "$second"
start=$(date +%s)
build "$first"
build "$second"
echo "reproduce.sh: both built in $(($(date +%s) - start)) s"

differences=0
# Compares one file of both builds; on a difference, names the first differing
# byte and, for an executable, the section that holds it.
compare() {
    local name=$1 a=$2 b=$3 known=${4:-}
    if cmp -s "$a" "$b"; then
        echo "same: $name"
        return 0
    fi
    local where
    where=$(cmp "$a" "$b" 2>&1 | head -n 1)
    if [ -n "$known" ]; then
        echo "differs (known: $known): $name: $where"
        return 0
    fi
    echo "DIFFERS: $name: $where"
    local offset
    offset=$(cmp "$a" "$b" 2>/dev/null | sed -n 's/.* byte \([0-9]*\),.*/\1/p')
    if [ -n "$offset" ] && objdump -h "$a" >/dev/null 2>&1; then
        objdump -h "$a" | awk -v off=$((offset - 1)) '
            $1 ~ /^[0-9]+$/ { start = strtonum("0x" $6); size = strtonum("0x" $3)
                              if (off >= start && off < start + size) print "  in section " $2 }'
    fi
    differences=$((differences + 1))
    return 1
}

# For two .deb files that differ: the first member that does.
compare_deb_members() {
    local a=$1 b=$2 out=$work/deb
    rm -rf "$out" && mkdir -p "$out/a" "$out/b"
    dpkg-deb -R "$a" "$out/a" && dpkg-deb -R "$b" "$out/b" || return
    diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") | head -n 5
    (cd "$out/a" && find . -type f | sort) | while read -r file; do
        if ! cmp -s "$out/a/$file" "$out/b/$file"; then
            echo "  first differing member: $file"
            compare "${file#./} (in the .deb)" "$out/a/$file" "$out/b/$file"
            break
        fi
    done
}

if [ $windows -eq 1 ]; then
    for file in veskanvav.exe messages.dll; do
        compare "$file" "$first/build/$file" "$second/build/$file"
    done
    msi=$(cd "$first/build" && ls veskanvav-*-x64.msi)
    sbom=$(cd "$first/build" && ls veskanvav-*-x64.cdx.json)
    compare "$sbom" "$first/build/$sbom" "$second/build/$sbom"
    if command -v faketime >/dev/null; then
        compare "$msi" "$first/build/$msi" "$second/build/$msi"
    else
        compare "$msi" "$first/build/$msi" "$second/build/$msi" \
            "without faketime, wixl writes the summary times from the clock"
    fi
else
    compare veskanvav "$first/build/service/veskanvav" "$second/build/service/veskanvav"
    sbom=$(cd "$first/build" && ls veskanvav_*_amd64.cdx.json)
    compare "$sbom" "$first/build/$sbom" "$second/build/$sbom"
    deb=$(cd "$first/build" && ls veskanvav_*_amd64.deb)
    compare "$deb" "$first/build/$deb" "$second/build/$deb" ||
        compare_deb_members "$first/build/$deb" "$second/build/$deb"
fi
if [ $differences -eq 0 ]; then
    echo "reproduce.sh: the two builds are identical"
    exit 0
fi
echo "reproduce.sh: $differences difference(s)"
exit 1
