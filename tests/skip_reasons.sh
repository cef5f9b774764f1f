#!/bin/sh
# SPDX-License-Identifier: ISC
# Run by CTest after the tests (CTestCustom.cmake), in the build tree: says
# why each skipped test was skipped, since CTest shows only that it was.
# Each reason comes once, with the tests that gave it. It is a report and
# never fails the run. The log is still being written, under a name of its
# own, when this runs.
logs=Testing/Temporary
log=$logs/LastTest.log.tmp
[ -f "$log" ] || log=$logs/LastTest.log
[ -f "$logs/LastTestsDisabled.log" ] && [ -f "$log" ] || exit 0
# A shell test says "SKIP: reason"; a gtest test "file:line: Skipped",
# then its reason up to the line that says it was skipped.
awk '
	function record() {
		if (!(reason in tests))
			reasons[++n] = reason
		tests[reason] = tests[reason] "\n    " test
		reason = ""
	}
	FNR == NR { skipped[substr($0, index($0, ":") + 1)] = 1; next }
	/^[0-9]+\/[0-9]+ Test: / { test = substr($0, index($0, ": ") + 2); gtest = 0; next }
	!(test in skipped) { next }
	/^<end of output>$/ { test = ""; next }
	/: Skipped$/ { gtest = 1; reason = ""; next }
	gtest && (/^$/ || /^\[  SKIPPED \]/) { gtest = 0; record(); next }
	gtest { reason = reason (reason == "" ? "" : " ") $0; next }
	/^SKIP: / { reason = substr($0, 7); record() }
	END {
		if (n)
			print "\nWhy the tests above were skipped, and which:"
		for (i = 1; i <= n; i++)
			print "SKIP: " reasons[i] tests[reasons[i]]
	}
' "$logs/LastTestsDisabled.log" "$log" || :
