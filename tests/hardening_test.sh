#!/bin/sh
# SPDX-License-Identifier: ISC
# pwfile is built with the hardening that distributions ask of a package,
# judged by what their checks judge, with g++ and clang alike: compiled
# with the stack protector (strong or all), _FORTIFY_SOURCE at level 2 or
# more in an optimized build, and -fstack-clash-protection and
# -fcf-protection where the compiler takes them for the target; linked as a
# position-independent executable with full RELRO and immediate binding.
# The compile is read from the build's compile_commands.json, the link from
# the program itself. Where a flag is given more than once, the last one
# counts, as it does for the compiler. Whether the program happens to call
# a function that _FORTIFY_SOURCE checks depends on its code and on the
# compiler, not on the build, and is not judged.
# Usage: hardening_test.sh BUILD_DIR
. "$(dirname "$0")/shell_checks.sh"
build=$1

command -v readelf >/dev/null || skip "readelf (binutils) is needed"
[ -f "$build/compile_commands.json" ] ||
	skip "no compile_commands.json: only the Makefile and Ninja generators write it"
compile=$(sed -n 's/^ *"command": "\(.*\)",$/\1/p' "$build/compile_commands.json" |
	grep -E -- ' -c .*/src/pwfile\.cpp(\\")?$') || fail "no compile of src/pwfile.cpp in $build/compile_commands.json"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
program=$build/pwfile

# last PATTERN: the last word of the compile that PATTERN (grep -E) matches
# whole, or nothing. The preprocessor's options that -Wp, passes on, as
# Fedora passes -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3, count as words.
last() {
	set -f
	# shellcheck disable=SC2086 # split into its words
	printf '%s\n' $compile |
		awk '/^-Wp,/ { n = split(substr($0, 5), word, ","); for (i = 1; i <= n; i++) print word[i]; next } 1' |
		grep -Ex -- "$1" | tail -n 1
}

# takes FLAG: the compiler compiles with FLAG for its target, without a
# warning; clang only warns of a flag that does nothing for the target.
takes() {
	set -- "$1" -Werror
	! "$compiler" --version 2>/dev/null | grep -q clang || set -- "$@" -Werror=unused-command-line-argument
	echo 'int main() { return 0; }' | "$compiler" "$@" -x c++ -c -o "$work/takes.o" - 2>/dev/null
}

case $(last '-fstack-protector(-strong|-all)?|-fno-stack-protector') in
-fstack-protector-strong | -fstack-protector-all) ;;
*) fail "not compiled with -fstack-protector-strong: $compile" ;;
esac
level=$(last '-[DU]_FORTIFY_SOURCE(=[0-9]+)?')
case $level in
-D_FORTIFY_SOURCE=[2-9]) ;;
*) fail "not compiled with _FORTIFY_SOURCE at level 2 or more: $compile" ;;
esac
case $(last '-O[0-9gsz]*|-Ofast') in
'' | -O0) fail "_FORTIFY_SOURCE does nothing without optimization: $compile" ;;
esac
if takes -fstack-clash-protection; then
	[ "$(last '-f(no-)?stack-clash-protection')" = -fstack-clash-protection ] ||
		fail "not compiled with -fstack-clash-protection, which $compiler takes: $compile"
fi
if takes -fcf-protection; then
	case $(last '-fcf-protection(=[a-z]+)?') in
	-fcf-protection | -fcf-protection=full) ;;
	*) fail "not compiled with -fcf-protection, which $compiler takes: $compile" ;;
	esac
fi

# Loaded anywhere (PIE), with the relocations made read-only (RELRO) once
# they are all resolved at start-up (BIND_NOW).
header=$(readelf -hW "$program") || fail "readelf cannot read $program"
dynamic=$(readelf -dW "$program")
printf '%s\n' "$header" | grep -Eq '^ *Type: +DYN ' &&
	printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS_1\) +Flags: .*\bPIE\b' ||
	fail "$program is not a position-independent executable"
readelf -lW "$program" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\) +.*\bBIND_NOW\b|\(FLAGS_1\) +Flags: .*\bNOW\b' ||
	fail "$program is not bound at start-up (BIND_NOW):
$dynamic"
# shellcheck disable=SC2046 # a flag that is not given is no word
echo "hardened:" $(last '-fstack-protector(-strong|-all)?') "$level" $(last '-f(no-)?stack-clash-protection') \
	$(last '-fcf-protection(=[a-z]+)?') "PIE, full RELRO, BIND_NOW"
