#!/bin/sh
# SPDX-License-Identifier: ISC
# cmake --install puts the binary and the manual page in place, and nothing
# else, with --prefix and with DESTDIR; the installed binary works.
# Usage: install_test.sh BUILD_DIR
. "$(dirname "$0")/shell_checks.sh"
build=$1

# expect_tree ROOT PREFIX: ROOT holds the binary and the manual page under
# PREFIX, with their modes, and nothing else.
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
writes_password "$work/prefix/bin/pwfile"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/pwfile >/dev/null
expect_tree "$work/stage" ./opt/pwfile
