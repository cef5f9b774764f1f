#!/bin/sh
# SPDX-License-Identifier: ISC
# Flags that a user or a distribution's build tools pass in CPPFLAGS,
# CXXFLAGS and LDFLAGS reach the compile and the link, next to pwfile's own
# hardening; a _FORTIFY_SOURCE level of the user's replaces pwfile's
# without a warning, which -Werror would make an error. The link's
# hardening is judged by the program it made, as compilers spell it
# differently (clang passes -Xlinker -z -Xlinker now).
# Usage: build_flags_test.sh SOURCE_DIR    (with the compiler in CXX)
. "$(dirname "$0")/shell_checks.sh"
source=$1

command -v readelf >/dev/null || skip "readelf (binutils) is needed"

CPPFLAGS="-D_FORTIFY_SOURCE=3 -DFROM_CPPFLAGS" CXXFLAGS="-Werror -DFROM_CXXFLAGS" \
	LDFLAGS="-Wl,-z,defs" cmake -S "$source" -B "$work/build" -DPWFILE_TESTS=OFF >/dev/null ||
	fail "configure failed"
commands=$(cmake --build "$work/build" --verbose) || fail "build failed:
$commands"
compile=$(printf '%s\n' "$commands" | grep -F -- ' -c ') || fail "no compile in:
$commands"
link=$(printf '%s\n' "$commands" | grep -F -- '-o pwfile ') || fail "no link in:
$commands"
for flag in -DFROM_CPPFLAGS -DFROM_CXXFLAGS -D_FORTIFY_SOURCE=3 -fstack-protector-strong; do
	printf '%s\n' "$compile" | grep -qF -- "$flag" || fail "$flag is not in: $compile"
done
printf '%s\n' "$compile" | grep -qF -- -D_FORTIFY_SOURCE=2 && fail "pwfile's own level stayed: $compile"
printf '%s\n' "$link" | grep -qF -- -Wl,-z,defs || fail "-Wl,-z,defs is not in: $link"
# Full RELRO: relocations made read-only after they are all resolved, at
# start-up.
readelf -lW "$work/build/pwfile" | grep -q GNU_RELRO || fail "pwfile has no RELRO segment"
readelf -d "$work/build/pwfile" | grep -Eq '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags: NOW' ||
	fail "pwfile is not bound at start-up (BIND_NOW):
$(readelf -d "$work/build/pwfile")"
writes_password "$work/build/pwfile"
