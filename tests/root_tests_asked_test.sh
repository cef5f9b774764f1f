#!/bin/sh
# SPDX-License-Identifier: ISC
# The tests that change the machine (mounts, loop devices, kernel settings)
# run only when asked for with PWFILE_ROOT_TESTS=1, so that a plain test
# run, even as root, changes nothing: unasked, or asked otherwise, each
# skips at once, saying how to run it, whoever runs it.
# Usage: root_tests_asked_test.sh SOURCE_DIR ROOT_TESTS CUT_POWER PWFILE
#   ROOT_TESTS is the built program of the GoogleTest tests that change
#   the machine; CUT_POWER and PWFILE are as for power_cut_test.sh.
. "$(dirname "$0")/shell_checks.sh" || exit 1
source=$1 root_tests=$2 cut_power=$3 pwfile=$4
reason='SKIP: it changes the machine (mounts, loop devices, kernel settings): run it as root with PWFILE_ROOT_TESTS=1 ctest --test-dir build -L root'

# unasked SETTING COMMAND...: runs COMMAND with PWFILE_ROOT_TESTS unset, or
# set to SETTING, into $work/out, and returns its status.
unasked() {
	(
		if [ "$1" = unset ]; then
			unset PWFILE_ROOT_TESTS
		else
			PWFILE_ROOT_TESTS=$1
			export PWFILE_ROOT_TESTS
		fi
		shift
		"$@" >"$work/out" 2>&1 </dev/null
	)
}

# Each script, with the arguments of a case, that changes the machine.
scripts="'power_cut_test.sh ext4' 'power_cut_test.sh overlay' \
	'crash_test.sh points xfs' 'crash_test.sh replaced ext4_without_journal' \
	killed_test.sh 'filesystems_test.sh bindfs' 'filesystems_test.sh full_ext4' \
	'filesystems_test.sh link_into_tmpfs' 'block_replay_test.sh ext4' \
	'network_fs_test.sh smb cases' 'network_fs_test.sh sshfs killed'"
# A script that asks for root tests, or shares what asks, is in the list.
for script in "$source/tests/"*.sh; do
	name=${script##*/}
	case $name in
	shell_checks.sh | power_cut_common.sh | mounted.sh | root_tests_asked_test.sh) continue ;;
	esac
	grep -q 'require_root_tests\|power_cut_common\.sh\|mounted\.sh' "$script" || continue
	case $scripts in
	*"$name"*) ;;
	*) fail "$name changes the machine, and is not in the list of $0" ;;
	esac
done

for setting in unset '' 0 yes; do
	eval "set -- $scripts"
	for script; do
		# shellcheck disable=SC2086 # the script and its first arguments
		set -- bash "$source/tests/"$script "$cut_power" "$pwfile"
		status=0
		unasked "$setting" "$@" || status=$?
		[ $status -eq 77 ] && grep -Fqx "$reason" "$work/out" ||
			fail "$script with PWFILE_ROOT_TESTS $setting exited $status, saying: $(cat "$work/out")"
	done
	# Every case skips, none runs.
	status=0
	unasked "$setting" run_built "$root_tests" || status=$?
	[ $status -eq 0 ] && grep -Fqx "${reason#SKIP: }" "$work/out" &&
		grep -q '^\[  SKIPPED \]' "$work/out" && ! grep -q '^\[       OK \]' "$work/out" &&
		! grep -q '^\[  FAILED  \]' "$work/out" ||
		fail "$root_tests with PWFILE_ROOT_TESTS $setting exited $status, saying: $(cat "$work/out")"
done
echo "unasked, each test that changes the machine skips"
