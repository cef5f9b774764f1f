#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A crash at any moment of a run, judged as a user finds the file after the
# reboot. strace stops the run right before one of its system calls (the
# call fails with EIO, never runs, and the run stops), for each call from
# the first after the password is drawn to the exit, and once more after
# exit 0. While the run stands stopped the name is read as any other
# program would read it; then the power is cut (FS_IOC_SHUTDOWN, without
# flushing the log), the disk copied as the cut left it and mounted again.
#   A new name is absent or holds a whole password (ten letters and
#   digits), while stopped and after the cut, never anything else, and its
#   directory holds no other name after the cut, but for a temporary name
#   that a crash before exit 0 may leave: .pwfile- and ten letters and
#   digits, mode 0600, empty (made, and committed by another program's
#   sync, before its write) or holding a whole password. None that holds
#   part of one, and none after exit 0.
#   An existing file holds its old contents, nothing, or a whole password.
#   After exit 0 the name holds the password that the run wrote.
# The calls are those of a run of the same setup traced beforehand, each
# named by its system call and the count of that call so far (fsync#2), so
# the test follows whatever sequence pwfile has. Each point is cut in two
# modes: quiet, where nothing else happens before the cut, and busy, where
# another program appends to a file of its own on the same file system and
# syncs it, which commits the journal, as a busy machine would.
# A round is inconclusive when files written without a sync (the controls,
# written after the stop) survive the cut: the machine wrote out what was
# not synced, and may have done so for pwfile too, so what the round found
# after the cut is reported but judges nothing, and the round is tried
# again, a few times at most. What a stopped run leaves for others to read
# needs no cut, and fails in any round. A test with no conclusive round at
# all proves nothing here, and skips saying why.
# Usage: crash_test.sh CASES FS CUT_POWER PWFILE...
#   CASES is points, every crash point for a new name and for an existing
#   file, or replaced: the name is replaced by another file, or removed,
#   right after the run first looks it up, and the run goes on to exit 0;
#   the name must hold the password after a cut.
#   FS, CUT_POWER and PWFILE... are as for power_cut_test.sh.
. "$(dirname "$0")/shell_checks.sh" || exit 1
script=("$0" "$@")
cases=$1 kind=$2 cut_power=$3
shift 3
pwfile=("$@")
extra_tries=2 extra_budget=12
case $cases in
points | replaced) ;;
*) fail "unknown cases $cases" ;;
esac

. "$(dirname "$0")/power_cut_common.sh" || exit 1
command -v strace >/dev/null || skip "strace is needed to stop a run (on Debian: strace)"
strace -o /dev/null true 2>/dev/null || skip "strace cannot trace here (no ptrace?)"

# A name left behind may start with a dot. Bytes are letters and digits as
# in ASCII.
shopt -s dotglob nullglob
export LC_ALL=C

# top is where pwfile works: the disk, or the overlay mounted over it.
top=$disk
[ "$kind" != overlay ] || top=$root
old='an old password'

# The disk that every round starts from. On an overlay, pwfile's files come
# from the lower layer, as a container's image would give them, while the
# controls and the busy program's file are in the upper one: writing them
# copies nothing up, a copy-up being synced.
make_template() {
	make_disk
	local files=$disk own=$disk
	if [ "$kind" = overlay ]; then
		mkdir "$disk/lower" "$disk/upper" "$disk/work"
		files=$disk/lower own=$disk/upper
	fi
	mkdir "$files/new" "$files/existing"
	printf %s "$old" >"$files/existing/password"
	printf %s 'a file already on the disk' >"$files/existing/spare"
	printf %s 'the old words' >"$own/control_existing"
	echo 'a log' >"$own/other"
	unmount_all
	mv "$image" "$template"
}

# A copy of the template, mounted.
prepare() {
	mount_template_copy
	if [ "$kind" = overlay ]; then
		mount_overlay || skip "cannot mount an overlay here"
	fi
}

