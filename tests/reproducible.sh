#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds pwfile, its manual page and its packages twice and checks that the
# two builds are the same, bit for bit. The second differs from the first
# where one machine differs from another: it clones to another path, under
# umask 002 rather than 022, on tmpfs (/dev/shm) rather than the file
# system of TMPDIR; and, where it can, on another host name and as another
# user (uid 65534, nobody) when this runs as root, on a file system that
# lists each directory in reverse (disorderfs, where FUSE works), and with
# a clock seven hours ahead in another time zone (faketime), else a second
# later. Both take SOURCE_DATE_EPOCH from the environment or else from the
# last commit.
# Says how the builds differed, prints the sha256 sums of both, and the
# files that differ.
# Exits 77, naming what is missing, where the packages cannot be built.
# Usage: tests/reproducible.sh [CHECKOUT]    (default: the one this is in;
#        its last commit is built)
set -eu
checkout=$(cd "${1:-$(dirname "$0")/..}" && pwd)

# What the builds need beyond CMake and a compiler, said before both fail
# on it: small systems put BusyBox's tar, gzip and xargs first, which lack
# options that the packaging tools pass, or compress otherwise.
missing=
command -v git >/dev/null || missing="$missing, git"
tar --version 2>/dev/null | grep -qF '(GNU tar)' ||
	missing="$missing, GNU tar (cpack packs the tarballs, and dpkg-deb the Debian package, with it)"
gzip --version 2>/dev/null | grep -q '^gzip [0-9]' ||
	missing="$missing, GNU gzip (cpack compresses the tarballs and the manual page with it)"
for tool in dpkg-deb dpkg-shlibdeps; do
	command -v "$tool" >/dev/null || missing="$missing, $tool (dpkg-dev)"
done
command -v file >/dev/null ||
	missing="$missing, file (cpack -G DEB finds with it the programs whose libraries the package depends on)"
if command -v rpmbuild >/dev/null; then
	for tool in xargs:findutils grep:grep rm:coreutils; do
		"${tool%:*}" --version 2>/dev/null | grep -qF "(GNU ${tool#*:})" ||
			missing="$missing, GNU ${tool#*:} (rpmbuild's scripts call ${tool%:*} with GNU's options)"
	done
fi
if [ -n "$missing" ]; then
	echo "SKIP: building the packages needs ${missing#, }"
	exit 77
fi
scratch=$(mktemp -d)
second=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
mounted=
cleanup() {
	if [ -n "$mounted" ]; then
		fusermount -u "$mounted" || umount "$mounted"
	fi
	rm -rf "$scratch" "$second"
}
trap cleanup EXIT
# The other user reads the bundle of the last commit, which git clones
# without asking who owns it, as it would a repository.
chmod 755 "$scratch"
git -C "$checkout" bundle create -q "$scratch/commit.bundle" HEAD
chmod 644 "$scratch/commit.bundle"

# shellcheck disable=SC2016 # expanded by sh -c
# Run by sh -c: clones the bundle $1 into $2, builds there, and prints the
# sums of what it made.
build='set -eu
git -c advice.detachedHead=false clone -q "$1" "$2"
cmake -S "$2" -B "$2/build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$2/build" >/dev/null
cd "$2/build"
cpack -B "$2.packages" >/dev/null
cpack --config CPackSourceConfig.cmake -B "$2.packages" >/dev/null
cd "$2"
sha256sum build/pwfile build/pwfile.1
cd "$2.packages"
sha256sum ./*.*'

mkdir "$scratch/first"
(umask 022 && sh -c "$build" sh "$scratch/commit.bundle" "$scratch/first/clone") >"$scratch/first.sums"

# file_system DIR: the device or the kind of file system that holds DIR.
file_system() { df -P "$1" | awk 'NR == 2 { print $1 }'; }
differences="path, umask 002, file system $(file_system "$scratch") against $(file_system "$second")"
set --
if [ "$(id -u)" -eq 0 ] && unshare --uts true 2>/dev/null; then
	set -- unshare --uts sh -c 'hostname elsewhere.invalid && exec "$@"' sh
	differences="$differences, host name elsewhere.invalid against $(hostname)"
else
	differences="$differences; not another host name (that needs root and unshare)"
fi
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
	chown 65534:65534 "$second"
	set -- "$@" setpriv --reuid=65534 --regid=65534 --clear-groups
	differences="$differences, user $(id -nu 65534 2>/dev/null || echo 65534) against $(id -nu)"
else
	differences="$differences; not another user (that needs root and setpriv)"
fi
root=$second
if ! command -v disorderfs >/dev/null; then
	differences="$differences; not a reversed directory order (disorderfs is needed)"
else
	mkdir "$scratch/reversed"
	multi_user=no
	[ "$(id -u)" -ne 0 ] || multi_user=yes
	if disorderfs -q --multi-user=$multi_user --reverse-dirents=yes "$second" "$scratch/reversed" >"$scratch/disorderfs.log" 2>&1; then
		mounted=$scratch/reversed
		root=$mounted
		differences="$differences, directories listed in reverse (disorderfs)"
	else
		differences="$differences; not a reversed directory order (disorderfs: $(cat "$scratch/disorderfs.log"))"
	fi
fi
"$@" mkdir "$root/home" "$root/tmp"
if command -v faketime >/dev/null; then
	set -- "$@" faketime -f +7h
	differences="$differences, a clock 7 hours ahead (faketime) in UTC+14"
else
	sleep 1
	differences="$differences, a second later, in UTC+14; not a clock hours away (faketime is needed)"
fi
(
	umask 002
	cd /
	HOME=$root/home TMPDIR=$root/tmp TZ=XYZ-14 "$@" sh -c "$build" sh "$scratch/commit.bundle" "$root/a/clone/at/another/path"
) >"$scratch/second.sums"

echo "the second build differed from the first in: $differences"
echo "first build, in $scratch/first/clone:"
cat "$scratch/first.sums"
echo "second build, in $root/a/clone/at/another/path:"
cat "$scratch/second.sums"
if ! cmp -s "$scratch/first.sums" "$scratch/second.sums"; then
	echo "FAIL: the builds differ in:" >&2
	diff "$scratch/first.sums" "$scratch/second.sums" | sed -n 's/^> [0-9a-f]*  /  /p' >&2
	exit 1
fi
echo "the two builds are identical"
