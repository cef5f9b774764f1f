#!/bin/sh
# cmake --install puts the binary and the manual page in place, and nothing
# else, with --prefix and with DESTDIR; the installed binary works.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# expect_tree ROOT: ROOT holds exactly the two files, with their modes.
expect_tree() {
	found=$(cd "$1" && find . ! -type d -printf '%m %p\n' | sort)
	expected=$(printf '644 %s\n755 %s' "$2/share/man/man1/pwfile.1" "$2/bin/pwfile")
	[ "$found" = "$expected" ] || fail "installed in $1:
$found
expected:
$expected"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
expect_tree "$work/prefix" .
"$work/prefix/bin/pwfile" "$work/password" || fail "installed pwfile exited $?"
LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$work/password" || fail "no password written"
[ "$(wc -c <"$work/password")" -eq 10 ] || fail "password is not ten bytes"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/pwfile >/dev/null
expect_tree "$work/stage" ./opt/pwfile

echo "install: 2 passed, 0 failed"
