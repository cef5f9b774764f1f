// What pwfile does with the path it is given: which file receives the
// password, what an existing file keeps, and what a refused path leaves.

#include "harness.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int ex_ok = 0, ex_usage = 64, ex_cantcreat = 73;

TEST(paths, any_name_is_a_file_name_never_an_option)
{
    const std::vector<std::string> names = {"secret",
                                            "-h",
                                            "--help",
                                            "-",
                                            "--",
                                            "-rf",
                                            "name with spaces",
                                            "line\nbreak",
                                            "\xc3\xbc\x62\x65r",
                                            ".hidden"};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        run_options options;
        options.directory = dir.path();
        EXPECT_EQ(run_pwfile({name}, options), ex_ok);
        EXPECT_TRUE(is_password(read_file(dir / name)));
    }
}

TEST(paths, absolute_and_relative_paths_reach_the_same_file)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    run_options in_dir;
    in_dir.directory = dir.path();
    for (const auto &path :
         {dir / "sub/a", std::string("sub/b"), std::string("./sub/../sub/c")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run_pwfile({path}, in_dir), ex_ok);
    }
    for (const auto *name : {"a", "b", "c"})
        EXPECT_TRUE(is_password(read_file(dir / "sub" + "/" + name)));
}

TEST(paths, only_the_first_path_is_written)
{
    scratch_dir dir;
    write_file(dir / "second", "untouched");
    EXPECT_EQ(run_pwfile({dir / "first", dir / "second", dir / "third"}),
              ex_ok);
    EXPECT_TRUE(is_password(read_file(dir / "first")));
    EXPECT_EQ(read_file(dir / "second"), "untouched");
    EXPECT_FALSE(exists(dir / "third"));
}

TEST(paths, existing_file_holds_exactly_the_new_password)
{
    const std::vector<std::string> old_contents = {
        "", "short", "exactly10!", std::string(100000, 'x') + "\n"};
    for (const auto &old : old_contents) {
        SCOPED_TRACE(old.size());
        scratch_dir dir;
        write_file(dir / "f", old, 0600);
        EXPECT_EQ(run_pwfile({dir / "f"}), ex_ok);
        const std::string now = read_file(dir / "f");
        EXPECT_TRUE(is_password(now)) << now;
    }
}

TEST(paths, existing_file_keeps_its_inode_mode_owner_and_links)
{
    const std::vector<mode_t> modes = {0600, 0640, 0644, 0666, 0604};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(mode);
        scratch_dir dir;
        write_file(dir / "f", "an old secret that was longer", mode);
        ASSERT_EQ(link((dir / "f").c_str(), (dir / "link").c_str()), 0);
        // Root may hand a file to another user; the owner must survive.
        if (geteuid() == 0) {
            ASSERT_EQ(chown((dir / "f").c_str(), 65534, 65534), 0);
        }
        const file_facts before = facts_of(dir / "f");

        EXPECT_EQ(run_pwfile({dir / "f"}), ex_ok);
        EXPECT_EQ(facts_of(dir / "f"), before);
        EXPECT_TRUE(is_password(read_file(dir / "link")));
    }
}

TEST(paths, new_file_is_readable_by_its_owner_alone_under_any_umask)
{
    for (const mode_t mask : {0000, 0002, 0022, 0027, 0077}) {
        SCOPED_TRACE(mask);
        scratch_dir dir;
        run_options options;
        options.umask = mask;
        EXPECT_EQ(run_pwfile({dir / "f"}, options), ex_ok);
        EXPECT_EQ(facts_of(dir / "f").mode, 0600u);
    }
}

TEST(paths, umask_can_only_narrow_the_new_file_mode)
{
    scratch_dir dir;
    run_options options;
    options.umask = 0277;
    EXPECT_EQ(run_pwfile({dir / "f"}, options), ex_ok);
    EXPECT_EQ(facts_of(dir / "f").mode, 0400u);
    EXPECT_TRUE(is_password(read_file(dir / "f")));
}

TEST(paths, symlinks_are_followed)
{
    scratch_dir dir;
    write_file(dir / "target", "old", 0640);
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("absent", (dir / "dangling").c_str()), 0);

    EXPECT_EQ(run_pwfile({dir / "link"}), ex_ok);
    EXPECT_TRUE(is_password(read_file(dir / "target")));
    EXPECT_EQ(facts_of(dir / "target").mode, 0640u);

    EXPECT_EQ(run_pwfile({dir / "dangling"}), ex_ok);
    EXPECT_TRUE(is_password(read_file(dir / "absent")));
    EXPECT_EQ(facts_of(dir / "absent").mode, 0600u);

    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(paths, devices_are_written_without_a_sync)
{
    EXPECT_EQ(run_pwfile({"/dev/null"}), ex_ok);

    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // The terminal must not turn the password's bytes into something else.
    struct termios raw {};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

    EXPECT_EQ(run_pwfile({ptsname(terminal)}), ex_ok);
    char shown[64];
    const ssize_t n = read(terminal, shown, sizeof shown);
    EXPECT_TRUE(is_password(std::string(shown, n > 0 ? std::size_t(n) : 0)));
    close(terminal);
}

// The paths a run of pwfile opens, as strace saw them.
std::set<std::string> opened_paths(const std::vector<std::string> &args,
                                   const std::string &log)
{
    run_options options;
    const std::string opens = "trace=open,openat,openat2,creat";
    options.wrapper = {STRACE, "-f", "-qq", "-o", log, "-e", opens};
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    run_pwfile(args, options);
    std::set<std::string> paths;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find('"');
        const auto end = line.find('"', start + 1);
        if (start != std::string::npos && end != std::string::npos)
            paths.insert(line.substr(start + 1, end - start - 1));
    }
    return paths;
}

