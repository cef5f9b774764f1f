#!/bin/sh
# SPDX-License-Identifier: ISC
# cpack makes packages that hold exactly what their users expect, named for
# the machine that they are built for, and the pwfile in each writes a
# password.
# Usage: package_test.sh KIND SOURCE_DIR BUILD_DIR VERSION, where KIND is
#   tgz       the tarball: the binary, the manual page and the licence
#   make-deb  makes the Debian package that the next two judge, in
#             BUILD_DIR/tested-packages; all three skip where this is a
#             build for another machine whose C library cannot be
#             installed beside the host's
#   deb       the Debian package: those, the copyright file and the changelog
#   lintian   the Debian package, which lintian must not tag as an error,
#             a warning or a pedantic matter; its informational tags are
#             shown alone
#   rpm       the RPM package: the binary, the gzipped manual page and
#             the licence, marked as such
#   cross     the packages of builds for other machines, with the cross
#             compilers that are installed, are named for them
#   identical the packages and the source tarball, made twice from the
#             build, on machines that differ, are the same bit for bit
. "$(dirname "$0")/shell_checks.sh"
kind=$1
source=$2
build=$3
version=$4

needs() {
	for tool; do
		command -v "$tool" >/dev/null || skip "$tool is needed"
	done
}

# gnu TOOL PACKAGE: TOOL is GNU's, from PACKAGE, not another's such as
# BusyBox's, which lacks options that the packaging tools pass, or
# compresses otherwise.
gnu() {
	case $1 in
	gzip) gzip --version 2>/dev/null | grep -q '^gzip [0-9]' ;;
	*) "$1" --version 2>/dev/null | grep -qF "(GNU $2)" ;;
	esac
}

# why_no_KIND: why the packages of KIND (tarball, deb, rpm) cannot be made
# and read here, or nothing where they can.
why_no_tarball() {
	if ! gnu tar tar; then
		echo "GNU tar is needed: cpack packs the tarballs with it"
	elif ! gnu gzip gzip; then
		echo "GNU gzip is needed: cpack compresses the tarballs with it"
	fi
}
why_no_deb() {
	for tool in dpkg-deb dpkg-shlibdeps dpkg-query; do
		command -v "$tool" >/dev/null || {
			echo "$tool (dpkg-dev) is needed"
			return
		}
	done
	if ! command -v file >/dev/null; then
		echo "file is needed: cpack -G DEB finds with it the programs whose libraries the package depends on"
	elif ! gnu tar tar; then
		echo "GNU tar is needed: dpkg-deb packs and unpacks the Debian package with it"
	elif ! gnu gzip gzip; then
		echo "GNU gzip is needed: cpack compresses the manual page with it"
	fi
}
why_no_rpm() {
	for tool in rpmbuild rpm rpm2cpio cpio; do
		command -v "$tool" >/dev/null || {
			echo "$tool is needed"
			return
		}
	done
	if ! rpm --version 2>/dev/null | grep -q '^RPM version'; then
		echo "RPM's own rpm is needed, not $(command -v rpm)"
	elif ! gnu xargs findutils; then
		echo "GNU findutils is needed: rpmbuild's scripts call xargs with GNU's options"
	elif ! gnu grep grep; then
		echo "GNU grep is needed: rpmbuild's scripts call grep with GNU's options"
	elif ! gnu rm coreutils; then
		echo "GNU coreutils is needed: rpmbuild's scripts call rm with GNU's options"
	elif ! gnu gzip gzip; then
		echo "GNU gzip is needed: cpack compresses the manual page with it"
	else
		# rpmbuild refuses to build under a path with spaces, and the
		# packages are made in the scratch directory, in $TMPDIR.
		case $work in
		*' '*) echo "rpmbuild cannot build under a path with spaces: $work" ;;
		esac
	fi
}

# can KIND...: skips, saying why, unless the packages of each KIND can be
# made and read here.
can() {
	for kind; do
		why=$("why_no_$kind")
		[ -z "$why" ] || skip "$why"
	done
}

# package GENERATOR [BUILD_DIR [OUTPUT_DIR]]: makes the package of the build
# in BUILD_DIR (default: the one tested) in OUTPUT_DIR (default:
# $work/GENERATOR).
package() {
	cpack -G "$1" --config "${2:-$build}/CPackConfig.cmake" -B "${3:-$work/$1}" >/dev/null ||
		fail "cpack -G $1"
}

