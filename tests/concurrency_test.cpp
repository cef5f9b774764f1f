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
// place, where the run finds it: right after the run looked the path up and
// found nothing there; after the run has written its file,
// before the link that would name it; after a kernel before Linux 6.10
// refused to link the file's descriptor, before the link through /proc;
// or after it found that it cannot make a file without a name. Had the
// run made the name anyway, the file would hold the other's bytes after
// the password.
TEST(concurrency, a_name_made_by_another_meanwhile_ends_up_with_the_password)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    struct hold_case {
        const char *what;
        const char *call;   // held after the first call of this name, or
                            // after the look-up of the path where ""
        std::string flag;   // that opens with this flag, if an open
        std::string action; // what the held call does instead
        bool unnamed_file;  // the run makes its file without a name
    };
    const std::vector<hold_case> cases = {
        {"nothing found by the look-up", "", "", "", false},
        {"the file written, not yet linked", "fsync", "", "", false},
        {"the descriptor's link refused", "linkat", "", "error=ENOENT", true},
#ifndef PWFILE_POSIX_ONLY
        {"no file without a name to be had", "openat", "O_TMPFILE",
         "error=EOPNOTSUPP", false},
#endif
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
            if (*c.call == '\0'
                    ? is_lookup(calls[i])
                    : calls[i].name == c.call &&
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
        GTEST_SKIP() << "pwfile makes no unnamed files here; not run:"
                     << not_run;
}

// A name that appears as the run links its file, and is gone again before
// the run looks once more, is made again as any new name is: a reader finds
// no name until the whole password is in it, never an empty file. The run
// is held right before the password's last write, after a link that found
// a name there (which strace makes it find).
TEST(concurrency, a_name_that_appears_and_vanishes_is_made_again_whole)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    const auto link_of = [](const std::vector<traced_call> &calls) {
        for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
            if (calls[i].name == "linkat")
                return aim_at(calls, i);
        ADD_FAILURE() << "no link:\n" << listing(calls);
        return call_aim{};
    };
    const scratch_dir reference;
    const auto name_found =
        inject(link_of(trace_pwfile({reference / "f"}).calls), "error=EEXIST");
    const auto calls = trace_pwfile({reference / "g"}, {}, name_found).calls;
    std::optional<std::size_t> last_write;
    for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
        if (calls[i].name == "write")
            last_write = i;
    ASSERT_TRUE(last_write.has_value()) << listing(calls);

    scratch_dir dir;
    held_run run = start_held({dir / "f"}, aim_at(calls, *last_write - 1),
                              dir / "log", {}, "", name_found);
    EXPECT_FALSE(exists(dir / "f")) << "the name shows before the password";
    EXPECT_EQ(release(run), exit_status::ok);
    EXPECT_TRUE(is_password(read_file(dir / "f")));
    EXPECT_EQ(mode_of(dir / "f"), "0600");
}

// A name removed right after the run looked it up may be made again by
// the run's own open, or as a new name: where the password then fails to
// reach it, no empty or short file is left under it.
TEST(concurrency, a_name_removed_as_the_run_opens_it_is_not_left_empty)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    const scratch_dir reference;
    write_file(reference / "f", "an old password");
    const auto calls = trace_pwfile({reference / "f"}).calls;
    std::optional<std::size_t> write;
    for (std::size_t i = start_of_pwfile(calls); i < calls.size() && !write;
         i++)
        if (calls[i].name == "write")
            write = i;
    ASSERT_TRUE(write.has_value()) << listing(calls);
    const auto no_room = inject(aim_at(calls, *write), "error=ENOSPC");

    scratch_dir dir;
    write_file(dir / "f", "an old password");
    held_run run = start_held({dir / "f"}, just_after_the_lookup(calls),
                              dir / "log", {}, "", no_room);
    ASSERT_EQ(unlink((dir / "f").c_str()), 0);
    EXPECT_EQ(release(run), exit_status::ioerr);
    EXPECT_FALSE(exists(dir / "f"));
}

} // namespace
