#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets (corpus/<target>/). Run once;
# the files are checked in. The certificates are throwaway test material made
# with OpenSSL (P-256 keys, for small files): never a product key.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
corpus=$here/corpus
rm -rf "$corpus"
mkdir -p "$corpus"/{fuzz_command,fuzz_base64,fuzz_der,fuzz_header,fuzz_token_json,fuzz_config}

seed() { # target name text (printf format, no arguments)
    printf "$3" >"$corpus/$1/$2"
}

b64() { printf '%s' "$1" | base64 -w0; }
pin=$(b64 1234)
card=$(b64 00042)
# The server's commands, with the card in reader 0, the empty reader and others.
seed fuzz_command verify "L$pin,$card"
seed fuzz_command verify_wrong_pin "L$(b64 9999),$card"
seed fuzz_command sign_two "S$pin,$card,$(b64 hello),$(b64 'data to sign')"
seed fuzz_command sign_empty_reader "S$pin,$(b64 00043),$(b64 hello)"
seed fuzz_command change "C$pin,$(b64 5678),$card"
seed fuzz_command describe "I$card"
seed fuzz_command describe_no_slot "I$(b64 00044)"
seed fuzz_command unknown "X"
seed fuzz_command missing_comma "L$pin"

seed fuzz_base64 pin "$pin"
seed fuzz_base64 card "$card"
seed fuzz_base64 data "$(b64 'data to sign')"
seed fuzz_base64 padded_one "$(b64 ab)"

seed fuzz_header ssp_id 'X-SSP-ID: 0123456789abcdef\r\n'
seed fuzz_header security 'X-SECURITY: c2VjdXJpdHkgdG9rZW4=\r\n'
seed fuzz_header lower_case 'x-security:  token \t\r\n'
seed fuzz_header status 'HTTP/1.1 200 OK\r\n'
seed fuzz_header content_type 'Content-Type: text/x-veskan\r\n'

seed fuzz_config plain 'BaseURL=https://localhost:8443\nProxyURL=-\nCryptokiLibrary=/usr/lib/libvavpkcs11.so\n'
seed fuzz_config comments_crlf '# written by hand\r\nBaseURL=https://vav.veskan.example\r\n\r\nProxyURL=\r\n'
seed fuzz_config repeated 'BaseURL=https://a.example\nBaseURL=https://b.example\nProxyURL=http://proxy:3128'

# Token records as the fuzzer's data provider reads them: text bytes from the
# front (slot description, manufacturer, label, model, serial), numbers from
# the back.
printf '%-64s%-32s%-32s%-32s%-16s%-16s' 'Virtual reader 0' 'Veskan' 'VAV-pas 00042' 'Veskan' \
    'VAV card' '00042' >"$corpus/fuzz_token_json/one_card"
head -c 64 /dev/zero | tr '\0' '\001' >>"$corpus/fuzz_token_json/one_card"
printf '%-64s%-32s' $'Reader\twith "tab"' $'\\back\\slash' >"$corpus/fuzz_token_json/escapes"
head -c 48 /dev/zero | tr '\0' '\377' >>"$corpus/fuzz_token_json/escapes"

# Certificates: one per key usage shape the card search meets.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl ecparam -name prime256v1 -genkey -noout -out "$work/key.pem" 2>/dev/null
cert() { # name extension-lines
    printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\n%b\n' "$2" >"$work/$1.cnf"
    openssl req -new -x509 -key "$work/key.pem" -subj "/CN=VAV-pas 00042 $1" -days 3650 \
        -config "$work/$1.cnf" -extensions ext -outform DER -out "$corpus/fuzz_der/$1.der"
}
cert authentication 'keyUsage=critical,digitalSignature'
cert non_repudiation 'keyUsage=critical,nonRepudiation'
cert encryption 'keyUsage=keyEncipherment,dataEncipherment'
cert all_nine 'keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign,cRLSign,encipherOnly,decipherOnly'
cert no_key_usage 'basicConstraints=CA:FALSE'
