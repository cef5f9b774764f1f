#!/bin/sh
# SPDX-License-Identifier: ISC
# Configuring a checkout needs CMake and a compiler, not git. The packages
# are dated SOURCE_DATE_EPOCH, else the last commit, else the time of a
# file; where git is missing or refuses the checkout, configure says
# nothing of it and takes the file's time. Without GoogleTest pwfile builds
# and works, and the tests are left out: a test run then fails and says what
# to install, unless the tests were turned off (BUILD_TESTING, which
# packagers' tools set), when there are none.
# Usage: configure_test.sh SOURCE_DIR CASE, where CASE is
#   dates          the three sources of the date, with git and without it
#   untrusted      a checkout that another user owns, which git refuses (root)
#   no_googletest  GoogleTest cannot be found, and the tests are wanted
#   testing_off    GoogleTest cannot be found, and the tests are turned off
# (with the compiler in CXX)
. "$(dirname "$0")/shell_checks.sh"
source=$1
case=$2

# without_googletest ARGUMENT...: configures the sources with ARGUMENTs, as
# where GoogleTest is not installed, into $work/build, which it builds, and
# checks the pwfile built there; sets said to what configure said.
without_googletest() {
	said=$(cmake -S "$source" -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" 2>&1) ||
		fail "configure failed without GoogleTest: $said"
	cmake --build "$work/build" >/dev/null || fail "no build without GoogleTest"
	writes_password "$work/build/pwfile"
}

case $case in
no_googletest)
	without_googletest
	printf '%s\n' "$said" | grep -q 'Tests are not built: GoogleTest is missing (on Debian: apt-get install libgtest-dev)' ||
		fail "configure did not say that the tests need libgtest-dev:
$said"
	if ran=$(ctest --test-dir "$work/build" --output-on-failure 2>&1); then
		fail "the tests passed without GoogleTest:
$ran"
	fi
	printf '%s\n' "$ran" | grep -q 'FAIL: no tests were built: GoogleTest is missing' ||
		fail "the test run did not say that GoogleTest is missing:
$ran"
	exit 0
	;;
testing_off)
	without_googletest -DBUILD_TESTING=OFF
	! printf '%s\n' "$said" | grep -q 'Tests are not built' ||
		fail "configure spoke of tests that were turned off:
$said"
	listed=$(ctest --test-dir "$work/build" -N 2>&1)
	printf '%s\n' "$listed" | grep -qx 'Total Tests: 0' || fail "tests turned off, but there are:
$listed"
	exit 0
	;;
esac

command -v git >/dev/null || skip "git is needed to make a checkout"
if [ "$case" = untrusted ] && [ "$(id -u)" -ne 0 ]; then
	skip "only root can give a checkout to another user"
fi
unset SOURCE_DATE_EPOCH
commit=1700000000
file=1600000000

checkout="$work/checkout"
copy_sources "$source" "$checkout"
git -C "$checkout" init -q && git -C "$checkout" add . &&
	GIT_COMMITTER_DATE=@$commit git -C "$checkout" -c user.name=test \
		-c user.email=test@pwfile.invalid commit -qm sources ||
	fail "no git checkout in $checkout"
# POSIX touch takes no epoch: this is $file.
TZ=UTC0 touch -t 202009131226.40 "$checkout/cmake/packaging.cmake"

# configures WHAT EPOCH [ARGUMENT...]: configuring the checkout succeeds,
# with nothing on standard error, and dates the packages EPOCH. The build
# tree is configured again each time, as the date is.
configures() {
	what=$1
	epoch=$2
	shift 2
	cmake -S "$checkout" -B "$work/build" -DBUILD_TESTING=OFF "$@" >/dev/null 2>"$work/errors" ||
		fail "configure failed $what: $(cat "$work/errors")"
	[ ! -s "$work/errors" ] || fail "configure $what said: $(cat "$work/errors")"
	dated=$(sed -n 's/^set(CPACK_PWFILE_SOURCE_DATE_EPOCH "\(.*\)")$/\1/p' "$work/build/CPackConfig.cmake")
	[ "$dated" = "$epoch" ] || fail "configure $what dated the packages '$dated', not $epoch"
}

case $case in
dates)
	configures "with git" $commit
	(
		export SOURCE_DATE_EPOCH=1234567890
		configures "with SOURCE_DATE_EPOCH" 1234567890
	)
	configures "without git" $file -DCMAKE_DISABLE_FIND_PACKAGE_Git=ON
	;;
untrusted)
	chown -R 65534:65534 "$checkout"
	if git -C "$checkout" log -1 >/dev/null 2>&1; then
		skip "git trusts a checkout that another user owns here (safe.directory)"
	fi
	configures "in a checkout that git refuses" $file
	;;
*)
	fail "no such case: $case"
	;;
esac
