#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# pwfile on real file systems, each mounted in a mount namespace of the
# test's own, so that every mount goes with it, and on loop devices that
# are freed with their mounts (autoclear).
# Usage: filesystems_test.sh CASE PWFILE_TESTS PWFILE
#   CASE is one of:
#   bindfs: the tables of pwfile_tests (PWFILE_TESTS) that make and rewrite
#     files, run with their scratch directories on bindfs, a FUSE file
#     system that makes no unnamed files: pwfile then makes a new name at
#     once, as its users meet it there, not only where a fault is injected.
#   full_ext4, full_xfs, full_bindfs: a new name on a file system with no
#     room for it ends with a failure and no name, whatever step ran out of
#     room.
#   link_into_tmpfs: a symbolic link on ext4 to a name not yet made on a
#     tmpfs; the password must not reach the ext4 disk, not even in a file
#     that was thrown away.
#   PWFILE is the built pwfile.
case=$1 pwfile_tests=$2 pwfile=$3
. "$(dirname "$0")/shell_checks.sh" || exit 1
if [ "${PWFILE_IN_NAMESPACE-}" != yes ]; then
	require_root_tests
	[ "$(id -u)" -eq 0 ] || skip "mounting file systems needs root"
	command -v unshare >/dev/null || skip "unshare (util-linux) is needed"
	# A chroot whose root is no mount point cannot make its mounts private.
	unshare --mount --propagation private true 2>/dev/null ||
		skip "unshare cannot make a mount namespace here"
	# The run in the namespace has a scratch directory of its own.
	rm -rf "$work"
	trap - EXIT
	PWFILE_IN_NAMESPACE=yes exec unshare --mount --propagation private bash "$0" "$@"
fi

