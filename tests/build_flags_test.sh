#!/bin/sh
# SPDX-License-Identifier: ISC
# pwfile is hardened as HACKING.md says: compiled with
# -fstack-protector-strong, -fstack-clash-protection, -fcf-protection (on
# x86, the one target of it) and -D_FORTIFY_SOURCE=2, linked with full RELRO
# and immediate binding. Flags that a user or a distribution's build tools
# pass in CPPFLAGS, CXXFLAGS and LDFLAGS reach the compile and the link
# next to that hardening, and a _FORTIFY_SOURCE level of the user's, as
# Debian passes it in CPPFLAGS or Fedora in CXXFLAGS, replaces pwfile's
# without a warning, which -Werror would make an error. The link's
# hardening is judged by the program it made, as compilers spell it
# differently (clang passes -Xlinker -z -Xlinker now).
# Usage: build_flags_test.sh SOURCE_DIR    (with the compiler in CXX)
. "$(dirname "$0")/shell_checks.sh"
source=$1

command -v readelf >/dev/null || skip "readelf (binutils) is needed"

# has WHAT TEXT FLAG...: each FLAG is a word of TEXT.
has() {
	for flag in $3; do
		printf ' %s ' "$2" | grep -qF -- " $flag " || fail "$flag is not in the $1: $2"
	done
}

# Each build: its name, its CPPFLAGS, CXXFLAGS and LDFLAGS, the words that
# its compile and its link must hold beside pwfile's hardening, and the
# _FORTIFY_SOURCE level that must be gone.
while IFS='|' read -r name cppflags cxxflags ldflags compiled linked replaced; do
	(
		unset CPPFLAGS CXXFLAGS LDFLAGS
		[ -z "$cppflags" ] || export CPPFLAGS="$cppflags"
		[ -z "$cxxflags" ] || export CXXFLAGS="$cxxflags"
		[ -z "$ldflags" ] || export LDFLAGS="$ldflags"
		cmake -S "$source" -B "$work/$name" -DBUILD_TESTING=OFF >/dev/null
	) || fail "configure failed for the $name build"
	build="$work/$name"
	commands=$(cmake --build "$build" --verbose) || fail "the $name build failed:
$commands"
	compile=$(printf '%s\n' "$commands" | grep -F -- ' -c ' | grep -F -- pwfile.cpp) ||
		fail "no compile in the $name build:
$commands"
	# The link names pwfile as its output, at the end of the line or
	# before more words: CMake 3.31 ends the line with it, 3.25 does not.
	link=$(printf '%s\n' "$commands" | grep -E -- '-o pwfile( |$)') || fail "no link in the $name build:
$commands"

	hardening="-fstack-protector-strong -fstack-clash-protection"
	compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
	case $("$compiler" -dumpmachine) in
	x86_64-* | i[3-6]86-* | x86-*) hardening="$hardening -fcf-protection" ;;
	esac
	has "$name build's compile" "$compile" "$hardening $compiled"
	has "$name build's link" "$link" "$linked"
	[ -z "$replaced" ] || ! printf '%s\n' "$compile" | grep -qF -- "$replaced" ||
		fail "$replaced stayed in the $name build's compile: $compile"
	# Full RELRO: relocations made read-only after they are all resolved,
	# at start-up.
	readelf -lW "$build/pwfile" | grep -q GNU_RELRO || fail "the $name build's pwfile has no RELRO segment"
	readelf -d "$build/pwfile" | grep -Eq '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags: NOW' ||
		fail "the $name build's pwfile is not bound at start-up (BIND_NOW):
$(readelf -d "$build/pwfile")"
	writes_password "$build/pwfile"
	rm -rf "$build"
done <<'BUILDS'
own||||-D_FORTIFY_SOURCE=2||
debian|-D_FORTIFY_SOURCE=3 -DFROM_CPPFLAGS|-Werror -DFROM_CXXFLAGS|-Wl,-z,defs|-D_FORTIFY_SOURCE=3 -DFROM_CPPFLAGS -DFROM_CXXFLAGS|-Wl,-z,defs|-D_FORTIFY_SOURCE=2
fedora||-Werror -Wp,-D_FORTIFY_SOURCE=3|-Wl,-z,defs|-Wp,-D_FORTIFY_SOURCE=3|-Wl,-z,defs|-D_FORTIFY_SOURCE=2
BUILDS
