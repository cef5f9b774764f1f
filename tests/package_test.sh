#!/bin/sh
# SPDX-License-Identifier: ISC
# cpack makes a Debian package and a tarball holding exactly the binary and
# the manual page; the binary from each package writes a password.
# Usage: package_test.sh BUILD_DIR VERSION
. "$(dirname "$0")/shell_checks.sh"
build=$1
version=$2

for tool in dpkg-deb dpkg-shlibdeps; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is needed"; exit 77; }
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
deb="$work/deb/pwfile_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pwfile ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
field Maintainer | grep -q '<.*@.*>' || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description"
if [ -n "$(readelf -l "$build/pwfile" | grep -F 'program interpreter')" ]; then
	field Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)(,|$)' || fail "Depends: $(field Depends)"
fi

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
expected="-rw-r--r-- ./usr/share/man/man1/pwfile.1.gz
-rwxr-xr-x ./usr/bin/pwfile"
[ "$contents" = "$expected" ] || fail "package holds:
$contents"

dpkg-deb -x "$deb" "$work/root"
gzip -t "$work/root/usr/share/man/man1/pwfile.1.gz" || fail "manual page is not gzipped"
zcat "$work/root/usr/share/man/man1/pwfile.1.gz" | grep -qx ".Os pwfile $version" ||
	fail "manual page does not name version $version"
writes_password "$work/root/usr/bin/pwfile"

cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$work/tgz" >/dev/null
tarball="$work/tgz/pwfile-$version-Linux.tar.gz"
contents=$(tar -tzf "$tarball" | grep -v '/$' | sort)
expected="pwfile-$version-Linux/bin/pwfile
pwfile-$version-Linux/share/man/man1/pwfile.1"
[ "$contents" = "$expected" ] || fail "tarball holds:
$contents"
tar -xzf "$tarball" -C "$work"
writes_password "$work/pwfile-$version-Linux/bin/pwfile"