# the_package FILE...: the one package made, of those that a pattern found.
the_package() {
	[ $# -eq 1 ] && [ -f "$1" ] || fail "not one package, but: $*"
	echo "$1"
}

# The promise of exit status 0, in the words that the README, the manual
# page and the package descriptions share.
promise="Exit status 0 means that the password and, for a new file, its name are on stable storage."
states_promise() { # states_promise WHAT < TEXT
	tr -s ' \n' '  ' | grep -qF "$promise" ||
		fail "$1 does not state the promise of status 0 in the shared words"
}

# Whether pwfile needs more than the C library: a sanitizer's runtime.
needs_more_than_libc() {
	readelf -d "$build/pwfile" | grep NEEDED | grep -qv 'libc\.so\.6'
}

# deb_package: sets deb to the Debian package that make-deb made.
debs="$build/tested-packages/DEB"
deb_package() {
	can deb
	[ ! -f "$debs/skipped" ] || skip "$(cat "$debs/skipped")"
	deb=$(the_package "$debs/pwfile_${version}_"*.deb)
}

# installable ARCH: apt has libc6:ARCH at the version of the host's libc6,
# the only one that installs beside it.
installable() {
	command -v apt-cache >/dev/null &&
		candidate=$(apt-cache policy "libc6:$1" | sed -n 's/^ *Candidate: //p') &&
		[ "$candidate" = "$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")" ]
}

case $kind in
tgz)
	can tarball
	package TGZ
	tarball="$work/TGZ/pwfile-$version-Linux.tar.gz"
	contents=$(tar -tzf "$tarball" | grep -v '/$' | sort)
	expected="pwfile-$version-Linux/bin/pwfile
pwfile-$version-Linux/share/licenses/pwfile/LICENSE
pwfile-$version-Linux/share/man/man1/pwfile.1"
	[ "$contents" = "$expected" ] || fail "tarball holds:
$contents"
	tar -xzf "$tarball" -C "$work"
	cmp -s "$source/LICENSE" "$work/pwfile-$version-Linux/share/licenses/pwfile/LICENSE" ||
		fail "the tarball's licence is not LICENSE"
	writes_password "$work/pwfile-$version-Linux/bin/pwfile"
	;;
