# SPDX-License-Identifier: ISC
# Sourced by the shell tests: a scratch directory, removed on exit, and the
# checks they share.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

skip() {
	echo "SKIP: $*"
	exit 77
}

# writes_password PROGRAM: PROGRAM writes ten letters and digits to a file.
writes_password() {
	"$1" "$work/password" || fail "$1 exited $?"
	LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$work/password" || fail "no password from $1"
	[ "$(wc -c <"$work/password")" -eq 10 ] || fail "password from $1 is not ten bytes"
	rm "$work/password"
}
