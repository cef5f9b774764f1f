// SPDX-License-Identifier: ISC
// The harness's reader of strace's logs, on lines that strace 6 wrote with
// the harness's options (-f -qq -y -s 0): the tests that judge what pwfile
// syncs, and where their faults and holds are aimed, are only as right as
// what it reads.

#include "harness.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the reader must make of one call of a log; a field left empty is
// not checked.
struct expected_call {
    // Checked with at(), so an index past the calls read fails the test instead of reading beyond
    // them.
    std::size_t index; // in the calls read from the log
    pid_t pid;
    std::string name;
    // As the reader gives them: a descriptor that -y annotates becomes its path, so
    // "AT_FDCWD</tmp/s>" reads as "/tmp/s", and strace's escapes are undone, so "a\76b" reads as
    // "a>b" and "new\nline" holds a real newline.
    std::vector<std::string> args;
    // The O_ flags of an open; O_LARGEFILE stays in args but is left out here, as the fourth case
    // shows. An empty set is not checked.
    std::set<std::string> flags = {};
    // The mode an open passes after its flags, such as 0600; compared every time, so a call
    // without one must expect nullopt.
    std::optional<mode_t> mode = {};
    // What the call returned: a descriptor, a count such as 10 for a write, 0, or -1 when it
    // failed.
    long long value = 0;
    // The error's name, such as "EIO"; empty exactly when the call succeeded, as the check of
    // succeeded() requires.
    std::string error = {};
    // The path of a returned descriptor; strace's "(deleted)" after the bracket is read as "
    // (deleted)", with a space.
    std::string returned_path = {};
    std::string fd_path = {};
    // The index of the call that opened the descriptor this call uses: the close of 3</t/f> in the
    // fourth case gets 1, but the close of 4</t/g> gets none, since g was opened with O_CLOEXEC
    // and the execve between them closed it.
    std::optional<std::size_t> opened_at = {};
    // True for the fsync in the second case, which the log shows followed by the process being
    // stopped by SIGSTOP.
    bool stopped = false;
};

struct log_case {
    const char *what;
    std::string log;
    // Not the count of lines: signal lines are not calls (7 lines, 5 calls), an unfinished line
    // and its resumption make one call, placed where it resumed, and a last line cut off without
    // its result is not counted (7 lines, 6 calls).
    std::size_t calls; // how many the reader finds
    std::vector<expected_call> expected;
};

