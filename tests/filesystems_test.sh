#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# pwfile on real file systems, each mounted in a mount namespace of the
# test's own, so that every mount goes with it, and on loop devices that
# are freed with their mounts (autoclear).
# Usage: filesystems_test.sh CASE PWFILE_TESTS PWFILE
#   CASE is one of:
#   bindfs: the tables of pwfile_tests (PWFILE_TESTS) that make and rewrite
#     files, run with their scratch directories on bindfs, a FUSE file
#     system that makes no unnamed files: pwfile then writes a new file
#     under a temporary name and links it, as its users meet it there, not
#     only where a fault is injected.
#   killed_on_bindfs: a run on a new name on bindfs, stopped before each of
#     its calls in turn and killed there, leaves the name absent or whole,
#     and nothing else but its temporary file.
#   failed_beside_on_bindfs: two runs on one new name on bindfs, one whose
#     write fails, each held at each point while the other runs: the run
#     that exits 0 leaves its password, the one that fails exits 74.
#   exfat: a run on a new name on exFAT through FUSE, which links no file,
#     stopped and killed before each of its calls, as on bindfs.
#   exfat_fails: a new name on exFAT whose write fails is not made.
#   full_ext4, full_xfs, full_bindfs: a new name on a file system with no
#     room for it ends with a failure and no name, whatever step ran out of
#     room.
#   link_into_tmpfs: a symbolic link on ext4 to a name not yet made on a
#     tmpfs; the password must not reach the ext4 disk, not even in a file
#     that was thrown away.
#   PWFILE is the built pwfile.
case=$1 pwfile_tests=$2 pwfile=$3
. "$(dirname "$0")/shell_checks.sh" || exit 1
. "$(dirname "$0")/mounted.sh" || exit 1
in_namespace "$@"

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
	unset 'undo[-1]'
}

# listing DIR: what DIR holds, each name with its inode, mode, links, size
# and time of change, and then the contents of its files.
listing() {
	find "$1" -mindepth 1 -printf '%f %i %m %n %s %C@\n' | sort
	find "$1" -mindepth 1 -type f -exec cat {} +
}

