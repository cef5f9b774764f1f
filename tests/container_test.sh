#!/bin/sh
# SPDX-License-Identifier: ISC
# The image that Containerfile makes from this build, installed as its
# comment says, holds pwfile and its licence and nothing else, and pwfile
# works in it as in a Kubernetes init container: on a read-only root, with
# no capabilities, as the image's user or another.
# Usage: container_test.sh KIND SOURCE_DIR BUILD_DIR [PROBE], where KIND is
#   image  podman or buildah builds the image; it holds exactly pwfile and
#          the licence, as installed, and its layers little more
#   run    runc runs the image's root (as root): the README's podman run
#          line, a new file, the same file
#          rewritten in place, no argument (64), and a user who may not
#          write the volume (73); PROBE, a static program that exits 0,
#          shows first whether runc can run a container here at all
. "$(dirname "$0")/shell_checks.sh"
kind=$1
source=$2
build=$3
probe=${4-}

# The image is built for this machine, and a static pwfile runs with
# nothing beside it.
[ -z "${PWFILE_EMULATOR-}" ] ||
	skip "the image would be labelled for this machine, not the one this pwfile is built for"
tar --version 2>/dev/null | grep -qF '(GNU tar)' || skip "GNU tar is needed to read the image's layers"
if command -v podman >/dev/null; then
	builder=podman
elif command -v buildah >/dev/null; then
	builder=buildah
else
	skip "podman or buildah is needed to build the image"
fi
if ! said=$("$builder" info 2>&1 >/dev/null); then
	skip "$builder cannot work here: $said"
fi

# Two suites may run at once: each builds an image of its own, and removes
# it with the scratch directory.
image=localhost/pwfile-test-$$-$(printf '%s' "${work##*/}" | tr -c '[:alnum:]' - | tr '[:upper:]' '[:lower:]')
trap '"$builder" rmi -f "$image" >/dev/null 2>&1; chmod -R u+w "$work"; rm -rf "$work"' EXIT

# Installed as the Containerfile's comment says, under a umask that would
# keep others from running what it installs if modes were left to it.
# Recorded here, not in the build tree, whose uninstall undoes its user's
# own install alone.
(umask 077 && PWFILE_INSTALL_RECORD="$work/install_record.txt" \
	cmake --install "$build" --strip --prefix "$work/context" >/dev/null) ||
	fail "cmake --install --strip"
# Built without the cache: another test's image of the same files would
# share its layers, and its removal at that test's end take them away.
said=$("$builder" build --no-cache -f "$source/Containerfile" -t "$image" "$work/context" 2>&1) ||
	fail "$builder build:
$said"

# The layers, uncompressed, in $work/layers; the root they make, in
# $work/root.
mkdir "$work/oci" "$work/layers" "$work/root"
said=$("$builder" push "$image" "oci-archive:$work/image.tar" 2>&1) || fail "$builder push:
$said"
tar -xf "$work/image.tar" -C "$work/oci"
compressed=0
for blob in "$work/oci/blobs/sha256/"*; do
	if gzip -t "$blob" 2>/dev/null; then
		gzip -dc "$blob" >"$work/layer"
	else
		cp "$blob" "$work/layer"
	fi
	# The image's configuration and manifests are JSON, not tarballs.
	if tar -tf "$work/layer" >/dev/null 2>&1; then
		compressed=$((compressed + $(wc -c <"$blob")))
		mv "$work/layer" "$work/layers/${blob##*/}.tar"
	fi
done
rm -f "$work/layer"

