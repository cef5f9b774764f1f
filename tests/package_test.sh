#!/bin/sh
# SPDX-License-Identifier: ISC
# cpack makes packages that hold exactly what their users expect, and the
# pwfile in each writes a password.
# Usage: package_test.sh KIND SOURCE_DIR BUILD_DIR VERSION, where KIND is
#   tgz      the tarball: the binary and the manual page
#   deb      the Debian package: those, the copyright file and the changelog
#   lintian  the Debian package, which lintian must not tag at all
#   rpm      the RPM package: the binary and the gzipped manual page
. "$(dirname "$0")/shell_checks.sh"
kind=$1
source=$2
build=$3
version=$4

needs() {
	for tool; do
		command -v "$tool" >/dev/null || skip "$tool is needed"
	done
}

# package GENERATOR: makes the package in $work/GENERATOR.
package() {
	cpack -G "$1" --config "$build/CPackConfig.cmake" -B "$work/$1" >/dev/null ||
		fail "cpack -G $1"
}

# The promise of exit status 0, in the words that the README, the manual
# page and the package descriptions share.
promise="Exit status 0 means that the password and, for a new file, its name are on stable storage."
states_promise() { # states_promise WHAT < TEXT
	tr -s ' \n' '  ' | grep -qF "$promise" ||
		fail "$1 does not state the promise of status 0 in the shared words"
}

# Whether pwfile needs more than the C library: a sanitizer's runtime.
needs_more_than_libc() {
	readelf -d "$build/pwfile" | grep NEEDED | grep -qv 'libc\.so\.6'
}

deb_package() {
	needs dpkg-deb dpkg-shlibdeps
	package DEB
	deb="$work/DEB/pwfile_${version}_$(dpkg --print-architecture).deb"
	[ -f "$deb" ] || fail "no $deb"
}

case $kind in
tgz)
	package TGZ
	tarball="$work/TGZ/pwfile-$version-Linux.tar.gz"
	contents=$(tar -tzf "$tarball" | grep -v '/$' | sort)
	expected="pwfile-$version-Linux/bin/pwfile
pwfile-$version-Linux/share/man/man1/pwfile.1"
	[ "$contents" = "$expected" ] || fail "tarball holds:
$contents"
	tar -xzf "$tarball" -C "$work"
	writes_password "$work/pwfile-$version-Linux/bin/pwfile"
	;;
deb)
	deb_package
	field() { dpkg-deb -f "$deb" "$1"; }
	[ "$(field Package)" = pwfile ] || fail "Package: $(field Package)"
	[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
	[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
	field Maintainer | grep -q '<.*@.*>' || fail "Maintainer: $(field Maintainer)"
	[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description"
	if readelf -l "$build/pwfile" | grep -qF 'program interpreter'; then
		field Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)(,|$)' || fail "Depends: $(field Depends)"
	fi

	contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
	expected="-rw-r--r-- ./usr/share/doc/pwfile/changelog.gz
-rw-r--r-- ./usr/share/doc/pwfile/copyright
-rw-r--r-- ./usr/share/man/man1/pwfile.1.gz
-rwxr-xr-x ./usr/bin/pwfile"
	[ "$contents" = "$expected" ] || fail "package holds:
$contents"

	dpkg-deb -x "$deb" "$work/root"
	doc="$work/root/usr/share/doc/pwfile"
	gzip -t "$work/root/usr/share/man/man1/pwfile.1.gz" || fail "manual page is not gzipped"
	zcat "$work/root/usr/share/man/man1/pwfile.1.gz" | grep -qx ".Os pwfile $version" ||
		fail "manual page does not name version $version"
	zcat "$doc/changelog.gz" | head -n 1 | grep -qx "pwfile ($version) unstable; urgency=medium" ||
		fail "changelog does not start with version $version"
	# Debian's copyright file puts every file under ISC, with LICENSE's
	# notice, and its stand-alone paragraph holds the licence: LICENSE below
	# the notice, each line indented, a blank one as " .".
	paragraph() { awk -v RS= -v first="$1" 'index($0, first "\n") == 1' "$doc/copyright"; }
	notice=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
	licence=$(sed '1,/^Copyright /d; /./,$!d; s/^$/./; s/^/ /' "$source/LICENSE")
	[ "$(paragraph 'Files: *' | grep -Ex '(Copyright|License): .*')" = "Copyright: $notice
License: ISC" ] && [ "$(paragraph 'License: ISC')" = "License: ISC
$licence" ] || fail "the copyright file does not hold LICENSE's notice and licence:
$(cat "$doc/copyright")"
	writes_password "$work/root/usr/bin/pwfile"

	field Description | states_promise "the package description"
	zcat "$work/root/usr/share/man/man1/pwfile.1.gz" | states_promise "the manual page"
	states_promise "the README" <"$source/README.md"
	;;
lintian)
	needs lintian
	deb_package
	if tags=$(lintian -EvIL +pedantic --profile debian "$deb" 2>&1 | grep -E '^[A-Z]: '); then
		fail "lintian tags the package:
$tags"
	fi
	;;
rpm)
	needs rpmbuild rpm rpm2cpio cpio
	package RPM
	rpm="$work/RPM/pwfile-$version-1.$(uname -m).rpm"
	[ -f "$rpm" ] || fail "no $rpm"
	query() { rpm -qp --queryformat "$1" "$rpm"; }

	contents=$(query '[%{FILEMODES:perms} %{FILENAMES}\n]' | sort)
	expected="-rw-r--r-- /usr/share/man/man1/pwfile.1.gz
-rwxr-xr-x /usr/bin/pwfile"
	[ "$contents" = "$expected" ] || fail "package holds:
$contents"
	if ! needs_more_than_libc &&
		others=$(rpm -qp --requires "$rpm" | grep -Ev '^(libc\.so\.6|rtld\(GNU_HASH\)|rpmlib\()'); then
		fail "requires more than the C library: $others"
	fi
	[ "$(query '%{LICENSE}')" = ISC ] || fail "License: $(query '%{LICENSE}')"
	[ "$(query '%{SUMMARY}')" = "write a fresh random password into a file" ] ||
		fail "Summary: $(query '%{SUMMARY}')"
	query '%{DESCRIPTION}' | states_promise "the RPM description"
	changelog=$(rpm -qp --changelog "$rpm")
	printf '%s\n' "$changelog" | head -n 1 | grep -q " - $version-1\$" &&
		printf '%s\n' "$changelog" | grep -qx -- "- Release $version." ||
		fail "changelog is not the project's own:
$changelog"

	mkdir "$work/root"
	(cd "$work/root" && rpm2cpio "$rpm" | cpio -idm --quiet) || fail "rpm2cpio"
	gzip -t "$work/root/usr/share/man/man1/pwfile.1.gz" || fail "manual page is not gzipped"
	writes_password "$work/root/usr/bin/pwfile"
	;;
*)
	fail "no such kind of package: $kind"
	;;
esac
