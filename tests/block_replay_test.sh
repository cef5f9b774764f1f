#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every state that a power cut may leave on a disk with a write cache, not
# only between a run's calls: a disk may keep any of the writes sent since
# its last cache flush, in any order, and a file system keeps its promises
# only at the flushes it waits for. The disk is a loop device on a file of
# block_log's FUSE file system, which logs every write and flush the disk
# completes, in order. For each run, from the last flush before it on, every
# epoch between two flushes is rebuilt with every subset of its writes (in
# order, with all earlier epochs whole) and mounted as after a reboot
# (the journal replayed; xfs with nouuid, since every state has one UUID),
# where a user would find:
#   a new name absent, or holding the whole password that the run wrote,
#   and nothing else in its directory;
#   an existing file holding its old contents, nothing, or the whole
#   password;
#   on ext4 without a journal, anything: with no journal to order its
#   writes, a name can reach the disk before its inode, or a file's new
#   size before its data, which leaves names that cannot be opened until
#   fsck repairs them, and files cut short or holding NUL bytes, as the
#   manual page says; those states are counted and shown, not judged;
#   once the flush that ended before exit 0 is on the disk, the whole
#   password, in every state.
# Runs: a new name; an existing file; a new name made through a symbolic
# link that leads nowhere yet, made at once, which may show empty; a new
# name where no unnamed file can be made (its open made to fail under
# strace), made at once too; a name that another program makes (renaming
# its own file there) while the run stands stopped after its unnamed open,
# which the run then rewrites; an existing name that another program
# replaces so after the run looked it up.
# Controls, in the same run: a shell's redirection, which never syncs,
# must fail the same check, for a new name and an existing file, or the
# check proves nothing; and the log must hold the bytes and flushes that
# the loop device counted (/sys/block/loopN/stat) around each run, read
# while the file system is frozen, and the whole log, replayed, must give
# the disk that the run left, or the log lost some. A state that does not
# mount is reported as inconclusive, never counted as passed.
# Epochs of more than six writes, which the file system's own work fills
# (a freeze, an unmount), are not enumerated: every prefix and 64 other
# subsets, drawn with a fixed seed, are mounted (block_log says so in its
# listing, shown for each run). The states are mounted by up to eight
# workers at once. Time on an 8-core machine that other work kept busy
# (load 13 to 16): ext4 41 s, ext4 without a journal 23 s, xfs 23 s, btrfs
# 90 s, the overlay 120 s; 5 minutes in all.
# Usage: block_replay_test.sh FS BLOCK_LOG PWFILE...
#   FS is ext4, ext4_without_journal, xfs, btrfs or overlay (an overlay over
#   ext4, as a container's root file system is).
kind=$1 block_log=$2
shift 2
pwfile=("$@")
. "$(dirname "$0")/shell_checks.sh" || exit 1

# Mounts go with a mount namespace of the test's own, and every process
# with a process namespace that ends when the test ends, killed or not: so
# the loop devices, set up by mount with autoclear, are released too.
if [ -z "${BLOCK_REPLAY_NAMESPACE-}" ]; then
	require_root_tests
	[ "$(id -u)" -eq 0 ] || skip "mounting file systems needs root"
	command -v unshare >/dev/null || skip "unshare (util-linux) is needed"
	namespace=(unshare --mount --propagation private --pid --fork --kill-child --mount-proc)
	"${namespace[@]}" true 2>/dev/null ||
		skip "unshare cannot make a mount and process namespace here"
	# The run in the namespace has a scratch directory of its own.
	rm -rf "$work"
	trap - EXIT
	BLOCK_REPLAY_NAMESPACE=1 exec "${namespace[@]}" bash "$0" "$kind" "$block_log" "${pwfile[@]}"
fi
shopt -s dotglob nullglob
export LC_ALL=C

