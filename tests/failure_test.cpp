// SPDX-License-Identifier: ISC
// Every way a run can fail after the path was accepted, each through its
// real cause: a full device, a file size limit, or a system call made to
// fail under strace. The exit status must say what happened, and the disk
// must show no more than the status admits.

#include "harness.hpp"

#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(failures, a_full_device_is_a_failed_write)
{
    struct stat st {};
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "/dev/full is not a character device here";
    EXPECT_EQ(run_pwfile({"/dev/full"}), exit_status::ioerr);
}

TEST(failures, a_write_cut_short_is_a_failed_write)
{
    // Past the limit a write is cut short, or fails with EFBIG if it could
    // write nothing at all.
    for (const rlim_t limit : {5, 9, 0}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        scratch_dir dir;
        run_options options;
        options.file_size_limit = limit;
        EXPECT_EQ(run_pwfile({dir / "f"}, options), exit_status::ioerr);
        EXPECT_EQ(read_file(dir / "f").size(), limit);
    }
}

TEST(failures, each_failed_system_call_gives_its_status)
{
    if (std::string(STRACE).empty())
        GTEST_SKIP() << "strace is needed to make system calls fail";
    if (!emulator.empty())
        GTEST_SKIP() << "strace would fail the emulator's own system calls";

    // Where the fault applies: to every such call, or (spare the loader's
    // own calls) only to those on the file or on its directory.
    enum class on { any, file, directory };
    // What the path names before the run: nothing, an old file, or a
    // symbolic link to a name that does not exist yet.
    enum class before { nothing, old_file, dangling_link };
    enum class left { untouched, absent, short_file, password, any };
    struct failure_case {
        const char *fault; // strace's inject= expression
        on only;
        before setup;
        exit_status status;
        left disk;
    };
    const auto old = before::old_file, none = before::nothing;
    const auto ioerr = exit_status::ioerr;
    const std::vector<failure_case> cases = {
        {"getrandom:error=EIO", on::any, old, exit_status::oserr,
         left::untouched},
        {"getrandom:error=EIO", on::any, none, exit_status::oserr,
         left::absent},
        {"getrandom:error=ENOSYS", on::any, old, exit_status::oserr,
         left::untouched},
        {"write:error=ENOSPC", on::file, old, ioerr, left::short_file},
        {"write:error=EIO", on::file, none, ioerr, left::short_file},
        {"write:error=EDQUOT", on::file, old, ioerr, left::short_file},
        {"write:retval=5", on::file, none, ioerr, left::short_file},
        {"write:retval=9", on::file, old, ioerr, left::short_file},
        {"fsync:error=EIO", on::file, old, ioerr, left::any},
        {"fsync:error=ENOSPC", on::file, none, ioerr, left::any},
        // The file is whole and synced; only its new name may be lost.
        {"fsync:error=EIO", on::directory, none, ioerr, left::password},
        {"close:error=EIO", on::directory, none, ioerr, left::password},
        // A file system that cannot sync a directory has nothing to sync.
        {"fsync:error=EINVAL", on::directory, none, exit_status::ok,
         left::password},
        {"syncfs:error=EIO", on::any, before::dangling_link, ioerr,
         left::password},
        {"close:error=EIO", on::file, old, ioerr, left::any},
        {"close:error=EINTR", on::file, none, ioerr, left::any},
    };
    const std::string old_contents = "an old secret, longer than ten bytes";

    for (const auto &c : cases) {
        const char *setups[] = {"a new file", "an old file", "a dangling link"};
        SCOPED_TRACE(std::string(c.fault) + " on " +
                     setups[static_cast<int>(c.setup)]);
        scratch_dir dir;
        const std::string target = dir / "f";
        if (c.setup == before::old_file)
            write_file(target, old_contents, 0640);
        if (c.setup == before::dangling_link) {
            ASSERT_EQ(symlink("later", target.c_str()), 0);
        }

        run_options options;
        const std::string fault = std::string("inject=") + c.fault;
        options.wrapper = {STRACE, "-f", "-qq", "-o", "/dev/null", "-e", fault};
        if (c.only != on::any)
            options.wrapper.insert(
                options.wrapper.end(),
                {"-P", c.only == on::file ? target : dir.path()});
        // LeakSanitizer cannot run under ptrace.
        options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

        EXPECT_EQ(run_pwfile({target}, options), c.status);
        switch (c.disk) {
        case left::untouched:
            EXPECT_EQ(read_file(target), old_contents);
            EXPECT_EQ(mode_of(target), "0640");
            break;
        case left::absent:
            EXPECT_FALSE(exists(target));
            break;
        case left::short_file:
            EXPECT_LT(read_file(target).size(), 10u);
            break;
        case left::password:
            EXPECT_TRUE(is_password(read_file(target)));
            break;
        case left::any:
            break;
        }
    }
}

} // namespace
