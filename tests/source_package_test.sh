#!/bin/sh
# SPDX-License-Identifier: ISC
# The source tarball that cpack makes from a checkout holds, under one top
# directory, the files that git tracks with git's modes, and a MANIFEST
# that lists them; nothing else: not the build tree, nor the password file
# that the README's example writes, nor a stray file. Made again from the
# unpacked tarball, beside such files, it is the same, bit for bit.
# Unpacked, it builds a pwfile that works.
# Usage: source_package_test.sh SOURCE_DIR VERSION    (with the compiler in CXX)
. "$(dirname "$0")/shell_checks.sh"
source=$1
version=$2
top=pwfile-$version

command -v git >/dev/null || skip "git is needed"
tar --version 2>/dev/null | grep -q 'GNU tar' || skip "GNU tar is needed: cpack packs the tarball with it"
gzip --version 2>/dev/null | grep -q '^gzip [0-9]' || skip "GNU gzip is needed: cpack compresses the tarball with it"

# A checkout of the sources as they are now, at a path that has a space and
# a directory named build, as on distributions' build machines.
checkout="$work/build/pwfile sources"
copy_sources "$source" "$checkout"
git -C "$checkout" init -q && git -C "$checkout" add . &&
	git -C "$checkout" -c user.name=test -c user.email=test@pwfile.invalid commit -qm sources ||
	fail "no git checkout of the sources in $checkout"

# source_tarball DIR OUTPUT_DIR: in DIR, builds pwfile and runs it as the
# README shows, leaves a stray file there too, and makes the source tarball
# in OUTPUT_DIR.
source_tarball() {
	(
		cd "$1" &&
			cmake -B build -DBUILD_TESTING=OFF >/dev/null &&
			cmake --build build -j >/dev/null &&
			run_built ./build/pwfile secret &&
			echo stray >stray &&
			cd build &&
			cpack --config CPackSourceConfig.cmake -G TGZ -B "$2" >/dev/null
	) || fail "no source tarball made in $1"
	writes_password "$1/build/pwfile"
}

source_tarball "$checkout" "$work/package"
tarball="$work/package/$top.tar.gz"
contents=$(tar -tvzf "$tarball" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k 2)
# The checkout of an unpacked source tarball tracks its MANIFEST too, which
# the package lists once, as it lists it anew.
expected=$( (
	git -C "$checkout" ls-files -s ':!MANIFEST' | sed 's/^100755 [^	]*	/-rwxr-xr-x /; s/^100644 [^	]*	/-rw-r--r-- /'
	echo "-rw-r--r-- MANIFEST"
) | sed "s| | $top/|" | sort -k 2)
[ "$contents" = "$expected" ] || fail "the source tarball holds:
$contents
where git tracks:
$expected"
manifest=$(tar -xzOf "$tarball" "$top/MANIFEST")
[ "$manifest" = "$(printf '%s\n' "$expected" | sed "s|^[^ ]* $top/||")" ] ||
	fail "MANIFEST lists:
$manifest"

mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
source_tarball "$work/unpacked/$top" "$work/again"
cmp -s "$tarball" "$work/again/$top.tar.gz" || fail "the source tarball made from the unpacked one differs:
$(tar -tvzf "$work/again/$top.tar.gz")"
