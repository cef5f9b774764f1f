// SPDX-License-Identifier: ISC
// pwfile reads no environment: a run with a full one, of the variables
// that tools commonly heed and some named like pwfile's own, behaves and
// calls the system exactly as a run with none.

#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The system calls of a run on path in dir, each as its name, arguments
// and result, less what differs between any two runs: the name of dir,
// numbers written in hex (addresses), the inode number by which a file
// without a name is shown, the random part of a temporary file's name, the
// thread's number and the environment itself.
std::vector<std::string> calls_of_run(const std::string &dir,
                                      const std::string &path,
                                      const run_options &options)
{
    const traced_run run = trace_pwfile({path}, options);
    EXPECT_EQ(run.status, exit_status::ok);
    std::vector<std::string> calls;
    for (auto call : run.calls) {
        if (call.name == "execve")
            call.args.resize(2);
        if (call.name == "set_tid_address")
            call.result.clear();
        std::string text = call.name + "(";
        for (const auto &arg : call.args)
            text += arg + ", ";
        text += ") = " + call.result + " " + call.returned_path;
        std::string normal;
        for (std::size_t i = 0; i < text.size();) {
            if (text.compare(i, dir.size(), dir) == 0) {
                normal += '@';
                i += dir.size();
            } else if (text[i] == '#' && i + 1 < text.size() &&
                       std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                // A file without a name is shown as #inode.
                normal += '#';
                i = std::min(text.find_first_not_of("0123456789", i + 1),
                             text.size());
            } else if (text.compare(i, 8, ".pwfile-") == 0) {
                normal += ".pwfile-";
                i += 8;
                while (i < text.size() &&
                       std::isalnum(static_cast<unsigned char>(text[i])))
                    i++;
            } else if (text.compare(i, 2, "0x") == 0) {
                normal += "0x";
                i = std::min(text.find_first_not_of("0123456789abcdef", i + 2),
                             text.size());
            } else {
                normal += text[i++];
            }
        }
        calls.push_back(normal);
    }
    return calls;
}

TEST(environment, a_full_environment_changes_nothing_a_run_does)
{
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime reads the environment itself";
#endif
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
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
    const std::set<std::string> imported = imports_of(PWFILE_BINARY);
    ASSERT_EQ(imported.count("getentropy"), 1U)
        << "these are not pwfile's imports";
    std::set<std::string> readers;
    for (const auto &name : imported)
        if (name == "getenv" || name == "secure_getenv" || name == "environ" ||
            name == "__environ")
            readers.insert(name);
    EXPECT_EQ(readers, std::set<std::string>{});
}

} // namespace
