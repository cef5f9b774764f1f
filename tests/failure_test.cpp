// Every way a run can fail after the path was accepted, each through its
// real cause: a full device, or a system call made to fail under strace.
// The exit status must say what happened, and the disk must show no more
// than the status admits.

#include "harness.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int ex_oserr = 71, ex_ioerr = 74;

TEST(failures, a_full_device_is_a_failed_write)
{
    EXPECT_EQ(run_pwfile({"/dev/full"}), ex_ioerr);
}

TEST(failures, each_failed_system_call_gives_its_status)
{
    if (std::string(STRACE).empty())
        GTEST_SKIP() << "strace is needed to make system calls fail";

    enum class left { untouched, absent, short_file, any };
    struct failure_case {
        const char *fault;   // strace's inject= expression
        bool only_on_target; // spare the loader's own calls with -P
        bool existing;       // the target holds an old file
        int status;
        left disk;
    };
    const std::vector<failure_case> cases = {
        {"getrandom:error=EIO", false, true, ex_oserr, left::untouched},
        {"getrandom:error=EIO", false, false, ex_oserr, left::absent},
        {"getrandom:error=ENOSYS", false, true, ex_oserr, left::untouched},
        {"write:error=ENOSPC", true, true, ex_ioerr, left::short_file},
        {"write:error=EIO", true, false, ex_ioerr, left::short_file},
        {"write:error=EDQUOT", true, true, ex_ioerr, left::short_file},
        {"fsync:error=EIO", true, true, ex_ioerr, left::any},
        {"fsync:error=ENOSPC", true, false, ex_ioerr, left::any},
        {"close:error=EIO", true, true, ex_ioerr, left::any},
        {"close:error=EINTR", true, false, ex_ioerr, left::any},
    };
    const std::string old_contents = "an old secret, longer than ten bytes";

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) +
                     (c.existing ? " on an old file" : " on a new file"));
        scratch_dir dir;
        const std::string target = dir / "f";
        if (c.existing)
            write_file(target, old_contents, 0640);

        run_options options;
        const std::string fault = std::string("inject=") + c.fault;
        options.wrapper = {STRACE, "-f", "-qq", "-o", "/dev/null", "-e", fault};
        if (c.only_on_target)
            options.wrapper.insert(options.wrapper.end(), {"-P", target});
        // LeakSanitizer cannot run under ptrace.
        options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

        EXPECT_EQ(run_pwfile({target}, options), c.status);
        switch (c.disk) {
        case left::untouched:
            EXPECT_EQ(read_file(target), old_contents);
            EXPECT_EQ(facts_of(target).mode, 0640u);
            break;
        case left::absent:
            EXPECT_FALSE(exists(target));
            break;
        case left::short_file:
            EXPECT_LT(read_file(target).size(), 10u);
            break;
        case left::any:
            break;
        }
    }
}

} // namespace
