// SPDX-License-Identifier: ISC
// What a run syncs before it reports success, seen through strace: the
// file's data after its last write, and, for a name that the run made, the
// file again and the directory that holds the name after the call that
// made it, since fsync of a file does not make its directory entry
// durable. Where that directory cannot be opened, syncfs syncs the whole
// file system instead. The file is followed by its descriptor, not its
// path: a file written before it has a name has no path to follow.

#include "harness.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct stat status_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

bool is_sync(const traced_call &call)
{
    return (call.name == "fsync" || call.name == "fdatasync") &&
           call.succeeded();
}

bool is_write(const traced_call &call)
{
    return call.name.starts_with("write") || call.name.starts_with("pwrite");
}

// Whether call gives a file a name, or moves one: a link, by descriptor
// or through /proc, or a rename.
bool names_a_file(const traced_call &call)
{
    return call.succeeded() && (call.name == "link" || call.name == "linkat" ||
                                call.name.starts_with("rename"));
}

// How the run must make the name of its file: by a call that cannot take
// the place of a file that another run or user made meanwhile, or by
// opening what the name leads to in place.
enum class made { exclusively, in_place };

// What the run must sync for the name of its file to survive a crash.
enum class name_sync {
    none,        // an existing name: durable already
    directory,   // a new name: the directory that holds it
    file_system, // a name whose directory cannot be opened: syncfs
};

// A name that an open made, wherever the path led: the whole file system
// that holds it is synced where the system can, else the directory. Where
// the run cannot hold what it found by its path alone, it opens an
// existing name without asking to create it, so that a name that vanished
// meanwhile is made again whole.
#ifdef PWFILE_POSIX_ONLY
constexpr name_sync made_by_an_open = name_sync::directory;
constexpr bool holds_what_it_finds = false;
#else
constexpr name_sync made_by_an_open = name_sync::file_system;
constexpr bool holds_what_it_finds = true;
#endif

