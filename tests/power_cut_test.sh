#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# What exit 0 promises, tested as a user relies on it: the power fails right
# after pwfile exits, and the password is still there. The file system is
# stopped at once with FS_IOC_SHUTDOWN, without flushing its log, then
# mounted again; every case, each on a disk and with a cut of its own, must
# come back holding the ten bytes read after the run.
# In the same cut, files written without a sync, the controls, must be lost,
# or the try shows nothing: the machine wrote them out before the cut (a
# sync by some other program, or write-back on a busy machine), and may have
# saved pwfile's file the same way. Such a try is inconclusive, reported,
# and tried again, a few times at most. A lost password fails the test,
# whatever the controls did; a case that no try could show fails nothing
# but skips the test, saying why, as it proves nothing here.
# Usage: power_cut_test.sh FS CUT_POWER PWFILE...
#   FS is ext4, ext4_without_journal, xfs, btrfs, or overlay: an overlay
#   with its layers on ext4, as a container's root file system is.
#   CUT_POWER is the built tests/cut_power.cpp; PWFILE... is the command
#   that runs pwfile (an emulator may come before it).
. "$(dirname "$0")/shell_checks.sh" || exit 1
script=("$0" "$@")
kind=$1 cut_power=$2
shift 2
pwfile=("$@")
rounds=3 extra_tries=3

. "$(dirname "$0")/power_cut_common.sh" || exit 1
command -v setpriv >/dev/null || skip "setpriv is needed (on Debian: util-linux)"
if [ "$kind" = overlay ]; then
	command -v strace >/dev/null || skip "strace is needed to watch the directory sync"
fi

# pwfile_ok DIR [WRAPPER...] PATH: runs pwfile from DIR, to exit 0.
pwfile_ok() {
	local dir=$1 status=0
	shift
	(cd "$dir" && exec "${@:1:$#-1}" "${pwfile[@]}" "${@: -1}" </dev/null) || status=$?
	[ $status -eq 0 ] || fail "pwfile ${*: -1} in $dir exited $status"
}

# keep FILE NAME: checks that FILE holds a password, and keeps a copy of it
# outside the disk as NAME, to compare after the cut.
keep() {
	LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$1" && [ "$(wc -c <"$1")" -eq 10 ] ||
		fail "$1 holds $(contents "$1"), not a password, after pwfile"
	cp "$1" "$work/$2.password"
}

# survives FILE NAME: FILE holds the password kept as NAME.
survives() {
	cmp -s "$1" "$work/$2.password" ||
		fail "$2: the password did not survive a power cut on $kind: $1 holds $(contents "$1")"
}

# try CASE COMMAND...: runs COMMAND, one try of CASE, which sets
# controls_lost, and again while its controls survive, up to extra_tries
# more times for CASE over all its rounds. Passwords lost are added to
# lost. For each case in names, inconclusive counts its tries whose controls
# survived, and shown tells whether any try lost them.
names=()
declare -A inconclusive shown
lost=''
try() {
	local name=$1
	shift
	if [ -z "${inconclusive[$name]-}" ]; then
		names+=("$name")
		inconclusive[$name]=0
	fi
	while :; do
		"$@"
		if [ -n "$controls_lost" ]; then
			shown[$name]=yes
			return
		fi
		inconclusive[$name]=$((inconclusive[$name] + 1))
		[ "${inconclusive[$name]}" -le $extra_tries ] || return 0
		echo "inconclusive: $name: the cut kept what was not synced; trying again"
	done
}

# The cases, each new name in its own place. The path given to pwfile and
# the directory it runs in have @ for the disk's top directory; nobody runs
# as an unprivileged user.
cases='
name                        directory  user    path            file
top_directory               /          root    @/top           top
relative_path               @          root    sub/relative    sub/relative
absolute_path               /          root    @/sub/absolute  sub/absolute
bare_name                   @/sub      root    bare            sub/bare
existing_file               @          root    old/existing    old/existing
dangling_link               @          root    link            sub/later
directory_user_cannot_read  @          nobody  locked/new      locked/new
'
# A build that refuses to make a name in a directory its user may not read
# (PWFILE_UNREADABLE_DIRECTORIES=refused) has no such case to cut.
if [ "${PWFILE_UNREADABLE_DIRECTORIES-}" = refused ]; then
	cases=$(grep -v '^directory_user_cannot_read ' <<<"$cases")
fi
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The disk that every case starts from, unmounted.
make_template() {
	make_disk
	mkdir "$disk/sub" "$disk/old" "$disk/locked"
	printf %s 'an old password' >"$disk/old/existing"
	printf %s 'the old words' >"$disk/control_existing"
	ln -s sub/later "$disk/link"
	chown 65534:65534 "$disk/locked"
	chmod 0300 "$disk/locked"
	unmount_all
	mv "$image" "$template"
}

