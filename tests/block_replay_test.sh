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
#   and nothing else in its directory but, before the exit's flush, a
#   temporary name (.pwfile- and ten letters and digits, mode 0600),
#   empty or holding that password;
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
# strace), made under a temporary name and linked (left out where pwfile
# makes no unnamed file anyway); a new name where no file can be linked
# either (the link fails EPERM), renamed into place; a
# name that another program makes (renaming its own file there) while the
# run stands stopped after the open that makes its file, which the run
# then rewrites; an existing name that another program replaces so after
# the run looked it up.
# Busy runs: a new name, with another program's journal commit (an append
# to a file of its own on the same file system, synced) right after each
# call of the run in turn, from the draw to the exit; of these only the
# states from the last flush before that commit up to the exit's flush are
# judged, the others being those of the quiet run. Not on ext4 without a
# journal, where anything before the exit's flush is allowed.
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
# (load 13 to 16), before the busy runs: ext4 41 s, ext4 without a journal
# 23 s, xfs 23 s, btrfs 90 s, the overlay 120 s; 5 minutes in all. With
# them, under load 8 to 14: ext4 108 s, against 68 s without them then.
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
# lower layer, as a container's image gives them. Beside them, other: a
# file of another program, which it appends to and syncs in the busy runs;
# on an overlay in the upper layer, so that writing it copies nothing up.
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
	if [ "$kind" = overlay ]; then
		echo 'a log' >"$memory/template/upper/other"
	else
		echo 'a log' >"$files/other"
	fi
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

# trace PATH: every call of a run on PATH, on a copy of the template,
# into $memory/trace.
trace() {
	cp --sparse=always "$template" "$memory/traced.img"
	mount_state "$memory/traced.img" "$memory/traced" || fail "cannot mount a copy of the template"
	(cd "$top" && ASAN_OPTIONS=detect_leaks=0 strace -o "$memory/trace" \
		"${pwfile[@]}" "$1" </dev/null >/dev/null) || fail "pwfile exited $? under strace"
	unmount_state "$memory/traced"
}

# call_of PATH PATTERN: "NAME K" for the first call of a run on PATH that
# PATTERN matches, the K-th call of NAME in the run; nothing if none does.
# The exec, which names PATH too, is not the run's.
call_of() {
	trace "$1"
	awk -v pattern="$2" 'match($0, /^[a-z_0-9]+\(/) {
			name = substr($0, 1, RLENGTH - 1)
			count[name]++
			if (name != "execve" && $0 ~ pattern) { print name, count[name]; exit }
		}' "$memory/trace"
}

# calls_after_draw PATH: "NAME K" for each call of a run on PATH after the
# password is drawn (the first getrandom), up to its exit, one a line.
calls_after_draw() {
	trace "$1"
	awk 'match($0, /^[a-z_0-9]+\(/) {
			name = substr($0, 1, RLENGTH - 1)
			count[name]++
			if (drawn && name != "exit_group") print name, count[name]
			drawn = drawn || name == "getrandom"
		}' "$memory/trace"
}

# run_refused PATH CALL...: a run on PATH where each CALL, "NAME K ERROR",
# the K-th call of NAME, fails with ERROR without running.
run_refused() {
	local path=$1 call name k error options=()
	shift
	for call; do
		read -r name k error <<<"$call"
		options+=(-e "inject=$name:error=$error:when=$k")
	done
	(ASAN_OPTIONS=detect_leaks=0 exec strace -o /dev/null "${options[@]}" \
		"${pwfile[@]}" "$path" </dev/null) ||
		fail "pwfile $path exited $? on $kind when refused $*"
	cat "$path"
}

# The file system makes no unnamed file (its open fails as there): the run
# makes the file under a name of its own, then links it.
run_linked() {
	run_refused "$1" "$tmpfile_open EOPNOTSUPP"
}

# Nor can it link a file, as on FAT: the name is made at once. Where
# pwfile makes no unnamed file anyway, only the link is refused.
run_at_once() {
	run_refused "$1" ${tmpfile_open:+"$tmpfile_open EOPNOTSUPP"} "linkat 1 EPERM"
}

