# SPDX-License-Identifier: ISC
# shellcheck shell=bash disable=SC2154,SC2034 # work and pwfile are the sourcing test's; status is for it
# Sourced, after shell_checks.sh, by the tests that mount file systems and
# start servers in a mount namespace of their own: the namespace, the
# undoing of every mount and server at exit, what a name holds, and the
# runs that strace holds before a call.

# in_namespace ARG...: runs the test again, with ARG..., in a mount
# namespace of its own, so that every mount goes with it; skips where it
# cannot. In the namespace it returns.
in_namespace() {
	[ "${PWFILE_IN_NAMESPACE-}" != yes ] || return 0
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
}

# Whatever is mounted or started, undone last first, at exit, after a
# failure too: each a command, a mount's unmount or a server's stop. The
# tests that run on a mount end first.
undo=()
tests_pid=
cleanup() {
	set +e
	[ -z "$tests_pid" ] || { kill "$tests_pid" && wait "$tests_pid"; }
	end_held
	for ((i = ${#undo[@]} - 1; i >= 0; i--)); do
		${undo[i]}
	done
	chmod -R u+w "$work"
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# unmount DIR: unmounts DIR, lazily where it is busy.
unmount() {
	umount "$1" 2>/dev/null || umount -l "$1"
}

# mount_on DIR MOUNT...: runs MOUNT, which mounts something on DIR, and
# unmounts it at exit.
mount_on() {
	local dir=$1
	shift
	mkdir -p "$dir"
	"$@" || return
	undo+=("unmount $dir")
}

# state FILE: what FILE holds, in a word: absent, empty, whole (a password
# of ten letters and digits), or else what it holds.
state() {
	if [ ! -e "$1" ] && [ ! -L "$1" ]; then
		echo absent
	elif [ ! -s "$1" ]; then
		echo empty
	elif [ "$(wc -c <"$1")" -eq 10 ] && LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$1"; then
		echo whole
	else
		echo "\"$(od -An -c "$1" | tr -s ' \n' ' ')\""
	fi
}

# others DIR NAME: sets left to the names in DIR but NAME, each with what
# it holds, and wrong to what is wrong with them, if anything: only a
# temporary file of a run may be left beside the name, `.pwfile-` and ten
# letters and digits, for its owner alone (where the file system keeps
# modes: modes=yes), and holding a whole password or, made but not yet
# written, nothing. A name that a server keeps for itself in each
# directory (apache's .DAV), own, is left out.
modes=yes own=''
others() {
	local entry what
	left='' wrong=''
	for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
		[ -e "$entry" ] || [ -L "$entry" ] || continue
		[ "${entry##*/}" != "$2" ] && [ "${entry##*/}" != "$own" ] || continue
		what=$(state "$entry")
		left="$left ${entry##*/} ($what)"
		if ! [[ ${entry##*/} =~ ^\.pwfile-[A-Za-z0-9]{10}$ ]]; then
			wrong="$wrong ${entry##*/}: not a temporary name;"
		elif [ ! -f "$entry" ] || [ -L "$entry" ]; then
			wrong="$wrong ${entry##*/}: not a regular file;"
		elif [ "$modes" = yes ] && [ "$(stat -c %a "$entry")" != 600 ]; then
			wrong="$wrong ${entry##*/}: mode $(stat -c %a "$entry");"
		elif [ "$what" != whole ] && [ "$what" != empty ]; then
			wrong="$wrong ${entry##*/}: holds $what;"
		fi
	done
	left=${left# }
}

# The runs that strace holds: it stops pwfile with SIGSTOP where an
# injection (strace's -e inject=) says, and logs its calls, a line each, in
# $work/held.log. tracer is strace's id, tracee pwfile's once stopped.
tracer='' tracee=''

# alive PID: whether the child PID runs, not yet ended.
alive() {
	local state=''
	{ read -r _ _ state _ </proc/"$1"/stat; } 2>/dev/null && [ "$state" != Z ]
}

# hold PATH INJECTION...: starts pwfile on PATH under strace with each
# INJECTION, and returns once the run has stopped.
hold() {
	local path=$1 injection waited=0 options=()
	shift
	for injection; do
		options+=(-e "inject=$injection")
	done
	: >"$work/held.log"
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/held.log" "${options[@]}" \
		"$pwfile" "$path" </dev/null >/dev/null 2>"$work/strace.err" &
	tracer=$!
	while :; do
		tracee=$(sed -En 's/^([0-9]+) +--- stopped by SIGSTOP ---$/\1/p' "$work/held.log")
		[ -z "$tracee" ] || return 0
		alive "$tracer" ||
			fail "pwfile $path ended before it stopped ($*): $(tail -n 3 "$work/held.log") $(cat "$work/strace.err")"
		waited=$((waited + 1))
		[ $waited -lt 1500 ] || fail "pwfile $path did not stop within 30 s ($*)"
		sleep 0.02
	done
}

# Lets the held run go on; status is its exit status.
release() {
	status=0
	kill -CONT "$tracee"
	wait "$tracer" || status=$?
	tracer='' tracee=''
}

# Kills the held run, if any, as a crash would end it, and waits for strace:
# pwfile is gone once strace has seen it killed. Before it has stopped, its
# id is strace's child's.
end_held() {
	[ -n "$tracer" ] || return 0
	local pids=$tracee
	[ -n "$pids" ] || { read -r pids </proc/"$tracer"/task/"$tracer"/children || :; } 2>/dev/null
	# shellcheck disable=SC2086 # one or more ids
	kill -KILL ${pids:-$tracer} 2>/dev/null || :
	wait "$tracer" 2>/dev/null || :
	tracer='' tracee=''
}

# calls PATH TRACE: the calls of the run that strace logged in TRACE (-f)
# that follow the draw of its password (its first getrandom), one a line,
# as NAME#K, the K-th call of NAME in the run, and " path" after one whose
# arguments name PATH. The last, the exit, is left out.
calls() {
	awk -v path="\"$1\"" '
		NR == 1 { pid = $1 }
		$1 == pid && match($2, /^[a-z_0-9]+\(/) {
			name = substr($2, 1, RLENGTH - 1)
			calls[++n] = name "#" ++count[name]
			named[n] = index($0, path) > 0
			if (name == "getrandom" && !start)
				start = n
		}
		END {
			for (i = start + 1; i < n; i++)
				print calls[i] (named[i] ? " path" : "")
		}' "$2"
}

# written TRACE: the password that the run logged in TRACE wrote whole.
written() {
	sed -En 's/^[0-9]+ +write\([0-9]+, "([A-Za-z0-9]{10})", 10\) += 10$/\1/p' "$1" | tail -n 1
}

# A table of rounds, a row each, and what failed.
row() {
	printf '%-24s %-9s %-9s %s\n' "$@"
}
failures=()

# judge: fails with the failures listed, if any.
judge() {
	[ ${#failures[@]} -eq 0 ] || {
		printf 'FAIL: %s\n' "${failures[@]}" >&2
		fail "$1"
	}
}

