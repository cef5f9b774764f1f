# SPDX-License-Identifier: ISC
# shellcheck shell=bash disable=SC2034,SC2154
# Its variables come from, and serve, the scripts that source it.
# Sourced by the tests that cut the power, after shell_checks.sh, with kind
# (the file system), cut_power (the built tests/cut_power.cpp) and script
# (the test's $0 and arguments, to start it again) set: disk images on loop
# devices, the cut, and the control files that tell whether a cut dropped
# what was not synced. Skips unless asked to change the machine, and where
# the file system cannot be made or mounted here.
#   kind is ext4, ext4_without_journal, xfs, btrfs, or overlay: an overlay
#   with its layers on ext4, as a container's root file system is.

case $kind in
ext4) mkfs=(mkfs.ext4 -q) type=ext4 size=32M package=e2fsprogs ;;
ext4_without_journal) mkfs=(mkfs.ext4 -q -O ^has_journal) type=ext4 size=32M package=e2fsprogs ;;
overlay) mkfs=(mkfs.ext4 -q) type=ext4 size=32M package=e2fsprogs ;;
xfs) mkfs=(mkfs.xfs -q) type=xfs nouuid=yes size=300M package=xfsprogs ;;
btrfs) mkfs=(mkfs.btrfs -q) type=btrfs size=128M package=btrfs-progs ;;
*) fail "unknown file system $kind" ;;
esac
require_root_tests
[ "$(id -u)" -eq 0 ] || skip "mounting file systems needs root"
command -v "${mkfs[0]}" >/dev/null || skip "${mkfs[0]} is needed (on Debian: $package)"

# The test runs again, as the first process of a PID namespace and a mount
# namespace of its own, so that one killed midway (a time limit's SIGKILL,
# which no trap sees) leaves no mount behind: when its first process ends,
# the kernel kills the rest, and its mounts go with the last of them. The
# loop devices clear themselves once their file system is unmounted.
# Where "/" is no mount point, as in most chroots, it cannot be made
# private: there the test's mounts are its own only if no mount here
# propagates, as none does in a namespace that made them all private.
if [ -z "${PWFILE_TEST_NAMESPACE-}" ]; then
	propagation=private
	if ! unshare --mount --propagation private true 2>/dev/null &&
		! grep -q ' shared:' /proc/self/mountinfo; then
		propagation=unchanged
	fi
	unshare --mount --propagation $propagation --pid --fork --mount-proc true 2>/dev/null ||
		skip "unshare (util-linux) cannot make a private mount namespace and a PID namespace here"
	rm -rf "$work"
	trap - EXIT
	PWFILE_TEST_NAMESPACE=yes exec unshare --mount --propagation $propagation \
		--pid --fork --kill-child --mount-proc bash "${script[@]}"
fi

# All that the test writes lives in memory, on a file system of the test's
# own mounted on its scratch directory: the loop device's flushes then cost
# nothing, other programs' writes to the real disk cannot slow the test
# down, and a test killed midway leaves an empty directory at most.
# Whatever the loop device took counts as on the disk either way.
if mount -t tmpfs -o mode=0700 pwfile-test "$work"; then
	in_memory=yes
else
	echo "cannot mount a tmpfs, so the disk images are in $work"
	in_memory=
fi
disk=$work/disk root=$work/root
mkdir "$disk" "$root"
image=$work/disk.img template=$work/template.img

# Whatever is mounted, last first.
mounts=()
unmount_all() {
	while [ ${#mounts[@]} -gt 0 ]; do
		umount "${mounts[-1]}"
		unset 'mounts[-1]'
	done
}
# At exit, after a failure too: a mount left behind breaks the next run.
cleanup() {
	set +e
	# A run that a test holds stopped keeps the disk busy: it ends first.
	! declare -F end_run >/dev/null || end_run
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		umount "${mounts[i]}" || umount -l "${mounts[i]}"
	done
	[ -z "$in_memory" ] || umount "$work" || umount -l "$work"
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# While other tests set up and detach loop devices, a mount of a sound
# image has been seen to fail now and then ("wrong fs type"): the image is
# mounted again, on a loop device set up anew, before the mount counts as
# failed. mount sets up each loop device to clear itself when its file
# system is unmounted, or when mount fails.
mount_disk() {
	local tries=0
	while :; do
		# xfs refuses a second file system with the UUID of one still
		# mounted, as the disk is that was cut, if it lingers busy.
		if mount -t "$type" -o loop${nouuid:+,nouuid} "$image" "$disk"; then
			mounts+=("$disk")
			return
		fi
		tries=$((tries + 1))
		[ $tries -lt 3 ] || return 1
		echo "mounting $kind failed; trying again on another loop device"
	done
}

# A fresh copy of the template, mounted: each case starts from the same disk.
# A file of its own: the loop device of the last case, if not yet cleared,
# still holds the old one, and mount may take that device again.
mount_template_copy() {
	rm -f "$image"
	cp --sparse=always "$template" "$image"
	mount_disk || fail "cannot mount the template of $kind"
}

# Relative layer paths keep commas and colons in $TMPDIR out of the options.
mount_overlay() {
	(cd "$disk" && mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work "$root") ||
		return
	mounts+=("$root")
}

# The first mount also tells whether this kernel has the file system.
make_disk() {
	rm -f "$image"
	truncate -s "$size" "$image"
	"${mkfs[@]}" "$image" >/dev/null
	mount_disk || skip "cannot mount $kind on a loop device here"
}

# Stops the file system and copies the disk as the cut left it, to
# $image.cut. The copy is needed because an unmount after the cut may still
# write: ext4 without a journal writes its dirty metadata then, as no power
# cut would, and so may the last close of a file. Whatever the loop device
# took counts as on the disk: the test judges whether pwfile asked for each
# sync, not whether disks honour it.
power_off() {
	local status=0 why
	why=$("$cut_power" "$disk" 2>&1) || status=$?
	[ $status -ne 77 ] || skip "this kernel cannot stop $kind at once: $why"
	[ $status -eq 0 ] || fail "cut_power exited $status: $why"
	cp --sparse=always "$image" "$image.cut"
}

# Mounts the copy that power_off made, in place of the disk.
remount() {
	unmount_all
	mv "$image.cut" "$image"
	mount_disk || fail "$kind does not mount after the cut"
	if [ "$kind" = overlay ]; then
		mount_overlay || fail "the overlay does not mount after the cut"
	fi
}

cut_and_remount() {
	power_off
	remount
}

# What FILE holds, to report it.
contents() {
	if [ ! -e "$1" ]; then
		echo 'no file'
	elif [ ! -s "$1" ]; then
		echo 'an empty file'
	else
		LC_ALL=C tr -c '[:print:]' '?' <"$1" | head -c 80
	fi
}

# The controls write without a sync, just before the cut: a new file, and
# an existing one rewritten in place. DIR must hold control_existing.
control='the new words'
write_controls() {
	printf %s "$control" >"$1/control_new"
	printf %s "$control" 1<>"$1/control_existing"
}
# check_controls DIR: controls_lost tells whether the cut lost both. A
# control is lost unless it holds what was written; what it holds instead
# (nothing, no file, the old words) is reported.
check_controls() {
	local file found
	controls_lost=yes
	for file in "$1/control_new" "$1/control_existing"; do
		found=$(contents "$file")
		if [ "$found" = "$control" ]; then
			echo "survived: ${file##*/}, written without a sync"
			controls_lost=
		else
			echo "lost: ${file##*/} (left: $found)"
		fi
	done
}
