#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds pwfile, its manual page and its packages twice and checks that the
# two builds are the same, bit for bit. The builds differ in what should not
# matter: two clones at different paths (the second on /dev/shm, another
# file system, where it can), made at different times, cloned, configured,
# built and packed under umask 022 and 002. Both take SOURCE_DATE_EPOCH
# from the environment or else from the last commit. Prints the sha256 sums
# of both builds, and the files that differ.
# Usage: tests/reproducible.sh [CHECKOUT]    (default: the one this is in;
#        its last commit is built)
set -eu
checkout=$(cd "${1:-$(dirname "$0")/..}" && pwd)
first=$(mktemp -d)
second=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$first" "$second"' EXIT

# build DIR UMASK: clones into DIR and builds there.
build() {
	(
		umask "$2"
		git clone -q "$checkout" "$1"
		cmake -S "$1" -B "$1/build" -DPWFILE_TESTS=OFF >/dev/null
		cmake --build "$1/build" >/dev/null
		cd "$1/build"
		cpack -B "$1.packages" >/dev/null
		cpack --config CPackSourceConfig.cmake -B "$1.packages" >/dev/null
	)
	(cd "$1" && sha256sum build/pwfile build/pwfile.1) &&
		(cd "$1.packages" && sha256sum ./*.*)
}

build "$first/clone" 022 >"$first/sums"
sleep 1
build "$second/a/clone/at/another/path" 002 >"$second/sums"

echo "first build, in $first/clone:"
cat "$first/sums"
echo "second build, in $second/a/clone/at/another/path:"
cat "$second/sums"
if ! cmp -s "$first/sums" "$second/sums"; then
	echo "FAIL: the builds differ in:" >&2
	diff "$first/sums" "$second/sums" | sed -n 's/^> [0-9a-f]*  /  /p' >&2
	exit 1
fi
echo "the two builds are identical"
