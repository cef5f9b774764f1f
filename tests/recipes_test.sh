#!/bin/sh
# SPDX-License-Identifier: ISC
# Every shell recipe of the README and the manual page, taken from the
# documents themselves and run as a user would run it, each in a scratch
# directory of its own, under sh -e where a script would hold it; then what
# it left is checked. A block of code that no case here knows fails the
# test, so that a new recipe cannot go unrun.
# Usage: recipes_test.sh KIND SOURCE_DIR PWFILE [BUILD_DIR], where KIND is
#   tool      the recipes that need pwfile alone, as any user
#   accounts  as root: a file for a service account and for its group, with
#             the real user and group 65534, then the rotation of the
#             group's file; each read, or not, as those users
#   build     the README's build and run, install and uninstall, in a copy
#             of the sources, installed under DESTDIR
#   list      only that every block of code is one that a case runs
# The recipes are text, to be expanded only where they run:
# shellcheck disable=SC2016
. "$(dirname "$0")/shell_checks.sh" || exit 1
kind=$1 source=$2 pwfile=$3

# The blocks, one file each in $work/blocks, named README.N or pwfile.1.N:
# the README's fenced blocks, and the manual page's literal displays, with
# mdoc's \e as the backslash it prints.
mkdir "$work/blocks"
awk -v out="$work/blocks/README" '
	/^```/ { if (file) { close(file); file = "" } else file = out "." ++n; next }
	file { print > file }
' "$source/README.md"
awk -v out="$work/blocks/pwfile.1" '
	/^\.Bd -literal/ { file = out "." ++n; next }
	/^\.Ed/ { if (file) close(file); file = ""; next }
	file { gsub(/\\e/, "\\"); print > file }
' "$source/man/pwfile.1"

# case_of BLOCK: the case that runs the recipe in BLOCK, by its first line.
case_of() {
	case $(head -n 1 "$1") in
	'pwfile /etc/myapp/db_password || exit 1') echo use ;;
	'cmake -B build && cmake --build build --target pwfile -j && ./build/pwfile secret && ls -l secret') echo build ;;
	'cmake --install build') echo build ;;
	'xargs rm -f <build/install_manifest.txt') echo build ;;
	'status=0')
		if grep -q '^case \$status in' "$1"; then echo message; else echo stop; fi
		;;
	'pw=$(cat /etc/myapp/db_password)') echo read ;;
	'install -m 0600 -o svc -g svc /dev/null /etc/myapp/db_password') echo accounts ;;
	'install -m 0640 -o root -g svc /dev/null /etc/myapp/db_password') echo accounts ;;
	'f=/etc/myapp/db_password') echo rotation ;;
	'pwfile backup.key &&') echo backup ;;
	'mkfifo -m 0600 fifo') echo fifo ;;
	# The image's recipes: container_test.sh builds the image as the README
	# says, and runs it with the arguments of its podman run line.
	'cmake -B build-musl -DPWFILE_MUSL=ON && cmake --build build-musl -j') echo container ;;
	'mkdir -p secrets && podman run '*) echo container ;;
	# The README's test command is the one CI's plain stage runs.
	'cmake -B build && cmake --build build -j && ctest --test-dir build -j "$(nproc)" --output-on-failure')
		echo ci
		;;
	# Not a shell recipe: the manifest that container_test.sh's runs of the
	# image imitate.
	'spec:') echo manifest ;;
	*) echo unknown ;;
	esac
}

for block in "$work/blocks/"*; do
	[ "$(case_of "$block")" != unknown ] ||
		fail "no case of $0 runs this recipe of ${block##*/}:
$(cat "$block")"
done
# The CI stage runs the README's test command as it stands.
for block in "$work/blocks/"*; do
	[ "$(case_of "$block")" != ci ] || grep -qxF "    $(cat "$block") || status=\$?" "$source/.ci/run" ||
		fail "CI's plain stage does not run the README's test command: $(cat "$block")"
done
[ "$kind" != list ] || exit 0

# The recipes find pwfile on the PATH, through the emulator where one is
# needed.
mkdir "$work/bin"
if [ -n "${PWFILE_EMULATOR-}" ]; then
	printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$(printf '%s' "$PWFILE_EMULATOR" | tr ';' ' ')" \
		"$pwfile" >"$work/bin/pwfile"
	chmod 755 "$work/bin/pwfile"
else
	ln -s "$pwfile" "$work/bin/pwfile"
fi
PATH=$work/bin:$PATH
export PATH

# recipe CASE [N]: the file of the Nth block (the first by default) that
# CASE runs.
recipe() {
	n=0
	for block in "$work/blocks/"*; do
		[ "$(case_of "$block")" = "$1" ] || continue
		n=$((n + 1))
		[ "$n" -ne "${2:-1}" ] || {
			echo "$block"
			return
		}
	done
	fail "no recipe for $1 ${2:-1}"
}

# run_recipe BLOCK [PRELUDE]: runs the recipe in BLOCK under sh -e in a new
# scratch directory, $here, after PRELUDE, which runs there too;
# /etc/myapp stands for $here/etc/myapp, a directory of mode 0755, where the
# recipes make their files. Sets status, and said to what it wrote on standard
# error.
count=0
run_recipe() {
	count=$((count + 1))
	here=$place/run$count
	mkdir -p "$here/etc/myapp"
	chmod 755 "$here" "$here/etc" "$here/etc/myapp"
	{
		printf '%s\n' "${2-}"
		sed "s|/etc/myapp|$here/etc/myapp|g" "$1"
	} >"$work/script"
	status=0
	said=$(cd "$here" && sh -e "$work/script" 2>&1 >"$work/output" </dev/null) || status=$?
}

# password_in FILE: FILE holds a password alone.
password_in() {
	LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$1" && [ "$(wc -c <"$1")" -eq 10 ] ||
		fail "no password in $1"
}

# facts FILE: its mode, owner and group.
facts() { stat -c '%a %u:%g' "$1"; }

# as UID GID COMMAND...: runs COMMAND as that user and group alone.
as() {
	uid=$1 gid=$2
	shift 2
	setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"
}

place=$work
case $kind in
tool)
	# One use: a password, or the script stops with status 1.
	run_recipe "$(recipe use)"
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the use exited $status: $said"
	password_in "$here/etc/myapp/db_password"
	[ "$(stat -c %a "$here/etc/myapp/db_password")" = 600 ] || fail "the use made $(facts "$here/etc/myapp/db_password")"
	run_recipe "$(recipe use)" "rmdir etc/myapp"
	[ "$status" -eq 1 ] || fail "the use, with no directory for the file, exited $status"

	# A message from the status, under set -e: none when the file is made,
	# and one for each failure.
	run_recipe "$(recipe message)" 'f=made'
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the message recipe exited $status on a file it could make: $said"
	password_in "$here/made"
	run_recipe "$(recipe message)" 'f=missing/made'
	[ "$status" -eq 1 ] && [ "$said" = "cannot create missing/made" ] ||
		fail "the message recipe, with no directory, exited $status, saying: $said"
	# A write that fails: a full device, as root a node of the test's own,
	# which a pwfile gone wrong may remove without harm to the machine. A
	# user who may not make one cannot remove /dev/full either.
	[ -c /dev/full ] || fail "/dev/full is needed for a write that fails"
	full=/dev/full
	if [ "$(id -u)" -eq 0 ]; then
		full=$work/full
		{ mknod "$full" c 1 7 && : >"$full"; } 2>/dev/null || full=
	fi
	if [ -n "$full" ]; then
		run_recipe "$(recipe message)" "f=$full"
		[ "$status" -eq 1 ] && [ "$said" = "cannot write $full to disk; do not use it" ] ||
			fail "the message recipe, on a full device, exited $status, saying: $said"
		[ -c "$full" ] || fail "the message recipe's run removed the full device $full"
	else
		not_run="the message recipe on a full device: no device node of the test's own can be made in $work, and as root /dev/full of the machine is not to be written"
	fi
	run_recipe "$(recipe stop)"
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the provisioning recipe exited $status: $said"
	password_in "$here/etc/myapp/db_password"
	run_recipe "$(recipe stop)" "rmdir etc/myapp"
	[ "$status" -eq 1 ] && [ "$said" = "no database password (status 73)" ] ||
		fail "the provisioning recipe, with no directory, exited $status, saying: $said"

	# Reading the password: the whole of it, under set -e.
	run_recipe "$(recipe read)" "pwfile etc/myapp/db_password"
	echo 'printf %s "$pw" >read' >>"$work/script"
	said=$(cd "$here" && sh -e "$work/script" 2>&1) || fail "reading the password failed: $said"
	cmp -s "$here/read" "$here/etc/myapp/db_password" || fail "the password read is not the file's"

	# A rotation, as a user without privileges does it on a file of the
	# user's own: a new password, with the old file's mode, owner and group.
	run_recipe "$(recipe rotation)" "umask 077; printf old >etc/myapp/db_password; chmod 640 etc/myapp/db_password"
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the rotation exited $status: $said"
	password_in "$here/etc/myapp/db_password"
	[ "$(facts "$here/etc/myapp/db_password")" = "640 $(id -u):$(id -g)" ] ||
		fail "rotated, the file is $(facts "$here/etc/myapp/db_password")"
	[ ! -e "$here/etc/myapp/db_password.new" ] || fail "the rotation left its new file"
	# It fails as a whole, under set -e, where pwfile cannot write the new
	# file, and the old one is left.
	run_recipe "$(recipe rotation)" "printf old >etc/myapp/db_password; mkdir etc/myapp/db_password.new"
	[ "$status" -ne 0 ] && [ "$(cat "$here/etc/myapp/db_password")" = old ] ||
		fail "the rotation, where the new file cannot be made, exited $status and left: $(cat "$here/etc/myapp/db_password")"

	# The backup's key, with which openssl then decrypts it.
	if command -v openssl >/dev/null; then
		run_recipe "$(recipe backup)" "head -c 100000 /dev/urandom >backup.tar"
		[ "$status" -eq 0 ] || fail "the backup recipe exited $status: $said"
		password_in "$here/backup.key"
		openssl enc -d -aes-256-cbc -pbkdf2 -pass "file:$here/backup.key" \
			-in "$here/backup.tar.enc" -out "$here/backup.tar.dec" ||
			fail "the backup does not decrypt with its key"
		cmp -s "$here/backup.tar" "$here/backup.tar.dec" || fail "the backup decrypts otherwise"
	else
		echo "NOTE: the backup recipe is not run: openssl is missing"
	fi

	# Through a FIFO into a program that reads standard input. The secret
	# store is a stand-in for podman's, which runs would change: it keeps
	# what the program read.
	mkdir "$work/stand-in"
	cat >"$work/stand-in/podman" <<-EOF
		#!/bin/sh
		[ "\$1 \$2 \$4" = "secret create -" ] || exit 2
		cat >"$work/secret-\$3"
	EOF
	chmod 755 "$work/stand-in/podman"
	run_recipe "$(recipe fifo)" "PATH=$work/stand-in:\$PATH"
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the FIFO recipe exited $status: $said"
	password_in "$work/secret-db_password"
	[ ! -e "$here/fifo" ] || fail "the FIFO recipe left its FIFO"
	# A run that fails, as where the reader goes before the write, which no
	# test can time, fails the recipe: a stand-in for pwfile writes a part
	# and exits 74.
	run_recipe "$(recipe fifo)" "PATH=$work/stand-in:\$PATH; pwfile() { printf part >\"\$1\"; return 74; }"
	[ "$status" -eq 74 ] || fail "the FIFO recipe, where pwfile failed, exited $status: $said"
	[ -z "${not_run-}" ] || skip "the other recipes ran; not run: $not_run"
	echo "ran the recipes of the README and the manual page"
	;;
accounts)
	[ "$(id -u)" -eq 0 ] || skip "only root can make files of another user"
	command -v setpriv >/dev/null || skip "setpriv (util-linux) is needed to read as another user"
	# The service account is user and group 65534 (nobody); another user,
	# 65533, reads as a member of its group, or not.
	service=65534 other=65533
	# The users reach the files in a directory of their own, through
	# directories that all may search, as /tmp is.
	place=$(mktemp -d /tmp/pwfile-recipes.XXXXXX)
	trap 'rm -rf "$place"; chmod -R u+w "$work"; rm -rf "$work"' EXIT
	chmod 755 "$place"
	as "$service" "$service" test -x "$place" || skip "user $service cannot reach $place"
	# The account's name, in the recipes, stands for the account.
	for n in 1 2; do
		sed "s/ svc / $service /g" "$(recipe accounts "$n")" >"$work/accounts.$n"
	done
	# A file that the service alone reads.
	run_recipe "$work/accounts.1"
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the service account's recipe exited $status: $said"
	file=$here/etc/myapp/db_password
	password_in "$file"
	[ "$(facts "$file")" = "600 $service:$service" ] || fail "made for the service: $(facts "$file")"
	[ "$(as "$service" "$service" cat "$file")" = "$(cat "$file")" ] || fail "the service cannot read its file"
	! as "$other" "$service" cat "$file" 2>/dev/null || fail "a member of its group reads the service's file"

	# A file that the service's group reads; then rotated, for the group
	# still.
	run_recipe "$work/accounts.2"
	[ "$status" -eq 0 ] && [ -z "$said" ] || fail "the group's recipe exited $status: $said"
	file=$here/etc/myapp/db_password
	password_in "$file"
	[ "$(facts "$file")" = "640 0:$service" ] || fail "made for the group: $(facts "$file")"
	[ "$(as "$other" "$service" cat "$file")" = "$(cat "$file")" ] || fail "a member of the group cannot read its file"
	! as "$other" "$other" cat "$file" 2>/dev/null || fail "a user outside the group reads its file"
	old=$(cat "$file")
	sed "s|/etc/myapp|$here/etc/myapp|g" "$(recipe rotation)" >"$work/script"
	said=$(cd "$here" && sh -e "$work/script" 2>&1 </dev/null) || fail "the rotation exited $?: $said"
	password_in "$file"
	[ "$(cat "$file")" != "$old" ] || fail "the rotation left the old password"
	[ "$(facts "$file")" = "640 0:$service" ] || fail "rotated, the group's file is $(facts "$file")"
	[ "$(as "$other" "$service" cat "$file")" = "$(cat "$file")" ] || fail "after the rotation, the group cannot read its file"
	[ ! -e "$file.new" ] || fail "the rotation left its new file"
	echo "ran the recipes for a service account and its group, and a rotation, as root"
	;;
build)
	[ -z "${PWFILE_EMULATOR-}" ] || skip "the README's build runs its pwfile here: the native builds run it"
	copy_sources "$source" "$work/tree"
	cd "$work/tree"
	# As the README's user runs it, with the compiler and toolchain of this
	# build, if the environment names them.
	said=$(sh -e "$(recipe build 1)" 2>&1) || fail "the README's build and run failed: $said"
	password_in secret
	printf '%s\n' "$said" | grep -q '^-rw------- .* secret$' || fail "the README's run listed: $said"
	# Installed in a directory of the test's, not in the machine's
	# /usr/local: the build tree is configured so, and the uninstall then
	# removes what the install listed there.
	cmake -B build -DCMAKE_INSTALL_PREFIX="$work/root" >/dev/null || fail "cannot configure the prefix"
	sh -e "$(recipe build 2)" >/dev/null || fail "the README's install failed"
	[ -x "$work/root/bin/pwfile" ] && [ -f "$work/root/share/man/man1/pwfile.1" ] ||
		fail "the README's install left: $(cd "$work/root" && find . ! -type d)"
	sh -e "$(recipe build 3)" || fail "the README's uninstall failed"
	[ -z "$(cd "$work/root" && find . ! -type d)" ] ||
		fail "the README's uninstall left: $(cd "$work/root" && find . ! -type d)"
	echo "built, ran, installed and uninstalled as the README says"
	;;
*)
	fail "no such kind: $kind"
	;;
esac