# stop_after NAME K PATH ACTION...: the run on PATH stops right after its
# K-th call of NAME; ACTION runs, and the run goes on.
stop_after() {
	local name=$1 k=$2 path=$3 tracer tracee='' waited=0
	shift 3
	rm -f "$memory/strace.log"
	(ASAN_OPTIONS=detect_leaks=0 exec strace -f -o "$memory/strace.log" \
		-e inject="$name:signal=SIGSTOP:when=$k" "${pwfile[@]}" "$path" </dev/null >/dev/null) &
	tracer=$!
	while [ -z "$tracee" ]; do
		tracee=$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP ---$/\1/p' "$memory/strace.log" 2>/dev/null || :)
		[ -z "$tracee" ] || break
		waited=$((waited + 1))
		[ $waited -lt 600 ] || fail "pwfile $path did not stop after its $name number $k within 30 s"
		sleep 0.05
	done
	"$@"
	kill -CONT "$tracee"
	wait "$tracer" || fail "pwfile $path exited $? on $kind when $* ran after its $name number $k"
	cat "$path"
}

# Another program renames its own file, long on the disk, to PATH. A file
# system may sync the name of a file made anew with the file's first fsync,
# as ext4 without a journal does, but not the new name of an older file:
# the run must sync it.
rename_theirs() {
	mv existing/spare "$1"
}

# The name appears after the run found none, before it links its file: it
# rewrites the file found.
run_meanwhile() {
	# shellcheck disable=SC2086 # NAME K
	stop_after $file_open "$1" rename_theirs "$1"
}

# The name leads to another file after the run looked it up, before it
# opens it: the file found is rewritten, and its new name synced.
run_replaced() {
	# shellcheck disable=SC2086 # NAME K
	stop_after $lookup "$1" rename_theirs "$1"
}

# Another program appends to its own file and syncs it, which commits the
# journal, with whatever the run has done so far, as on a busy machine. The
# mark says where: the states start at the last flush before it.
commit_other() {
	printf busy 1<>"$memory/fuse/mark"
	printf x >>other
	sync other
}

