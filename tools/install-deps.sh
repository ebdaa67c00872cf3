#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12. Idempotent:
# apt is only asked when something is missing. Run as root (or with sudo).
set -euo pipefail

packages=(
    build-essential cmake pkg-config git ca-certificates python3 openssl locales
    libgtest-dev googletest libcurl4-openssl-dev libmbedtls-dev libssl-dev uuid-dev
    softhsm2 opensc
    clang-14 libclang-rt-14-dev clang-format cppcheck
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine dpkg-dev
    wixl msitools lintian systemd adduser osslsigncode faketime
    debootstrap systemd-container
    # Samba's ntlm_auth, through which Wine's NTLM logs in to the test proxy.
    winbind
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Wine picks the message-table language only for generated locales.
for loc in en_US.UTF-8 nl_NL.UTF-8; do
    if ! locale -a 2>/dev/null | grep -qi "^${loc%%.*}\.utf-\?8$"; then
        "${sudo_cmd[@]}" sed -i "s/^# *\(${loc} UTF-8\)/\1/" /etc/locale.gen
        need_locale_gen=1
    fi
done
if [ -n "${need_locale_gen:-}" ]; then
    "${sudo_cmd[@]}" locale-gen >/dev/null
fi
