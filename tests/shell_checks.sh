# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# Sourced by the shell tests: a scratch directory, removed on exit, and the
# checks they share.
set -eu
work=$(mktemp -d)
# Whatever a test left read-only in it goes too.
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
umask 022

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

skip() {
	echo "SKIP: $*"
	exit 77
}

# A test that changes the machine (mounts, loop devices, kernel settings)
# runs only when asked for, so that the tests' plain run changes nothing
# outside the build tree. The gtest tests' root_tests_refused (harness.hpp)
# gives the same reason.
require_root_tests() {
	[ "${PWFILE_ROOT_TESTS-}" = 1 ] ||
		skip "it changes the machine (mounts, loop devices, kernel settings): run it as root with PWFILE_ROOT_TESTS=1 ctest --test-dir build -L root"
}

# run_built PROGRAM ARG...: runs a program of this build. One built for
# another architecture runs under the emulator that PWFILE_EMULATOR names,
# as a CMake list: words separated by semicolons.
run_built() {
	shell_ifs=$IFS
	IFS=';'
	set -f
	# shellcheck disable=SC2086 # split into the emulator's words
	set -- ${PWFILE_EMULATOR-} "$@"
	set +f
	IFS=$shell_ifs
	"$@"
}

# writes_password PROGRAM: PROGRAM writes ten letters and digits to a file.
writes_password() {
	run_built "$1" "$work/password" || fail "$1 exited $?"
	LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$work/password" || fail "no password from $1"
	[ "$(wc -c <"$work/password")" -eq 10 ] || fail "password from $1 is not ten bytes"
	rm "$work/password"
}

# copy_sources SOURCE_DIR DEST: copies the sources in SOURCE_DIR, the files
# that git tracks or, in an unpacked source tarball, that its MANIFEST lists,
# into DEST, writable whatever their modes in SOURCE_DIR. Skips where it
# cannot tell them.
copy_sources() {
	if [ -e "$1/.git" ]; then
		command -v git >/dev/null || skip "git is needed to list the sources in $1"
		git -C "$1" -c core.quotePath=false ls-files >"$work/sources" ||
			skip "git cannot list the sources in $1"
	elif [ -f "$1/MANIFEST" ]; then
		cp "$1/MANIFEST" "$work/sources"
	else
		skip "$1 is neither a git checkout nor an unpacked source tarball"
	fi
	# CMake's tar takes a list of names, one a line, as POSIX tools do not;
	# a name that starts with - must be marked as a name. Unlike cp
	# --parents it makes the directories writable, even where SOURCE_DIR's
	# are not.
	sed 's/^-/--add-file=-/' "$work/sources" >"$work/names"
	mkdir -p "$2"
	if ! (cd "$1" && cmake -E tar cf "$work/sources.tar" --files-from="$work/names") ||
		! (cd "$2" && cmake -E tar xf "$work/sources.tar"); then
		fail "cannot copy the sources of $1"
	fi
	rm "$work/sources" "$work/names" "$work/sources.tar"
	chmod -R u+w "$2"
}
