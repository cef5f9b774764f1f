// SPDX-License-Identifier: ISC
// What pwfile does with the path it is given: which file receives the
// password, what an existing file keeps, and what a refused path leaves.

#include "harness.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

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
        EXPECT_EQ(run_pwfile({name}, options), exit_status::ok);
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
        EXPECT_EQ(run_pwfile({path}, in_dir), exit_status::ok);
    }
    for (const auto *name : {"a", "b", "c"})
        EXPECT_TRUE(is_password(read_file(dir / "sub" + "/" + name)));
}

TEST(paths, only_the_first_path_is_written)
{
    scratch_dir dir;
    write_file(dir / "second", "untouched");
    EXPECT_EQ(run_pwfile({dir / "first", dir / "second", dir / "third"}),
              exit_status::ok);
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
        EXPECT_EQ(run_pwfile({dir / "f"}), exit_status::ok);
        const std::string now = read_file(dir / "f");
        EXPECT_TRUE(is_password(now)) << now;
    }
}

// A 32-bit process that opens a file without 64-bit offsets is refused
// (EOVERFLOW) one of 2 GiB or more. A sparse file takes no room on disk.
// Under qemu-user on a 64-bit host this cannot fail so: qemu opens every
// file with large offsets for the program it runs, and a 32-bit pwfile
// built without _FILE_OFFSET_BITS=64 passed here. There the guard is
// startup_test's large_files.no_function_with_32_bit_file_offsets_is_imported.
TEST(paths, existing_file_over_2_gib_holds_exactly_the_new_password)
{
    scratch_dir dir;
    write_file(dir / "f", "");
    ASSERT_EQ(truncate((dir / "f").c_str(), off_t{3} << 30), 0)
        << std::strerror(errno);
    EXPECT_EQ(run_pwfile({dir / "f"}), exit_status::ok);
    struct stat st {};
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 10); // not read whole if the run failed
    EXPECT_TRUE(is_password(read_file(dir / "f")));
}

TEST(paths, existing_file_keeps_its_inode_mode_owner_group_and_links)
{
    const std::vector<mode_t> modes = {0600, 0640, 0644, 0666, 0604};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(octal(mode));
        scratch_dir dir;
        write_file(dir / "f", "an old secret that was longer", mode);
        ASSERT_EQ(link((dir / "f").c_str(), (dir / "link").c_str()), 0);
        // Root may hand a file to another user and group; both must
        // survive, where a file made anew would be root's.
        if (geteuid() == 0) {
            ASSERT_EQ(chown((dir / "f").c_str(), 65534, 65534), 0);
        }
        const file_facts before = facts_of(dir / "f");

        EXPECT_EQ(run_pwfile({dir / "f"}), exit_status::ok);
        EXPECT_EQ(facts_of(dir / "f"), before);
        EXPECT_TRUE(is_password(read_file(dir / "link")));
    }
}

TEST(paths, new_file_is_readable_by_its_owner_alone_under_any_umask)
{
    // A umask can only narrow the mode.
    const std::vector<std::pair<mode_t, std::string>> modes = {
        {0000, "0600"}, {0002, "0600"}, {0022, "0600"}, {0027, "0600"},
        {0077, "0600"}, {0177, "0600"}, {0277, "0400"},
    };
    for (const auto &[mask, mode] : modes) {
        SCOPED_TRACE("umask " + octal(mask));
        scratch_dir dir;
        run_options options;
        options.umask = mask;
        EXPECT_EQ(run_pwfile({dir / "f"}, options), exit_status::ok);
        EXPECT_EQ(mode_of(dir / "f"), mode);
        EXPECT_TRUE(is_password(read_file(dir / "f")));
    }
}

TEST(paths, symlinks_are_followed)
{
    scratch_dir dir;
    write_file(dir / "target", "old", 0640);
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("absent", (dir / "dangling").c_str()), 0);

    EXPECT_EQ(run_pwfile({dir / "link"}), exit_status::ok);
    EXPECT_TRUE(is_password(read_file(dir / "target")));
    EXPECT_EQ(mode_of(dir / "target"), "0640");

    EXPECT_EQ(run_pwfile({dir / "dangling"}), exit_status::ok);
    EXPECT_TRUE(is_password(read_file(dir / "absent")));
    EXPECT_EQ(mode_of(dir / "absent"), "0600");

    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A pseudo-terminal in raw mode, which passes bytes through unchanged.
struct terminal {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    terminal()
    {
        struct termios raw {};
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        EXPECT_EQ(tcgetattr(master, &raw), 0);
        cfmakeraw(&raw);
        EXPECT_EQ(tcsetattr(master, TCSANOW, &raw), 0);
    }
    ~terminal()
    {
        close(master);
    }
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;
    std::string path() const
    {
        return ptsname(master);
    }
    // What was written to the terminal, waiting at most a few seconds for
    // it, so that a run that wrote nothing fails at once.
    std::string shown() const
    {
        struct pollfd ready = {master, POLLIN, 0};
        char text[64];
        if (poll(&ready, 1, 5000) != 1)
            return "";
        const ssize_t n = read(master, text, sizeof text);
        return std::string(text, n > 0 ? std::size_t(n) : 0);
    }
};

