#!/bin/sh
# SPDX-License-Identifier: ISC
# HACKING.md's layout names every file of the sources, so that it cannot
# fall behind them: each file matches a name or pattern there, an indented
# one taken in the directory above it.
# Usage: layout_test.sh SOURCE_DIR
. "$(dirname "$0")/shell_checks.sh" || exit 1
source=$1

# The files: those git tracks or, in an unpacked source tarball, those that
# its MANIFEST lists.
if [ -e "$source/.git" ]; then
	command -v git >/dev/null || skip "git is needed to list the sources in $source"
	git -C "$source" -c core.quotePath=false ls-files >"$work/files" ||
		skip "git cannot list the sources in $source"
elif [ -f "$source/MANIFEST" ]; then
	grep -vx MANIFEST "$source/MANIFEST" >"$work/files" || true
else
	skip "$source is neither a git checkout nor an unpacked source tarball"
fi

# The patterns, one a line, each a path from the top.
awk '
	/^## Layout/ { layout = 1; next }
	layout && /^```/ { if (inside) exit; inside = 1; next }
	!inside { next }
	/^[^ ]/ { if ($1 ~ /\/$/) dir = $1; else { dir = ""; print $1 }; next }
	/^  [^ ]/ { if (dir != "") print dir $1 }
' "$source/HACKING.md" >"$work/patterns"
[ -s "$work/patterns" ] || fail "HACKING.md has no layout"

missing=
while IFS= read -r file; do
	found=
	while IFS= read -r pattern; do
		# shellcheck disable=SC2254 # the pattern is a pattern
		case $file in
		$pattern)
			found=yes
			break
			;;
		esac
	done <"$work/patterns"
	[ -n "$found" ] || missing="$missing
  $file"
done <"$work/files"
[ -z "$missing" ] || fail "HACKING.md's layout does not name:$missing"
echo "HACKING.md's layout names each of $(wc -l <"$work/files") files"
