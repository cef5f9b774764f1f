#!/bin/sh
# SPDX-License-Identifier: ISC
# A power-cut test killed midway, as a time limit kills it (SIGKILL, which
# no trap sees), leaves nothing behind: no mount, no loop device, no
# process, no file; an empty directory at most.
# Usage: killed_test.sh CUT_POWER PWFILE...   (as for power_cut_test.sh)
. "$(dirname "$0")/shell_checks.sh" || exit 1
require_root_tests
[ "$(id -u)" -eq 0 ] || skip "mounting file systems needs root"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is needed (on Debian: e2fsprogs)"
command -v losetup >/dev/null || skip "losetup is needed to list the loop devices (on Debian: mount)"
tmp=$work/tmp
mkdir "$tmp"

# What the test left: mounts, processes, and loop devices on the file
# system that holds its disk images, a tmpfs of its own. Once its mounts
# are gone its paths no longer name those files, so the loop devices are
# told by that file system's device number, which none other can take
# while a loop device holds a file of it. In a chroot, a loop device names
# its file by its path outside.
image_device() {
	losetup --list --noheadings --output BACK-MAJ:MIN,BACK-FILE |
		awk -v tmp="$tmp/" 'index($2, tmp) { print $1; exit }'
}
loops() {
	losetup --list --noheadings --output NAME,BACK-MAJ:MIN | awk -v images="$images" '$2 == images'
}
mounts() {
	grep -F " $tmp/" /proc/self/mountinfo || :
}
processes() {
	grep -lF "$tmp" /proc/[0-9]*/environ 2>/dev/null || :
}

# running PID: whether the child PID runs, not yet ended, if not yet waited
# for.
running() {
	state=
	{ read -r _ _ state _ </proc/"$1"/stat; } 2>/dev/null && [ "$state" != Z ]
}

TMPDIR=$tmp PWFILE_ROOT_TESTS=1 bash "$(dirname "$0")/power_cut_test.sh" ext4 "$@" \
	>"$work/out" 2>&1 </dev/null &
test_pid=$!
waited=0
while images=$(image_device) && [ -z "$images" ]; do
	if ! running "$test_pid"; then
		status=0
		wait "$test_pid" || status=$?
		[ $status -ne 77 ] || skip "the power-cut test skipped: $(grep '^SKIP: ' "$work/out")"
		fail "the power-cut test ended ($status) before it set up a loop device: $(cat "$work/out")"
	fi
	waited=$((waited + 1))
	[ $waited -lt 600 ] || fail "the power-cut test set up no loop device within 60 s"
	sleep 0.1
done
kill -KILL "$test_pid"
wait "$test_pid" 2>/dev/null || :

# The kernel takes the namespace down, and with it the mounts and the loop
# devices, a moment later.
waited=0
while [ -n "$(loops)$(mounts)$(processes)" ]; do
	waited=$((waited + 1))
	[ $waited -lt 100 ] ||
		fail "a killed power-cut test left: loop devices on: $(loops); mounts: $(mounts); processes: $(processes)"
	sleep 0.1
done
[ -z "$(find "$tmp" ! -type d)" ] || fail "a killed power-cut test left files: $(find "$tmp" ! -type d)"
echo "killed after it set up a loop device, it left nothing but: $(find "$tmp" -mindepth 1)"