// Checks that calls wrote the password into one file and synced it after
// its last change, made or opened its name as asked, and synced the name
// as asked: in directory, for name_sync::directory.
void expect_durable(const std::vector<traced_call> &calls,
                    const std::string &file, made how, name_sync name,
                    const std::string &directory = "")
{
    SCOPED_TRACE("pwfile's calls for " + file + ":\n" + listing(calls));
    // The password's file: the one that the last write went to. A file
    // written earlier and never named, because the run then found that it
    // had to make the name another way, is gone with the run.
    std::optional<std::size_t> last_write;
    for (std::size_t i = 0; i < calls.size(); i++)
        if (is_write(calls[i]) && calls[i].succeeded() && calls[i].opened_at)
            last_write = i;
    ASSERT_TRUE(last_write.has_value()) << "the password is written";
    const std::size_t open = *calls[*last_write].opened_at;
    const traced_call &opened = calls[open];
    const auto on_file = [&](const traced_call &call) {
        return call.opened_at == open;
    };
    std::size_t written = 0;
    for (const auto &call : calls)
        if (is_write(call) && call.succeeded() && on_file(call))
            written += static_cast<std::size_t>(call.value);
    EXPECT_EQ(written, 10u) << "all ten bytes of the password, no more";

    // Whatever an open may make is the owner's alone from the start.
    for (const auto &call : calls)
        if (call.is_open() && (call.flags.contains("O_CREAT") ||
                               call.flags.contains("O_TMPFILE"))) {
            EXPECT_EQ(call.mode, mode_t{0600}) << "the mode of a file it makes";
        }

    // The call that made the name, and the last that changed the file.
    std::optional<std::size_t> naming;
    for (std::size_t i = 0; i < calls.size(); i++)
        if (names_a_file(calls[i]))
            naming = i;
    const std::size_t last_change =
        naming && *naming > *last_write ? *naming : *last_write;
    bool synced = false;
    for (std::size_t i = last_change + 1; i < calls.size(); i++)
        synced |= is_sync(calls[i]) && on_file(calls[i]);
    EXPECT_TRUE(synced) << "a successful fsync of the file after its last "
                           "write, and after the link that named it";

    if (how == made::exclusively) {
        // Either the file's own open made the name, exclusively, or the
        // file was made without a name and linked: a link never replaces.
        const bool linked = naming && calls[*naming].name.starts_with("link");
        EXPECT_TRUE(linked || (opened.flags.contains("O_CREAT") &&
                               opened.flags.contains("O_EXCL")))
            << "the name is made by an exclusive create or a link";
        if (naming) {
            EXPECT_TRUE(linked) << "a rename may replace what it finds";
        }
    } else {
        // Asked to create all the same, so that a sticky directory's
        // protections apply, where the run holds what it found; but not
        // exclusively, or an existing name would be refused.
        if (holds_what_it_finds) {
            EXPECT_TRUE(opened.flags.contains("O_CREAT"));
        }
        EXPECT_FALSE(opened.flags.contains("O_EXCL"));
        EXPECT_FALSE(naming.has_value()) << "an existing name is kept";
        bool truncated = opened.flags.contains("O_TRUNC");
        for (std::size_t i = open + 1; i < *last_write; i++)
            truncated |= calls[i].name == "ftruncate" && on_file(calls[i]) &&
                         calls[i].args.at(1) == "0" && calls[i].succeeded();
        EXPECT_TRUE(truncated) << "the old contents are cut off";
    }

    // The directories synced after the name was made, with how each was
    // opened; and the file systems synced whole.
    const std::size_t made_at = naming.value_or(open);
    std::vector<std::size_t> directories;
    std::set<dev_t> file_systems;
    for (std::size_t i = 0; i < calls.size(); i++) {
        const auto &call = calls[i];
        if (is_sync(call) && S_ISDIR(status_of(call.fd_path).st_mode)) {
            ASSERT_TRUE(call.opened_at.has_value());
            if (i > made_at)
                directories.push_back(*call.opened_at);
        }
        // A file without a name has no path to stat: the file system of
        // the password's file is the name's.
        if (call.name == "syncfs") {
            EXPECT_TRUE(call.succeeded());
            if (i > made_at)
                file_systems.insert(on_file(call)
                                        ? status_of(file).st_dev
                                        : status_of(call.fd_path).st_dev);
        }
    }
    if (name == name_sync::directory) {
        bool in_directory = false;
        for (const std::size_t at : directories)
            in_directory |= same_file(calls[at].returned_path, directory);
        EXPECT_TRUE(in_directory)
            << "a successful fsync of " << directory << " after the name";
    } else {
        EXPECT_EQ(directories.size(), 0u) << "no directory is synced";
    }
    for (const std::size_t at : directories) {
        const auto &flags = calls[at].flags;
        EXPECT_TRUE(flags.contains("O_DIRECTORY"))
            << "only a directory is synced as one";
        for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"})
            EXPECT_FALSE(flags.contains(flag)) << "a directory is only read";
    }
    const dev_t device = status_of(file).st_dev;
    if (name == name_sync::file_system)
        EXPECT_EQ(file_systems, std::set<dev_t>{device})
            << "syncfs of the file's own file system";
    else
        EXPECT_EQ(file_systems.size(), 0u) << "no syncfs";
}

