// SPDX-License-Identifier: ISC
// A FIFO or a pipe receives the password as a shell's redirection would
// deliver it: the run waits for a reader, then writes. Exit 0 must mean
// that someone could read it, never that it was written into a FIFO that
// nobody had open and so thrown away.

#include "harness.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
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
    scratch_dir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> ended = false;
    exit_status status{};
    std::thread run([&] {
        status = run_pwfile({fifo});
        ended = true;
    });

    // A run that does not wait ends in milliseconds, its password lost
    // with the FIFO's buffer. One that was merely slow to start and is
    // still going shows nothing either way, and is told by what the
    // reader then receives.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const bool ended_before_a_reader = ended;
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string received = reader >= 0 ? read_within_seconds(reader) : "";
    run.join();
    if (reader >= 0)
        close(reader);

    ASSERT_GE(reader, 0) << std::strerror(errno);
    EXPECT_FALSE(ended_before_a_reader)
        << "the run ended, with status " << static_cast<int>(status)
        << ", while nobody had the FIFO open to read";
    EXPECT_EQ(status, exit_status::ok);
    EXPECT_TRUE(is_password(received)) << received;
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
