#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# pwfile on network and user-space file systems, each served by a real
# server that the test starts on 127.0.0.1 and mounted in a mount namespace
# of the test's own; servers and mounts go at exit, after a failure too.
# Usage: network_fs_test.sh FS PART PWFILE
#   FS is one of:
#     smb: samba's smbd, mounted through smbnetfs, which reaches port 445
#       alone: suites take turns with it (a lock under /run/lock);
#     rclone_off, rclone_writes: rclone over a local directory, with its
#       cache off and in the mode that caches writes;
#     rclone_sftp: rclone over rclone's own sftp server;
#     sshfs, sshfs_nolink: sshfs over a private sshd, the second with hard
#       links refused (-o disable_hardlink);
#     davfs2: davfs2 over a private apache2 with mod_dav;
#     gocryptfs, encfs: encrypted folders over a local directory.
#   PART is one of:
#     cases: a table of cases (a new name, an existing longer file,
#       symbolic links to a file and to nothing, a read-only file, a
#       missing directory, -h as a name): the status, the ten letters and
#       digits, the mode where the file system keeps modes, and, on the
#       server, no temporary name (.pwfile-*) and no name that FUSE gives a
#       removed open file (.fuse_hidden*) after any status;
#     killed: a run on a new name stopped before each of its calls and
#       killed there: the name, as the server shows it to others, is absent
#       or whole, and only a temporary name of the run may stay; after exit
#       0, nothing stays beside the name;
#     two_runs: two runs on one existing name: one whose file size limit is
#       below ten bytes is refused before it changes anything (73); one
#       whose write fails (74) may leave the file empty; two that succeed
#       leave one whole password, the first held after each of its calls
#       while the other runs.
#     appeared: a run on a new name held after each of its calls while
#       another makes the name, mode 0640: the run rewrites that file in
#       place, and replaces no name but one made in the instant before its
#       own appears.
#   PWFILE is the built pwfile.
fs=$1 part=$2 pwfile=$3
. "$(dirname "$0")/shell_checks.sh" || exit 1
. "$(dirname "$0")/mounted.sh" || exit 1
in_namespace "$@"

# needs COMMAND PACKAGE: skips without COMMAND.
needs() {
	command -v "$1" >/dev/null || skip "$1 is needed (on Debian: $2)"
}
needs strace strace
needs ss iproute2
needs setpriv util-linux
needs prlimit util-linux
[ -c /dev/fuse ] || skip "/dev/fuse is needed to mount through FUSE"

# await WHAT COMMAND...: waits up to 30 s for COMMAND to succeed, else
# fails: WHAT did not happen.
await() {
	local what=$1 tries=0
	shift
	until "$@"; do
		tries=$((tries + 1))
		[ $tries -lt 1500 ] || fail "$what within 30 s: $(tail -n 5 "$work/server.log" 2>/dev/null)"
		sleep 0.02
	done
}

listening() {
	[ -n "$(ss -Hltn "sport = :$1")" ]
}

# free_port: sets port to a TCP port on which nothing listens.
free_port() {
	port=$((20000 + RANDOM % 30000))
	while listening $port; do
		port=$((20000 + RANDOM % 30000))
	done
}

# serve PORT COMMAND...: starts a server that stays in the foreground, and
# stops it at exit; returns once it listens on 127.0.0.1:PORT. It does not
# hold the lock of port 445 (8).
serve() {
	local port=$1
	shift
	"$@" >>"$work/server.log" 2>&1 </dev/null 8>&- &
	undo+=("stop $!")
	await "the server did not listen on port $port" listening "$port"
}

stop() {
	kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
}

# What each set-up says of its file system: dir, where the runs are, as its
# client shows it; other, the same directory as the server shows it to
# other clients (the directory it serves, or a second mount); and whether
# it keeps modes, symbolic links, and a read-only file from another user.
symlinks=yes read_only=yes one_writer=no

# unlocked COMMAND...: runs COMMAND without the lock of port 445.
unlocked() {
	"$@" 8>&-
}

