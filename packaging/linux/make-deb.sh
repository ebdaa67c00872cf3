#!/usr/bin/env bash
# Builds veskanvav_<version>_amd64.deb from a built executable with the
# standard Debian tools (dpkg-shlibdeps, dpkg-gencontrol, dpkg-deb). The build
# runs it with the CA folder named at configure time; the package tests run it
# again with the test server's CA.
#
#   make-deb.sh --exe FILE --unit FILE --version X.Y.Z --ca-dir DIR|"" --work DIR --out FILE
#               [--sbom FILE] [--test-build]
#
# A package without the vendor's CA cannot reach the server: an empty --ca-dir
# is refused unless --test-build says the package is for tests only.
#
# Only regular certificate files (.pem, .crt, .cer) of the CA folder are taken;
# the package carries their OpenSSL hash links, made here. The SBOM (made by
# sbom.py from this executable) goes to /usr/share/doc/veskanvav; one made from
# another executable, or lacking a package the .deb depends on, is refused.
#
# Reproducible: the same inputs give the same bytes. Every file's time is
# SOURCE_DATE_EPOCH (default: the time of the source tree's last commit), owners
# are root, modes are set here, and dpkg-deb sorts the members.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exe='' unit='' version='' ca_dir='' work='' out='' sbom='' test_build=0
while [ $# -gt 0 ]; do
    case $1 in
    --test-build) test_build=1; shift; continue ;;
    --exe) exe=$2 ;;
    --unit) unit=$2 ;;
    --version) version=$2 ;;
    --ca-dir) ca_dir=$2 ;;
    --work) work=$2 ;;
    --out) out=$2 ;;
    --sbom) sbom=$2 ;;
    *) echo "make-deb.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
for name in exe unit version work out; do
    if [ -z "${!name}" ]; then
        echo "make-deb.sh: --$name is missing" >&2
        exit 2
    fi
done
if [ -z "$ca_dir" ] && [ $test_build -eq 0 ]; then
    echo "make-deb.sh: no CA folder (--ca-dir): the package could not reach the server;" \
        "give the vendor's CA certificates, or --test-build for a package for tests" >&2
    exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
umask 022

rm -rf "$work"
root=$work/debian/veskanvav
mkdir -p "$work/debian"
install -d -m 0755 "$root/DEBIAN" "$root/usr/lib/veskanvav" "$root/lib/systemd/system" \
    "$root/etc/veskanvav/ca" "$root/usr/lib/sysusers.d" "$root/usr/share/veskanvav" \
    "$root/usr/share/doc/veskanvav"

install -m 0755 "$exe" "$root/usr/lib/veskanvav/veskanvav"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$root/usr/lib/veskanvav/veskanvav"
# The service looks for "ca" beside its executable.
ln -s /etc/veskanvav/ca "$root/usr/lib/veskanvav/ca"
# On root's PATH, for "veskanvav /diagnose".
install -d -m 0755 "$root/usr/sbin"
ln -s ../lib/veskanvav/veskanvav "$root/usr/sbin/veskanvav"
install -m 0644 "$unit" "$root/lib/systemd/system/veskanvav.service"
install -m 0644 "$here/veskanvav.conf" "$root/etc/veskanvav/veskanvav.conf"
install -m 0644 "$here/sysusers.conf" "$root/usr/lib/sysusers.d/veskanvav.conf"
# A drop-in for card middleware that the strict unit refuses, for the
# administrator to copy to /etc/systemd/system/veskanvav.service.d/.
install -m 0644 "$here/card-middleware.conf" "$root/usr/share/veskanvav/card-middleware.conf"

if [ -n "$ca_dir" ]; then
    found=0
    for cert in "$ca_dir"/*.pem "$ca_dir"/*.crt "$ca_dir"/*.cer; do
        if [ -f "$cert" ] && [ ! -L "$cert" ]; then
            install -m 0644 "$cert" "$root/etc/veskanvav/ca/"
            found=$((found + 1))
        fi
    done
    if [ $found -eq 0 ]; then
        echo "make-deb.sh: no certificate (.pem, .crt, .cer) in $ca_dir" >&2
        exit 1
    fi
    openssl rehash "$root/etc/veskanvav/ca"
fi

install -m 0644 "$here/debian/copyright" "$root/usr/share/doc/veskanvav/copyright"
if [ -n "$sbom" ]; then
    python3 "$here/../sbom.py" check --sbom "$sbom" --exe "$exe"
    install -m 0644 "$sbom" "$root/usr/share/doc/veskanvav/veskanvav.cdx.json"
fi
sed "s/@VAV_PACKAGE_VERSION@/$version/" "$here/debian/changelog.in" > "$work/debian/changelog"
gzip -9n < "$work/debian/changelog" > "$root/usr/share/doc/veskanvav/changelog.gz"
chmod 0644 "$root/usr/share/doc/veskanvav/changelog.gz"
cp "$here/debian/control" "$work/debian/control"
for script in postinst prerm postrm; do
    install -m 0755 "$here/debian/$script" "$root/DEBIAN/$script"
done
# Every file under /etc is the administrator's: kept on upgrade and removal.
(cd "$root" && find etc -type f -printf '/%p\n' | sort) > "$root/DEBIAN/conffiles"

(
    cd "$work"
    dpkg-shlibdeps -Tdebian/veskanvav.substvars debian/veskanvav/usr/lib/veskanvav/veskanvav
    dpkg-gencontrol -pveskanvav -v"$version" -Tdebian/veskanvav.substvars -Pdebian/veskanvav
)
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/conffiles" "$root/DEBIAN/control"
if [ -n "$sbom" ]; then
    python3 "$here/../sbom.py" check --sbom "$sbom" --exe "$exe" \
        --depends "$(sed -n 's/^Depends: //p' "$root/DEBIAN/control")"
fi
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out.part" >/dev/null
mv "$out.part" "$out"
echo "make-deb.sh: $out"