class durability : public testing::Test {
  protected:
    void SetUp() override
    {
        if (const auto reason = why_strace_cannot_watch(); !reason.empty())
            GTEST_SKIP() << reason;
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
    // directory, as is an "@" that starts path), as user if asked, and
    // returns the calls that pwfile made.
    std::vector<traced_call> calls(const std::string &cwd, std::string path,
                                   bool as_user = false)
    {
        if (path.starts_with("@"))
            path.replace(0, 1, dir.path());
        run_options options;
        options.directory = in(cwd);
        if (as_user)
            options = user.options(options);
        const traced_run run = trace_pwfile({path}, options);
        EXPECT_EQ(run.status, exit_status::ok);
        return calls_of_pwfile(run.calls);
    }

    std::string in(const std::string &cwd) const
    {
        return cwd == "@" ? dir.path() : dir / cwd;
    }

    // The user's runs reach the scratch directory wherever $TMPDIR lies.
    unprivileged_user user;
    scratch_dir dir{user.place()};
};

TEST_F(durability, a_new_name_is_synced_in_the_directory_that_the_path_names)
{
    struct path_form {
        const char *cwd;
        const char *path;
        const char *file;      // in the scratch directory
        const char *directory; // in the scratch directory
    };
    const std::vector<path_form> forms = {
        {"@", "a", "a", "."},
        {"@", "sub/b", "sub/b", "sub"},
        {"sub", "../c", "c", "."},
        {"@", "@/sub/d", "sub/d", "sub"},
        {"@", "sub//e", "sub/e", "sub"},
        {"@", "sub/./g", "sub/g", "sub"},
        {"sub", "./h", "sub/h", "sub"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.path);
        const auto seen = calls(form.cwd, form.path);
        expect_durable(seen, dir / form.file, made::exclusively,
                       name_sync::directory, dir / form.directory);
        EXPECT_TRUE(is_password(read_file(dir / form.file)));
    }
}

// Where the file system makes files without a name, a new name shows no
// file before the whole password is in it: a run held right before its
// write has made no name yet, also in a directory that its user may write
// and search but not read. A run that made the name at once there would
// show an empty file.
TEST_F(durability, a_new_name_appears_only_with_the_whole_password)
{
    struct new_name {
        const char *path; // in the scratch directory
        bool as_user;
    };
    const std::vector<new_name> names = {
        {"a", false},
        {"sub/b", false},
        {"unreadable/c", true},
    };
    if (!makes_unnamed_files(dir.path()))
        GTEST_SKIP() << "this file system makes no files without a name, "
                        "so new names are written under a temporary one";
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    for (const auto &name : names) {
        SCOPED_TRACE(name.path);
        const std::string path = dir / name.path;
        run_options options;
        if (name.as_user)
            options = user.options(options);
        const call_aim write = just_before_the_write(
            trace_pwfile({path + ".reference"}, options).calls);
        held_run run = start_held({path}, write, dir / "log", options);
        EXPECT_FALSE(exists(path)) << "the name, before the write";
        EXPECT_EQ(release(run), exit_status::ok);
        EXPECT_TRUE(is_password(read_file(path)));
        ASSERT_EQ(unlink((dir / "log").c_str()), 0);
    }
}

TEST_F(durability, the_longest_path_that_opens_still_syncs_its_directory)
{
    // 4095 bytes, one short of PATH_MAX: the directory's name is all but
    // the last three of them, and so still fits in a path.
    std::string path;
    while (path.size() < 4092)
        path += "./";
    path += "new";
    ASSERT_EQ(path.size(), 4095u);
    expect_durable(calls("@", path), dir / "new", made::exclusively,
                   name_sync::directory, dir.path());
    EXPECT_TRUE(is_password(read_file(dir / "new")));
}

// "/name" is the one form of path whose directory's name is "/" itself,
// the slash that ends it and no more. So that nothing is written in the
// real root, pwfile runs with a scratch directory as its root, which holds
// it and copies of the loader and libraries that ldd says it needs, from a
// directory below that root: "/" must not become the working directory.
// The run makes its file unnamed and links it through /proc where the root
// has /proc mounted (in a mount namespace of the run's own), and makes the
// name at once where it has none.
TEST_F(durability, a_new_name_in_the_root_directory_syncs_the_root)
{
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime needs /proc, which the "
                    "scratch root lacks";
#endif
    if (geteuid() != 0 || std::string(UNSHARE).empty())
        GTEST_SKIP() << "root and unshare (util-linux) are needed to give "
                        "pwfile a root of its own";
    scratch_dir root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "proc").c_str(), 0755), 0);
    write_file(root / "pwfile", read_file(PWFILE_BINARY), 0755);
#ifndef PWFILE_STATIC
    std::istringstream libraries(output_of({"ldd", PWFILE_BINARY}));
    for (std::string word; libraries >> word;) {
        if (!word.starts_with("/"))
            continue;
        const std::string copy = root.path() + word;
        for (auto slash = copy.find('/', root.path().size() + 1);
             slash != std::string::npos; slash = copy.find('/', slash + 1))
            mkdir(copy.substr(0, slash).c_str(), 0755);
        write_file(copy, read_file(word), 0755);
    }