# mkfs.ext4 writes its inode tables and journal at once, and no mkfs
# discards, so that no work of its own is left for later to write.
# shellcheck disable=SC2054 # commas within an option
case $kind in
ext4 | overlay) mkfs=(mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0) type=ext4 size=32M options='' package=e2fsprogs ;;
ext4_without_journal) mkfs=(mkfs.ext4 -q -F -O ^has_journal -E nodiscard,lazy_itable_init=0) type=ext4 size=32M options='' package=e2fsprogs ;;
xfs) mkfs=(mkfs.xfs -q -f -K) type=xfs size=300M options=nouuid package=xfsprogs ;;
btrfs) mkfs=(mkfs.btrfs -q -f -K) type=btrfs size=128M options=nodiscard package=btrfs-progs ;;
*) fail "unknown file system $kind" ;;
esac
command -v "${mkfs[0]}" >/dev/null || skip "${mkfs[0]} is needed (on Debian: $package)"
for tool in losetup findmnt fsfreeze; do
	command -v $tool >/dev/null || skip "$tool is needed (on Debian: util-linux)"
done
[ -e /dev/fuse ] || skip "/dev/fuse is missing: libfuse3-dev and fuse3 are needed, and the fuse module"
[ -e /dev/loop-control ] || skip "loop devices are needed (/dev/loop-control is missing)"