TEST(paths, devices_are_written_without_a_sync)
{
    const terminal tty;
    ASSERT_GE(tty.master, 0);
    EXPECT_EQ(run_pwfile({tty.path()}), exit_status::ok);
    EXPECT_TRUE(is_password(tty.shown()));

    const scratch_dir dir;
    std::string why_not;
    const std::string null =
        device_to_write("/dev/null", dir / "null", why_not);
    if (null.empty())
        GTEST_SKIP() << why_not;
    EXPECT_EQ(run_pwfile({null}), exit_status::ok);
    // A file size limit bounds regular files alone: a device is written
    // under any.
    run_options no_files;
    no_files.file_size_limit = 0;
    EXPECT_EQ(run_pwfile({null}, no_files), exit_status::ok);
    EXPECT_TRUE(exists(null)) << "the device is gone";
}

TEST(paths, a_terminal_never_becomes_the_controlling_terminal)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    if (std::string(SETSID).empty())
        GTEST_SKIP() << "setsid is needed to hold a run that leads a "
                        "session of its own";
    // A session leader without a controlling terminal takes the first
    // terminal it opens as its own, unless it asks not to: then a hangup
    // there would kill it, and that terminal's session would be its.
    run_options options;
    options.wrapper = {SETSID};
    // A run on another terminal shows where the write comes.
    std::vector<traced_call> calls;
    {
        const terminal other;
        ASSERT_GE(other.master, 0);
        calls = trace_pwfile({other.path()}, options).calls;
    }
    scratch_dir dir;
    const terminal tty;
    ASSERT_GE(tty.master, 0);
    held_run run = start_held({tty.path()}, just_before_the_write(calls),
                              dir / "log", options);

    pid_t session = 0;
    errno = 0;
    EXPECT_EQ(ioctl(tty.master, TIOCGSID, &session), -1)
        << "the terminal became the controlling terminal of session " << session
        << " (pwfile is " << run.pwfile << ")";
    EXPECT_EQ(errno, ENOTTY);

    EXPECT_EQ(release(run), exit_status::ok);
    EXPECT_TRUE(is_password(tty.shown()));
}

// The paths that a run of pwfile opens, each with the opens that named it,
// as strace saw them. A relative path is joined to the directory that its
// open starts from.
std::map<std::string, std::vector<traced_call>>
opened_paths(const std::vector<std::string> &args)
{
    std::map<std::string, std::vector<traced_call>> paths;
    for (const auto &call :
         trace_pwfile(args, {}, {"-e", "trace=" + std::string(traced_opens)})
             .calls) {
        std::string path = call.named_path();
        if (!path.starts_with("/") &&
            (call.name == "openat" || call.name == "openat2"))
            path = call.args[0] + "/" + path;
        paths[path].push_back(call);
    }
    return paths;
}

// Nothing but the path is opened or named, and its directory only read,
// or asked for a file without a name, which no one else can open and which
// is gone with the run unless it is linked under the path's own name;
// where no such file can be made, a file is made in the directory under a
// name of its own, exclusively and for the owner alone, and gone with the
// run.
TEST(paths, no_file_but_the_path_and_its_directory_is_opened)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    scratch_dir dir;
    auto opened = opened_paths({dir / "f"});
    // A run without a path opens only what any program's start-up opens.
    for (const auto &[path, calls] : opened_paths({}))
        opened.erase(path);
    bool saw_the_file = false;
    for (const auto &[path, calls] : opened) {
        SCOPED_TRACE(listing(calls));
        if (same_file(path, dir / "f")) {
            saw_the_file = true;
            continue;
        }
        const std::string directory = path.substr(0, path.rfind('/'));
        if (!exists(path) && same_file(directory, dir.path())) {
            saw_the_file = true;
            for (const auto &call : calls) {
                EXPECT_TRUE(call.flags.contains("O_CREAT") &&
                            call.flags.contains("O_EXCL"))
                    << path;
                EXPECT_EQ(call.mode, mode_t{0600}) << path;
            }
            continue;
        }
        EXPECT_TRUE(same_file(path, dir.path())) << "opened " << path;
        for (const auto &call : calls) {
            const bool unnamed = call.flags.contains("O_TMPFILE");
            for (const char *flag : {"O_CREAT", "O_TRUNC"})
                EXPECT_FALSE(call.flags.contains(flag)) << path;
            for (const char *flag : {"O_WRONLY", "O_RDWR"})
                EXPECT_FALSE(call.flags.contains(flag) && !unnamed) << path;
        }
    }
    EXPECT_TRUE(saw_the_file)
        << "strace saw no open of the path, nor of a file for it";
}

