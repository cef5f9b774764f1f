// SPDX-License-Identifier: ISC
// Runs that write one path at the same time: the file is not locked, but
// each run replaces the whole file, so it always ends up holding exactly
// one whole password.

#include "harness.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(concurrency, simultaneous_runs_on_one_path_leave_one_whole_password)
{
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an old file" : "a new file");
        for (int round = 0; round < 5; round++) {
            scratch_dir dir;
            if (existing)
                write_file(dir / "f", std::string(1000, 'x'));
            const std::vector<std::string> paths(20, dir / "f");
            EXPECT_TRUE(is_password(run_together(paths).back()));
        }
    }
}

TEST(concurrency, a_run_replaces_what_another_wrote_after_it_opened_the_file)
{
    // strace holds a run between its open and its write.
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    // The held run writes at the start of the file, not after what the
    // other run wrote meanwhile.
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an old file" : "a new file");
        scratch_dir dir;
        if (existing)
            write_file(dir / "f", "an old secret, longer than ten bytes");
        held_run first = start_held(dir / "f", dir / "log");

        EXPECT_EQ(run_pwfile({dir / "f"}), exit_status::ok);
        const std::string second = read_file(dir / "f");
        EXPECT_TRUE(is_password(second)) << second;

        EXPECT_EQ(release(first), exit_status::ok);
        const std::string last = read_file(dir / "f");
        EXPECT_TRUE(is_password(last)) << last;
        EXPECT_NE(last, second);
    }
}

} // namespace
