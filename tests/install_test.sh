#!/bin/sh
# SPDX-License-Identifier: ISC
# cmake --install puts the binary, the manual page and the licence in place,
# and nothing else, with --prefix and with DESTDIR; the installed binary
# works.
# Usage: install_test.sh BUILD_DIR
. "$(dirname "$0")/shell_checks.sh"
build=$1
source=$(dirname "$0")/..
# Recorded here, not in the build tree, whose uninstall undoes its user's
# own install alone.
export PWFILE_INSTALL_RECORD="$work/install_record.txt"

# expect_tree ROOT PREFIX: ROOT holds the binary, the manual page and the
# licence under PREFIX, with their modes, and nothing else. The mode is ls's,
# without the mark of an ACL or a security context after it.
expect_tree() {
	found=$(cd "$1" && find . ! -type d -exec ls -ld {} + | awk '{ print substr($1, 1, 10), $NF }' | sort -k 2)
	expected=$(printf -- '-rwxr-xr-x %s\n-rw-r--r-- %s\n-rw-r--r-- %s' "$2/bin/pwfile" \
		"$2/share/licenses/pwfile/LICENSE" "$2/share/man/man1/pwfile.1" | sort -k 2)
	[ "$found" = "$expected" ] || fail "installed in $1:
$found
expected:
$expected"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
expect_tree "$work/prefix" .
cmp -s "$source/LICENSE" "$work/prefix/share/licenses/pwfile/LICENSE" ||
	fail "the installed licence is not LICENSE"
writes_password "$work/prefix/bin/pwfile"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/pwfile >/dev/null
expect_tree "$work/stage" ./opt/pwfile
