#!/usr/bin/env bash
# Builds veskanvav-<version>-x64.msi with wixl from veskanvav.wxs. The build
# runs it with the CA folder named at configure time; the package tests run it
# again with the test server's CA and with two build numbers (an upgrade).
#
#   make-msi.sh --bin-dir DIR --version X.Y.Z --ca-dir DIR|"" --display-name TEXT
#               --description TEXT --work DIR --out FILE
#               [--sbom FILE] [--sign-cert FILE --sign-key FILE [--timestamp-url URL]]
#               [--test-build]
#
# A package without the vendor's CA cannot reach the server: an empty --ca-dir
# is refused unless --test-build says the package is for tests only.
#
# With a code-signing certificate and its key (PEM), veskanvav.exe,
# messages.dll and the MSI are signed with osslsigncode (SHA-256), each
# signature time-stamped by the RFC 3161 server at URL when one is named: a
# signature that cannot get its time stamp fails the build.
#
# The SBOM (made by packaging/sbom.py from this veskanvav.exe) is installed
# beside the executable; one made from another executable is refused.
#
# Reproducible as far as wixl allows: the product and package codes are derived
# from the inputs, the files' times and the summary's times are
# SOURCE_DATE_EPOCH (default: the source tree's last commit), wixl and msibuild
# run under faketime. A signature is never reproducible (signing time, time stamp).
#
# DIR holds veskanvav.exe and messages.dll. Only regular certificate files
# (.pem, .crt, .cer) of the CA folder are taken; on Windows the service loads
# every file of its "ca" folder, so no hash links are needed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin_dir='' version='' ca_dir='' display_name='' description='' work='' out=''
sign_cert='' sign_key='' timestamp_url='' sbom='' test_build=0
while [ $# -gt 0 ]; do
    case $1 in
    --test-build) test_build=1; shift; continue ;;
    --bin-dir) bin_dir=$2 ;;
    --version) version=$2 ;;
    --ca-dir) ca_dir=$2 ;;
    --display-name) display_name=$2 ;;
    --description) description=$2 ;;
    --work) work=$2 ;;
    --out) out=$2 ;;
    --sign-cert) sign_cert=$2 ;;
    --sign-key) sign_key=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --sbom) sbom=$2 ;;
    *) echo "make-msi.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
for name in bin_dir version display_name description work out; do
    if [ -z "${!name}" ]; then
        echo "make-msi.sh: --${name//_/-} is missing" >&2
        exit 2
    fi
done

if [ -z "$ca_dir" ] && [ $test_build -eq 0 ]; then
    echo "make-msi.sh: no CA folder (--ca-dir): the package could not reach the server;" \
        "give the vendor's CA certificates, or --test-build for a package for tests" >&2
    exit 1
fi

if [ -z "$sign_cert" ] && [ -n "$sign_key" ] || [ -n "$sign_cert" ] && [ -z "$sign_key" ]; then
    echo "make-msi.sh: --sign-cert and --sign-key go together" >&2
    exit 2
fi

if [ -n "$timestamp_url" ] && [ -z "$sign_cert" ]; then
    echo "make-msi.sh: --timestamp-url needs --sign-cert and --sign-key" >&2
    exit 2
fi

sign() { # file: signs it in place when a certificate is given
    [ -n "$sign_cert" ] || return 0
    local stamp=() shown=''
    [ -z "$timestamp_url" ] || stamp=(-ts "$timestamp_url")
    if osslsigncode sign -certs "$sign_cert" -key "$sign_key" -h sha256 \
        -n "$display_name" "${stamp[@]}" -in "$1" -out "$1.signed" >"$1.sign.log" 2>&1; then
        # Verification fails here (this machine need not trust the certificates);
        # it still shows whether the time stamp is there.
        shown=$(osslsigncode verify -in "$1.signed" 2>/dev/null || true)
        if [ -z "$timestamp_url" ] || [[ $shown == *"Timestamp time:"* ]]; then
            rm -f "$1.sign.log"
            mv "$1.signed" "$1"
            return 0
        fi
    fi
    cat "$1.sign.log" >&2
    echo "make-msi.sh: signing $(basename "$1") failed${timestamp_url:+ (time stamp from $timestamp_url)}" >&2
    rm -f "$1.signed"
    exit 1
}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH TZ=UTC
frozen=()
if command -v faketime >/dev/null; then
    frozen=(faketime "@$SOURCE_DATE_EPOCH")
else
    echo "make-msi.sh: faketime is not installed; the MSI's summary times are today's" >&2
fi

