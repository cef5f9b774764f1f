// SPDX-License-Identifier: ISC
// Under valgrind's memcheck a run reads no memory that it has not written
// first. A read of a stat buffer that no fstat filled, say, goes unnoticed
// in a plain run, whose stack happens to hold something, until the day it
// holds something else.

#include "harness.hpp"

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(memory, a_run_reads_nothing_that_it_did_not_write_first)
{
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "valgrind cannot run a program built with the sanitizers";
#endif
#if defined(PWFILE_STATIC) && !defined(PWFILE_MUSL)
    GTEST_SKIP() << "glibc linked statically reads unwritten memory in its "
                    "own start-up, and valgrind has no suppressions for it "
                    "there; the dynamic build runs this test";
#endif
    if (std::string(VALGRIND).empty())
        GTEST_SKIP() << "valgrind is needed to watch every read";
    if (!emulator.empty())
        GTEST_SKIP() << "valgrind would watch the emulator, not pwfile";
    struct memory_case {
        const char *what;
        const char *old; // what the path names before: "file", "link", ""
    };
    const std::vector<memory_case> cases = {
        {"a new name", ""},
        {"an existing file", "file"},
        {"a symbolic link to a name that does not exist yet", "link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        if (std::string(c.old) == "file")
            write_file(dir / "f", "an old password");
        if (std::string(c.old) == "link") {
            ASSERT_EQ(symlink("later", (dir / "f").c_str()), 0);
        }
        run_options options;
        // Errors go to standard error, which must stay empty, and change
        // the status.
        options.wrapper = {VALGRIND, "--quiet", "--tool=memcheck",
                           "--error-exitcode=125"};
        options.time_limit_seconds = 60;
        EXPECT_EQ(run_pwfile({dir / "f"}, options), exit_status::ok);
        EXPECT_TRUE(is_password(read_file(dir / "f")));
    }
}

} // namespace
