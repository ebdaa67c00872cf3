#!/usr/bin/env bash
# Cross-builds static libcurl (over Schannel and SSPI, Windows' own TLS and
# logins) and mbedTLS (for the test tools only) for Windows x64 into PREFIX,
# from Debian's own source packages (Debian ships no Windows libcurl).
#
#   tools/build-windows-deps.sh PREFIX
#
# libcurl gets the patches in tools/curl-patches on top of Debian's (each one
# says why); they are copied into PREFIX/patches for the SBOM. Does nothing
# when PREFIX already holds a finished build with the same patches
# (PREFIX/vav-deps.stamp); a build with other patches is made again.
# Enables Debian's deb-src entries once if they are missing (root or sudo).
# cmake/windows-deps.cmake calls this at configure time, under a lock.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 PREFIX" >&2
    exit 2
fi
prefix=$(realpath -m "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${VAV_JOBS:-2}
stamp=$prefix/vav-deps.stamp
patch_dir=$root/tools/curl-patches
patch_sums=$(export LC_ALL=C && cd "$patch_dir" && sha256sum -- *.patch | sed 's/^/patch /')

if [ -f "$stamp" ] && [ "$(grep '^patch ' "$stamp")" = "$patch_sums" ]; then
    exit 0
fi
rm -f "$stamp"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

# Runs a step with its output in a log, shown only when the step fails.
step() {
    local name=$1
    shift
    echo "windows deps: $name"
    if ! "$@" >"$work/$name.log" 2>&1; then
        tail -n 40 "$work/$name.log" >&2
        echo "windows deps: $name failed (full log: $work/$name.log)" >&2
        exit 1
    fi
}

work=$prefix.work
rm -rf "$work"
mkdir -p "$work" "$prefix"

if ! apt-cache showsrc curl >/dev/null 2>&1; then
    # The same archives as the binary packages, as sources: deb822 style on
    # fresh images, one-line style on older installations.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
        sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
            "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    step apt-update "${sudo_cmd[@]}" apt-get update
fi

# Unpacks with Debian's patches applied; run from a folder _apt may not read.
fetch_sources() (
    cd "$work" && apt-get source -qq curl mbedtls
)
step sources fetch_sources
curl_src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n 1)
mbedtls_src=$(find "$work" -maxdepth 1 -type d -name 'mbedtls-*' | head -n 1)
if [ -z "$curl_src" ] || [ -z "$mbedtls_src" ]; then
    echo "windows deps: source packages not unpacked in $work" >&2
    exit 1
fi
rm -rf "$prefix/patches"
mkdir -p "$prefix/patches"
for p in "$patch_dir"/*.patch; do
    step "patch-$(basename "$p" .patch)" patch -p1 --forward -d "$curl_src" -i "$p"
    cp "$p" "$prefix/patches/"
done

common=(
    -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=OFF
)

step mbedtls-configure cmake -S "$mbedtls_src" -B "$work/mbedtls-build" "${common[@]}" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DGEN_FILES=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
    -DMBEDTLS_FATAL_WARNINGS=OFF
step mbedtls-build cmake --build "$work/mbedtls-build" -j "$jobs"
step mbedtls-install cmake --install "$work/mbedtls-build"

# HTTP(S) only, over Schannel, with SSPI for proxy logins (Negotiate, NTLM);
# nothing else is linked in, so libcurl imports only system DLLs.
step curl-configure cmake -S "$curl_src" -B "$work/curl-build" "${common[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
    -DENABLE_CURL_MANUAL=OFF -DCURL_DISABLE_INSTALL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON \
    -DCURL_USE_MBEDTLS=OFF -DCURL_USE_OPENSSL=OFF -DCURL_USE_WOLFSSL=OFF -DCURL_USE_BEARSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGHTTP3=OFF -DUSE_NGTCP2=OFF \
    -DCURL_ZLIB=OFF -DZLIB_FOUND=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DENABLE_UNICODE=OFF
step curl-build cmake --build "$work/curl-build" -j "$jobs"
step curl-install cmake --install "$work/curl-build"

# What was built, for the SBOM: one line per source package built here, its
# Debian name and exact version (from the unpacked source's changelog), the
# static libraries its install put into PREFIX and the patches of ours applied
# to it (relative to PREFIX; may be empty), tab-separated.
for build in "$work"/*-build; do
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
    applied=
    if [ "$src" = "$curl_src" ]; then
        applied=$(cd "$prefix" && ls patches/*.patch | xargs)
    fi
    printf '%s\t%s\t%s\t%s\n' "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Source)" \
        "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)" \
        "$(sed -n "s|^$prefix/||p" "$build/install_manifest.txt" | grep '\.a$' | sort | xargs)" \
        "$applied"
done >"$prefix/vav-deps.manifest"

for lib in libcurl.a libmbedtls.a libmbedx509.a libmbedcrypto.a; do
    if [ ! -f "$prefix/lib/$lib" ]; then
        echo "windows deps: $prefix/lib/$lib was not built" >&2
        exit 1
    fi
done
{
    echo "curl $(basename "$curl_src") schannel"
    echo "mbedtls $(basename "$mbedtls_src")"
    echo "$patch_sums"
} >"$stamp"
rm -rf "$work"
echo "windows deps: ready in $prefix"
