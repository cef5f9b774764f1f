// SPDX-License-Identifier: ISC
// Runs that write one path at the same time: the file is not locked, but
// each run replaces the whole file, so it always ends up holding exactly
// one whole password.

#include "harness.hpp"

#include <functional>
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
                   0640);
        EXPECT_EQ(release(run), exit_status::ok);
        const std::string now = read_file(dir / "f");
        EXPECT_TRUE(is_password(now)) << now;
        EXPECT_EQ(mode_of(dir / "f"), "0640") << "the other's file replaced";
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

// The index in calls of the first of pwfile's calls for which is holds.
std::optional<std::size_t>
first_call(const std::vector<traced_call> &calls,
           const std::function<bool(const traced_call &)> &is)
{
    for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
        if (is(calls[i]))
            return i;
    return std::nullopt;
}

bool is_rename(const traced_call &call)
{
    return call.name == "renameat2" || call.name == "renameat" ||
           call.name == "rename";
}

// strace's options that make the run find no file without a name to be
// had, where the build asks for one: it then writes its file under a
// temporary name first.
std::vector<std::string> without_unnamed_files()
{
#ifdef PWFILE_POSIX_ONLY
    return {};
#else
    const scratch_dir dir;
    const auto calls = trace_pwfile({dir / "f"}).calls;
    const auto open = first_call(calls, [](const traced_call &call) {
        return call.is_open() && call.flags.contains("O_TMPFILE");
    });
    EXPECT_TRUE(open.has_value()) << listing(calls);
    return open ? inject(aim_at(calls, *open), "error=EOPNOTSUPP")
                : std::vector<std::string>{};
#endif
}

// Where no file can be made without a name, and the file system cannot
// link the file written under a temporary name, the file is renamed, or
// where it cannot be renamed either, the name is made at once. A name that
// another made meanwhile is rewritten in place all the same: never
// replaced (its mode stays), never written after (its bytes do not
// follow the password).
TEST(concurrency, a_name_made_meanwhile_is_neither_renamed_over_nor_made_again)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    struct hold_case {
        const char *what;
        bool rename_refused; // else the run is held after its link
    };
    for (const hold_case c :
         {hold_case{"the link refused, the file not yet renamed", false},
          hold_case{"the rename refused too, the name not yet made", true}}) {
        SCOPED_TRACE(c.what);
        const scratch_dir reference;
        auto options = without_unnamed_files();
        const auto calls = trace_pwfile({reference / "f"}, {}, options).calls;
        const auto link = first_call(calls, [](const traced_call &call) {
            return call.name == "linkat";
        });
        ASSERT_TRUE(link.has_value()) << listing(calls);
        call_aim held = aim_at(calls, *link);
        if (c.rename_refused) {
            const auto link_refused = inject(held, "error=EPERM");
            options.insert(options.end(), link_refused.begin(),
                           link_refused.end());
            const scratch_dir again;
            const auto renamed = trace_pwfile({again / "f"}, {}, options).calls;
            const auto rename = first_call(renamed, is_rename);
            ASSERT_TRUE(rename.has_value()) << listing(renamed);
            held = aim_at(renamed, *rename);
        }

        scratch_dir dir;
        held_run run = start_held({dir / "f"}, held, dir / "log", {},
                                  "error=EPERM", options);
        write_file(dir / "f", "made by another, and longer than a password",
                   0640);
        EXPECT_EQ(release(run), exit_status::ok);
        const std::string now = read_file(dir / "f");
        EXPECT_TRUE(is_password(now)) << now;
        EXPECT_EQ(mode_of(dir / "f"), "0640") << "the other's file replaced";
    }
}