case $kind in
image)
	listing=$(for layer in "$work/layers/"*.tar; do tar -tvf "$layer"; done)
	files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
	[ "$files" = "-rw-r--r-- 0/0 usr/share/licenses/pwfile/LICENSE
-rwxr-xr-x 0/0 usr/bin/pwfile" ] || fail "the image holds:
$listing"
	directories=$(printf '%s\n' "$listing" | awk '$1 ~ /^d/ { print $1, $2, $6 }' | sort -u |
		grep -vxE 'drwxr-xr-x 0/0 usr/((bin|share|share/licenses|share/licenses/pwfile)/)?') &&
		fail "the image holds these directories too:
$directories"
	for layer in "$work/layers/"*.tar; do
		tar -xf "$layer" -C "$work/root"
	done
	# Kubernetes gives an init container's args to the entrypoint.
	grep -qF '"Entrypoint":["/usr/bin/pwfile"]' "$work/oci/blobs/sha256/"* ||
		fail "the image's entrypoint is not /usr/bin/pwfile"
	cmp -s "$work/root/usr/bin/pwfile" "$work/context/bin/pwfile" ||
		fail "the image's pwfile is not the one installed"
	cmp -s "$work/root/usr/share/licenses/pwfile/LICENSE" "$source/LICENSE" ||
		fail "the image's licence is not LICENSE"
	# Beyond the files, the layers hold only tar's headers: 512 bytes for
	# each file or directory, padding to 512, and 1 KiB at the end.
	content=$(($(wc -c <"$work/context/bin/pwfile") + $(wc -c <"$source/LICENSE")))
	layers=$(cat "$work/layers/"*.tar | wc -c)
	[ $((layers - content)) -le 8192 ] ||
		fail "the image's layers hold $layers bytes for $content bytes of files:
$listing"
	echo "image: $layers bytes in its layers ($compressed compressed), for $content bytes of pwfile and its licence"
	;;
run)
	[ "$(id -u)" -eq 0 ] || skip "runc needs root to run the image here"
	command -v runc >/dev/null || skip "runc is needed to run the image"
	for layer in "$work/layers/"*.tar; do
		tar -xf "$layer" -C "$work/root"
	done
	volume="$work/volume"
	mkdir "$volume"
	mount_point=/secrets

	# contain ROOT UID PROGRAM [ARGUMENT]: runs PROGRAM in ROOT with runc,
	# as UID with no capabilities, on a read-only root with the volume at
	# /secrets, as Kubernetes runs a restricted init container; sets status
	# to its exit status and said to what was printed.
	contain() {
		arguments="\"$3\""
		[ $# -lt 4 ] || arguments="$arguments, \"$4\""
		cat >"$work/config.json" <<-EOF
			{
				"ociVersion": "1.0.2",
				"process": {
					"user": {"uid": $2, "gid": $2},
					"args": [$arguments],
					"env": [],
					"cwd": "/",
					"capabilities": {"bounding": [], "effective": [], "permitted": [], "ambient": []},
					"noNewPrivileges": true
				},
				"root": {"path": "$1", "readonly": true},
				"hostname": "pwfile",
				"mounts": [
					{"destination": "/proc", "type": "proc", "source": "proc"},
					{"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755", "size=64k"]},
					{"destination": "$mount_point", "type": "bind", "source": "$volume", "options": ["rbind", "rw"]}
				],
				"linux": {
					"namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}, {"type": "network"}],
					"maskedPaths": ["/proc/kcore", "/sys/firmware"],
					"readonlyPaths": ["/proc/sys", "/proc/sysrq-trigger"]
				}
			}
		EOF
		status=0
		said=$(cd "$work" && runc run "pwfile-test-$$" </dev/null 2>&1) || status=$?
	}
	# Whether runc can run a container here at all: a static program that
	# does nothing, alone in a root of its own.
	mkdir "$work/probe"
	cp "$probe" "$work/probe/probe"
	contain "$work/probe" 0 /probe
	[ "$status" -eq 0 ] && [ -z "$said" ] || skip "runc cannot run a container here: $said"

	# runs UID STATUS [ARGUMENT]: pwfile, run in the image as UID, exits
	# STATUS and prints nothing.
	runs() {
		contain "$work/root" "$1" /usr/bin/pwfile ${3+"$3"}
		[ -z "$said" ] || fail "as user $1 with ${3:-no argument}, printed: $said"
		[ "$status" -eq "$2" ] || fail "as user $1 with ${3:-no argument}: status $status, not $2"
	}
	# facts FILE: its mode, owner and inode.
	facts() { stat -c '%a %u %i' "$1"; }
	password_in() {
		LC_ALL=C grep -Eqx '[A-Za-z0-9]{10}' "$1" && [ "$(wc -c <"$1")" -eq 10 ] ||
			fail "no password in $1"
	}
	secret="$volume/db-password"

	# The README's line, as users type it: its volume's place in the
	# container, its options and pwfile's arguments, run here with runc.
	line=$(sed -n 's/^mkdir -p secrets && podman run //p' "$source/README.md")
	[ -n "$line" ] || fail "the README has no podman run line"
	set -f
	# shellcheck disable=SC2086 # the line's words
	set -- $line
	set +f
	destination='' read_only=''
	while [ $# -gt 0 ]; do
		case $1 in
		--rm) ;;
		--read-only) read_only=yes ;;
		-v)
			destination=${2#*:}
			destination=${destination%\"}
			shift
			;;
		-*) fail "the README's podman run line has an option that this test does not know: $1" ;;
		*) break ;;
		esac
		shift
	done
	[ "${1-}" = pwfile ] && [ $# -eq 2 ] && [ -n "$destination" ] && [ -n "$read_only" ] ||
		fail "the README's podman run line is not one this test knows: $line"
	mount_point=$destination
	runs 0 0 "$2"
	password_in "$volume/${2#"$destination"/}"
	[ "$(facts "$volume/${2#"$destination"/}" | cut -d ' ' -f 1,2)" = "600 0" ] ||
		fail "the README's run made: $(facts "$volume/${2#"$destination"/}")"
	rm "$volume/${2#"$destination"/}"
	mount_point=/secrets

	# The image's own user, root, writes into a volume that root owns.
	runs 0 0 /secrets/db-password
	password_in "$secret"
	[ "$(facts "$secret" | cut -d ' ' -f 1,2)" = "600 0" ] || fail "made as root: $(facts "$secret")"
	rm "$secret"

	# Another user, as an init container's runAsUser, in a volume of its own.
	chown 1000:1000 "$volume"
	runs 1000 0 /secrets/db-password
	password_in "$secret"
	made=$(facts "$secret")
	[ "${made% *}" = "600 1000" ] || fail "made as user 1000: $made"
	first=$(cat "$secret")
	runs 1000 0 /secrets/db-password
	password_in "$secret"
	[ "$(facts "$secret")" = "$made" ] || fail "rewritten, the file is now $(facts "$secret"), not $made"
	[ "$(cat "$secret")" != "$first" ] || fail "the second run wrote the same password"

	before=$(ls -la "$volume")
	runs 1000 64
	[ "$(ls -la "$volume")" = "$before" ] || fail "a run without a path changed the volume"

	# The user cannot write a volume that root owns.
	rm "$secret"
	chown 0:0 "$volume"
	runs 1000 73 /secrets/db-password
	[ ! -e "$secret" ] || fail "a file was made where the user may not write"
	echo "ran in the image: as root and as user 1000, read-only root, no capabilities"
	;;
*)
	fail "no such kind: $kind"
	;;
esac