on_smb() {
	local b=$work/samba
	needs smbd samba
	needs smbpasswd samba
	needs smbnetfs smbnetfs
	needs flock util-linux
	# Port 445 is the machine's: another suite's server there would answer
	# instead. The lock goes with the test's end; the server and the client
	# do not hold it, lest one that outlives a killed test hold it for ever.
	exec 8>/run/lock/pwfile-tests-port-445
	flock -w 600 8 || fail "another suite held port 445 for 10 minutes"
	! listening 445 || skip "another server listens on port 445, which smbnetfs alone reaches"
	mkdir -p "$work/srv" "$b"/{private,lock,state,cache,pid,ncalrpc,log} "$work/home/.smb"
	cat >"$b/smb.conf" <<-EOF
		[global]
		server role = standalone server
		interfaces = 127.0.0.1
		bind interfaces only = yes
		smb ports = 445
		disable netbios = yes
		private dir = $b/private
		lock directory = $b/lock
		state directory = $b/state
		cache directory = $b/cache
		pid directory = $b/pid
		ncalrpc dir = $b/ncalrpc
		log file = $b/log/%m.log
		passdb backend = tdbsam
		map to guest = never
		load printers = no
		disable spoolss = yes
		server min protocol = SMB2
		[share]
		path = $work/srv
		read only = no
	EOF
	printf 'pw\npw\n' | smbpasswd -c "$b/smb.conf" -s -a root >/dev/null ||
		fail "smbpasswd could not add a user"
	serve 445 smbd --foreground -s "$b/smb.conf"
	printf '[global]\nclient min protocol = SMB2\nname resolve order = host\ndisable netbios = yes\n' \
		>"$work/home/.smb/smb.conf"
	printf 'smb_query_browsers false\nauth "127.0.0.1" "root" "pw"\nhost 127.0.0.1 visible=true\n' \
		>"$work/home/.smb/smbnetfs.conf"
	chmod 600 "$work/home/.smb/smbnetfs.conf"
	mount_on "$work/mnt" unlocked env HOME="$work/home" smbnetfs "$work/mnt" \
		-o "config=$work/home/.smb/smbnetfs.conf,use_libsecret=false" ||
		fail "smbnetfs could not mount"
	dir=$work/mnt/127.0.0.1/share other=$work/srv
	await "the share did not show through smbnetfs" test -d "$dir"
	# smbnetfs keeps no modes and makes no symbolic links; the read-only
	# attribute does not stop the owner.
	modes=no symlinks=no read_only=no
}