# Whatever is mounted, unmounted last first, at exit, after a failure too;
# the tests that run on a mount end first.
mounts=()
tests_pid=
cleanup() {
	set +e
	[ -z "$tests_pid" ] || { kill "$tests_pid" && wait "$tests_pid"; }
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		umount "${mounts[i]}" || umount -l "${mounts[i]}"
	done
	chmod -R u+w "$work"
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# mount_on DIR MOUNT...: runs MOUNT, which mounts something on DIR, and
# unmounts it at exit.
mount_on() {
	local dir=$1
	shift
	mkdir -p "$dir"
	"$@" || return
	mounts+=("$dir")
}

# The disk images live in memory: a tmpfs of the test's own.
images() {
	mount_on "$work/memory" mount -t tmpfs -o mode=0700 pwfile-test "$work/memory" ||
		skip "cannot mount a tmpfs here"
}

# make_disk TYPE SIZE MKFS...: a fresh disk of SIZE, made by MKFS, on a loop
# device, mounted on $work/disk.
make_disk() {
	local type=$1 size=$2
	shift 2
	command -v "$1" >/dev/null || skip "$1 is needed"
	command -v losetup >/dev/null || skip "losetup is needed (on Debian: mount)"
	images
	image=$work/memory/$type.img
	truncate -s "$size" "$image"
	"$@" "$image" >/dev/null || fail "$* $image failed"
	mount_on "$work/disk" mount -t "$type" -o loop "$image" "$work/disk" ||
		skip "cannot mount $type on a loop device here"
}

unmount_disk() {
	umount "$work/disk" || fail "cannot unmount $work/disk"
	unset 'mounts[-1]'
}

# listing DIR: what DIR holds, each name with its inode, mode, links, size
# and time of change, and then the contents of its files.
listing() {
	find "$1" -mindepth 1 -printf '%f %i %m %n %s %C@\n' | sort
	find "$1" -mindepth 1 -type f -exec cat {} +
}

# run_pwfile PATH: runs pwfile on PATH; status is its exit status.
run_pwfile() {
	status=0
	"$pwfile" "$1" </dev/null || status=$?
}

# fails_without_name STATUS PATH DIR: a run on PATH, a new name in DIR as
# another mount may show it, exits STATUS and leaves DIR as it was, with
# no name.
fails_without_name() {
	local listed
	listed=$(listing "$3")
	run_pwfile "$2"
	[ ! -e "$3/${2##*/}" ] ||
		fail "a name was left on a full disk, status $status: $(listing "$3" | grep "^${2##*/} ")"
	[ $status -eq "$1" ] || fail "status $status on a full disk, not $1"
	[ "$(listing "$3")" = "$listed" ] || fail "the directory changed"
}

# The tables: every test of pwfile_tests that makes, rewrites or fails to
# write a file, with $TMPDIR on bindfs. A table's cases that aim at the
# link of an unnamed file, which no run makes here, say that they were
# not run.
# They are every test but those that make no file where TMPDIR is, so
# that a new suite runs there unless it is left out here: the documents,
# the byte-to-symbol mapping, start-up and imports, the reader of strace's
# logs, and the statistical test, whose thousands of runs the tables'
# runs there already cover in kind.
tables='*-documentation.*:mapping.*:startup.*:getentropy_shim.*:large_files.*'
tables=$tables':trace_reader.*:environment.pwfile_imports_no_way_to_read_it'
tables=$tables':randomness.every_symbol_is_equally_likely_at_every_position'
on_bindfs() {
	command -v bindfs >/dev/null || skip "bindfs is needed (on Debian: bindfs)"
	[ -c /dev/fuse ] || skip "/dev/fuse is needed to mount bindfs"
	command -v strace >/dev/null || skip "strace is needed to see that bindfs makes no unnamed files"
	mkdir "$work/under"
	# Others search the path to the mount, as the runs as another user do.
	chmod 755 "$work"
	mount_on "$work/bindfs" bindfs "$work/under" "$work/bindfs" ||
		skip "cannot mount bindfs here"
	# As /tmp is: the runs as another user make their files there too.
	chmod 1777 "$work/bindfs"
	if command -v setpriv >/dev/null &&
		! setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$work/bindfs"; then
		echo "NOTE: user 65534 cannot reach $work/bindfs: its runs use another directory"
	fi
	# Else the test would not show what it is for. LeakSanitizer, in a
	# build with the sanitizers, cannot run under strace.
	ASAN_OPTIONS=detect_leaks=0 strace -o "$work/trace" -e trace=/^open \
		"$pwfile" "$work/bindfs/probe" </dev/null ||
		fail "pwfile failed on bindfs: $(cat "$work/trace")"
	grep -q 'O_TMPFILE.*= -1 EOPNOTSUPP' "$work/trace" ||
		fail "bindfs made an unnamed file, so pwfile did not make the name at once: $(grep O_TMPFILE "$work/trace")"
	rm "$work/bindfs/probe"
	# Waited for in the background, so that a signal ends the test at once.
	TMPDIR=$work/bindfs "$pwfile_tests" --gtest_filter="$tables" </dev/null &
	tests_pid=$!
	status=0
	wait "$tests_pid" || status=$?
	tests_pid=
	[ -z "$(ls -A "$work/under")" ] || fail "left on bindfs: $(ls -A "$work/under")"
	[ $status -eq 0 ] || fail "the tables failed on bindfs"
}

# A new name in a directory whose block has no room for another entry, on
# a disk with one block free: the unnamed file takes it, and the link has
# none left for the directory. Where the run made the name at once
# instead, the name would take that block, and its write find none.
full_ext4() {
	local n=0 name free
	make_disk ext4 4M mkfs.ext4 -q -m 0 -b 1024
	mkdir "$work/disk/dir"
	printf kept >"$work/disk/dir/old"
	dd if=/dev/zero of="$work/disk/fill" bs=1k 2>/dev/null && fail "the disk did not fill"
	# Names of three bytes, as "new" is, fill the directory until the next
	# needs a block of its own, which a full disk refuses.
	while :; do
		n=$((n + 1))
		printf -v name 'n%02d' "$n"
		{ : >"$work/disk/dir/$name"; } 2>/dev/null || break
	done
	[ ! -e "$work/disk/dir/$name" ] || fail "the directory did not fill"
	truncate -s -1K "$work/disk/fill"
	sync -f "$work/disk"
	free=$(stat -f -c %a "$work/disk")
	# Where the truncation freed more than the block, say one of the
	# file's map, all but one are taken again.
	if [ "$free" -gt 1 ]; then
		dd if=/dev/zero of="$work/disk/fill2" bs=1k count=$((free - 1)) 2>/dev/null
		sync -f "$work/disk"
		free=$(stat -f -c %a "$work/disk")
	fi
	[ "$free" -eq 1 ] || fail "not one block free but $free"
	# The password is written and synced: only its name cannot be made.
	fails_without_name 73 "$work/disk/dir/new" "$work/disk/dir"
}

# xfs makes no unnamed file without room for it: no name can be made.
full_xfs() {
	make_disk xfs 300M mkfs.xfs -q
	mkdir "$work/disk/dir"
	printf 'kept' >"$work/disk/dir/old"
	dd if=/dev/zero of="$work/disk/fill" bs=64k 2>/dev/null && fail "the disk did not fill"
	# What is left, a block at a time.
	dd if=/dev/zero of="$work/disk/fill2" bs=4k 2>/dev/null && fail "the disk did not fill"
	sync -f "$work/disk"
	fails_without_name 73 "$work/disk/dir/new" "$work/disk/dir"
}

# bindfs over a full disk: no unnamed file, so the name is made at once,
# and then the write finds no room. The name must go again.
full_bindfs() {
	local try
	command -v bindfs >/dev/null || skip "bindfs is needed (on Debian: bindfs)"
	[ -c /dev/fuse ] || skip "/dev/fuse is needed to mount bindfs"
	make_disk ext4 4M mkfs.ext4 -q -m 0
	mkdir "$work/disk/dir"
	printf kept >"$work/disk/dir/old"
	# Writeback gives back blocks that delayed allocation held in reserve:
	# after a sync, the disk is filled again, a block at a time and in a
	# file of its own, until it takes nothing more.
	for try in 1 2 3 4 5; do
		[ "$try" -lt 5 ] || fail "the disk still took more after four fillings"
		dd if=/dev/zero of="$work/disk/fill$try" bs=1k 2>/dev/null && fail "the disk did not fill"
		sync -f "$work/disk"
		[ -s "$work/disk/fill$try" ] || break
	done
	mount_on "$work/bindfs" bindfs "$work/disk" "$work/bindfs" ||
		skip "cannot mount bindfs here"
	fails_without_name 74 "$work/bindfs/dir/new" "$work/disk/dir"
}

# The image is searched for the password once unmounted. A file removed
# before the run shows that the search finds what a removed file held.
link_into_tmpfs() {
	local password control
	# Mounted first, so that the disk can be unmounted first.
	mount_on "$work/tmpfs" mount -t tmpfs -o mode=0700 pwfile-test "$work/tmpfs" ||
		skip "cannot mount a tmpfs here"
	make_disk ext4 8M mkfs.ext4 -q
	control=removed-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
	printf %s "$control" >"$work/disk/removed"
	sync "$work/disk/removed"
	rm "$work/disk/removed"
	ln -s "$work/tmpfs/target" "$work/disk/link"
	run_pwfile "$work/disk/link"
	[ $status -eq 0 ] || fail "pwfile exited $status"
	password=$(cat "$work/tmpfs/target")
	LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$work/tmpfs/target" || fail "no password on the tmpfs: $password"
	[ -L "$work/disk/link" ] || fail "the link is gone"
	unmount_disk
	grep -aqF "$control" "$image" || skip "this disk keeps nothing of a removed file, so the search could not show a password thrown away"
	! grep -aqF "$password" "$image" || fail "the password is on the disk that holds the link"
}

case $case in
bindfs) on_bindfs ;;
full_ext4) full_ext4 ;;
full_xfs) full_xfs ;;
full_bindfs) full_bindfs ;;
link_into_tmpfs) link_into_tmpfs ;;
*) fail "unknown case $case" ;;
esac
