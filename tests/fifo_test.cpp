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
    // never reads.)
    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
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
    EXPECT_EQ(run_pwfile({"fifo"}, options), exit_status::ok);
    EXPECT_FALSE(exists(dir / "ended_early"))
        << "the run ended before anybody had the FIFO open to read";
    EXPECT_TRUE(is_password(read_file(dir / "received")));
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