# on_rclone_local OPTION...: rclone over a local directory.
on_rclone_local() {
	needs rclone rclone
	mkdir -p "$work/srv"
	mount_on "$work/mnt" rclone --config /dev/null mount "$work/srv" "$work/mnt" \
		--cache-dir "$work/cache" --daemon "$@" || fail "rclone could not mount"
	dir=$work/mnt other=$work/srv
	# Every file is 0644; symbolic links give EIO.
	modes=no symlinks=no read_only=no
	# With the cache off, a file open for writing is refused to a second
	# writer, a shell's redirection too.
	[ $# -gt 0 ] || one_writer=yes
}

# The cache uploads a file a second after its close, not five, so that the
# test waits less.
on_rclone_writes() {
	on_rclone_local --vfs-cache-mode writes --vfs-write-back 1s
}

on_rclone_sftp() {
	needs rclone rclone
	needs ssh-keygen openssh-client
	mkdir -p "$work/srv"
	ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || fail "ssh-keygen failed"
	free_port
	serve $port rclone --config /dev/null serve sftp "$work/srv" --addr "127.0.0.1:$port" \
		--user pwfile --pass pw --key "$work/host_key" --authorized-keys /dev/null
	mount_on "$work/mnt" rclone --config /dev/null mount \
		":sftp,host=127.0.0.1,port=$port,user=pwfile,pass=$(rclone obscure pw),shell_type=none:" \
		"$work/mnt" --cache-dir "$work/cache" --daemon || fail "rclone could not mount"
	dir=$work/mnt other=$work/srv
	modes=no symlinks=no read_only=no one_writer=yes
}

# on_sshfs_over_sshd OPTION...: sshfs over a private sshd; others reach the
# mount, and the kernel checks their rights, as sshfs's users mount it.
on_sshfs_over_sshd() {
	local sshd
	needs sshfs sshfs
	needs ssh-keygen openssh-client
	sshd=$(command -v sshd || echo /usr/sbin/sshd)
	[ -x "$sshd" ] || skip "sshd is needed (on Debian: openssh-server)"
	mkdir -p "$work/srv"
	ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" &&
		ssh-keygen -q -t ed25519 -N '' -f "$work/key" || fail "ssh-keygen failed"
	free_port
	cat >"$work/sshd_config" <<-EOF
		ListenAddress 127.0.0.1
		Port $port
		HostKey $work/host_key
		AuthorizedKeysFile $work/key.pub
		PidFile none
		StrictModes no
		UsePAM no
		PasswordAuthentication no
		KbdInteractiveAuthentication no
		PermitRootLogin prohibit-password
		Subsystem sftp internal-sftp
	EOF
	# Its privilege separation directory, which its package's service
	# makes.
	mkdir -p /run/sshd
	serve $port "$sshd" -D -e -f "$work/sshd_config"
	mount_on "$work/mnt" sshfs -p $port \
		-o "IdentityFile=$work/key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR" \
		-o allow_other,default_permissions "$@" "root@127.0.0.1:$work/srv" "$work/mnt" ||
		fail "sshfs could not mount"
	dir=$work/mnt other=$work/srv
}

on_sshfs() {
	on_sshfs_over_sshd
}

on_sshfs_nolink() {
	on_sshfs_over_sshd -o disable_hardlink
}

# The server uploads a file a second after its close, not ten, so that the
# test waits less.
on_davfs2() {
	local module=/usr/lib/apache2/modules
	needs apache2 apache2
	needs mount.davfs davfs2
	mkdir -p "$work/srv" "$work/apache" "$work/davfs/cache"
	chown www-data: "$work/srv" "$work/apache" || skip "user www-data is needed (apache2 makes it)"
	# mount.davfs runs as davfs2, which writes its cache.
	chown root:davfs2 "$work/davfs/cache" || skip "group davfs2 is needed (davfs2 makes it)"
	chmod 775 "$work/davfs/cache"
	free_port
	cat >"$work/apache/httpd.conf" <<-EOF
		ServerRoot $work/apache
		ServerName 127.0.0.1
		Listen 127.0.0.1:$port
		PidFile $work/apache/httpd.pid
		ErrorLog $work/apache/error.log
		LoadModule mpm_event_module $module/mod_mpm_event.so
		LoadModule authz_core_module $module/mod_authz_core.so
		LoadModule dav_module $module/mod_dav.so
		LoadModule dav_fs_module $module/mod_dav_fs.so
		User www-data
		Group www-data
		DAVLockDB $work/apache/lock
		DocumentRoot $work/srv
		<Directory $work/srv>
		DAV On
		Require all granted
		</Directory>
	EOF
	serve $port apache2 -DFOREGROUND -f "$work/apache/httpd.conf"
	printf '%s "" ""\n' "$work/mnt" >"$work/davfs/secrets"
	chmod 600 "$work/davfs/secrets"
	printf 'secrets %s\ncache_dir %s\ndelay_upload 1\n' "$work/davfs/secrets" "$work/davfs/cache" \
		>"$work/davfs/davfs2.conf"
	mount_on "$work/mnt" mount.davfs -o "conf=$work/davfs/davfs2.conf" \
		"http://127.0.0.1:$port/" "$work/mnt" </dev/null || fail "mount.davfs could not mount"
	dir=$work/mnt other=$work/srv own=.DAV
	# The modes live in the client's cache alone, and the server makes no
	# symbolic links.
	modes=no symlinks=no read_only=no
}

# The second mount caches nothing, as one on another machine could not.
on_gocryptfs() {
	needs gocryptfs gocryptfs
	mkdir -p "$work/cipher"
	echo pw >"$work/pass"
	gocryptfs -q -init -passfile "$work/pass" -scryptn 10 "$work/cipher" ||
		fail "gocryptfs -init failed"
	mount_on "$work/mnt" gocryptfs -q -nosyslog -passfile "$work/pass" -allow_other \
		"$work/cipher" "$work/mnt" || fail "gocryptfs could not mount"
	mount_on "$work/other" gocryptfs -q -nosyslog -passfile "$work/pass" -sharedstorage \
		"$work/cipher" "$work/other" || fail "gocryptfs could not mount a second time"
	dir=$work/mnt other=$work/other
}

on_encfs() {
	needs encfs encfs
	mkdir -p "$work/cipher" "$work/mnt" "$work/other"
	# --public: others reach it, and the kernel checks their rights.
	encfs --standard --extpass='echo pw' --public "$work/cipher" "$work/mnt" \
		</dev/null >/dev/null || fail "encfs could not mount"
	undo+=("unmount $work/mnt")
	encfs --extpass='echo pw' "$work/cipher" "$work/other" \
		-o attr_timeout=0 -o entry_timeout=0 -o negative_timeout=0 </dev/null >/dev/null ||
		fail "encfs could not mount a second time"
	undo+=("unmount $work/other")
	dir=$work/mnt other=$work/other
}

# seen NAME WANT: waits until NAME, as the server shows it, is WANT, as
# state says, on file systems that upload after the close; fails if never.
seen() {
	await "$1 on the server is not $2" is "$1" "$2"
}

is() {
	[ "$(state "$1")" = "$2" ]
}

# leftovers DIR: the names in DIR that a run must not leave: temporary
# names, and those that FUSE gives a removed file still open.
leftovers() {
	find "$1" -maxdepth 1 \( -name '.pwfile-*' -o -name '.fuse_hidden*' \) -printf '%f ' 2>/dev/null
}

# The table: each row made in a directory of its own, run, judged.
cases() {
	local row d o arg want_status want_name user kept mode
	row case status name 'mode, left on the server'
	for row in new longer link_to_file link_to_nothing read_only no_directory dash_h; do
		d=$dir/$row o=$other/$row
		mkdir "$d"
		arg=$d/name want_status=0 want_name=name user=() kept='' mode=600
		case $row in
		longer)
			printf 'an older and longer file\n' >"$d/name"
			chmod 640 "$d/name"
			mode=640
			;;
		link_to_file | link_to_nothing)
			if [ $symlinks = no ]; then
				row "$row" skipped '' 'no symbolic links here'
				continue
			fi
			# The target keeps its mode; a new one is made 0600.
			[ $row = link_to_nothing ] || { printf 'older\n' >"$d/target" && mode=644; }
			ln -s target "$d/name"
			want_name=target
			;;
		read_only)
			if [ $read_only = no ]; then
				row "$row" skipped '' 'a read-only file stops no one here'
				continue
			fi
			kept='kept'
			printf %s "$kept" >"$d/name"
			chmod 444 "$d/name"
			user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
			want_status=73
			;;
		no_directory)
			arg=$d/missing/name want_status=73
			;;
		dash_h)
			arg=-h want_name=-h
			;;
		esac
		status=0
		(cd "$d" && "${user[@]}" "$pwfile" "$arg" </dev/null) || status=$?
		if [ $status -ne "$want_status" ]; then
			failures+=("$row: status $status, not $want_status")
		elif [ $want_status -eq 0 ]; then
			[ "$(state "$d/$want_name")" = whole ] ||
				failures+=("$row: $want_name holds $(state "$d/$want_name")")
			[ $modes = no ] || [ "$(stat -c %a "$d/$want_name")" = $mode ] ||
				failures+=("$row: mode $(stat -c %a "$d/$want_name"), not $mode")
			[ $want_name != target ] || [ -L "$d/name" ] || failures+=("$row: the link is gone")
			seen "$o/$want_name" whole
			[ "$(cat "$o/$want_name")" = "$(cat "$d/$want_name")" ] ||
				failures+=("$row: the server holds another password than the client")
		elif [ -n "$kept" ]; then
			[ "$(cat "$o/name")" = "$kept" ] || failures+=("$row: the file changed: $(state "$o/name")")
		else
			[ ! -e "$d/missing" ] || failures+=("$row: the missing directory was made")
		fi
		[ -z "$(leftovers "$o")" ] || failures+=("$row: left on the server: $(leftovers "$o")")
		row "$row" $status "$(state "$d/$want_name")" \
			"$(stat -c %a "$d/$want_name" 2>/dev/null) $(leftovers "$o")"
	done
	# What the client had yet to upload is uploaded by now; the server
	# keeps no temporary name either.
	for o in "$other"/*; do
		[ -z "$(leftovers "$o")" ] || failures+=("${o##*/}: left on the server at last: $(leftovers "$o")")
	done
	judge "pwfile on $fs did not end as a shell's redirection would, or left a name behind"
}

