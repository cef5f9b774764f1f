// SPDX-License-Identifier: ISC
// What a run syncs before it reports success, seen through strace: the
// file's data, and, for a name that the run created, the directory that
// holds the name, since fsync of a file does not make its directory entry
// durable. Where that directory cannot be opened, syncfs syncs the whole
// file system instead.

#include "harness.hpp"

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

// The calls of pwfile itself: those after the last exec, which started it
// under whatever wrapper ran first.
std::vector<traced_call> calls_of_pwfile(const std::vector<traced_call> &all)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); i++)
        if (all[i].name == "execve" && all[i].succeeded())
            start = i;
    std::vector<traced_call> calls(all.begin() + static_cast<long>(start),
                                   all.end());
    // The descriptors' opens are counted from there on.
    for (auto &call : calls)
        if (call.opened_at)
            call.opened_at = *call.opened_at >= start
                                 ? std::optional(*call.opened_at - start)
                                 : std::nullopt;
    return calls;
}

// How the run must open its file: make it, where it made the name, or
// open what the name leads to in place.
enum class made { exclusively, in_place };

// What the run must sync for the name of its file to survive a crash.
enum class name_sync {
    none,        // an existing name: durable already
    directory,   // a new name: the directory that holds it
    file_system, // a name whose directory cannot be opened: syncfs
};

// Checks that calls wrote the password into file and synced it, opened
// the file as asked, and synced its name as asked: in directory, for
// name_sync::directory.
void expect_durable(const std::vector<traced_call> &calls,
                    const std::string &file, made how, name_sync name,
                    const std::string &directory = "")
{
    SCOPED_TRACE("pwfile's calls:\n" + listing(calls));
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < calls.size(); i++)
        if (is_write(calls[i]) && same_file(calls[i].fd_path, file))
            writes.push_back(i);
    ASSERT_EQ(writes.size(), 1u)
        << "the password reaches " << file << " in one write";
    const traced_call &write = calls[writes[0]];
    EXPECT_EQ(write.value, 10) << "a write of all ten bytes";
    bool synced = false;
    for (std::size_t i = writes[0] + 1; i < calls.size(); i++)
        synced |= is_sync(calls[i]) && same_file(calls[i].fd_path, file);
    EXPECT_TRUE(synced) << "a successful fsync of the file after its write";

    ASSERT_TRUE(write.opened_at.has_value()) << "the open of the write's file";
    const traced_call &opened = calls[*write.opened_at];
    // Whatever the open makes is the owner's alone.
    EXPECT_EQ(opened.mode, mode_t{0600}) << "the mode of a file it makes";
    EXPECT_TRUE(opened.flags.contains("O_CREAT"));
    if (how == made::exclusively) {
        // The first open that found the file made it: no other run or
        // user had the name first.
        for (const auto &call : calls)
            if (call.is_open() && call.succeeded() &&
                same_file(call.returned_path, file)) {
                EXPECT_TRUE(call.flags.contains("O_EXCL"))
                    << "the file is made by an exclusive create";
                break;
            }
    } else {
        // Asked to create all the same, so that a sticky directory's
        // protections apply; but not exclusively, or an existing name
        // would be refused.
        EXPECT_FALSE(opened.flags.contains("O_EXCL"));
        bool truncated = opened.flags.contains("O_TRUNC");
        for (std::size_t i = *write.opened_at + 1; i < writes[0]; i++)
            truncated |= calls[i].name == "ftruncate" &&
                         calls[i].opened_at == write.opened_at &&
                         calls[i].args.at(1) == "0" && calls[i].succeeded();
        EXPECT_TRUE(truncated) << "the old contents are cut off";
    }

    // A directory synced, with how it was opened; and the file systems
    // synced whole.
    std::vector<std::size_t> directories;
    std::set<dev_t> file_systems;
    for (const auto &call : calls) {
        if (is_sync(call) && S_ISDIR(status_of(call.fd_path).st_mode)) {
            ASSERT_TRUE(call.opened_at.has_value());
            directories.push_back(*call.opened_at);
        }
        if (call.name == "syncfs") {
            EXPECT_TRUE(call.succeeded());
            file_systems.insert(status_of(call.fd_path).st_dev);
        }
    }
    if (name == name_sync::directory) {
        bool in_directory = false;
        for (const std::size_t at : directories)
            in_directory |= same_file(calls[at].returned_path, directory);
        EXPECT_TRUE(in_directory) << "a successful fsync of " << directory;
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
    if (name == name_sync::file_system)
        EXPECT_EQ(file_systems, std::set{status_of(file).st_dev})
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

    scratch_dir dir;
    unprivileged_user user;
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
// real root, pwfile runs chrooted in a scratch directory that holds it and
// copies of the loader and libraries that ldd says it needs.
TEST_F(durability, a_new_name_in_the_root_directory_syncs_the_root)
{
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime needs /proc, which the "
                    "scratch root lacks";
#endif
    if (geteuid() != 0 || std::string(CHROOT).empty())
        GTEST_SKIP() << "root and chroot are needed to give pwfile a root "
                        "of its own";
    scratch_dir root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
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
    run_options options;
    options.wrapper = {CHROOT, root.path()};
    options.program = "/pwfile";
    const traced_run run = trace_pwfile({"/name"}, options);
    EXPECT_EQ(run.status, exit_status::ok);
    expect_durable(calls_of_pwfile(run.calls), root / "name", made::exclusively,
                   name_sync::directory, root.path());
    EXPECT_TRUE(is_password(read_file(root / "name")));
}

TEST_F(durability, other_names_are_synced_as_far_as_they_can_be)
{
    if (geteuid() == 0 && std::string(SETPRIV).empty())
        GTEST_SKIP() << "setpriv is needed to drop root's privileges";
    struct name_case {
        const char *what;
        const char *path;
        bool as_user;
        const char *file; // where the password lands
        made how;
        name_sync name;
    };
    const std::vector<name_case> cases = {
        {"an existing file: its name is durable already", "old", false, "old",
         made::in_place, name_sync::none},
        {"a dangling link: the name is made where it points, so the whole "
         "file system is synced",
         "dangling", false, "sub/later", made::in_place,
         name_sync::file_system},
        {"a directory the user may not read: the whole file system is "
         "synced",
         "unreadable/f", true, "unreadable/f", made::exclusively,
         name_sync::file_system},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_durable(calls("@", c.path, c.as_user), dir / c.file, c.how,
                       c.name);
        EXPECT_TRUE(is_password(read_file(dir / c.file)));
    }
}

} // namespace