# trace_calls PATH: runs pwfile on PATH from top under strace, on a copy of
# the template, and lists in $work/calls the calls that follow the draw (the
# last getrandom, or else the exec), one a line, as NAME#K: the K-th call of
# NAME in the run. A call whose arguments name PATH is marked: "NAME#K path".
trace_calls() {
	local path=$1 status=0
	prepare
	(cd "$top" && ASAN_OPTIONS=detect_leaks=0 exec strace -f -o "$work/trace" \
		"${pwfile[@]}" "$path" </dev/null) || status=$?
	[ $status -eq 0 ] || fail "pwfile $path exited $status under strace"
	awk -v path="\"$path\"" '
		NR == 1 { pid = $1 }
		$1 == pid && match($2, /^[a-z_0-9]+\(/) {
			name = substr($2, 1, RLENGTH - 1)
			calls[++n] = name "#" ++count[name]
			named[n] = index($0, path) > 0
			if (name == "getrandom" || (name == "execve" && !drawn))
				start = n
			drawn = drawn || name == "getrandom"
		}
		END {
			for (i = start + 1; i <= n; i++)
				print calls[i] (named[i] ? " path" : "")
		}' "$work/trace" >"$work/calls"
	unmount_all
}

# start_run PATH NAME K [error]: starts pwfile on PATH from top under strace,
# which stops it at the K-th call of NAME: with error before the call, which
# then fails with EIO without running, else right after it. Once the run has
# stopped, tracee is its process id. strace writes its log into a FIFO, read
# here until the stop shows; what it writes later stays in the pipe.
tracer='' tracee='' log=''
start_run() {
	local inject=$2:signal=SIGSTOP:when=$3
	[ -z "${4-}" ] || inject=$2:error=EIO:signal=SIGSTOP:when=$3
	[ -p "$work/log" ] || mkfifo "$work/log"
	exec {log}<>"$work/log"
	(cd "$top" && ASAN_OPTIONS=detect_leaks=0 exec strace -f -o "$work/log" \
		-e "inject=$inject" "${pwfile[@]}" "$1" </dev/null >/dev/null 2>"$work/strace.err") &
	tracer=$!
	# A line that a time-out cut short is completed by the next read.
	local line part='' status waited=0
	local stopped='^([0-9]+) +--- stopped by SIGSTOP ---$' ended='^[0-9]+ +[+]{3} '
	while :; do
		status=0
		IFS= read -r -t 1 -u "$log" line || status=$?
		if [ $status -eq 0 ]; then
			line=$part$line part=''
			if [[ $line =~ $stopped ]]; then
				tracee=${BASH_REMATCH[1]}
				return
			fi
			[[ ! $line =~ $ended ]] || fail "pwfile $1 ended before $2#$3 on $kind: $line"
			continue
		fi
		part=$part$line
		alive "$tracer" || fail "strace ended before $2#$3 on $kind: $(cat "$work/strace.err")"
		waited=$((waited + 1))
		[ $waited -lt 30 ] || fail "pwfile $1 did not stop at $2#$3 on $kind within 30 s"
	done
}

# alive PID: whether the child PID runs, not yet ended, if not yet waited for.
alive() {
	local state=''
	{ read -r _ _ state _ </proc/"$1"/stat; } 2>/dev/null && [ "$state" != Z ]
}

# Ends the run, if any, and waits for strace: pwfile is gone once strace has
# seen it killed. Before it has stopped, its id is strace's child's.
end_run() {
	[ -n "$tracer" ] || return 0
	local pids=''
	{ read -r pids </proc/"$tracer"/task/"$tracer"/children || :; } 2>/dev/null
	pids="$tracee $pids"
	[ -n "${pids// /}" ] || pids=$tracer
	# shellcheck disable=SC2086 # one or more ids
	kill -KILL $pids 2>/dev/null || :
	wait "$tracer" 2>/dev/null || :
	forget_run
}

# Closes the log of a run that has ended.
forget_run() {
	exec {log}<&-
	tracer='' tracee='' log=''
}

# listed FILE: whether the directory of FILE lists its name, whether or not
# the name leads to a file that can be opened.
listed() {
	local entry
	for entry in "${1%/*}"/*; do
		[ "$entry" != "$1" ] || return 0
	done
	return 1
}

# state FILE: what FILE holds, in one word: absent, empty, whole (a
# password), old (what it held before the run), unreadable (a name listed
# that cannot be opened), or else what it holds. The shell's read stops at
# the first NUL, and so tells whether there is one.
state() {
	local data
	if ! listed "$1"; then
		echo absent
	elif ! : 2>/dev/null <"$1"; then
		echo unreadable
	elif IFS= read -r -d '' data <"$1"; then
		echo "\"$(contents "$1")\" (with NULs)"
	elif [ -z "$data" ]; then
		echo empty
	elif [[ $data =~ ^[A-Za-z0-9]{10}$ ]]; then
		echo whole
	elif [ "$data" = "$old" ]; then
		echo old
	else
		echo "\"$(contents "$1")\""
	fi
}

# temporary FILE: whether FILE is a temporary name that a crash may leave
# beside a new name: .pwfile- and ten letters and digits, a regular file
# for the owner alone, empty (made, and committed by another program's
# sync, before its write) or holding a whole password.
temporary() {
	[[ ${1##*/} =~ ^\.pwfile-[A-Za-z0-9]{10}$ ]] && [ -f "$1" ] && [ ! -L "$1" ] &&
		[ "$(stat -c %a "$1")" = 600 ] &&
		{ [ "$(state "$1")" = whole ] || [ "$(state "$1")" = empty ]; }
}