# power_cut_case NAME DIRECTORY USER PATH FILE: one case, on a copy of the
# template of its own: what one case syncs, its syncfs above all, would
# otherwise save what another failed to sync, and ext4 without a journal
# cannot be trusted after a cut until it is checked. A lost password is
# reported and added to lost, so that the verdict shows all that was lost.
power_cut_case() {
	mount_template_copy

	if [ "$3" = nobody ]; then
		pwfile_ok "${2/@/$disk}" "${nobody[@]}" "${4/@/$disk}"
	else
		pwfile_ok "${2/@/$disk}" "${4/@/$disk}"
	fi
	keep "$disk/$5" "$1"
	write_controls "$disk"

	cut_and_remount
	if cmp -s "$disk/$5" "$work/$1.password"; then
		echo "survived: $1"
	else
		echo "LOST: $1: $5 holds $(contents "$disk/$5")"
		lost="$lost $1"
	fi
	check_controls "$disk"
	unmount_all
}

power_cut_round() {
	local name dir user path file
	while read -r name dir user path file; do
		[ -n "$name" ] && [ "$name" != name ] || continue
		try "$name" power_cut_case "$name" "$dir" "$user" "$path" "$file"
	done <<<"$cases"
}

# The mode, owner, group and inode number of a file.
identity() {
	stat -c '%a %u %g %i' "$1"
}

# A container's root file system: a new file is made through the overlay,
# and a file that exists in the lower layer alone is rewritten, with the
# upper and the lower layer on one ext4, so that inode numbers stay the
# same across a copy-up.
overlay_round() {
	make_disk
	mkdir "$disk/lower" "$disk/upper" "$disk/work"
	printf %s 'an old password' >"$disk/lower/existing"
	chown 1234:5678 "$disk/lower/existing"
	chmod 0640 "$disk/lower/existing"
	printf %s 'the old words' >"$disk/lower/control_existing"
	sync -f "$disk"
	local lower
	lower=$(stat -c '%a %u %g %i %s %Y' "$disk/lower/existing")
	mount_overlay || skip "cannot mount an overlay here"
	local before
	before=$(identity "$root/existing")

	# strace shows the directory that holds the new name synced through the
	# overlay: -y names the directory that each descriptor is open on,
	# however the run spelled its open. LeakSanitizer cannot run under
	# strace.
	ASAN_OPTIONS=detect_leaks=0 pwfile_ok "$root" strace -qq -y -o "$work/trace" \
		-e signal=none -e trace=fsync new
	sed -n 's/^fsync([0-9]*<\(.*\)>) *= 0$/\1/p' "$work/trace" | grep -Fqx "$(realpath "$root")" ||
		fail "pwfile did not sync the overlay directory of a new name: $(cat "$work/trace")"
	keep "$root/new" new

	# The rewrite comes last, so that no later sync saves what it failed
	# to sync.
	pwfile_ok "$root" existing
	keep "$root/existing" existing
	[ "$(identity "$root/existing")" = "$before" ] ||
		fail "the rewritten file changed from $before to $(identity "$root/existing")"
	cmp -s "$disk/upper/existing" "$work/existing.password" ||
		fail "the upper layer does not hold the new password"
	write_controls "$root"

	cut_and_remount
	survives "$root/existing" existing
	survives "$disk/upper/existing" existing
	survives "$root/new" new
	[ "$(identity "$root/existing")" = "$before" ] ||
		fail "after the cut the rewritten file has become $(identity "$root/existing"), not $before"
	[ "$(stat -c %a "$root/new")" = 600 ] ||
		fail "the new file has mode $(stat -c %a "$root/new"), not 600"
	[ "$(cat "$disk/lower/existing")" = 'an old password' ] &&
		[ "$(stat -c '%a %u %g %i %s %Y' "$disk/lower/existing")" = "$lower" ] ||
		fail "the lower layer changed"
	echo "survived: existing (lower layer alone before), new"
	check_controls "$root"
	unmount_all
}

[ "$kind" = overlay ] || make_template
for round in $(seq $rounds); do
	echo "round $round on $kind"
	if [ "$kind" = overlay ]; then
		try overlay overlay_round
	else
		power_cut_round
	fi
done
[ -z "$lost" ] || fail "the password did not survive a power cut on $kind:$lost"
counts='' unshown=''
for name in "${names[@]}"; do
	[ "${inconclusive[$name]}" -eq 0 ] || counts="$counts $name (${inconclusive[$name]})"
	[ -n "${shown[$name]-}" ] || unshown="$unshown $name"
done
[ -z "$counts" ] || echo "inconclusive tries, whose controls survived the cut:$counts"
[ -z "$unshown" ] ||
	skip "on every try of$unshown on $kind, files written without a sync survived the cut too: this machine wrote them out before the cut, so those cases prove nothing here"