# A new name, with another program's commit right after the run's call
# busy_call, "NAME K": its K-th call of NAME.
run_busy() {
	# shellcheck disable=SC2086 # NAME K
	stop_after $busy_call "$1" commit_other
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

# temporary FILE: whether FILE is what a run that crashed may leave
# beside a new name: a name of its own, .pwfile- and ten letters and
# digits, for the owner alone, empty (made, and committed by another
# program's sync, before its write) or holding the whole password.
temporary() {
	[[ ${1##*/} =~ ^\.pwfile-[A-Za-z0-9]{10}$ ]] && [ -f "$1" ] && [ ! -L "$1" ] &&
		[ "$(stat -c %a "$1")" = 600 ] &&
		{ [ "$(state "$1")" = whole ] || [ "$(state "$1")" = empty ]; }
}

# judge DIR PATH ALLOWED AFTER: the state mounted at DIR, and its verdict:
# ok, violation or inconclusive. Beside a new name, before the exit's
# flush, a temporary name may be left, empty or holding the password;
# nothing else may be there.
judge() {
	local dir=$1 path=$2 allowed=$3 after=$4 found entry others='' temporaries=''
	if ! mount_state "$dir/image" "$dir"; then
		echo "does not mount: $(head -c 200 "$dir/error" | tr '\n' ' ') inconclusive"
		return
	fi
	found=$(state "$top/$path")
	if [ "${path%/*}" = new ]; then
		for entry in "$top/new"/*; do
			if [ "$entry" = "$top/$path" ]; then
				continue
			elif [ "$after" = 0 ] && temporary "$entry"; then
				temporaries=yes
			else
				others="$others ${entry##*/} ($(state "$entry"))"
			fi
		done
	fi
	unmount_state "$dir"
	[ "$after" = 0 ] || allowed=' whole '
	if [[ $allowed == ' anything ' || (-z $others && $allowed == *" $found "*) ]]; then
		echo "$found${temporaries:+, and a temporary name} ok"
	else
		echo "$found${temporaries:+, and a temporary name}${others:+, and$others} violation"
	fi
}

# replay PATH ALLOWED [busy]: judges each state that the log lists, with
# the workers, into $memory/judged: "EPOCH SUBSET AFTER STATE VERDICT".
# With busy, only those from the last flush before the other program's
# commit up to the exit's flush: the earlier ones a quiet run has too, and
# once the exit's flush is on the disk, what came before it is whole in
# every state, as in a quiet run.
replay() {
	local path=$1 allowed=$2 from=() worker epoch subset
	local status=0 states=$memory/states
	[ -z "${3-}" ] || from=(busy)
	"$block_log" states "$memory/log" "${from[@]}" >"$states" || status=$?
	grep '^#' "$states" || :
	[ $status -eq 0 ] || fail "block_log states failed on $kind"
	grep -v '^#' "$states" | awk -v all="${3:-all}" 'all == "all" || $3 == 0' >"$memory/listed"
	# The last state listed holds every write: the whole log, replayed,
	# must give the disk as the run left it.
	read -r epoch subset _ < <(tail -n 1 "$states")
	cp --sparse=always "$template" "$memory/whole.img"
	"$block_log" apply "$memory/log" "$memory/whole.img" "$epoch" "$subset" "${from[@]}"
	cmp -s "$memory/whole.img" "$memory/disk.img" ||
		fail "the log on $kind, replayed whole, does not give the disk that the run left"
	echo "# the log, replayed whole, gives the disk that the run left"
	for ((worker = 0; worker < workers; worker++)); do
		(
			dir=$memory/worker$worker
			mkdir -p "$dir"
			awk -v n="$workers" -v w="$worker" 'NR % n == w' "$memory/listed" |
				while read -r epoch subset after; do
					cp --sparse=always "$template" "$dir/image"
					"$block_log" apply "$memory/log" "$dir/image" "$epoch" "$subset" "${from[@]}" ||
						fail "block_log apply $epoch $subset failed"
					echo "$epoch $subset $after $(judge "$dir" "$path" "$allowed" "$after")"
				done >"$dir/judged"
		) &
	done
	wait
	cat "$memory"/worker*/judged >"$memory/judged"
	[ "$(wc -l <"$memory/judged")" -eq "$(wc -l <"$memory/listed")" ] ||
		fail "the workers judged $(wc -l <"$memory/judged") of the $(wc -l <"$memory/listed") states listed"
}

failures=() unmounted=()
# check RUN PATH ALLOWED [control|busy]: records RUN and judges every state;
# a control must show a violation; a busy run's states start at the last
# flush before the other program's commit.
check() {
	local run=$1 path=$2 allowed=$3 control='' busy='' start=$SECONDS
	local states ok violations late inconclusive
	case ${4-} in
	control) control=yes ;;
	busy) busy=busy run="busy after $busy_call" ;;
	esac
	echo "== $kind, $run: $path, allowed before the exit's flush:$allowed"
	record "${run%% *}" "$path"
	replay "$path" "$allowed" $busy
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
	# The calls that the runs below are stopped at, or refused: the
	# unnamed open, if any; the open that makes the file, unnamed or under
	# a name of its own; the first look-up of an existing name.
	tmpfile_open=$(call_of new/password O_TMPFILE)
	file_open=$(call_of new/password 'O_TMPFILE|"[.]pwfile-')
	lookup=$(call_of existing/password '"existing/password"')
	[ -n "$file_open" ] || fail "no open of a run on new/password makes its file: $(cat "$memory/trace")"
	[ -n "$lookup" ] || fail "no call of a run on existing/password looks it up: $(cat "$memory/trace")"
	if [ -n "$tmpfile_open" ]; then
		check linked new/password "$(allowed absent whole)"
	else
		echo "pwfile makes no unnamed file here: the new name above was made under a name of its own"
	fi
	check at_once new/password "$(allowed absent empty whole)"
	check meanwhile new/password "$(allowed absent theirs empty whole)"
	check replaced existing/password "$(allowed old empty whole theirs)"
	if [ "$kind" = ext4_without_journal ]; then
		echo "ext4 without a journal allows anything before the exit's flush: no commit of another program is let fall between the calls"
	else
		calls_after_draw new/password >"$memory/calls"
		while read -r busy_call; do
			check busy new/password "$(allowed absent whole)" busy
		done <"$memory/calls"
	fi
else
	echo "strace cannot run here: the runs where no unnamed file can be made, where the name is renamed meanwhile, and where another program commits between the calls, are left out"
fi
echo "$kind: took ${SECONDS}s"
if [ ${#failures[@]} -gt 0 ]; then
	printf 'FAIL: %s\n' "${failures[@]}" >&2
	exit 1
fi
[ ${#unmounted[@]} -eq 0 ] ||
	skip "no state of ${unmounted[*]} on $kind could be mounted here: those runs prove nothing"