# fresh NAME: an empty directory NAME through the client, its path in d
# and as the server shows it in o; path the name in it.
fresh() {
	d=$dir/$1 o=$other/$1 path=$dir/$1/password
	rm -rf "$d"
	mkdir "$d"
}

# A run on a new name, stopped before each of its calls (the call fails
# with EIO and never runs), as a trace of a run beforehand lists them: the
# server shows others the name absent or whole, and nothing that FUSE
# names for a removed open file; killed there, the name stays absent or
# whole, and what stays beside it is a temporary name of the run. After
# exit 0: the name holds what the run wrote, and nothing is beside it.
killed() {
	local d o path points point stopped after verdict password
	fresh probe
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" "$pwfile" "$path" </dev/null ||
		fail "pwfile $path exited $? under strace"
	mapfile -t points < <(calls "$path" "$work/trace" | cut -d ' ' -f 1)
	row point stopped killed 'left beside the name'
	for point in "${points[@]}"; do
		fresh "$point"
		hold "$path" "${point%#*}:error=EIO:signal=SIGSTOP:when=${point#*#}"
		stopped=$(state "$o/password")
		others "$o" password
		verdict=ok
		[ -z "$wrong" ] || verdict=FAIL failures+=("stopped before $point:$wrong")
		end_held
		after=$(state "$o/password")
		others "$o" password
		if [ "$stopped" != absent ] && [ "$stopped" != whole ]; then
			verdict=FAIL failures+=("stopped before $point: the name is $stopped")
		fi
		if [ "$after" != absent ] && [ "$after" != whole ]; then
			verdict=FAIL failures+=("killed before $point: the name is $after")
		fi
		[ -z "$wrong" ] || verdict=FAIL failures+=("killed before $point:$wrong")
		row "$point" "$stopped" "$after" "${left:-nothing} $verdict"
	done
	fresh exit
	status=0
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" -e trace=write "$pwfile" "$path" </dev/null ||
		status=$?
	password=$(written "$work/trace")
	[ $status -eq 0 ] || failures+=("a run let finish exited $status")
	seen "$o/password" whole
	[ -n "$password" ] && [ "$(cat "$o/password")" = "$password" ] ||
		failures+=("after exit 0 the server holds another password than the run wrote ($password)")
	others "$o" password
	row exit "$status" "$(state "$o/password")" "${left:-nothing}"
	[ -z "$left" ] || failures+=("after exit 0, left beside the name: $left")
	judge "a run killed on $fs left the name as no run may leave it"
}