# run_pwfile PATH: runs pwfile on PATH, after the words of runner, if any;
# status is its exit status.
runner=()
run_pwfile() {
	status=0
	"${runner[@]}" "$pwfile" "$1" </dev/null || status=$?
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
# mount_bindfs: bindfs over $work/under, on $work/bindfs, where pwfile
# must be seen to make no unnamed file.
mount_bindfs() {
	command -v bindfs >/dev/null || skip "bindfs is needed (on Debian: bindfs)"
	[ -c /dev/fuse ] || skip "/dev/fuse is needed to mount bindfs"
	command -v strace >/dev/null || skip "strace is needed to see that bindfs makes no unnamed files"
	mkdir "$work/under"
	mount_on "$work/bindfs" bindfs "$work/under" "$work/bindfs" ||
		skip "cannot mount bindfs here"
	# Else the test would not show what it is for; a build without
	# unnamed files (PWFILE_POSIX_ONLY) never asks for one. LeakSanitizer,
	# in a build with the sanitizers, cannot run under strace.
	ASAN_OPTIONS=detect_leaks=0 strace -o "$work/trace" -e trace=/^open \
		"$pwfile" "$work/bindfs/probe" </dev/null ||
		fail "pwfile failed on bindfs: $(cat "$work/trace")"
	! grep -q 'O_TMPFILE.*= [0-9]' "$work/trace" ||
		fail "bindfs made an unnamed file, so pwfile did not write a temporary file: $(grep O_TMPFILE "$work/trace")"
	rm "$work/bindfs/probe"
}

on_bindfs() {
	mount_bindfs
	# Others search the path to the mount, as the runs as another user do.
	chmod 755 "$work"
	# As /tmp is: the runs as another user make their files there too.
	chmod 1777 "$work/bindfs"
	if command -v setpriv >/dev/null &&
		! setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$work/bindfs"; then
		echo "NOTE: user 65534 cannot reach $work/bindfs: its runs use another directory"
	fi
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

# killed_in BASE: a run on a new name in a directory made in BASE,
# stopped right before each of its calls in turn (the call fails with EIO,
# never runs, and the run stops), as a trace of a run beforehand lists
# them. While it stands stopped, the name is absent or whole, never empty
# or short; then it is killed there, and the name is still absent or
# whole, and any other name left is a temporary file of the run, for its
# owner alone, which holds the whole password or, killed before its write,
# nothing. Once more after exit 0: the name holds what the run wrote, and
# nothing is left beside it.
killed_in() {
	local dir path points point stopped after verdict password
	dir=$1/new path=$1/new/password
	mkdir "$dir"
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" "$pwfile" "$path" </dev/null ||
		fail "pwfile $path exited $? under strace"
	rm "$path"
	mapfile -t points < <(calls "$path" "$work/trace" | cut -d ' ' -f 1)
	row point stopped killed 'left beside the name'
	for point in "${points[@]}"; do
		hold "$path" "${point%#*}:error=EIO:signal=SIGSTOP:when=${point#*#}"
		stopped=$(state "$path")
		end_held
		after=$(state "$path")
		others "$dir" password
		verdict=ok
		if [ "$stopped" != absent ] && [ "$stopped" != whole ]; then
			verdict=FAIL failures+=("stopped before $point: the name is $stopped")
		fi
		if [ "$after" != absent ] && [ "$after" != whole ]; then
			verdict=FAIL failures+=("killed before $point: the name is $after")
		fi
		[ -z "$wrong" ] || verdict=FAIL failures+=("killed before $point:$wrong")
		row "$point" "$stopped" "$after" "${left:-nothing} $verdict"
		rm -rf "$dir"
		mkdir "$dir"
	done
	status=0
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" -e trace=write "$pwfile" "$path" </dev/null ||
		status=$?
	password=$(written "$work/trace")
	others "$dir" password
	row exit "$status" "$(state "$path")" "${left:-nothing}"
	[ $status -eq 0 ] || failures+=("a run let finish exited $status")
	[ -n "$password" ] && [ "$(cat "$path")" = "$password" ] ||
		failures+=("after exit 0 the name holds $(state "$path"), not the password written ($password)")
	[ -z "$left" ] || failures+=("after exit 0, left beside the name: $left")
	judge "a run killed on $case left the name as no run may leave it"
}

killed_on_bindfs() {
	mount_bindfs
	killed_in "$work/bindfs"
}

# fresh_directory: an empty directory new on bindfs, its path in dir, and
# path the name in it.
fresh_directory() {
	dir=$work/bindfs/new path=$work/bindfs/new/password
	rm -rf "$dir"
	mkdir "$dir"
}

# after_both WHO SUCCEEDED FAILED: judges what two runs on a new name left,
# one that should have exited 0, with SUCCEEDED its status and password
# what it wrote, and one whose write failed, with FAILED its status.
after_both() {
	local verdict=ok
	others "$dir" password
	if [ "$2" -ne 0 ] || [ "$3" -ne 74 ]; then
		verdict=FAIL failures+=("$1: the runs exited $2 and $3, not 0 and 74")
	fi
	if [ -z "$password" ] || [ "$(state "$path")" != whole ] || [ "$(cat "$path")" != "$password" ]; then
		verdict=FAIL failures+=("$1: the name holds $(state "$path"), not the password that the run that exited 0 wrote")
	fi
	[ -z "$left" ] || verdict=FAIL failures+=("$1: left beside the name: $left")
	row "$1" "$2" "$3" "$(state "$path") $verdict"
}

# Two runs on one new name on bindfs, one whose write fails (EIO, injected
# by strace), the other not, each held by strace after each of its calls
# in turn while the other runs whole. The run that exits 0 leaves its
# password under the name; the one that fails exits 74 and takes nothing
# of the other's away. A run held only where the name is already made
# would rewrite it in place, and its failure empty it as a redirection's
# would: only the points where the name is not yet there are rounds.
failed_beside_on_bindfs() {
	local points point ok failed injections
	mount_bindfs
	fresh_directory
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace.succeeding" "$pwfile" "$path" </dev/null ||
		fail "pwfile $path exited $? under strace"
	fresh_directory
	status=0
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace.failed" -e inject=write:error=EIO \
		"$pwfile" "$path" </dev/null || status=$?
	[ $status -eq 74 ] || fail "pwfile $path exited $status, not 74, when its write failed"
	[ "$(state "$path")" = absent ] || fail "a run whose write failed left the name $(state "$path")"
	row 'held after' 'exit 0' 'exit 74' 'the name'
	# The failing run held after its look-up found nothing, and after each
	# call from then on, while the other runs.
	mapfile -t points < <(calls "$path" "$work/trace.failed" |
		awk '/ path$/ { n = NR } { line[NR] = $1 } END { for (i = n; i <= NR; i++) print line[i] }')
	for point in "${points[@]}"; do
		fresh_directory
		injections=("${point%#*}:signal=SIGSTOP:when=${point#*#}")
		if [ "${point%#*}" = write ]; then
			injections=("write:error=EIO:signal=SIGSTOP:when=${point#*#}")
		else
			injections+=(write:error=EIO)
		fi
		hold "$path" "${injections[@]}"
		ok=0
		ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace.ok" -e trace=write "$pwfile" "$path" </dev/null ||
			ok=$?
		password=$(written "$work/trace.ok")
		release
		after_both "failing $point" $ok $status
	done
	# The run that succeeds held after each of its calls until its name is
	# there, while the failing run runs whole.
	mapfile -t points < <(calls "$path" "$work/trace.succeeding" | cut -d ' ' -f 1)
	for point in "${points[@]}"; do
		fresh_directory
		hold "$path" "${point%#*}:signal=SIGSTOP:when=${point#*#}"
		if [ "$(state "$path")" != absent ]; then
			end_held
			break
		fi
		failed=0
		ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e inject=write:error=EIO \
			"$pwfile" "$path" </dev/null || failed=$?
		release
		ok=$status
		password=$(written "$work/held.log")
		after_both "succeeding $point" $ok $failed
	done
	judge "a run whose write failed beside another on bindfs took the other's password away, or did not fail"
}

# exfat_disk: an exFAT disk of 8 MB, mounted through FUSE on $work/disk,
# from a loop device freed when it is unmounted; the FUSE driver must
# refuse to link a file, as exFAT can hold no second name for one.
exfat_disk() {
	local device
	command -v mkfs.exfat >/dev/null || skip "mkfs.exfat is needed (on Debian: exfatprogs)"
	command -v mount.exfat-fuse >/dev/null || skip "mount.exfat-fuse is needed (on Debian: exfat-fuse)"
	command -v losetup >/dev/null || skip "losetup is needed (on Debian: mount)"
	command -v strace >/dev/null || skip "strace is needed (on Debian: strace)"
	[ -c /dev/fuse ] || skip "/dev/fuse is needed to mount exFAT through FUSE"
	images
	image=$work/memory/exfat.img
	truncate -s 8M "$image"
	mkfs.exfat "$image" >/dev/null || fail "mkfs.exfat $image failed"
	device=$(losetup -f --show "$image") || skip "cannot set up a loop device here"
	if ! mount_on "$work/disk" mount.exfat-fuse "$device" "$work/disk" 2>"$work/mount.err"; then
		losetup -d "$device"
		skip "cannot mount exFAT through FUSE here: $(cat "$work/mount.err")"
	fi
	# Detached while in use, the device is only marked to be freed with
	# its mount.
	losetup -d "$device" || fail "cannot mark $device to be freed"
	mkdir "$work/disk/dir"
	printf kept >"$work/disk/dir/old"
	! ln "$work/disk/dir/old" "$work/disk/dir/second" 2>/dev/null ||
		fail "exFAT linked a file through FUSE here"
}

# On exFAT through FUSE, which links no file but renames one, and keeps no
# modes, a new name is absent or whole at every call of a run.
exfat() {
	exfat_disk
	modes=no
	killed_in "$work/disk"
}

# On exFAT through FUSE, where the write of a new name fails, on a full
# disk or where a write fails (EIO, injected by strace, into each write
# that a run makes there in turn), the run exits 74 and leaves the
# directory as it was, with no name.
exfat_fails() {
	local point
	exfat_disk
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" "$pwfile" "$work/disk/dir/probe" </dev/null ||
		fail "pwfile exited $? on exFAT"
	rm "$work/disk/dir/probe"
	for point in $(calls "$work/disk/dir/probe" "$work/trace" | grep -o '^write#[0-9]*'); do
		echo "$point fails"
		runner=(env ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null
			-e "inject=write:error=EIO:when=${point#*#}")
		fails_without_name 74 "$work/disk/dir/new" "$work/disk/dir"
	done
	runner=()
	echo "the disk is full"
	dd if=/dev/zero of="$work/disk/fill" bs=4k 2>/dev/null && fail "the disk did not fill"
	sync -f "$work/disk"
	fails_without_name 74 "$work/disk/dir/new" "$work/disk/dir"
}

case $case in
bindfs) on_bindfs ;;
full_ext4) full_ext4 ;;
full_xfs) full_xfs ;;
full_bindfs) full_bindfs ;;
link_into_tmpfs) link_into_tmpfs ;;
killed_on_bindfs) killed_on_bindfs ;;
failed_beside_on_bindfs) failed_beside_on_bindfs ;;
exfat) exfat ;;
exfat_fails) exfat_fails ;;
*) fail "unknown case $case" ;;
esac
