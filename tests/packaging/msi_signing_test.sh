#!/usr/bin/env bash
# The signing step of make-msi.sh: with a throwaway code-signing certificate,
# veskanvav.exe and messages.dll inside the MSI and the MSI itself carry
# signatures that osslsigncode verifies against that certificate, and only
# against it.
#
#   msi_signing_test.sh BIN_DIR WORK      (BIN_DIR: veskanvav.exe and messages.dll)
# Exit 0 on success, 77 without osslsigncode or msitools, 1 on a failed check.
set -u
bin_dir=$1
work=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
for tool in osslsigncode msiextract wixl openssl; do
    command -v $tool > /dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work/extracted"
failures=0

certificate() { # name: a self-signed code-signing certificate and key
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VeskanVAV test $1" \
        -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
        -keyout "$work/$1.key" -out "$work/$1.pem" 2> /dev/null
}
certificate signer
certificate other

if ! bash "$repo/packaging/windows/make-msi.sh" --bin-dir "$bin_dir" --version 1.4.0 --ca-dir "" --test-build \
    --display-name "Halvirn/Veskan VAV communicator" --description "Signing test" \
    --work "$work/msi" --out "$work/signed.msi" \
    --sign-cert "$work/signer.pem" --sign-key "$work/signer.key" > "$work/make.log" 2>&1; then
    cat "$work/make.log"
    exit 1
fi
(cd "$work/extracted" && msiextract "$work/signed.msi" > /dev/null)

for file in "$work/signed.msi" "$work/extracted/Veskan VAV/veskanvav.exe" \
    "$work/extracted/Veskan VAV/messages.dll"; do
    name=$(basename "$file")
    if ! osslsigncode verify -CAfile "$work/signer.pem" -in "$file" > "$work/verify.log" 2>&1; then
        echo "FAILED: $name does not verify against the signing certificate" >&2
        cat "$work/verify.log" >&2
        failures=$((failures + 1))
    fi
    if osslsigncode verify -CAfile "$work/other.pem" -in "$file" > "$work/verify.log" 2>&1; then
        echo "FAILED: $name verifies against another certificate" >&2
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] && echo "signed and verified: MSI, veskanvav.exe, messages.dll"
[ $failures -eq 0 ]
