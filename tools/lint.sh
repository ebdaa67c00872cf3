#!/usr/bin/env bash
# Static checks over the C++ sources of the product, the tools and the tests:
#
#   1. clang-format --dry-run -Werror with the repository's .clang-format;
#   2. cppcheck with a small set of checks: its errors (always on) and the
#      "warning", "performance" and "portability" groups, with the std, posix
#      and googletest library descriptions. The Linux sources are checked as
#      the linux preset compiles them (its compile_commands.json, from a
#      configure of its own in build/lint); the *_win32.cpp sources with the
#      windows library description and _WIN32 defined.
#
# Findings are fixed in the code; a false positive is silenced where it
# happens (// cppcheck-suppress ID, with the reason). Prints every finding and
# exits non-zero when there is one.
#
#   bash tools/lint.sh
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo" || exit 1
build=$repo/build/lint
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
echo "== clang-format: ${#sources[@]} files"
if ! clang-format --dry-run -Werror "${sources[@]}"; then
    echo "lint: clang-format findings (fix with clang-format -i)" >&2
    status=1
fi

echo "== cppcheck"
if ! cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Debug >"$build.configure.log" 2>&1; then
    cat "$build.configure.log" >&2
    echo "lint: configuring $build failed" >&2
    exit 1
fi
mkdir -p "$build/cppcheck"
checks=(--enable=warning,performance,portability --std=c++20 --inline-suppr --quiet
        --suppress=missingIncludeSystem --error-exitcode=1 -j 2
        --template='{file}:{line}: {severity} {id}: {message}')
if ! cppcheck "${checks[@]}" --library=posix --library=googletest \
        --project="$build/compile_commands.json" --cppcheck-build-dir="$build/cppcheck"; then
    status=1
fi
mapfile -t win32 < <(git ls-files '*_win32.cpp')
includes=()
for layer in "$build"/layers/*; do
    includes+=(-I "$layer")
done
if ! cppcheck "${checks[@]}" --library=windows --platform=win64 -D_WIN32 -DUNICODE -D_UNICODE \
        -I "$repo" "${includes[@]}" "${win32[@]}"; then
    status=1
fi

if [ "$status" -eq 0 ]; then
    echo "lint: no findings"
fi
exit "$status"