// A run whose write fails removes the name that it made, so that no empty
// file is left for a password; but only while that name still leads to
// the file it made, and that file holds less than a whole password. The
// run is held after the open that made the name, before its write, which
// fails: meanwhile another puts a file of its own at the name, or another
// run writes its whole password into the file and exits 0. Either is left
// as it is. The name is made by the open, through a link that led nowhere;
// or, where the file system can neither link nor rename a file, at once.
TEST(concurrency, a_failed_run_leaves_what_another_put_at_its_name)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    enum class made { through_a_link, at_once };
    enum class meanwhile { another_file, another_run };
    struct removal_case {
        made how;
        meanwhile what;
    };
    std::string not_run;
    for (const removal_case c :
         {removal_case{made::through_a_link, meanwhile::another_file},
          removal_case{made::through_a_link, meanwhile::another_run},
          removal_case{made::at_once, meanwhile::another_file},
          removal_case{made::at_once, meanwhile::another_run}}) {
        const std::string what =
            std::string(c.how == made::at_once ? "made at once"
                                               : "made through a link") +
            (c.what == meanwhile::another_file ? ", another's file put there"
                                               : ", another run wrote it");
        SCOPED_TRACE(what);
#ifndef PWFILE_POSIX_ONLY
        // The open that makes the name at once is where the run is held,
        // and strace keeps one injection for the opens: that which refuses
        // a file without a name would be lost.
        if (c.how == made::at_once) {
            not_run += "\n  " + what;
            continue;
        }
#endif
        const auto prepare = [&c](const scratch_dir &dir) {
            if (c.how == made::through_a_link) {
                EXPECT_EQ(symlink("later", (dir / "f").c_str()), 0);
            }
        };
        // The link and the rename refused, where the name is made at once.
        std::vector<std::string> options;
        const scratch_dir reference;
        prepare(reference);
        if (c.how == made::at_once) {
            auto calls = trace_pwfile({reference / "f"}).calls;
            for (const auto &is :
                 {std::function<bool(const traced_call &)>(
                      [](const traced_call &call) {
                          return call.name == "linkat";
                      }),
                  std::function<bool(const traced_call &)>(is_rename)}) {
                const auto at = first_call(calls, is);
                ASSERT_TRUE(at.has_value()) << listing(calls);
                const auto refused = inject(aim_at(calls, *at), "error=EPERM");
                options.insert(options.end(), refused.begin(), refused.end());
                const scratch_dir again;
                prepare(again);
                calls = trace_pwfile({again / "f"}, {}, options).calls;
            }
        }
        // The last write, that of the name the run made, fails.
        const scratch_dir last;
        prepare(last);
        const auto calls = trace_pwfile({last / "f"}, {}, options).calls;
        std::optional<std::size_t> write;
        for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
            if (calls[i].name == "write")
                write = i;
        ASSERT_TRUE(write.has_value()) << listing(calls);
        const auto no_room = inject(aim_at(calls, *write), "error=ENOSPC");
        options.insert(options.end(), no_room.begin(), no_room.end());

        scratch_dir dir;
        prepare(dir);
        const std::string file =
            dir / (c.how == made::through_a_link ? "later" : "f");
        held_run run = start_held({dir / "f"}, aim_at(calls, *write - 1),
                                  dir / "log", {}, "", options);
        ASSERT_TRUE(exists(file)) << "the run is held before its open";
        std::string left = "another's file, and not a password";
        if (c.what == meanwhile::another_file) {
            ASSERT_EQ(unlink(file.c_str()), 0);
            write_file(file, left, 0600);
        } else {
            EXPECT_EQ(run_pwfile({dir / "f"}), exit_status::ok);
            left = read_file(file);
            EXPECT_TRUE(is_password(left)) << left;
        }
        EXPECT_EQ(release(run), exit_status::ioerr);
        ASSERT_TRUE(exists(file)) << "another's file removed";
        EXPECT_EQ(read_file(file), left);
    }
    if (!not_run.empty())
        GTEST_SKIP() << "the build with the calls of POSIX alone runs:"
                     << not_run;
}

// The name that an open made through a symbolic link is synced where the
// link led: a link changed before the run finds the name leaves it unsure
// that the name is on disk, where only the directory that holds the name
// can be synced, and the run fails. Where the whole file system is synced,
// the name is too.
TEST(concurrency, a_link_changed_before_its_name_is_synced)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    const auto prepare = [](const scratch_dir &dir) {
        EXPECT_EQ(symlink("later", (dir / "f").c_str()), 0);
    };
    const scratch_dir reference;
    prepare(reference);
    const auto calls = trace_pwfile({reference / "f"}).calls;
    scratch_dir dir;
    prepare(dir);
    held_run run =
        start_held({dir / "f"}, just_before_the_write(calls), dir / "log");
    ASSERT_EQ(unlink((dir / "f").c_str()), 0);
#ifdef PWFILE_POSIX_ONLY
    EXPECT_EQ(release(run), exit_status::ioerr);
#else
    EXPECT_EQ(release(run), exit_status::ok);
#endif
    EXPECT_TRUE(is_password(read_file(dir / "later")));
}

} // namespace
