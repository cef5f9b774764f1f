// SPDX-License-Identifier: ISC
// A FIFO or a pipe receives the password as a shell's redirection would
// deliver it: the run waits for a reader, then writes. Exit 0 must mean
// that someone could read it, never that it was written into a FIFO that
// nobody had open and so thrown away.

#include "harness.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the FIFO open as reader gives within a few seconds.
std::string read_within_seconds(int reader)
{
    std::string text;
    struct pollfd ready = {reader, POLLIN, 0};
    char buffer[64];
    while (text.size() < 10 && poll(&ready, 1, 5000) == 1) {
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    return text;
}

TEST(fifos, a_fifo_with_a_reader_receives_the_password)
{
    scratch_dir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);

    EXPECT_EQ(run_pwfile({fifo}), exit_status::ok);
    EXPECT_TRUE(is_password(read_within_seconds(reader)));
    close(reader);
}

TEST(fifos, a_run_waits_for_the_fifos_reader_before_it_writes)
{
    // A shell runs pwfile in the background and, a second later, notes
    // whether it has ended already, then reads the FIFO. A run that does
    // not wait ends before the reader comes, its password lost with the
    // FIFO's buffer. (A reader forked from the test program would be run
    // by the emulator too, where there is one, and qemu-user's fork of it
    // never reads.) The path is the FIFO, or a symbolic link to it, which
    // must be followed to see that it leads to a FIFO.
    for (const char *path : {"fifo", "link"}) {
        SCOPED_TRACE(path);
        scratch_dir dir;
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink("fifo", (dir / "link").c_str()), 0);
        run_options options;
        options.directory = dir.path();
        options.environment = {"PATH=/usr/bin:/bin"};
        options.wrapper = {"/bin/sh", "-c",
                           "{ \"$@\"; echo $? >status; } &\n"
                           "sleep 1\n"
                           "if [ -e status ]; then : >ended_early; fi\n"
                           "timeout 5 cat fifo >received\n"
                           "wait\n"
                           "exit \"$(cat status)\"",
                           "sh"};
        EXPECT_EQ(run_pwfile({path}, options), exit_status::ok);
        EXPECT_FALSE(exists(dir / "ended_early"))
            << "the run ended before anybody had the FIFO open to read";
        EXPECT_TRUE(is_password(read_file(dir / "received")));
    }
}

// A reader that goes before the password is written: the write fails, and
// the run says so in its status rather than being killed by SIGPIPE.
TEST(fifos, a_reader_gone_before_the_write_gives_status_74)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    const auto fifo_with_reader = [](const scratch_dir &dir) {
        EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        return open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    const scratch_dir reference;
    const int reference_reader = fifo_with_reader(reference);
    ASSERT_GE(reference_reader, 0) << std::strerror(errno);
    const auto calls = trace_pwfile({reference / "fifo"}).calls;
    close(reference_reader);

    scratch_dir dir;
    const int reader = fifo_with_reader(dir);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    held_run run =
        start_held({dir / "fifo"}, just_before_the_write(calls), dir / "log");
    close(reader);
    EXPECT_EQ(release(run), exit_status::ioerr);
}

// Where the look-up holds what it found, the kind is known only from the
// look at what it holds: a FUSE file system such as bindfs tells that look
// of whatever has the name by then.
call_aim just_after_the_kind_is_known(const std::vector<traced_call> &calls)
{
    for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
        if (is_lookup(calls[i]) && !calls[i].is_open())
            return aim_at(calls, i);
        else if (is_lookup(calls[i]))
            for (std::size_t j = i + 1; j < calls.size(); j++)
                if (calls[j].opened_at == i)
                    return aim_at(calls, j);
    ADD_FAILURE() << "pwfile looked at no path:\n" << listing(calls);
    return {};
}

// What the name leads to may change between the moment the run looks at it
// and the moment it opens it: whatever the open finds is written as its
// kind asks. A FIFO that was opened for reading too would not have waited
// for a reader, so it is refused: with nobody to read it, a password
// written there is lost. A regular file is written. A run that finds,
// before its open, that the file it looked up is gone (a FUSE file system
// says so) looks again, and writes the FIFO for its reader.
TEST(fifos, a_file_swapped_for_another_kind_is_written_as_its_kind_asks)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    enum class kind { regular_file, fifo, fifo_without_reader };
    struct swap_case {
        kind found, opened;
        exit_status status;
    };
    const std::vector<swap_case> cases = {
        {kind::regular_file, kind::fifo, exit_status::cantcreat},
        {kind::regular_file, kind::fifo_without_reader, exit_status::cantcreat},
        {kind::fifo, kind::regular_file, exit_status::ok},
    };
    // A FIFO has a reader, so that a run that waits for one goes on, unless
    // it is one without.
    const auto make = [](const std::string &path, kind what) {
        if (what == kind::regular_file) {
            write_file(path, "an old password", 0600);
            return -1;
        }
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return what == kind::fifo_without_reader
                   ? -1
                   : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.found == kind::fifo ? "a FIFO became a regular file"
                     : c.opened == kind::fifo
                         ? "a regular file became a FIFO"
                         : "a regular file became a FIFO that nobody reads");
        const scratch_dir reference;
        const int reference_reader = make(reference / "f", c.found);
        // Held right after it learnt what kind of file the name leads to.
        const call_aim lookup =
            just_after_the_kind_is_known(trace_pwfile({reference / "f"}).calls);
        if (reference_reader >= 0)
            close(reference_reader);

        scratch_dir dir;
        const int old_reader = make(dir / "f", c.found);
        held_run run = start_held({dir / "f"}, lookup, dir / "log");
        ASSERT_EQ(unlink((dir / "f").c_str()), 0);
        const int reader = make(dir / "f", c.opened);
        const exit_status status = release(run);
        if (c.opened == kind::regular_file) {
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(is_password(read_file(dir / "f")));
        } else if (reader >= 0 && status == exit_status::ok) {
            char got[11] = {};
            EXPECT_EQ(read(reader, got, sizeof got), 10);
            EXPECT_TRUE(is_password(got)) << "the reader's";
        } else {
            EXPECT_EQ(status, c.status);
        }
        for (const int fd : {old_reader, reader})
            if (fd >= 0)
                close(fd);
    }
}

TEST(fifos, standard_output_piped_to_another_program_receives_the_password)
{
    // pwfile /dev/stdout | cat >received, with pwfile's own status.
    scratch_dir dir;
    run_options options;
    options.directory = dir.path();
    options.environment = {"PATH=/usr/bin:/bin"};
    options.wrapper = {"/bin/sh", "-c",
                       "{ \"$@\"; echo $? >status; } | cat >received; "
                       "exit \"$(cat status)\"",
                       "sh"};
    EXPECT_EQ(run_pwfile({"/dev/stdout"}, options), exit_status::ok);
    EXPECT_TRUE(is_password(read_file(dir / "received")));
}

} // namespace