TEST(paths, no_file_but_the_path_is_opened)
{
    if (std::string(STRACE).empty())
        GTEST_SKIP() << "strace is needed to watch which files are opened";
    scratch_dir dir;
    // A run without a path opens only what any program's start-up opens.
    std::set<std::string> opened = opened_paths({dir / "f"}, dir / "log1");
    for (const auto &path : opened_paths({}, dir / "log2"))
        opened.erase(path);
    EXPECT_EQ(opened, std::set<std::string>{dir / "f"});
}

TEST(paths, refused_paths_leave_everything_as_it_was)
{
    struct refused_case {
        const char *what;
        std::vector<std::string> args; // "@" stands for the scratch dir
        int status;
    };
    const std::vector<refused_case> cases = {
        {"no path", {}, ex_usage},
        {"empty path", {""}, ex_cantcreat},
        {"a directory", {"@/dir"}, ex_cantcreat},
        {"a directory with a slash", {"@/dir/"}, ex_cantcreat},
        {"a missing parent", {"@/missing/f"}, ex_cantcreat},
        {"missing grandparents", {"@/missing/deeper/f"}, ex_cantcreat},
        {"a file as parent", {"@/file/f"}, ex_cantcreat},
        {"a new file with a trailing slash", {"@/new/"}, ex_cantcreat},
        {"a loop of symlinks", {"@/loop"}, ex_cantcreat},
        {"a name too long", {"@/" + std::string(300, 'n')}, ex_cantcreat},
        {"an empty first path before a good one", {"", "@/f"}, ex_cantcreat},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
        write_file(dir / "dir/inside", "kept");
        write_file(dir / "file", "kept");
        ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
        std::vector<std::string> args;
        for (const auto &arg : c.args)
            args.push_back(arg.starts_with("@") ? dir.path() + arg.substr(1)
                                                : arg);
        const std::string before = describe_tree(dir.path());

        run_options options;
        options.directory = dir.path();
        EXPECT_EQ(run_pwfile(args, options), c.status);
        EXPECT_EQ(describe_tree(dir.path()), before);
    }
}

// Run as root, the checks below would pass vacuously: root may open any
// file. They run as an unprivileged user instead, for real.
struct unprivileged_user {
    uid_t uid = geteuid() == 0 ? 65534 : geteuid();
    gid_t gid = geteuid() == 0 ? 65534 : getegid();
    run_options options()
    {
        run_options o;
        if (geteuid() == 0)
            o.wrapper = {SETPRIV, "--reuid=65534", "--regid=65534",
                         "--clear-groups"};
        return o;
    }
    void give(const std::string &path)
    {
        ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
    }
};

TEST(permissions, only_a_file_the_user_may_read_and_write_is_replaced)
{
    if (geteuid() == 0 && std::string(SETPRIV).empty())
        GTEST_SKIP() << "setpriv is needed to drop root's privileges";
    struct permission_case {
        const char *what;
        mode_t mode;
        bool owned_by_user;
        int status;
    };
    const std::vector<permission_case> cases = {
        {"read and write", 0600, true, ex_ok},
        {"read only", 0400, true, ex_cantcreat},
        {"write only", 0200, true, ex_cantcreat},
        {"no access", 0000, true, ex_cantcreat},
        {"another user's, readable by all", 0644, false, ex_cantcreat},
        {"another user's, writable by all", 0666, false, ex_ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unprivileged_user user;
        if (!c.owned_by_user && geteuid() != 0)
            continue; // only root can make a file another user's
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        write_file(dir / "f", "old contents", c.mode);
        if (c.owned_by_user) {
            user.give(dir / "f");
        }
        const std::string before = describe_tree(dir.path());

        EXPECT_EQ(run_pwfile({dir / "f"}, user.options()), c.status);
        if (c.status == ex_ok) {
            EXPECT_TRUE(is_password(read_file(dir / "f")));
        } else {
            EXPECT_EQ(describe_tree(dir.path()), before);
        }
    }
}

TEST(permissions, a_new_file_needs_a_directory_the_user_may_write)
{
    if (geteuid() == 0 && std::string(SETPRIV).empty())
        GTEST_SKIP() << "setpriv is needed to drop root's privileges";
    struct directory_case {
        const char *what;
        mode_t mode;
        bool owned_by_user;
        int status;
    };
    const std::vector<directory_case> cases = {
        {"the user's own", 0755, true, ex_ok},
        {"search and write, no read", 0311, true, ex_ok},
        {"read only", 0555, true, ex_cantcreat},
        {"another user's", 0755, false, ex_cantcreat},
        {"another user's, closed", 0700, false, ex_cantcreat},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unprivileged_user user;
        if (!c.owned_by_user && geteuid() != 0)
            continue; // only root can make a directory another user's
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
        if (c.owned_by_user) {
            user.give(dir / "d");
        }
        ASSERT_EQ(chmod((dir / "d").c_str(), c.mode), 0);
        const std::string before = describe_tree(dir.path());

        EXPECT_EQ(run_pwfile({dir / "d/f"}, user.options()), c.status);
        if (c.status == ex_ok) {
            EXPECT_EQ(facts_of(dir / "d/f").owner, user.uid);
            EXPECT_EQ(facts_of(dir / "d/f").mode, 0600u);
        } else {
            EXPECT_EQ(describe_tree(dir.path()), before);
        }
    }
}

} // namespace