# The controls that survived the cut, each followed by a space.
survivors() {
	sed -n 's/^survived: \([^,]*\),.*/\1 /p' "$work/controls" | tr -d '\n'
}

# The table, a row for each round, and what failed. For exit0, the column
# stopped shows what the name held after the run.
row() {
	printf '%-20s %-8s %-14s %-5s %-12s %-20s %s\n' "$@"
}
failures=()
conclusive=0 unshown=() at_once=

# crash_round TARGET POINT MODE: one round; TARGET is new or existing, and
# its file TARGET/password; POINT is NAME#K, or exit0 for a run let finish.
# Sets inconclusive when the controls survived the cut.
crash_round() {
	local target=$1 point=$2 mode=$3 path=$1/password
	local stopped after allowed verdict temporaries=
	prepare
	rm -f "$work/password"
	if [ "$point" = exit0 ]; then
		local status=0
		(cd "$top" && exec "${pwfile[@]}" "$path" </dev/null) || status=$?
		[ $status -eq 0 ] || fail "pwfile $path exited $status on $kind"
		stopped=$(state "$top/$path")
		[ "$stopped" != whole ] || cp "$top/$path" "$work/password"
	else
		start_run "$path" "${point%#*}" "${point#*#}" error
		stopped=$(state "$top/$path")
	fi
	if [ "$mode" = busy ]; then
		printf x >>"$top/other"
		sync "$top/other"
	fi
	write_controls "$top"
	power_off
	end_run
	remount
	after=$(state "$top/$path")
	if [ "$point" = exit0 ] && [ "$after" = whole ] && ! cmp -s "$top/$path" "$work/password"; then
		after='another password'
	fi
	if [ "$target" = new ]; then
		local entry others=''
		for entry in "$top"/new/*; do
			if [ "$entry" = "$top/new/password" ]; then
				continue
			elif [ "$point" != exit0 ] && temporary "$entry"; then
				temporaries=' +temporary'
			else
				others="$others ${entry##*/} ($(state "$entry"))"
			fi
		done
		[ -z "$others" ] || after="$after, and$others"
	fi
	check_controls "$top" >"$work/controls"
	unmount_all

	case $target:$point in
	*:exit0) allowed=' whole ' ;;
	new:*) allowed=" absent ${at_once:+empty }whole " ;;
	existing:*) allowed=' old empty whole ' ;;
	esac
	inconclusive=
	[ -n "$controls_lost" ] || inconclusive=yes
	if [[ $allowed != *" $stopped "* ]]; then
		verdict='FAIL: while stopped'
		failures+=("$target $point $mode: $stopped while stopped")
	elif [ -n "$inconclusive" ]; then
		verdict="inconclusive: $(survivors)survived"
		[[ $allowed == *" $after "* ]] || verdict="not allowed, but $verdict"
	elif [[ $allowed != *" $after "* ]]; then
		verdict='FAIL: after the cut'
		failures+=("$target $point $mode: $after after the cut")
	else
		verdict=ok
	fi
	row "$kind" "$target" "$point" "$mode" "$stopped" "$after$temporaries" "$verdict"
}

