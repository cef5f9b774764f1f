// SPDX-License-Identifier: ISC
// Runs that write one path at the same time: the file is not locked, but
// each run replaces the whole file, so it always ends up holding exactly
// one whole password.

#include "harness.hpp"

#include <optional>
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
    // strace holds a run right before its write, its file open.
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    // The held run writes at the start of the file, not after what the
    // other run wrote meanwhile; and a name that another run made
    // meanwhile gets the held run's whole password, not the other's.
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an old file" : "a new file");
        const auto prepare = [&](const scratch_dir &dir) {
            if (existing)
                write_file(dir / "f", "an old secret, longer than ten bytes");
        };
        const scratch_dir reference;
        prepare(reference);
        const auto calls = trace_pwfile({reference / "f"}).calls;
        scratch_dir dir;
        prepare(dir);
        held_run first =
            start_held({dir / "f"}, just_before_the_write(calls), dir / "log");

        EXPECT_EQ(run_pwfile({dir / "f"}), exit_status::ok);
        const std::string second = read_file(dir / "f");
        EXPECT_TRUE(is_password(second)) << second;

        EXPECT_EQ(release(first), exit_status::ok);
        const std::string last = read_file(dir / "f");
        EXPECT_TRUE(is_password(last)) << last;
        EXPECT_NE(last, second);
    }
}

// A name that appears while a run makes its own is rewritten whole in
// place, where the run finds it: after the run has written its file
// without a name, or after it found that it cannot make one without a name
// and is about to make the name at once. Had the run made the name anyway,
// the file would hold the other's bytes after the password. A file system
// that makes no unnamed files has only the second moment.
TEST(concurrency, a_name_made_by_another_meanwhile_ends_up_with_the_password)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    struct hold_case {
        const char *what;
        const char *call;   // held after the first call of this name
        std::string flag;   // that opens with this flag, if an open
        std::string action; // what the held call does instead
        bool unnamed_file;  // the run makes its file unnamed
    };
    const std::vector<hold_case> cases = {
        {"the file written without a name, not yet linked", "fsync", "", "",
         true},
        {"no file without a name to be had", "openat", "O_TMPFILE",
         "error=EOPNOTSUPP", false},
    };
    const bool unnamed_files = makes_unnamed_files(temporary_directory());
    std::string not_run;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unnamed_file && !unnamed_files) {
            not_run += std::string("\n  ") + c.what;
            continue;
        }
        const scratch_dir reference;
        const auto calls = trace_pwfile({reference / "f"}).calls;
        std::optional<std::size_t> held_after;
        for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
            if (calls[i].name == c.call &&
                (c.flag.empty() || calls[i].flags.contains(c.flag))) {
                held_after = i;
                break;
            }
        ASSERT_TRUE(held_after.has_value()) << listing(calls);

        scratch_dir dir;
        held_run run = start_held({dir / "f"}, aim_at(calls, *held_after),
                                  dir / "log", {}, c.action);
        write_file(dir / "f", "made by another, and longer than a password",
                   0600);
        EXPECT_EQ(release(run), exit_status::ok);
        const std::string now = read_file(dir / "f");
        EXPECT_TRUE(is_password(now)) << now;
    }
    if (!not_run.empty())
        GTEST_SKIP() << "this file system makes no unnamed files; not run:"
                     << not_run;
}

} // namespace
