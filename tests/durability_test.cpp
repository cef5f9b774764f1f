// SPDX-License-Identifier: ISC
// What a run syncs before it reports success, seen through strace: the
// file's data, and, for a name that the run created, the directory that
// holds the name, since fsync of a file does not make its directory entry
// durable.

#include "harness.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The calls that touch files, from the first open of path to the end of the
// run, as strace writes them with the password left out and each "@"
// standing for dir.
std::vector<std::string> file_calls(const std::string &log,
                                    const std::string &path,
                                    const std::string &dir)
{
    std::vector<std::string> calls;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        if (calls.empty() &&
            !(line.starts_with("openat(") &&
              line.find('"' + path + '"') != std::string::npos))
            continue;
        // strace pads the result into a column.
        std::string call;
        for (std::size_t i = 0; i < line.size(); i++) {
            if (line.compare(i, dir.size(), dir) == 0) {
                call += '@';
                i += dir.size() - 1;
            } else if (line[i] != ' ' || !call.ends_with(' ')) {
                call += line[i];
            }
        }
        calls.push_back(without_large_file_flag(call));
    }
    return calls;
}

// What a run that creates path in the directory dir_name must do, in order.
std::vector<std::string> new_name_in_directory(const std::string &path,
                                               const std::string &dir_name)
{
    return {
        "openat(AT_FDCWD, \"" + path +
            "\", O_RDWR|O_CREAT|O_EXCL|O_NOCTTY, 0600) = 3",
        "write(3, \"\"..., 10) = 10",
        "fsync(3) = 0",
        "openat(AT_FDCWD, \"" + dir_name + "\", O_RDONLY|O_DIRECTORY) = 4",
        "fsync(4) = 0",
        "close(4) = 0",
        "close(3) = 0",
    };
}

class durability : public testing::Test {
  protected:
    void SetUp() override
    {
        if (std::string(STRACE).empty())
            GTEST_SKIP() << "strace is needed to watch what is synced";
        if (!emulator.empty())
            GTEST_SKIP() << "strace would see the emulator's system calls, "
                            "not pwfile's";
        // The tree every case starts from.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        write_file(dir / "old", "an old password");
        ASSERT_EQ(symlink("sub/later", (dir / "dangling").c_str()), 0);
        ASSERT_EQ(mkdir((dir / "unreadable").c_str(), 0755), 0);
        user.give(dir / "unreadable");
        ASSERT_EQ(chmod((dir / "unreadable").c_str(), 0300), 0);
    }

    // Runs pwfile on path from the directory cwd ("@" for the scratch
    // directory), as user if asked, and returns the calls it made.
    std::vector<std::string> calls(const std::string &cwd,
                                   const std::string &path, bool as_user,
                                   exit_status expected)
    {
        const std::string log = dir / "log";
        run_options options;
        options.wrapper = {
            STRACE, "-qq", "-o",          log,  "-s",
            "0",    "-e",  "signal=none", "-e", "trace=%file,%desc"};
        options.directory = in(cwd);
        options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
        if (as_user)
            options = user.options(options);
        EXPECT_EQ(run_pwfile({path}, options), expected);
        const auto result = file_calls(log, path, dir.path());
        unlink(log.c_str());
        return result;
    }

    std::string in(const std::string &cwd) const
    {
        return cwd == "@" ? dir.path() : dir / cwd;
    }

    scratch_dir dir;
    unprivileged_user user;
};

TEST_F(durability, a_new_name_is_synced_in_the_directory_that_the_path_names)
{
    struct path_form {
        const char *cwd;
        std::string path;
        std::string directory;
    };
    const std::vector<path_form> forms = {
        {"@", "a", "."},          {"@", "sub/b", "sub/"},
        {"sub", "../c", "../"},   {"@", "@/sub/d", "@/sub/"},
        {"@", "sub//e", "sub//"}, {"@", "sub/./g", "sub/./"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.path);
        std::string path = form.path;
        if (path.starts_with("@"))
            path.replace(0, 1, dir.path());
        EXPECT_EQ(calls(form.cwd, path, false, exit_status::ok),
                  new_name_in_directory(form.path, form.directory));
        EXPECT_TRUE(is_password(read_file(
            path.starts_with("/") ? path : in(form.cwd) + "/" + path)));
    }
}

