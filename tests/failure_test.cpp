// SPDX-License-Identifier: ISC
// Every way a run can fail after the path was accepted, each through its
// real cause: a system call made to fail under strace, a file size limit,
// or a full device. The exit status must say what happened, and the disk
// must show no more than the status admits.

#include "harness.hpp"

#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

#ifdef PWFILE_MUSL
constexpr bool built_with_musl = true;
#else
constexpr bool built_with_musl = false;
#endif

// Where a fault applies: to every such call, or (to spare the loader's own
// calls) only to those on the file or on its directory.
enum class on { any, file, directory };

// What makes the run fail.
struct cause {
    std::string fault; // strace's inject= expression, if any
    on only = on::any;
    // The largest file the run may write: past it a write is cut short, or
    // fails with EFBIG if it could write nothing at all.
    rlim_t file_size_limit = RLIM_INFINITY;
    bool full_device = false; // the path is /dev/full

    std::string what() const
    {
        if (full_device)
            return "/dev/full";
        if (fault.empty())
            return "a file size limit of " + std::to_string(file_size_limit);
        const char *where[] = {"", " on the file", " on its directory"};
        return fault + where[static_cast<int>(only)];
    }
};

cause injected(const char *fault, on only = on::any)
{
    return {fault, only};
}

cause size_limit(rlim_t limit)
{
    return {"", on::any, limit};
}

const cause full_device = {"", on::any, RLIM_INFINITY, true};

TEST(failures, each_failure_gives_its_status_and_leaves_what_it_says)
{
    // What the path names before the run: nothing, an old file, or a
    // symbolic link to a name that does not exist yet.
    enum class before { nothing, old_file, dangling_link };
    enum class left { untouched, absent, short_file, password, any };
    struct failure_case {
        cause by;
        before setup;
        exit_status status;
        left disk;
    };
    const auto old = before::old_file, none = before::nothing;
    const auto ioerr = exit_status::ioerr;
    const std::vector<failure_case> cases = {
        {injected("getrandom:error=EIO"), old, exit_status::oserr,
         left::untouched},
        {injected("getrandom:error=EIO"), none, exit_status::oserr,
         left::absent},
        {injected("getrandom:error=ENOSYS"), old, exit_status::oserr,
         left::untouched},
        {injected("write:error=ENOSPC", on::file), old, ioerr,
         left::short_file},
        {injected("write:error=EIO", on::file), none, ioerr, left::short_file},
        {injected("write:error=EDQUOT", on::file), old, ioerr,
         left::short_file},
        {injected("write:retval=5", on::file), none, ioerr, left::short_file},
        {injected("write:retval=9", on::file), old, ioerr, left::short_file},
        {size_limit(5), none, ioerr, left::short_file},
        {size_limit(9), old, ioerr, left::short_file},
        {size_limit(0), none, ioerr, left::short_file},
        {full_device, none, ioerr, left::any},
        {injected("fsync:error=EIO", on::file), old, ioerr, left::any},
        {injected("fsync:error=ENOSPC", on::file), none, ioerr, left::any},
        // A regular file that cannot be synced is not on disk; only what
        // cannot be synced at all, such as a terminal, is excused.
        {injected("fsync:error=EINVAL", on::file), old, ioerr, left::any},
        {injected("fsync:error=EINVAL", on::file), none, ioerr, left::any},
        // The file is whole and synced; only its new name may be lost.
        {injected("fsync:error=EIO", on::directory), none, ioerr,
         left::password},
        {injected("close:error=EIO", on::directory), none, ioerr,
         left::password},
        // A file system that cannot sync a directory has nothing to sync.
        {injected("fsync:error=EINVAL", on::directory), none, exit_status::ok,
         left::password},
        {injected("syncfs:error=EIO"), before::dangling_link, ioerr,
         left::password},
        {injected("close:error=EIO", on::file), old, ioerr, left::any},
        // musl reports a close interrupted by a signal as done, since Linux
        // has released the descriptor either way: pwfile cannot see it.
        {injected("close:error=EINTR", on::file), none,
         built_with_musl ? exit_status::ok : ioerr, left::password},
    };
    const std::string old_contents = "an old secret, longer than ten bytes";
    const std::string no_strace = why_strace_cannot_watch();
    struct stat full {};
    const bool has_full_device =
        stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode);
    std::set<std::string> not_run;

    for (const auto &c : cases) {
        const char *setups[] = {"a new file", "an old file", "a dangling link"};
        SCOPED_TRACE(c.by.what() + ", with " +
                     setups[static_cast<int>(c.setup)]);
        if (!c.by.fault.empty() && !no_strace.empty()) {
            not_run.insert(no_strace);
            continue;
        }
        if (c.by.full_device && !has_full_device) {
            not_run.insert("/dev/full is not a character device here");
            continue;
        }
        scratch_dir dir;
        const std::string target = c.by.full_device ? "/dev/full" : dir / "f";
        if (c.setup == before::old_file)
            write_file(target, old_contents, 0640);
        if (c.setup == before::dangling_link) {
            ASSERT_EQ(symlink("later", target.c_str()), 0);
        }

        run_options options;
        options.file_size_limit = c.by.file_size_limit;
        exit_status status{};
        if (c.by.fault.empty()) {
            status = run_pwfile({target}, options);
        } else {
            std::vector<std::string> strace = {"-e", "inject=" + c.by.fault};
            if (c.by.only != on::any)
                strace.insert(
                    strace.end(),
                    {"-P", c.by.only == on::file ? target : dir.path()});
            status = trace_pwfile({target}, options, strace).status;
        }
        EXPECT_EQ(status, c.status);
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
    for (const auto &reason : not_run)
        GTEST_SKIP() << "some cases were not run: " << reason;
}

} // namespace