# Everything lies on a file system in memory, of the test's own: the
# images, the log, and every mount point, so that one unmount takes all.
memory=$work/memory
mkdir "$memory"
mount -t tmpfs -o mode=0700 pwfile-test "$memory" || skip "cannot mount a tmpfs here"
server=''
cleanup() {
	set +e
	[ -z "$server" ] || kill "$server" 2>/dev/null
	umount -R -l "$memory"
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
template=$memory/template.img
workers=$(nproc)
[ "$workers" -le 8 ] || workers=8

# mount_state IMAGE DIR: mounts IMAGE at DIR/disk, and the overlay at
# DIR/root; top names where pwfile's files are.
mount_state() {
	mkdir -p "$2/disk" "$2/root"
	mount -t "$type" -o "loop${options:+,$options}" "$1" "$2/disk" 2>"$2/error" || return
	top=$2/disk
	if [ "$kind" = overlay ]; then
		(cd "$2/disk" && mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work "$2/root") ||
			{ umount "$2/disk" && return 1; }
		top=$2/root
	fi
}

unmount_state() {
	[ "$kind" != overlay ] || umount "$1/root"
	umount "$1/disk"
}

# The disk that every run starts from: new, an empty directory,
# existing/password with the old contents, existing/spare with another
# program's, and link/password, a symbolic link to link/target, which does
# not exist. On an overlay they are in the
# lower layer, as a container's image gives them.
old='an old password' theirs='made meanwhile'
make_template() {
	truncate -s "$size" "$template"
	"${mkfs[@]}" "$template" >/dev/null
	mkdir "$memory/template"
	mount -t "$type" -o "loop${options:+,$options}" "$template" "$memory/template" ||
		skip "cannot mount $kind on a loop device here"
	local files=$memory/template
	if [ "$kind" = overlay ]; then
		mkdir "$files/lower" "$files/upper" "$files/work"
		files=$files/lower
	fi
	mkdir "$files/new" "$files/existing" "$files/link"
	printf %s "$old" >"$files/existing/password"
	printf %s "$theirs" >"$files/existing/spare"
	ln -s target "$files/link/password"
	umount "$memory/template"
}

# freeze_mark DISK: writes the mark "frozen" with the loop device's
# counters, read while the file system at DISK writes nothing.
freeze_mark() {
	local device
	device=$(findmnt -nro SOURCE "$1")
	fsfreeze -f "$1"
	printf 'frozen %s' "$(cat "/sys/block/${device#/dev/}/stat")" 1<>"$memory/fuse/mark"
	fsfreeze -u "$1"
}

# The writers of each run: run_NAME PATH, from the directory of pwfile's
# files; each prints what it wrote.
run_new() {
	"${pwfile[@]}" "$1" </dev/null || fail "pwfile $1 exited $? on $kind"
	cat "$1"
}
run_existing() {
	run_new "$@"
}
run_control_new() {
	sh -c 'printf %s 0123456789 >"$1"' sh "$1"
	cat "$1"
}
run_control_existing() {
	run_control_new "$@"
}

# The name is made through a symbolic link that leads nowhere yet.
run_link() {
	run_new link/password
}

# open_count PATH PATTERN: the count of openat calls up to the first that
# PATTERN matches, in a run on PATH on a copy of the template.
open_count() {
	local count
	cp --sparse=always "$template" "$memory/traced.img"
	mount_state "$memory/traced.img" "$memory/traced" || fail "cannot mount a copy of the template"
	(cd "$top" && ASAN_OPTIONS=detect_leaks=0 strace -o "$memory/trace" -e trace=openat \
		"${pwfile[@]}" "$1" </dev/null >/dev/null) || fail "pwfile exited $? under strace"
	unmount_state "$memory/traced"
	count=$(grep -En "$2" "$memory/trace" | head -n 1 | cut -d : -f 1)
	[ -n "$count" ] || fail "no open of pwfile $1 matches $2: $(cat "$memory/trace")"
	echo "$count"
}

# The unnamed open fails as where the file system cannot make one.
run_at_once() {
	(ASAN_OPTIONS=detect_leaks=0 exec strace -o /dev/null \
		-e inject="openat:error=EOPNOTSUPP:when=$tmpfile_count" "${pwfile[@]}" "$1" </dev/null) ||
		fail "pwfile $1 exited $? on $kind when it could make no unnamed file"
	cat "$1"
}

# stop_and_rename WHEN PATH: the run on PATH stops right after its WHEN-th
# openat; another program renames its own file, long on the disk, to PATH,
# and the run goes on. A file system may sync the name of a file made anew
# with the file's first fsync, as ext4 without a journal does, but not the
# new name of an older file: the run must sync it.
stop_and_rename() {
	local tracer tracee='' waited=0
	rm -f "$memory/strace.log"
	(ASAN_OPTIONS=detect_leaks=0 exec strace -f -o "$memory/strace.log" \
		-e inject="openat:signal=SIGSTOP:when=$1" "${pwfile[@]}" "$2" </dev/null >/dev/null) &
	tracer=$!
	while [ -z "$tracee" ]; do
		tracee=$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP ---$/\1/p' "$memory/strace.log" 2>/dev/null || :)
		[ -z "$tracee" ] || break
		waited=$((waited + 1))
		[ $waited -lt 600 ] || fail "pwfile $2 did not stop after its open number $1 within 30 s"
		sleep 0.05
	done
	mv existing/spare "$2"
	kill -CONT "$tracee"
	wait "$tracer" || fail "pwfile $2 exited $? on $kind when the name was renamed meanwhile"
	cat "$2"
}

# The name appears after the run found none, before it links its file: it
# rewrites the file found.
run_meanwhile() {
	stop_and_rename "$tmpfile_count" "$1"
}

# The name leads to another file after the run looked it up, before it
# opens it: the file found is rewritten, and its new name synced.
run_replaced() {
	stop_and_rename "$lookup_count" "$1"
}

# record RUN PATH: a run on a copy of the template, on the logged disk, with
# the marks around it; leaves the log in $memory/log and what the run
# wrote in $memory/written.
record() {
	local run=$1 path=$2
	rm -rf "$memory/disk.img" "$memory/log" "$memory/fuse" "$memory/run"
	cp --sparse=always "$template" "$memory/disk.img"
	mkdir "$memory/fuse"
	"$block_log" serve "$memory/disk.img" "$memory/log" "$memory/fuse" -s -f &
	server=$!
	local waited=0
	until [ -e "$memory/fuse/mark" ]; do
		waited=$((waited + 1))
		[ $waited -lt 100 ] || fail "block_log did not mount its file system"
		sleep 0.05
	done
	mount_state "$memory/fuse/disk" "$memory/run" || fail "cannot mount $kind on the logged disk: $(cat "$memory/run/error")"
	freeze_mark "$memory/run/disk"
	(cd "$top" && "run_$run" "$path") >"$memory/written"
	printf exit 1<>"$memory/fuse/mark"
	freeze_mark "$memory/run/disk"
	unmount_state "$memory/run"
	umount "$memory/fuse"
	wait "$server" || fail "block_log exited $?"
	server=''
}

# state FILE: what FILE holds, in one word: absent, empty, whole (the
# password written), old (what it held before), theirs (what another
# program wrote), zeros (as many NUL bytes as the password), unreadable (a
# name listed that cannot be opened), or else what it holds.
state() {
	local data entry listed=''
	for entry in "${1%/*}"/*; do
		[ "$entry" != "$1" ] || listed=yes
	done
	if [ -z "$listed" ]; then
		echo absent
	elif ! : 2>/dev/null <"$1"; then
		echo unreadable
	elif cmp -s "$1" "$memory/zeros"; then
		echo zeros
	elif IFS= read -r -d '' data <"$1"; then
		echo "\"$(tr -c '[:print:]' '?' <"$1" | head -c 40)\" (with NULs)"
	elif [ -z "$data" ]; then
		echo empty
	elif cmp -s "$1" "$memory/written"; then
		echo whole
	elif [ "$data" = "$old" ]; then
		echo old
	elif [ "$data" = "$theirs" ]; then
		echo theirs
	else
		echo "\"$(tr -c '[:print:]' '?' <"$1" | head -c 40)\""
	fi
}

# judge DIR PATH ALLOWED AFTER: the state mounted at DIR, and its verdict:
# ok, violation or inconclusive.
judge() {
	local dir=$1 path=$2 allowed=$3 after=$4 found entry others=''
	if ! mount_state "$dir/image" "$dir"; then
		echo "does not mount: $(head -c 200 "$dir/error" | tr '\n' ' ') inconclusive"
		return
	fi
	found=$(state "$top/$path")
	for entry in "$top/${path%/*}"/*; do
		[ "$entry" = "$top/$path" ] || others="$others ${entry##*/}"
	done
	[ "${path%/*}" != new ] || [ -z "$others" ] || found="$found, and$others"
	unmount_state "$dir"
	[ "$after" = 0 ] || allowed=' whole '
	if [[ $allowed == ' anything ' || $allowed == *" $found "* ]]; then
		echo "$found ok"
	else
		echo "$found violation"
	fi
}

# replay PATH ALLOWED: judges each state that the log lists, with the
# workers, into $memory/judged: "EPOCH SUBSET AFTER STATE VERDICT".
replay() {
	local path=$1 allowed=$2 worker epoch subset
	local status=0
	"$block_log" states "$memory/log" >"$memory/states" || status=$?
	grep '^#' "$memory/states" || :
	[ $status -eq 0 ] || fail "block_log states failed on $kind"
	# The last state listed holds every write: the whole log, replayed,
	# must give the disk as the run left it.
	read -r epoch subset _ < <(tail -n 1 "$memory/states")
	cp --sparse=always "$template" "$memory/whole.img"
	"$block_log" apply "$memory/log" "$memory/whole.img" "$epoch" "$subset"
	cmp -s "$memory/whole.img" "$memory/disk.img" ||
		fail "the log on $kind, replayed whole, does not give the disk that the run left"
	echo "# the log, replayed whole, gives the disk that the run left"
	for ((worker = 0; worker < workers; worker++)); do
		(
			dir=$memory/worker$worker
			mkdir -p "$dir"
			grep -v '^#' "$memory/states" | awk -v n="$workers" -v w="$worker" 'NR % n == w' |
				while read -r epoch subset after; do
					cp --sparse=always "$template" "$dir/image"
					"$block_log" apply "$memory/log" "$dir/image" "$epoch" "$subset" ||
						fail "block_log apply $epoch $subset failed"
					echo "$epoch $subset $after $(judge "$dir" "$path" "$allowed" "$after")"
				done >"$dir/judged"
		) &
	done
	wait
	cat "$memory"/worker*/judged >"$memory/judged"
	[ "$(wc -l <"$memory/judged")" -eq "$(grep -vc '^#' "$memory/states")" ] ||
		fail "the workers judged $(wc -l <"$memory/judged") of the $(grep -vc '^#' "$memory/states") states listed"
}

failures=() unmounted=()
# check RUN PATH ALLOWED [control]: records RUN and judges every state; a
# control must show a violation.
check() {
	local run=$1 path=$2 allowed=$3 control=${4-} start=$SECONDS
	local states ok violations late inconclusive
	echo "== $kind, $run: $path, allowed before the exit's flush:$allowed"
	record "$run" "$path"
	replay "$path" "$allowed"
	states=$(wc -l <"$memory/judged")
	ok=$(grep -c ' ok$' "$memory/judged" || :)
	violations=$(grep -c ' violation$' "$memory/judged" || :)
	late=$(awk '$3 == 1 && $NF == "violation"' "$memory/judged" | wc -l)
	inconclusive=$(grep -c ' inconclusive$' "$memory/judged" || :)
	echo "$kind, $run: $states states: $ok allowed, $violations not allowed ($late after the exit's flush), $inconclusive inconclusive, in $((SECONDS - start)) s"
	# What the states held, and the first of those not allowed or not
	# mounted, before the exit's flush and after it.
	awk '{ $1 = $2 = $3 = $NF = ""; gsub(/^ +| +$/, ""); n[$0]++ }
		END { for (s in n) printf "  %s: %d\n", s, n[s] }' "$memory/judged" | sort
	sort -n "$memory/judged" | awk '$NF != "ok" && n[$3]++ < 10 {
		print ($3 ? "  after" : "  before") " the exit'"'"'s flush: epoch " $0 }'
	[ "$states" -gt 0 ] || fail "no states were listed for $run on $kind"
	[ $((ok + violations)) -gt 0 ] || unmounted+=("$run")
	if [ -n "$control" ]; then
		[ "$violations" -gt 0 ] ||
			failures+=("$run: a writer that never syncs passed the check on $kind: the check cannot fail here")
	elif [ "$violations" -gt 0 ]; then
		failures+=("$run: $violations states on $kind hold what no run may leave, $late of them after exit 0")
	fi
}

make_template
printf '\0\0\0\0\0\0\0\0\0\0' >"$memory/zeros"
# allowed CHOICES: what a run may leave before the exit's flush.
allowed() {
	if [ "$kind" = ext4_without_journal ]; then
		echo ' anything '
	else
		echo " $* "
	fi
}
check new new/password "$(allowed absent whole)"
check existing existing/password "$(allowed old empty whole)"
check link link/target "$(allowed absent empty whole)"
check control_new new/password "$(allowed absent whole)" control
check control_existing existing/password "$(allowed old empty whole)" control
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
	tmpfile_count=$(open_count new/password O_TMPFILE)
	lookup_count=$(open_count existing/password '"existing/password", .*O_PATH')
	check at_once new/password "$(allowed absent empty whole)"
	check meanwhile new/password "$(allowed absent theirs empty whole)"
	check replaced existing/password "$(allowed old empty whole theirs)"
else
	echo "strace cannot run here: the runs where no unnamed file can be made, and where the name is renamed meanwhile, are left out"
fi
echo "$kind: took ${SECONDS}s"
if [ ${#failures[@]} -gt 0 ]; then
	printf 'FAIL: %s\n' "${failures[@]}" >&2
	exit 1
fi
[ ${#unmounted[@]} -eq 0 ] ||
	skip "no state of ${unmounted[*]} on $kind could be mounted here: those runs prove nothing"