# pair POINT HELD OTHER OTHER_STATUS ALLOWED...: judges a round of two
# runs on one name: the held run exited HELD, the other OTHER, not
# OTHER_STATUS; the name holds one of ALLOWED, passwords or "empty".
pair() {
	local point=$1 held=$2 other_run=$3 want=$4 holds verdict=FAIL allowed
	shift 4
	holds=absent
	[ ! -e "$path" ] || holds=$(cat "$path")
	[ -n "$holds" ] || holds=empty
	for allowed; do
		[ "$holds" != "$allowed" ] || verdict=ok
	done
	[ $verdict = ok ] || failures+=("held after $point: the name holds $(state "$path"), none of: $*")
	if [ "$held" -ne 0 ] || [ "$other_run" -ne "$want" ]; then
		verdict=FAIL failures+=("held after $point: the runs exited $held and $other_run, not 0 and $want")
	fi
	row "$point" "$held" "$other_run" "$(state "$path") $verdict"
}

# Two runs on one existing name: the first held after each of its calls
# in turn while the second runs whole; the second either has a file size
# limit of 5 bytes, or its write fails (EIO), or it succeeds. Where the
# file system lets one writer at a time open a file, the second may be
# refused (73) and change nothing.
two_runs() {
	local d o path points point other_run password other_password
	fresh existing
	printf 'an older and longer file\n' >"$path"
	status=0
	prlimit --fsize=5 "$pwfile" "$path" </dev/null || status=$?
	[ $status -eq 73 ] || fail "with a file size limit of 5 bytes pwfile exited $status, not 73"
	[ "$(cat "$path")" = 'an older and longer file' ] || fail "the refused run changed the file: $(state "$path")"
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" "$pwfile" "$path" </dev/null ||
		fail "pwfile $path exited $? under strace"
	mapfile -t points < <(calls "$path" "$work/trace" | cut -d ' ' -f 1)
	row 'held after' held other 'the name'
	for point in "${points[@]}"; do
		for other_run in size_limit failing succeeding; do
			printf 'an older and longer file\n' >"$path"
			hold "$path" "${point%#*}:signal=SIGSTOP:when=${point#*#}"
			status=0
			case $other_run in
			size_limit)
				prlimit --fsize=5 "$pwfile" "$path" </dev/null || status=$?
				;;
			failing)
				ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e inject=write:error=EIO \
					"$pwfile" "$path" </dev/null || status=$?
				;;
			succeeding)
				ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace.other" -e trace=write \
					"$pwfile" "$path" </dev/null || status=$?
				other_password=$(written "$work/trace.other")
				;;
			esac
			other_status=$status
			release
			password=$(written "$work/held.log")
			if [ $one_writer = yes ] && [ $other_status -eq 73 ]; then
				pair "$point ($other_run)" $status $other_status 73 "$password"
				continue
			fi
			case $other_run in
			size_limit) pair "$point ($other_run)" $status $other_status 73 "$password" ;;
			# rclone without a cache, where it lets the failing run open
			# the file beside the held one, may then drop the file whole.
			failing) pair "$point ($other_run)" $status $other_status 74 "$password" empty \
				"$([ $one_writer = no ] || echo absent)" ;;
			succeeding) pair "$point ($other_run)" $status $other_status 0 "$password" "$other_password" ;;
			esac
		done
	done
	judge "two runs on one name on $fs did not end as they may"
}

