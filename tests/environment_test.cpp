// SPDX-License-Identifier: ISC
// pwfile reads no environment: a run with a full one, of the variables
// that tools commonly heed and some named like pwfile's own, behaves and
// calls the system exactly as a run with none.

#include "harness.hpp"

#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The system calls of a run on path in dir, as strace writes them, less
// what differs between any two runs: numbers written in hex (addresses)
// and the padding that follows them, the thread's number and the count of
// the environment's variables.
std::string calls_of_run(const std::string &dir, const std::string &path,
                         run_options options)
{
    const std::string log = dir + "/log";
    options.wrapper = {STRACE, "-qq", "-o", log, "-s", "0"};
    options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    EXPECT_EQ(run_pwfile({path}, options), exit_status::ok);
    std::istringstream lines(read_file(log));
    unlink(log.c_str());
    std::string calls;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("execve("))
            line.erase(line.find("], ") + 1);
        if (line.starts_with("set_tid_address("))
            line.erase(line.find('='));
        for (auto hex = line.find("0x"); hex != std::string::npos;
             hex = line.find("0x", hex + 2))
            line.erase(hex + 2,
                       line.find_first_not_of("0123456789abcdef", hex + 2) -
                           (hex + 2));
        // strace pads each result into a column after the call, which
        // moves with the length of its addresses.
        for (auto pad = line.find("  "); pad != std::string::npos;
             pad = line.find("  ", pad))
            line.erase(pad, 1);
        calls += line + "\n";
    }
    return calls;
}

TEST(environment, a_full_environment_changes_nothing_a_run_does)
{
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime reads the environment itself";
#endif
    if (std::string(STRACE).empty())
        GTEST_SKIP() << "strace is needed to compare what runs do";
    if (!emulator.empty())
        GTEST_SKIP() << "strace would see the emulator's system calls, "
                        "and the emulator reads the environment";
    scratch_dir bare, full;
    for (const char *place : {"home", "tmp", "config"})
        ASSERT_EQ(mkdir((full / place).c_str(), 0700), 0);
    const std::vector<std::string> environment = {
        "HOME=" + full / "home",
        "TMPDIR=" + full / "tmp",
        "XDG_CONFIG_HOME=" + full / "config",
        "PATH=/usr/bin:/bin",
        "PWD=" + full.path(),
        "LANG=C.UTF-8",
        "LC_ALL=C.UTF-8",
        "TZ=UTC",
        "POSIXLY_CORRECT=1",
        "TERM=xterm",
        "PWFILE=-h",
        "PWFILE_LENGTH=20",
        "PWFILE_ALPHABET=ab",
        "PWFILE_MODE=0644",
        "PWFILE_PATH=" + full / "tmp/elsewhere",
    };
    run_options with_none;
    with_none.directory = bare.path();
    run_options with_all = with_none;
    with_all.directory = full.path();
    with_all.environment = environment;
    for (const auto *dir : {&bare, &full})
        write_file(*dir / "old", "an old password", 0640);
    const std::string before = describe_tree(full / "home") +
                               describe_tree(full / "tmp") +
                               describe_tree(full / "config");

    for (const auto *name : {"new", "old"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(calls_of_run(full.path(), name, with_all),
                  calls_of_run(bare.path(), name, with_none));
        EXPECT_EQ(read_file(full / name).size(), 10u);
        EXPECT_TRUE(is_password(read_file(full / name)));
        EXPECT_EQ(mode_of(full / name), mode_of(bare / name));
    }
    EXPECT_EQ(describe_tree(full / "home") + describe_tree(full / "tmp") +
                  describe_tree(full / "config"),
              before);
}

TEST(environment, pwfile_imports_no_way_to_read_it)
{
#ifdef PWFILE_STATIC
    GTEST_SKIP() << "a static binary holds the C library, which reads the "
                    "environment for itself";
#endif
    std::set<std::string> readers;
    for (const auto &name : imports_of(PWFILE_BINARY))
        if (name == "getenv" || name == "secure_getenv" || name == "environ" ||
            name == "__environ")
            readers.insert(name);
    EXPECT_EQ(readers, std::set<std::string>{});
}

} // namespace
