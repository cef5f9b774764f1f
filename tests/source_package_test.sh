#!/bin/sh
# SPDX-License-Identifier: ISC
# The source tarball that cpack makes from a checkout holds the files git
# tracks, under one top directory, and nothing else: not the build tree, nor
# the password file that the README's example writes. Unpacked, it builds a
# pwfile that works.
# Usage: source_package_test.sh SOURCE_DIR VERSION
. "$(dirname "$0")/shell_checks.sh"
source=$1
version=$2

[ -d "$source/.git" ] || skip "the source tarball is made from a git checkout"
command -v git >/dev/null || skip "git is needed"

# A checkout of the sources as they are now, built and used as the README
# shows.
mkdir "$work/checkout"
(cd "$source" && git ls-files -z | xargs -0 cp --parents -t "$work/checkout")
cd "$work/checkout"
git init -q && git add . &&
	git -c user.name=test -c user.email=test@pwfile.invalid commit -qm sources ||
	fail "no git checkout of the sources in $work/checkout"
cmake -B build -DPWFILE_TESTS=OFF >/dev/null &&
	cmake --build build -j >/dev/null &&
	./build/pwfile secret || fail "the README's example failed in $work/checkout"
(cd build && cpack --config CPackSourceConfig.cmake -G TGZ -B "$work/package" >/dev/null) ||
	fail "cpack made no source tarball"

tarball="$work/package/pwfile-$version.tar.gz"
contents=$(tar -tzf "$tarball" | grep -v '/$' | sort)
expected=$(git ls-files | sed "s|^|pwfile-$version/|" | sort)
[ "$contents" = "$expected" ] || fail "the source tarball holds:
$contents
where git tracks:
$expected"

tar -xzf "$tarball" -C "$work"
cmake -S "$work/pwfile-$version" -B "$work/unpacked" -DPWFILE_TESTS=OFF >/dev/null &&
	cmake --build "$work/unpacked" -j >/dev/null || fail "the unpacked sources do not build"
writes_password "$work/unpacked/pwfile"