#endif
    // A mount namespace makes "/" private first, which fails where "/" is
    // no mount point, as in many a chroot.
    const std::string unshare = UNSHARE;
    const bool namespaces =
        std::system(("'" + unshare + "' --mount true 2>/dev/null").c_str()) ==
        0;
    // A kernel before 6.10 lets only a privileged process link the file's
    // descriptor itself (ENOENT otherwise): the run then links it through
    // /proc, and where there is no /proc, makes the name at once.
    for (const bool with_proc : {true, false}) {
        for (const bool old_kernel : {false, true}) {
            SCOPED_TRACE(
                std::string(with_proc ? "with /proc" : "without /proc") +
                (old_kernel ? ", a kernel before 6.10" : ""));
            // Where no unnamed file is made, no kernel links one.
            if ((with_proc && !namespaces) ||
                (old_kernel && !makes_unnamed_files(root.path())))
                continue;
            run_options options;
            options.wrapper = {UNSHARE, "--root=" + root.path(), "--wd=/sub"};
            if (with_proc)
                options.wrapper.emplace_back("--mount-proc");
            options.program = "/pwfile";
            const traced_run run =
                trace_pwfile({"/name"}, options,
                             old_kernel ? inject({"linkat", 1}, "error=ENOENT")
                                        : std::vector<std::string>{});
            EXPECT_EQ(run.status, exit_status::ok);
            expect_durable(calls_of_pwfile(run.calls), root / "name",
                           made::exclusively, name_sync::directory,
                           root.path());
            EXPECT_TRUE(is_password(read_file(root / "name")));
            EXPECT_EQ(unlink((root / "name").c_str()), 0);
        }
    }
    if (!namespaces)
        GTEST_SKIP() << "a root with /proc was not tried: unshare cannot "
                        "make a mount namespace here, where \"/\" is no "
                        "mount point";
}

// A /proc that is not the kernel's, mounted over it in a mount namespace,
// can lead a link through /proc/self/fd to any file on the same file
// system: here to another file beside the new name, for every descriptor
// the run may have. The run, on a kernel where it must link through /proc,
// must leave that file as it was, with no second name, and make the new
// name whole another way.
TEST_F(durability, a_false_proc_cannot_name_another_file)
{
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime needs the kernel's /proc";
#endif
    if (!makes_unnamed_files(dir.path()))
        GTEST_SKIP() << "this file system makes no files without a name, so "
                        "none is linked through /proc";
    if (std::string(UNSHARE).empty())
        GTEST_SKIP() << "unshare (util-linux) is needed";
    std::vector<std::string> wrapper = {UNSHARE, "--mount",
                                        "--propagation=private"};
    if (geteuid() != 0)
        wrapper.insert(wrapper.begin() + 1, {"--user", "--map-root-user"});
    const std::string other = dir / "other";
    write_file(other, "another file", 0600);
    const std::string proc = dir / "false-proc";
    for (const std::string part : {"", "/self", "/self/fd"})
        ASSERT_EQ(mkdir((proc + part).c_str(), 0755), 0);
    for (int fd = 0; fd < 1024; fd++)
        ASSERT_EQ(symlink(other.c_str(),
                          (proc + "/self/fd/" + std::to_string(fd)).c_str()),
                  0);
    wrapper.insert(
        wrapper.end(),
        {"sh", "-c", "mount --bind \"$0\" /proc && exec \"$@\"", proc});
    const std::string probe =
        "'" + std::string(UNSHARE) + "'" +
        (geteuid() != 0 ? " --user --map-root-user" : "") +
        " --mount --propagation=private mount --bind '" + proc +
        "' /proc 2>/dev/null";
    if (std::system(probe.c_str()) != 0)
        GTEST_SKIP() << "unshare cannot make a mount namespace with a /proc "
                        "of its own here";
    run_options options;
    options.wrapper = wrapper;
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const traced_run run = trace_pwfile({dir / "new"}, options,
                                        inject({"linkat", 1}, "error=ENOENT"));
    EXPECT_EQ(run.status, exit_status::ok);
    EXPECT_TRUE(is_password(read_file(dir / "new")));
    EXPECT_EQ(status_of(dir / "new").st_nlink, 1u);
    EXPECT_EQ(read_file(other), "another file");
    EXPECT_EQ(status_of(other).st_nlink, 1u);
}