TEST_F(durability, the_longest_path_that_opens_still_syncs_its_directory)
{
    // 4095 bytes, one short of PATH_MAX: the directory's name is all but
    // the last three of them.
    std::string directory;
    while (directory.size() < 4092)
        directory += "./";
    const std::string path = directory + "new";
    ASSERT_EQ(path.size(), 4095u);
    EXPECT_EQ(calls("@", path, false, exit_status::ok),
              new_name_in_directory(path, directory));
    EXPECT_TRUE(is_password(read_file(dir / "new")));
}

TEST_F(durability, a_new_name_in_the_root_directory_syncs_the_root)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may create a file in /";
    const std::string path = "/pwfile-test-" + std::to_string(getpid());
    const auto seen = calls("@", path, false, exit_status::ok);
    EXPECT_TRUE(is_password(read_file(path)));
    unlink(path.c_str());
    EXPECT_EQ(seen, new_name_in_directory(path, "/"));
}

TEST_F(durability, other_names_are_synced_as_far_as_they_can_be)
{
    struct name_case {
        const char *what;
        std::string path;
        bool as_user;
        std::vector<std::string> calls;
    };
    const std::vector<name_case> cases = {
        {"an existing file: its name is durable already",
         "old",
         false,
         {
             "openat(AT_FDCWD, \"old\", O_RDWR|O_CREAT|O_EXCL|O_NOCTTY, "
             "0600) = -1 EEXIST (File exists)",
             "openat(AT_FDCWD, \"old\", O_RDONLY|O_PATH) = 3",
             "newfstatat(3, \"\", {st_mode=S_IFREG|0644, st_size=15, ...}, "
             "AT_EMPTY_PATH) = 0",
             "openat(AT_FDCWD, \"old\", O_RDWR|O_CREAT|O_NOCTTY|O_TRUNC, "
             "0600) = 4",
             "newfstatat(4, \"\", {st_mode=S_IFREG|0644, st_size=0, ...}, "
             "AT_EMPTY_PATH) = 0",
             "close(3) = 0",
             "write(4, \"\"..., 10) = 10",
             "fsync(4) = 0",
             "close(4) = 0",
         }},
        {"a dangling link: the name is made where it points, so the whole "
         "file system is synced",
         "dangling",
         false,
         {
             "openat(AT_FDCWD, \"dangling\", O_RDWR|O_CREAT|O_EXCL|O_NOCTTY, "
             "0600) = -1 EEXIST (File exists)",
             "openat(AT_FDCWD, \"dangling\", O_RDONLY|O_PATH) = -1 "
             "ENOENT (No such file or directory)",
             "openat(AT_FDCWD, \"dangling\", O_RDWR|O_CREAT|O_NOCTTY|O_TRUNC, "
             "0600) = 3",
             "write(3, \"\"..., 10) = 10",
             "fsync(3) = 0",
             "syncfs(3) = 0",
             "close(3) = 0",
         }},
        {"a directory the user may not read: the whole file system is "
         "synced",
         "unreadable/f",
         true,
         {
             "openat(AT_FDCWD, \"unreadable/f\", "
             "O_RDWR|O_CREAT|O_EXCL|O_NOCTTY, 0600) = 3",
             "write(3, \"\"..., 10) = 10",
             "fsync(3) = 0",
             "openat(AT_FDCWD, \"unreadable/\", O_RDONLY|O_DIRECTORY) = -1 "
             "EACCES (Permission denied)",
             "syncfs(3) = 0",
             "close(3) = 0",
         }},
    };
    if (geteuid() == 0 && std::string(SETPRIV).empty())
        GTEST_SKIP() << "setpriv is needed to drop root's privileges";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(calls("@", c.path, c.as_user, exit_status::ok), c.calls);
        EXPECT_TRUE(is_password(read_file(dir / c.path)));
    }
}

} // namespace
