#!/bin/sh
# SPDX-License-Identifier: ISC
# cmake --build build --target uninstall undoes the user's install and
# nothing else: each install below, into a scratch tree that may hold
# files and directories of its own already, as /usr/local/bin does, is
# undone to leave the tree as it was, directories that the install made
# included. The packages made from the build and the tests of the install
# and the packages, run between the install and the uninstall, install
# into trees of their own and leave the user's record alone. The machine's
# /usr/local is never touched.
# Usage: uninstall_test.sh SOURCE_DIR VERSION    (with the compiler in CXX)
. "$(dirname "$0")/shell_checks.sh"
source=$1
version=$2
tests=$(cd "$(dirname "$0")" && pwd)
# What it judges is CMake's, the same for every target.
[ -z "${PWFILE_EMULATOR-}" ] || skip "CMake installs and uninstalls alike for every target: the native builds run it"

copy_sources "$source" "$work/tree"
build=$work/tree/build
{ cmake -S "$work/tree" -B "$build" -DBUILD_TESTING=OFF && cmake --build "$build"; } >/dev/null ||
	fail "cannot build the sources"
record=$build/install_record.txt

# listing DIR: each entry under DIR, with its type and mode.
listing() { (cd "$1" && find . -exec stat -c '%F %a %n' {} + | sort -k 3); }

# What pwfile would install in the machine's /usr/local, as it is now.
machine() {
	for file in bin/pwfile share/man/man1/pwfile.1 share/licenses/pwfile; do
		stat -c '%F %a %i %Y %n' "/usr/local/$file" 2>/dev/null || echo "no /usr/local/$file"
	done
}
machine_before=$(machine)

# packaged: makes the packages and runs the tests of the install and the
# packages on the build, each of which may skip; the user's record stays
# as it is.
packaged() {
	cp "$record" "$work/record"
	for kind in tgz make-deb deb rpm; do
		status=0
		said=$(sh "$tests/package_test.sh" "$kind" "$work/tree" "$build" "$version" 2>&1) || status=$?
		[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "package_test.sh $kind:
$said"
	done
	said=$(sh "$tests/install_test.sh" "$build" 2>&1) || fail "install_test.sh:
$said"
	cmp -s "$record" "$work/record" || fail "packaging and the tests changed the record of the user's install:
$(diff "$work/record" "$record")"
}

# user_file ROOT: a manual page of another package, which its user put in
# a directory that the install made.
user_file() {
	mkdir -p "$1/share/man/man1"
	echo other >"$1/share/man/man1/other.1"
}

# Each case: its name, what its tree holds before (run in the tree), the
# install (run in $work, with the tree in $root), and what is done between
# the install and the uninstall.
while IFS='|' read -r name before install between; do
	root=$work/$name
	mkdir "$root"
	(cd "$root" && eval "$before") || fail "$name: cannot prepare the tree"
	cp -a "$root" "$root.expected"
	(eval "$install") >/dev/null || fail "$name: the install failed: $install"
	[ -n "$(find "$root" -type f -name pwfile)" ] || fail "$name: the install put no pwfile in $root"
	eval "$between"
	said=$(cmake --build "$build" --target uninstall 2>&1) || fail "$name: the uninstall failed:
$said"
	[ "$(listing "$root")" = "$(listing "$root.expected")" ] || fail "$name: the uninstall left:
$(listing "$root")
where there was:
$(listing "$root.expected")"
done <<'CASES'
prefix|mkdir bin && echo other >bin/other|cmake --install "$build" --prefix "$root"|packaged
destdir|mkdir -p usr/local/bin|DESTDIR=$root cmake --install "$build"|
install_target||DESTDIR=$root cmake --build "$build" --target install|
twice|mkdir -p share/man|cmake --install "$build" --prefix "$root" && cmake --install "$build" --prefix "$root"|
user_file_kept||cmake --install "$build" --prefix "$root"|user_file "$root" && user_file "$root.expected"
CASES

[ "$(machine)" = "$machine_before" ] || fail "the machine's /usr/local changed:
$machine_before
is now:
$(machine)"
