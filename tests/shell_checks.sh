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
# A program built for another architecture runs under the emulator that
# PWFILE_EMULATOR names, as a CMake list: words separated by semicolons.
writes_password() {
	program=$1
	shell_ifs=$IFS
	IFS=';'
	set -f
	# shellcheck disable=SC2086 # split into the emulator's words
	set -- ${PWFILE_EMULATOR-} "$program" "$work/password"
	set +f
	IFS=$shell_ifs
	"$@" || fail "$program exited $?"
	LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$work/password" || fail "no password from $program"
	[ "$(wc -c <"$work/password")" -eq 10 ] || fail "password from $program is not ten bytes"
	rm "$work/password"
}