TEST(paths, refused_paths_leave_everything_as_it_was)
{
    struct refused_case {
        const char *what;
        std::vector<std::string> args; // "@" stands for the scratch dir
        exit_status status;
    };
    const std::vector<refused_case> cases = {
        {"no path", {}, exit_status::usage},
        {"empty path", {""}, exit_status::cantcreat},
        {"a directory", {"@/dir"}, exit_status::cantcreat},
        {"a directory with a slash", {"@/dir/"}, exit_status::cantcreat},
        {"a missing parent", {"@/missing/f"}, exit_status::cantcreat},
        {"missing grandparents",
         {"@/missing/deeper/f"},
         exit_status::cantcreat},
        {"a file as parent", {"@/file/f"}, exit_status::cantcreat},
        {"a new file with a trailing slash",
         {"@/new/"},
         exit_status::cantcreat},
        {"a loop of symlinks", {"@/loop"}, exit_status::cantcreat},
        {"a symlink into a missing directory",
         {"@/astray"},
         exit_status::cantcreat},
        {"a name too long",
         {"@/" + std::string(300, 'n')},
         exit_status::cantcreat},
        {"an empty first path before a good one",
         {"", "@/f"},
         exit_status::cantcreat},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
        write_file(dir / "dir/inside", "kept");
        write_file(dir / "file", "kept");
        ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
        ASSERT_EQ(symlink("missing/f", (dir / "astray").c_str()), 0);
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

#ifdef PWFILE_POSIX_ONLY
constexpr bool can_sync_unreadable_directories = false;
#else
constexpr bool can_sync_unreadable_directories = true;
#endif

// The path is d/f: either f exists with this mode, or f is new and d has
// it; the user or another user owns it.
enum class given { file, directory };
struct permission_case {
    const char *what;
    given on;
    mode_t mode;
    bool owned_by_user;
    exit_status status;
};

// Each table has a case that succeeds, so that no refusal can come from
// something else. The kernel's protections of sticky directories decide
// too whether an open is let through, and another test run may be changing
// them: the cases hold while no run does.
void check_permissions(const std::vector<permission_case> &cases)
{
    const unprivileged_user user;
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    settings_lock lock;
    if (const auto why = lock.take(settings_lock::kind::shared); !why.empty())
        GTEST_SKIP() << why;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir(user.place());
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
        const std::string given_path =
            c.on == given::file ? dir / "d/f" : dir / "d";
        if (c.on == given::file)
            write_file(given_path, "old contents", c.mode);
        if (c.owned_by_user)
            user.give(given_path);
        ASSERT_EQ(chmod(given_path.c_str(), c.mode), 0);
        const std::string before = describe_tree(dir.path());

        EXPECT_EQ(run_pwfile({dir / "d/f"}, user.options()), c.status);
        if (c.status != exit_status::ok) {
            EXPECT_EQ(describe_tree(dir.path()), before);
            continue;
        }
        EXPECT_TRUE(is_password(read_file(dir / "d/f")));
        if (c.on == given::directory) {
            EXPECT_EQ(facts_of(dir / "d/f").owner, user.uid);
            EXPECT_EQ(mode_of(dir / "d/f"), "0600");
        }
    }
}

TEST(permissions, a_file_is_replaced_or_made_only_where_the_user_may)
{
    check_permissions({
        {"a file to read and write", given::file, 0600, true, exit_status::ok},
        {"a file to read only", given::file, 0400, true,
         exit_status::cantcreat},
        {"a file to write only", given::file, 0200, true,
         exit_status::cantcreat},
        {"a file with no access", given::file, 0000, true,
         exit_status::cantcreat},
        {"the user's own directory", given::directory, 0755, true,
         exit_status::ok},
        // Such a directory is held by its path alone, to make the name
        // and sync it with the whole file system; a system that has
        // neither way refuses to make a name that it cannot sync.
        {"a directory to search and write, not read", given::directory, 0311,
         true,
         can_sync_unreadable_directories ? exit_status::ok
                                         : exit_status::cantcreat},
        {"a directory to read only", given::directory, 0555, true,
         exit_status::cantcreat},
    });
}

TEST(permissions, another_users_file_or_directory_only_as_they_allow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make files of another user, and this "
                        "runs as uid "
                     << geteuid();
    check_permissions({
        {"another user's file, readable by all", given::file, 0644, false,
         exit_status::cantcreat},
        {"another user's file, writable by all", given::file, 0666, false,
         exit_status::ok},
        {"another user's directory", given::directory, 0755, false,
         exit_status::cantcreat},
        {"another user's directory, writable by all", given::directory, 0777,
         false, exit_status::ok},
        {"another user's closed directory", given::directory, 0700, false,
         exit_status::cantcreat},
    });
}

} // namespace