# Others search the path to the mounts: the runs as another user, and
# davfs2's daemon, which writes its cache.
chmod 755 "$work"
# A run on a new name held after each of its calls, until its name is
# there, while another makes the name (0640, as a user would for a group):
# the run exits 0 with its password under the name, and, where the file
# system keeps modes, the file that appeared keeps its mode: the run
# rewrote it in place, replacing no name. Only a name made in the instant
# before the run's own appears, after the last call before it, may be
# replaced, whole for whole, as where neither the system nor the file
# system can rename without replacing (sshfs -o disable_hardlink) the run
# renames once it has seen the name free.
appeared() {
	local d o path points point password last='' replaced=()
	fresh probe
	ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/trace" "$pwfile" "$path" </dev/null ||
		fail "pwfile $path exited $? under strace"
	mapfile -t points < <(calls "$path" "$work/trace" | cut -d ' ' -f 1)
	row 'held after' status name 'mode, left beside it'
	for point in "${points[@]}"; do
		fresh "$point"
		hold "$path" "${point%#*}:signal=SIGSTOP:when=${point#*#}"
		if [ "$(state "$path")" != absent ]; then
			end_held
			break
		fi
		printf 'made meanwhile\n' >"$path"
		chmod 640 "$path"
		release
		last=$point
		password=$(written "$work/held.log")
		[ $status -eq 0 ] || failures+=("held after $point: exited $status")
		[ -n "$password" ] && [ "$(cat "$path")" = "$password" ] ||
			failures+=("held after $point: the name holds $(state "$path"), not the run's password")
		[ $modes = no ] || [ "$(stat -c %a "$path")" = 640 ] || replaced+=("$point")
		seen "$o/password" whole
		others "$o" password
		[ -z "$left" ] || failures+=("held after $point: left beside the name: $left")
		row "$point" $status "$(state "$path")" "$(stat -c %a "$path") ${left:-nothing}"
	done
	for point in "${replaced[@]}"; do
		[ "$point" = "$last" ] ||
			failures+=("held after $point: the name made meanwhile was replaced, not rewritten")
	done
	judge "a run on $fs replaced a name made meanwhile, or did not write it"
}

case $fs in
smb | rclone_writes | rclone_sftp | sshfs | sshfs_nolink | davfs2 | gocryptfs | encfs) "on_$fs" ;;
rclone_off) on_rclone_local ;;
*) fail "unknown file system $fs" ;;
esac
case $part in
cases | killed | two_runs | appeared) $part ;;
*) fail "unknown part $part" ;;
esac