# until_conclusive LABEL ROUND [ARG...]: runs ROUND, which sets
# inconclusive, and runs it again while it is inconclusive, at most
# extra_tries more times, and extra_budget more in all the test; then counts
# it conclusive, or lists LABEL among those never shown.
until_conclusive() {
	local label=$1 tries=0
	shift
	while :; do
		"$@"
		[ -n "$inconclusive" ] && [ $tries -lt $extra_tries ] && [ $extra_budget -gt 0 ] || break
		tries=$((tries + 1)) extra_budget=$((extra_budget - 1))
	done
	if [ -n "$inconclusive" ]; then
		unshown+=("$label")
	else
		conclusive=$((conclusive + 1))
	fi
}

# points_test: every point of both targets, in both modes.
points_test() {
	local target point mode
	row 'file system' name point mode 'stopped' 'after the cut' verdict
	for target in new existing; do
		trace_calls "$target/password"
		# Where the file system can link no file (FAT, say), pwfile makes
		# a new name at once, exclusively, which shows empty until the
		# write, as its documents say. A run that never makes it so is
		# held to the promise of a name that appears whole.
		if [ "$target" = new ] &&
			grep -Eq '^[0-9]+ +openat\([^,]*, "password", [^)]*O_EXCL' "$work/trace"; then
			at_once=yes
			echo "$kind can link no file here: a new name is made at once, and may be empty"
		fi
		for point in $(cut -d ' ' -f 1 "$work/calls") exit0; do
			for mode in quiet busy; do
				until_conclusive "$target $point $mode" crash_round "$target" "$point" "$mode"
			done
		done
	done
}

# replaced_round HOW POINT: stops an in-place run right after POINT, where it
# first looks up the name; replaces the name by a file already on the disk
# (HOW is replaced) or removes it (removed); lets the run go on to exit 0,
# and cuts the power. The run may have made the name it wrote, or written
# to a file whose name was never synced, and must sync what it made.
replaced_round() {
	local how=$1 point=$2 path=existing/password status=0 after
	prepare
	start_run "$path" "${point%#*}" "${point#*#}"
	if [ "$how" = replaced ]; then
		mv "$top/existing/spare" "$top/$path"
	else
		rm "$top/$path"
	fi
	kill -CONT "$tracee"
	wait "$tracer" || status=$?
	forget_run
	[ $status -eq 0 ] || fail "pwfile $path exited $status when its name was $how during the run"
	[ "$(state "$top/$path")" = whole ] ||
		fail "$path holds $(contents "$top/$path") after a run that exited 0"
	cp "$top/$path" "$work/password"
	write_controls "$top"
	cut_and_remount
	after=$(state "$top/$path")
	[ "$after" != whole ] || cmp -s "$top/$path" "$work/password" || after='another password'
	check_controls "$top" >"$work/controls"
	unmount_all
	inconclusive=
	[ -n "$controls_lost" ] || inconclusive=yes
	if [ -n "$inconclusive" ]; then
		verdict="inconclusive: $(survivors)survived"
		[ "$after" = whole ] || verdict="lost, but $verdict"
	elif [ "$after" = whole ]; then
		verdict=ok
	else
		verdict=FAIL
		failures+=("name $how after $point: $after after the cut")
	fi
	row "$kind" "$how" "after $point" quiet exit0 "$after" "$verdict"
}

replaced_test() {
	local how point
	trace_calls existing/password
	point=$(sed -n 's/ path$//p' "$work/calls" | head -n 1)
	[ -n "$point" ] || fail "the run never names existing/password after the draw"
	row 'file system' name point mode 'the run' 'after the cut' verdict
	for how in replaced removed; do
		until_conclusive "name $how" replaced_round "$how" "$point"
	done
}

make_template
"${cases}_test"
echo "$kind: $cases took ${SECONDS}s"
if [ ${#failures[@]} -gt 0 ]; then
	printf 'FAIL: %s\n' "${failures[@]}" >&2
	if [ "$cases" = points ]; then
		fail "a crash left the name as no run may leave it on $kind"
	fi
	fail "the password did not survive a power cut after exit 0 on $kind"
fi
[ $conclusive -gt 0 ] ||
	skip "on every round on $kind, files written without a sync survived the cut too: this machine wrote them out before the cut, so the rounds prove nothing here"
[ ${#unshown[@]} -eq 0 ] ||
	printf 'never conclusive, the controls having survived every try: %s\n' "${unshown[@]}"