make-deb)
	can deb
	rm -rf "$debs"
	# Under a umask that lets the group write, which must not show.
	if ! said=$( (umask 002 && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$debs") 2>&1); then
		# A build for another machine whose C library dpkg cannot have.
		arch=$(printf '%s' "$said" | sed -n 's/.*no Debian package for \([^:]*\):.*/\1/p')
		[ -n "$arch" ] && ! installable "$arch" || fail "cpack -G DEB:
$said"
		mkdir -p "$debs"
		echo "no Debian package for $arch: libc6:$arch, which dpkg-shlibdeps needs, cannot be installed here" >"$debs/skipped"
		skip "$(cat "$debs/skipped")"
	fi
	deb_package
	;;
deb)
	deb_package
	field() { dpkg-deb -f "$deb" "$1"; }
	[ "$(field Package)" = pwfile ] || fail "Package: $(field Package)"
	[ "${deb##*/}" = "pwfile_${version}_$(field Architecture).deb" ] ||
		fail "$deb is not named for its architecture, $(field Architecture)"
	[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
	[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
	field Maintainer | grep -q '<.*@.*>' || fail "Maintainer: $(field Maintainer)"
	[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description"
	if readelf -l "$build/pwfile" | grep -qF 'program interpreter'; then
		field Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)(,|$)' || fail "Depends: $(field Depends)"
	fi

	contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
	expected="-rw-r--r-- ./usr/share/doc/pwfile/changelog.gz
-rw-r--r-- ./usr/share/doc/pwfile/copyright
-rw-r--r-- ./usr/share/man/man1/pwfile.1.gz
-rwxr-xr-x ./usr/bin/pwfile"
	[ "$contents" = "$expected" ] || fail "package holds:
$contents"
	directories=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"')
	[ -z "$directories" ] || fail "directories not 0755 in the package:
$directories"

	dpkg-deb -x "$deb" "$work/root"
	doc="$work/root/usr/share/doc/pwfile"
	gzip -t "$work/root/usr/share/man/man1/pwfile.1.gz" || fail "manual page is not gzipped"
	zcat "$work/root/usr/share/man/man1/pwfile.1.gz" | grep -qx ".Os pwfile $version" ||
		fail "manual page does not name version $version"
	zcat "$doc/changelog.gz" | head -n 1 | grep -qx "pwfile ($version) unstable; urgency=medium" ||
		fail "changelog does not start with version $version"
	# Debian's copyright file puts every file under ISC, with LICENSE's
	# notice, and its stand-alone paragraph holds the licence: LICENSE below
	# the notice, each line indented, a blank one as " .".
	paragraph() { awk -v RS= -v first="$1" 'index($0, first "\n") == 1' "$doc/copyright"; }
	notice=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
	licence=$(sed '1,/^Copyright /d; /./,$!d; s/^$/./; s/^/ /' "$source/LICENSE")
	[ "$(paragraph 'Files: *' | grep -Ex '(Copyright|License): .*')" = "Copyright: $notice
License: ISC" ] && [ "$(paragraph 'License: ISC')" = "License: ISC
$licence" ] || fail "the copyright file does not hold LICENSE's notice and licence:
$(cat "$doc/copyright")"
	writes_password "$work/root/usr/bin/pwfile"

	field Description | states_promise "the package description"
	zcat "$work/root/usr/share/man/man1/pwfile.1.gz" | states_promise "the manual page"
	states_promise "the README" <"$source/README.md"
	;;
lintian)
	needs lintian
	gnu xargs findutils || skip "GNU findutils is needed: lintian runs its xargs"
	deb_package
	tags=$(TMPDIR=$work lintian -EvIL +pedantic --profile debian "$deb" 2>&1 | grep -E '^[A-Z]: ') || :
	# Informational tags report what lintian's heuristics could not tell,
	# such as whether a program calls a function that _FORTIFY_SOURCE
	# checks, which depends on the compiler: the hardening test judges the
	# flags instead.
	! printf '%s\n' "$tags" | grep -v '^I: ' | grep -q . || fail "lintian tags the package:
$tags"
	! printf '%s\n' "$tags" | grep -q '^I: ' || echo "lintian's informational tags:
$tags"
	;;
rpm)
	can rpm
	# rpm and rpmbuild make a database in the home of a user other than root.
	export HOME="$work"
	package RPM
	rpm=$(the_package "$work/RPM/pwfile-$version-1."*.rpm)
	query() { rpm -qp --queryformat "$1" "$rpm"; }
	[ "${rpm##*/}" = "pwfile-$version-1.$(query '%{ARCH}').rpm" ] ||
		fail "$rpm is not named for its architecture, $(query '%{ARCH}')"

	contents=$(query '[%{FILEMODES:perms} %{FILENAMES}\n]' | sort)
	expected="-rw-r--r-- /usr/share/licenses/pwfile/LICENSE
-rw-r--r-- /usr/share/man/man1/pwfile.1.gz
-rwxr-xr-x /usr/bin/pwfile
drwxr-xr-x /usr/share/licenses/pwfile"
	[ "$contents" = "$expected" ] || fail "package holds:
$contents"
	licences=$(rpm -qp --licensefiles "$rpm")
	[ "$licences" = /usr/share/licenses/pwfile/LICENSE ] || fail "the licence files are: $licences"
	if ! needs_more_than_libc &&
		others=$(rpm -qp --requires "$rpm" |
			grep -Ev '^(libc\.so\.6|ld(-linux[-.a-z0-9_]*|64)\.so\.[0-9]|rtld\(GNU_HASH\)|rpmlib\()'); then
		fail "requires more than the C library: $others"
	fi
	[ "$(query '%{LICENSE}')" = ISC ] || fail "License: $(query '%{LICENSE}')"
	[ "$(query '%{SUMMARY}')" = "write a fresh random password into a file" ] ||
		fail "Summary: $(query '%{SUMMARY}')"
	query '%{DESCRIPTION}' | states_promise "the RPM description"
	changelog=$(rpm -qp --changelog "$rpm")
	printf '%s\n' "$changelog" | head -n 1 | grep -q " - $version-1\$" &&
		printf '%s\n' "$changelog" | grep -qx -- "- Release $version." ||
		fail "changelog is not the project's own:
$changelog"

	mkdir "$work/root"
	(cd "$work/root" && rpm2cpio "$rpm" | cpio -idm --quiet) || fail "rpm2cpio"
	gzip -t "$work/root/usr/share/man/man1/pwfile.1.gz" || fail "manual page is not gzipped"
	cmp -s "$source/LICENSE" "$work/root/usr/share/licenses/pwfile/LICENSE" ||
		fail "the package's licence is not LICENSE"
	writes_password "$work/root/usr/bin/pwfile"
	;;
cross)
	can tarball deb rpm
	export HOME="$work"
	# cross_packages PROCESSOR COMPILER DEB_ARCH RPM_ARCH: a build for
	# PROCESSOR with COMPILER makes packages named for it.
	cross_packages() {
		cross="$work/$3"
		cmake -S "$source" -B "$cross" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$1" \
			-DCMAKE_CXX_COMPILER="$2" -DBUILD_TESTING=OFF >/dev/null &&
			cmake --build "$cross" >/dev/null || fail "no build for $1 with $2"

		# All the packages at once, as cpack makes them by default: the
		# Debian package needs the target's C library to name it in its
		# dependencies, and comes last, after the others.
		made=0
		said=$(cpack --config "$cross/CPackConfig.cmake" -B "$cross/packages" 2>&1) || made=$?
		the_package "$cross/packages/pwfile-$version-Linux.tar.gz" >/dev/null
		rpm=$(the_package "$cross/packages/"*.rpm)
		[ "${rpm##*/}" = "pwfile-$version-1.$4.rpm" ] &&
			[ "$(rpm -qp --queryformat '%{ARCH}' "$rpm")" = "$4" ] ||
			fail "the RPM package for $1 is $rpm, for $(rpm -qp --queryformat '%{ARCH}' "$rpm")"

		if [ "$(dpkg-query -W -f='${db:Status-Status}' "libc6:$3" 2>/dev/null)" = installed ]; then
			[ "$made" -eq 0 ] || fail "cpack for $1:
$said"
			deb=$(the_package "$cross/packages/"*.deb)
			[ "${deb##*/}" = "pwfile_${version}_$3.deb" ] &&
				[ "$(dpkg-deb -f "$deb" Architecture)" = "$3" ] ||
				fail "the Debian package for $1 is $deb, for $(dpkg-deb -f "$deb" Architecture)"
			dpkg-deb -f "$deb" Depends | grep -Eqx 'libc6 \(>= [0-9.]+\)' ||
				fail "the Debian package for $1 depends on: $(dpkg-deb -f "$deb" Depends)"
		elif [ "$made" -eq 0 ]; then
			fail "cpack made a Debian package for $3 without libc6:$3"
		else
			printf '%s' "$said" | tr -s ' \n' '  ' |
				grep -F "no Debian package for $3: dpkg-shlibdeps needs the target's C library, libc6:$3," |
				grep -qF "apt-get install libc6:$3" ||
				fail "cpack did not say that the Debian package needs libc6:$3:
$said"
		fi
	}
	# One build for each cross compiler installed, all at once.
	built=
	while read -r processor compiler deb_arch rpm_arch; do
		command -v "$compiler" >/dev/null || continue
		[ "$deb_arch" != "$(dpkg --print-architecture)" ] || continue
		cross_packages "$processor" "$compiler" "$deb_arch" "$rpm_arch" >"$work/$deb_arch.log" 2>&1 &
		built="$built $deb_arch:$!"
	done <<-TARGETS
		aarch64 aarch64-linux-gnu-g++ arm64 aarch64
		arm arm-linux-gnueabihf-g++ armhf armv7hl
		i686 i686-linux-gnu-g++ i386 i686
		s390x s390x-linux-gnu-g++ s390x s390x
		riscv64 riscv64-linux-gnu-g++ riscv64 riscv64
		arm arm-linux-gnueabi-g++ armel armv5tel
		mips64 mips64el-linux-gnuabi64-g++ mips64el mips64el
		mips mipsel-linux-gnu-g++ mipsel mipsel
		ppc64le powerpc64le-linux-gnu-g++ ppc64el ppc64le
	TARGETS
	[ -n "$built" ] || skip "a cross compiler is needed, such as g++-aarch64-linux-gnu"
	failed=
	for job in $built; do
		wait "${job#*:}" || failed="$failed
$(cat "$work/${job%:*}.log")"
	done
	[ -z "$failed" ] || fail "packages for other machines:$failed"
	echo "packages named for:$(for job in $built; do printf ' %s' "${job%:*}"; done)"
	;;
identical)
	can tarball
	command -v disorderfs >/dev/null ||
		skip "disorderfs is needed, to list the staged files in another order"
	export HOME="$work"
	# The second making differs from the first where one machine differs
	# from another: its directories list their files in reverse (disorderfs)
	# on another file system (tmpfs, where /dev/shm is one), under umask 002,
	# in another time zone, and hours later where faketime is installed.
	first="$work/first"
	backing=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
	second="$work/reversed"
	mkdir "$first" "$second"
	# Unmounted if it was mounted; under set -e a failed umount would end
	# the trap, and the test, with its status.
	trap 'fusermount -u "$second" 2>/dev/null || umount "$second" 2>/dev/null || :; rm -rf "$backing"; chmod -R u+w "$work"; rm -rf "$work"' EXIT
	if [ "$(id -u)" -eq 0 ]; then multi_user=yes; else multi_user=no; fi
	disorderfs -q --multi-user=$multi_user --reverse-dirents=yes "$backing" "$second" >"$work/disorderfs.log" 2>&1 ||
		skip "disorderfs cannot mount here: $(cat "$work/disorderfs.log")"
	later=
	! command -v faketime >/dev/null || later="faketime -f +7h"

	# make_twice WHAT GENERATOR CONFIG: makes WHAT, the packages of
	# GENERATOR from CONFIG in the build tree, twice. The Debian package of
	# a build for another machine whose C library cannot be installed here
	# is left out, as make-deb skips it.
	make_twice() {
		said=$( (umask 022 && cpack -G "$2" --config "$build/$3" -B "$first") 2>&1) || {
			arch=$(printf '%s' "$said" | sed -n 's/.*no Debian package for \([^:]*\):.*/\1/p')
			if [ "$2" = DEB ] && [ -n "$arch" ] && ! installable "$arch"; then
				left_out="$left_out; $1 (libc6:$arch cannot be installed here)"
				return
			fi
			fail "cpack -G $2:
$said"
		}
		# shellcheck disable=SC2086 # faketime and its option, or nothing
		said=$( (umask 002 && cd / && TZ=XYZ-14 $later cpack -G "$2" --config "$build/$3" -B "$second") 2>&1) ||
			fail "cpack -G $2, the second time:
$said"
		compared="$compared, $1"
	}
	compared=
	left_out=
	make_twice "the tarball" TGZ CPackConfig.cmake
	why=$(why_no_rpm)
	if [ -n "$why" ]; then
		left_out="$left_out; the RPM package ($why)"
	else
		make_twice "the RPM package" RPM CPackConfig.cmake
	fi
	why=$(why_no_deb)
	if [ -n "$why" ]; then
		left_out="$left_out; the Debian package ($why)"
	else
		make_twice "the Debian package" DEB CPackConfig.cmake
	fi
	if [ -e "$source/.git" ] && ! command -v git >/dev/null; then
		left_out="$left_out; the source tarball (git is needed to list the sources)"
	else
		make_twice "the source tarball" TGZ CPackSourceConfig.cmake
	fi

	made=$(cd "$first" && ls -d ./*.*)
	[ "$made" = "$(cd "$second" && ls -d ./*.*)" ] || fail "the two makings made different files:
$made
and:
$(cd "$second" && ls -d ./*.*)"
	differ=
	for package in $made; do
		cmp -s "$first/$package" "$second/$package" || differ="$differ ${package#./}"
	done
	[ -z "$differ" ] || fail "made twice, these packages differ:$differ"
	echo "made twice, identical: ${compared#, }${left_out:+; not compared: ${left_out#; }}"
	;;
*)
	fail "no such kind of package: $kind"
	;;
esac