rm -rf "$work"
mkdir -p "$work/ca"
fragment=$work/ca.wxs
{
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">'
    echo '  <Fragment>'
    echo '    <DirectoryRef Id="CAFOLDER">'
    n=0
    if [ -n "$ca_dir" ]; then
        for cert in "$ca_dir"/*.pem "$ca_dir"/*.crt "$ca_dir"/*.cer; do
            [ -f "$cert" ] && [ ! -L "$cert" ] || continue
            name=$(basename "$cert")
            # The name goes into the package's tables as it is.
            if [[ ! $name =~ ^[A-Za-z0-9._-]+$ ]]; then
                echo "make-msi.sh: certificate file name not supported: $name" >&2
                exit 1
            fi
            cp "$cert" "$work/ca/$name"
            n=$((n + 1))
            echo "      <Component Id=\"ca$n\" Guid=\"*\" Win64=\"yes\">"
            echo "        <File Id=\"ca$n\" Name=\"$name\" Source=\"ca/$name\" KeyPath=\"yes\"/>"
            echo '      </Component>'
        done
        if [ $n -eq 0 ]; then
            echo "make-msi.sh: no certificate (.pem, .crt, .cer) in $ca_dir" >&2
            exit 1
        fi
    fi
    echo '    </DirectoryRef>'
    echo '  </Fragment>'
    echo '  <Fragment>'
    echo '    <ComponentGroup Id="CaFiles">'
    for i in $(seq 1 $n); do
        echo "      <ComponentRef Id=\"ca$i\"/>"
    done
    echo '    </ComponentGroup>'
    echo '  </Fragment>'
    echo '</Wix>'
} > "$fragment"

# wixl takes the sources' paths as relative ones: everything in one folder.
mkdir -p "$work/bin"
cp "$bin_dir/veskanvav.exe" "$bin_dir/messages.dll" "$work/bin/"
if [ -n "$sbom" ]; then
    python3 "$here/../sbom.py" check --sbom "$sbom" --exe "$work/bin/veskanvav.exe"
    cp "$sbom" "$work/bin/veskanvav.cdx.json"
fi
{
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">'
    echo '  <Fragment>'
    echo '    <DirectoryRef Id="INSTALLFOLDER">'
    if [ -n "$sbom" ]; then
        echo '      <Component Id="Sbom" Guid="66c58508-44e7-4ed6-8923-8b5d32638019" Win64="yes">'
        echo '        <File Id="veskanvav.cdx.json" Name="veskanvav.cdx.json" Source="bin/veskanvav.cdx.json" KeyPath="yes"/>'
        echo '      </Component>'
    fi
    echo '    </DirectoryRef>'
    echo '  </Fragment>'
    echo '  <Fragment>'
    echo '    <ComponentGroup Id="SbomFiles">'
    [ -z "$sbom" ] || echo '      <ComponentRef Id="Sbom"/>'
    echo '    </ComponentGroup>'
    echo '  </Fragment>'
    echo '</Wix>'
} > "$work/sbom.wxs"
sign "$work/bin/veskanvav.exe"
sign "$work/bin/messages.dll"
cp "$here/veskanvav.wxs" "$work/"
find "$work" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
# The same inputs give the same codes; any change gives new ones, as a fresh
# code per build did before.
inputs=$(cd "$work" && { printf '%s\n' "$version" "$display_name" "$description"
    find . -type f ! -name '*.log' -print0 | sort -z | xargs -0 sha256sum; } | sha256sum)
code() { # salt: a GUID from the inputs
    python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_OID, sys.argv[1])).upper())' \
        "$1 ${inputs%% *}"
}
(
    cd "$work"
    "${frozen[@]}" wixl -a x64 -o veskanvav.msi -D Version="$version" \
        -D ProductCode="$(code product)" -D DisplayName="$display_name" \
        -D Description="$description" veskanvav.wxs ca.wxs sbom.wxs
)
"${frozen[@]}" msibuild "$work/veskanvav.msi" -s "$display_name $version" "Halvirn Veskan" "x64;1033" \
    "{$(code package)}"
# The conditions of the configuration components (see veskanvav.wxs).
"${frozen[@]}" msibuild "$work/veskanvav.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'BASEURL' WHERE \`Component\` = 'ConfigBaseUrl'"
"${frozen[@]}" msibuild "$work/veskanvav.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT BASEURL AND NOT EXISTINGBASEURL' WHERE \`Component\` = 'ConfigDefaultBaseUrl'"
"${frozen[@]}" msibuild "$work/veskanvav.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'PROXYURL' WHERE \`Component\` = 'ConfigProxyUrl'"
"${frozen[@]}" msibuild "$work/veskanvav.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'CRYPTOKILIBRARY' WHERE \`Component\` = 'ConfigCryptokiLibrary'"

# Permissions of its own (MsiLockPermissionsEx, SDDL with well-known SIDs, so
# that no account name depends on the system's language); wixl has no element
# for them. Each replaces the object's DACL with a protected one.
# - The install folder, wherever INSTALLFOLDER puts it: SYSTEM and
#   Administrators full control, Users read and execute, inherited by its files.
# - The ca folder gets the same row of its own: it is the whole TLS trust, and
#   a ca folder left from before with a protected DACL would not take what its
#   parent passes down.
# - The configuration key: SYSTEM and Administrators only (ProxyURL may hold a
#   password). The key gets a row that creates it on every install, whichever
#   values are given; every row that writes to it carries the lock, so the key
#   ends up the same whichever row Windows Installer takes first.
folder_sddl='D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)'
key_sddl='D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)'
config_key='Software\Halvirn Veskan VAV Revivirozuvu'
msi_query() { "${frozen[@]}" msibuild "$work/veskanvav.msi" -q "$1"; }
msi_query "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`)
    VALUES ('ConfigKey', 2, '$config_key', '+', 'ConfigKey')"
msi_query "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL,
    \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDL\` LONGCHAR NOT NULL,
    \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
lock() { # id, object, table, SDDL
    msi_query "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`,
        \`Table\`, \`SDDL\`) VALUES ('$1', '$2', '$3', '$4')"
}
lock LockInstallFolder INSTALLFOLDER CreateFolder "$folder_sddl"
lock LockCaFolder CAFOLDER CreateFolder "$folder_sddl"
# (The key through the environment: awk -v would take its backslash as an escape.)
key_rows=$(msiinfo export "$work/veskanvav.msi" Registry | tr -d '\r' | CONFIG_KEY=$config_key \
    awk -F '\t' 'NR > 3 && $2 == 2 && $3 == ENVIRON["CONFIG_KEY"] { print $1 }' | sort)
for row in $key_rows; do
    lock "Lock$row" "$row" Registry "$key_sddl"
done
sign "$work/veskanvav.msi"
mkdir -p "$(dirname "$out")"
mv "$work/veskanvav.msi" "$out"
echo "make-msi.sh: $out"
