#!/bin/sh
# SPDX-License-Identifier: ISC
# Puts back, one at a time, each slip of the list (small believable faults
# of pwfile's sources) in a copy of the sources, builds the plain and the
# posix preset there, and runs the tool label of each: a slip that no test
# fails is a fault that the tests would let through. Not run by CI: each
# slip takes a build and up to two runs of the label.
# Usage: tests/mutants/run.sh [-n] [LIST [PATTERN]]
#   -n       only check that each slip's text is in its file: no build
#   LIST     the slips, tests/mutants/slips by default; its format is told
#            there
#   PATTERN  only the slips whose name holds it (grep -F)
# Prints, for each slip, KILLED (and the first test that failed), SURVIVED,
# STALE (its text is not in the file, or is there more than once) or BROKEN
# (it does not build); exits 1 if any slip is not KILLED.
set -eu
check_only=
if [ "${1-}" = -n ]; then
	check_only=1
	shift
fi
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
list=${1:-$here/slips}
pattern=${2-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each slip of the list in files of its own: N.name, N.file, N.find and
# N.replace, the last two as exact text, each line ending in a newline.
mkdir "$work/slips"
awk -v out="$work/slips" '
	/^#/ && part == "" { next }
	part == "" && /^slip: / { n++; sub(/^slip: /, ""); print > (out "/" n ".name"); next }
	part == "" && /^file: / { sub(/^file: /, ""); print > (out "/" n ".file"); next }
	part == "" && /^find:$/ { part = "find"; printf "" > (out "/" n ".find"); next }
	part == "find" && /^replace:$/ { part = "replace"; printf "" > (out "/" n ".replace"); next }
	part == "replace" && /^end$/ { part = ""; next }
	part != "" { print > (out "/" n "." part); next }
	/^$/ { next }
	{ print "run.sh: line " NR " of the list is no part of a slip: " $0 > "/dev/stderr"; exit 1 }
' "$list"

# The sources as git has them, with this worktree's changes. Each preset
# builds in its own tree beside them (build, build-posix).
mkdir "$work/tree"
git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$work/tree"
cp -R "$work/tree" "$work/pristine"
cd "$work/tree"

# test_slip: builds both presets and runs their tool label; sets outcome.
test_slip() {
	outcome=SURVIVED
	for preset in plain posix; do
		if ! cmake --build --preset "$preset" -j4 >"$work/build.log" 2>&1; then
			outcome="BROKEN    (no $preset build)"
			return
		fi
		# The first test that fails kills the slip: the rest need not run,
		# nor the long statistical test before the others have passed.
		if ! { ctest --preset "$preset" -L tool -LE long ${failing:+-E "$failing"} -j4 --stop-on-failure &&
			ctest --preset "$preset" -L long ${failing:+-E "$failing"}; } >"$work/test.log" 2>&1; then
			outcome="KILLED    ($(awk '/^The following tests FAILED:/ { on = 1; next }
				on && / - / { print $3; exit }' "$work/test.log"), $preset)"
			return
		fi
	done
}

if [ -z "$check_only" ]; then
	for preset in plain posix; do
		cmake --preset "$preset" >"$work/configure.log" 2>&1 ||
			{ cat "$work/configure.log"; exit 1; }
	done
	# A test that fails without a slip can kill none: it is left out, and
	# named.
	failing=
	for preset in plain posix; do
		cmake --build --preset "$preset" -j4 >"$work/build.log" 2>&1 ||
			{ cat "$work/build.log" >&2; exit 1; }
		ctest --preset "$preset" -L tool -j4 >"$work/test.log" 2>&1 ||
			failing="$failing|$(awk '/^The following tests FAILED:/ { on = 1; next }
				on && / - / { printf "%s|", $3 }' "$work/test.log")"
	done
	failing=$(printf '%s' "$failing" | tr -s '|' | sed 's/^|//;s/|$//;s/[.]/[.]/g')
	[ -z "$failing" ] || {
		failing="^($failing)\$"
		echo "run.sh: left out, as they fail without a slip: $failing" >&2
	}
fi

# apply FIND REPLACE FILE: replaces the one place in FILE that holds the
# text of FIND by that of REPLACE; fails where there is none, or more.
apply() {
	awk -v find="$1" -v replace="$2" '
		function slurp(file,    text, line) {
			text = ""
			while ((getline line < file) > 0)
				text = text line "\n"
			close(file)
			return text
		}
		BEGIN {
			f = slurp(find); r = slurp(replace); text = slurp(ARGV[1])
			at = index(text, f)
			if (f == "" || at == 0 || index(substr(text, at + 1), f) != 0)
				exit 1
			printf "%s", substr(text, 1, at - 1) r substr(text, at + length(f)) > ARGV[1]
		}
	' "$3"
}

bad=0
n=1
while [ -e "$work/slips/$n.name" ]; do
	slip=$work/slips/$n
	n=$((n + 1))
	name=$(cat "$slip.name")
	[ -z "$pattern" ] || printf '%s\n' "$name" | grep -qF -- "$pattern" || continue
	file=$(cat "$slip.file")
	if ! apply "$slip.find" "$slip.replace" "$file"; then
		outcome=STALE
	elif [ -n "$check_only" ]; then
		outcome=FOUND
	else
		test_slip
	fi
	cp "$work/pristine/$file" "$file"
	# The outcome's first word, the slip, then what else the outcome says.
	printf '%-9s %s%s\n' "${outcome%% *}" "$name" "$(printf '%s' "${outcome#"${outcome%% *}"}" | sed 's/^ */  /;s/^  $//')"
	case $outcome in KILLED* | FOUND) ;; *) bad=1 ;; esac
done
exit "$bad"