TEST(trace_reader, reads_what_each_line_of_a_log_says)
{
    const std::vector<log_case> cases = {
        {"a path with a character that -y escapes, and one with a newline",
         "28012 openat(AT_FDCWD</tmp/s>, \"a>b\", O_RDONLY) = "
         "3</tmp/s/a\\76b>\n"
         "28012 openat(AT_FDCWD</tmp/s>, \"new\\nline\", O_RDONLY) = "
         "3</tmp/s/new\\nline>\n",
         2,
         {{0,
           28012,
           "openat",
           {"/tmp/s", "a>b", "O_RDONLY"},
           {"O_RDONLY"},
           std::nullopt,
           3,
           "",
           "/tmp/s/a>b"},
          {1,
           28012,
           "openat",
           {"/tmp/s", "new\nline", "O_RDONLY"},
           {"O_RDONLY"},
           std::nullopt,
           3,
           "",
           "/tmp/s/new\nline"}}},
        {"a file made without a name, written, linked, and a sync that "
         "failed as injected and stopped the run",
         "28020 openat(AT_FDCWD</tmp/s>, \"s/\", O_RDONLY|O_DIRECTORY) = "
         "3</tmp/s>\n"
         "28020 openat(3</tmp/s>, \".\", O_RDWR|O_TMPFILE, 0600) = "
         "4</tmp/s/#11003619>(deleted)\n"
         "28020 write(4</tmp/s/#11003619>(deleted), \"\"..., 10) = 10\n"
         "28020 linkat(AT_FDCWD</tmp/s>, \"/proc/self/fd/4\", 3</tmp/s>, "
         "\"x\", AT_SYMLINK_FOLLOW) = 0\n"
         "28020 fsync(4</tmp/s/#11003619>(deleted)) = -1 EIO (Input/output "
         "error) (INJECTED)\n"
         "28020 --- SIGSTOP {si_signo=SIGSTOP, si_code=SI_KERNEL} ---\n"
         "28020 --- stopped by SIGSTOP ---\n",
         5,
         {{1,
           28020,
           "openat",
           {"/tmp/s", ".", "O_RDWR|O_TMPFILE", "0600"},
           {"O_RDWR", "O_TMPFILE"},
           mode_t{0600},
           4,
           "",
           "/tmp/s/#11003619 (deleted)",
           "/tmp/s",
           0},
          {2,
           28020,
           "write",
           {"/tmp/s/#11003619 (deleted)", "", "10"},
           {},
           std::nullopt,
           10,
           "",
           "",
           "/tmp/s/#11003619 (deleted)",
           1},
          {3,
           28020,
           "linkat",
           {"/tmp/s", "/proc/self/fd/4", "/tmp/s", "x", "AT_SYMLINK_FOLLOW"}},
          {4,
           28020,
           "fsync",
           {"/tmp/s/#11003619 (deleted)"},
           {},
           std::nullopt,
           -1,
           "EIO",
           "",
           "/tmp/s/#11003619 (deleted)",
           1,
           true}}},
        {"a call cut off by another process's, then resumed",
         "28004 close(4<pipe:[973519]> <unfinished ...>\n"
         "28010 close(3<pipe:[973519]>)           = 0\n"
         "28004 <... close resumed>)              = 0\n",
         2,
         {{0, 28010, "close", {"pipe:[973519]"}},
          {1, 28004, "close", {"pipe:[973519]"}}}},
        {"a failed open, a flag that only 32-bit processes show, and a "
         "descriptor that an exec closed",
         "7 openat(AT_FDCWD</t>, \"f\", O_RDONLY|O_PATH) = -1 ENOENT (No "
         "such file or directory)\n"
         "7 openat(AT_FDCWD</t>, \"f\", "
         "O_RDWR|O_CREAT|O_NOCTTY|O_TRUNC|O_LARGEFILE, 0600) = 3</t/f>\n"
         "7 openat(AT_FDCWD</t>, \"g\", O_RDONLY|O_CLOEXEC) = 4</t/g>\n"
         "7 execve(\"/bin/true\", [\"true\"], 0x7ffd /* 1 var */) = 0\n"
         "7 close(3</t/f>) = 0\n"
         "7 close(4</t/g>) = 0\n"
         "7 fsync(3</t/f>",
         6,
         {{0,
           7,
           "openat",
           {"/t", "f", "O_RDONLY|O_PATH"},
           {"O_RDONLY", "O_PATH"},
           std::nullopt,
           -1,
           "ENOENT"},
          {1,
           7,
           "openat",
           {"/t", "f",
            "O_RDWR|O_CREAT|O_NOCTTY|O_TRUNC|"
            "O_LARGEFILE",
            "0600"},
           {"O_RDWR", "O_CREAT", "O_NOCTTY", "O_TRUNC"},
           mode_t{0600},
           3,
           "",
           "/t/f"},
          {4, 7, "close", {"/t/f"}, {}, std::nullopt, 0, "", "", "/t/f", 1},
          {5,
           7,
           "close",
           {"/t/g"},
           {},
           std::nullopt,
           0,
           "",
           "",
           "/t/g",
           std::nullopt}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto calls = parse_trace(c.log);
        // The listing of everything read is printed when the count differs, since the per-call
        // checks below would then point at the wrong calls.
        ASSERT_EQ(calls.size(), c.calls) << listing(calls);
        for (const auto &e : c.expected) {
            SCOPED_TRACE(e.name + " at " + std::to_string(e.index));
            const traced_call &call = calls.at(e.index);
            EXPECT_EQ(call.pid, e.pid);
            EXPECT_EQ(call.name, e.name);
            EXPECT_EQ(call.args, e.args);
            if (!e.flags.empty()) {
                EXPECT_EQ(call.flags, e.flags);
            }
            EXPECT_EQ(call.mode, e.mode);
            // Checked even where left at 0, so a call whose result is not 0 must give its value.
            EXPECT_EQ(call.value, e.value);
            EXPECT_EQ(call.error, e.error);
            EXPECT_EQ(call.succeeded(), e.error.empty());
            EXPECT_EQ(call.returned_path, e.returned_path);
            if (!e.fd_path.empty()) {
                EXPECT_EQ(call.fd_path, e.fd_path);
            }
            EXPECT_EQ(call.opened_at, e.opened_at);
            EXPECT_EQ(call.stopped, e.stopped);
        }
    }
}

// Faults and holds are aimed at a call by its name and its place among its
// process's calls of that name, as strace's when= counts them.
TEST(trace_reader, aims_at_a_call_as_strace_counts_it)
{
    // Process 1 calls fsync at indices 0 and 3; process 2's fsync at index 1 lies between them.
    const auto calls = parse_trace("1 fsync(3</a>) = 0\n"
                                   "2 fsync(3</b>) = 0\n"
                                   "1 close(3</a>) = 0\n"
                                   "1 fsync(4</c>) = 0\n");
    ASSERT_EQ(calls.size(), 4u);
    // The call at index 3 is process 1's second fsync, so when is 2: process 2's fsync is not
    // counted.
    const call_aim at = aim_at(calls, 3);
    EXPECT_EQ(at.name, "fsync");
    EXPECT_EQ(at.when, 2u);
    EXPECT_EQ(
        inject(at, "error=EIO"),
        (std::vector<std::string>{"-e", "inject=fsync:error=EIO:when=2"}));
    // A when of 0 leaves when= out, so the fault applies to every call of that name.
    EXPECT_EQ(inject({"getrandom", 0}, "error=EIO"),
              (std::vector<std::string>{"-e", "inject=getrandom:error=EIO"}));
}

} // namespace