TEST_F(durability, other_names_are_synced_as_far_as_they_can_be)
{
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    struct name_case {
        const char *what;
        const char *path;
        bool as_user;
        const char *file; // where the password lands
        made how;
        name_sync name;
        const char *directory = "."; // that holds the name, if synced
    };
    const std::vector<name_case> cases = {
        {"an existing file: its name is durable already", "old", false, "old",
         made::in_place, name_sync::none},
        {"a dangling link: the name is made where it points, which is synced",
         "dangling", false, "sub/later", made::in_place, made_by_an_open,
         "sub"},
#ifndef PWFILE_POSIX_ONLY
        {"a directory the user may not read: the whole file system is "
         "synced",
         "unreadable/f", true, "unreadable/f", made::exclusively,
         name_sync::file_system},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_durable(calls("@", c.path, c.as_user), dir / c.file, c.how,
                       c.name, dir / c.directory);
        EXPECT_TRUE(is_password(read_file(dir / c.file)));
    }
}

// A name that is removed or replaced between the moment the run looks at
// what it leads to and the moment it opens it: the open may have made the
// name, or found a file that no earlier run synced, so the run syncs it. A
// run that opens without asking to create makes a removed name again, as
// any new name.
TEST_F(durability, a_name_that_changes_while_the_run_opens_it_is_synced)
{
    struct change {
        const char *what;
        bool replaced; // by another file, else only removed
    };
    const scratch_dir reference;
    write_file(reference / "f", "an old password");
    const auto plain = trace_pwfile({reference / "f"}).calls;
    // Held right after the look-up; and, where the run then looks at what
    // it holds, after that too: on a FUSE file system the inode number of
    // a file removed then may be given to the file that the open makes.
    std::vector<call_aim> holds = {just_after_the_lookup(plain)};
    for (std::size_t i = start_of_pwfile(plain); i + 1 < plain.size(); i++)
        if (is_lookup(plain[i])) {
            const auto &next = plain[i + 1];
            if (next.opened_at == i)
                holds.push_back(aim_at(plain, i + 1));
            break;
        }
    for (const auto &[c, hold] : std::vector<std::pair<change, call_aim>>{
             {{"removed", false}, holds.front()},
             {{"replaced", true}, holds.front()},
             {{"removed later", false}, holds.back()}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / c.what;
        write_file(path, "an old password");
        held_run run = start_held({path}, hold, dir / "log");
        // The other file is made while the old one still has its name: a
        // run that holds nothing could not tell one made after it, with
        // the number of the inode just freed, from the file it found.
        if (c.replaced) {
            write_file(path + ".new", "another file");
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        EXPECT_EQ(release(run), exit_status::ok);
        EXPECT_TRUE(is_password(read_file(path)));
        // A removed name is made again as a new one where the run finds
        // out before its open (without a hold, or where the held file
        // says it is gone, as on FUSE), else by the open; a replaced one
        // is found again, or opened.
        const auto calls = calls_of_pwfile(read_trace(dir / "log"));
        const bool made_again =
            !c.replaced &&
            std::any_of(calls.begin(), calls.end(), [](const auto &call) {
                return call.name == "linkat" && call.succeeded();
            });
        EXPECT_TRUE(made_again || c.replaced || holds_what_it_finds);
        // Another file found by a second look is an existing file like any
        // other, its name as durable as its maker left it.
        const bool found_again =
            std::count_if(calls.begin(), calls.end(), is_lookup) > 1;
        expect_durable(calls, path,
                       made_again ? made::exclusively : made::in_place,
                       made_again    ? name_sync::directory
                       : found_again ? name_sync::none
                                     : made_by_an_open,
                       dir.path());
        ASSERT_EQ(unlink((dir / "log").c_str()), 0);
    }
}

} // namespace
