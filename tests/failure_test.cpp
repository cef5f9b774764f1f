// SPDX-License-Identifier: ISC
// Every way a run can fail after the path was accepted, each through its
// real cause: a system call made to fail under strace, a file size limit,
// or a full device. The exit status must say what happened, and the disk
// must show no more than the status admits. A fault is aimed at a call by
// what the call does, found in the trace of the same case run without it,
// so that it reaches the call wherever its file is: an unnamed file has no
// path to aim at.

#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <optional>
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

using call_finder =
    std::function<std::optional<std::size_t>(const std::vector<traced_call> &)>;

// The first of pwfile's calls for which is(call, calls) holds.
call_finder
first(const std::function<bool(const traced_call &,
                               const std::vector<traced_call> &)> &is)
{
    return [is](const std::vector<traced_call> &calls)
               -> std::optional<std::size_t> {
        for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
            if (is(calls[i], calls))
                return i;
        return std::nullopt;
    };
}

// The first write of pwfile's: that of the password.
std::optional<std::size_t> password_write(const std::vector<traced_call> &calls)
{
    for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
        if (calls[i].name == "write")
            return i;
    return std::nullopt;
}

// Whether call works on the descriptor that the password was written to.
bool on_password_file(const traced_call &call,
                      const std::vector<traced_call> &calls)
{
    const auto write = password_write(calls);
    return write && call.opened_at && calls[*write].opened_at == call.opened_at;
}

bool on_directory(const traced_call &call,
                  const std::vector<traced_call> &calls)
{
    return call.opened_at &&
           calls[*call.opened_at].flags.contains("O_DIRECTORY") &&
           !calls[*call.opened_at].flags.contains("O_PATH");
}

bool after_link(const traced_call &call, const std::vector<traced_call> &calls)
{
    for (const auto &earlier : calls) {
        if (&earlier == &call)
            return false;
        if (earlier.name == "linkat" && earlier.succeeded())
            return true;
    }
    return false;
}

// A call that faults are aimed at, found by what it does. Some are made
// only where the file is made unnamed and linked afterwards, which never
// happens on a file system that makes no unnamed files: there, the cases
// aimed at them are reported as not run.
struct call_target {
    call_finder find;
    bool unnamed_file_only = false;
    // A fault that only shuts a way which the run does not take, where it
    // does not make the call, is moot, and the case runs without it.
    bool moot_where_absent = false;
    // A fault here may leave the temporary name, with the password in it.
    bool leaves_temporary_name = false;
};

// The calls that faults are aimed at.
const call_target the_draw{first([](const traced_call &call, const auto &) {
    return call.name == "getrandom";
})};
const call_target the_lookup{first(
    [](const traced_call &call, const auto &) { return is_lookup(call); })};
const call_target the_write{password_write};
const call_target the_first_file_sync{
    first([](const traced_call &call, const auto &calls) {
        return call.name == "fsync" && on_password_file(call, calls);
    })};
const call_target the_file_sync_after_the_link{
    first([](const traced_call &call, const auto &calls) {
        return call.name == "fsync" && on_password_file(call, calls) &&
               after_link(call, calls);
    }),
    true};
const call_target the_file_sync_after_any_link{
    the_file_sync_after_the_link.find};
const call_target the_file_close{
    first([](const traced_call &call, const auto &calls) {
        return call.name == "close" && on_password_file(call, calls);
    })};
const call_target the_directory_sync{
    first([](const traced_call &call, const auto &calls) {
        return call.name == "fsync" && on_directory(call, calls);
    })};
const call_target the_directory_close{
    first([](const traced_call &call, const auto &calls) {
        return call.name == "close" && on_directory(call, calls);
    })};
// The sync of a name that an open made, wherever it led: of the whole file
// system where the system can, else of the directory that holds it.
const call_target the_sync_of_the_name{first([](const traced_call &call,
                                                const auto &calls) {
    return call.name == "syncfs" ||
           (call.name == "fsync" && on_directory(call, calls) &&
            password_write(calls) && &call > &calls[*password_write(calls)]);
})};
const call_target the_unnamed_open{
    first([](const traced_call &call, const auto &) {
        return call.is_open() && call.flags.contains("O_TMPFILE");
    }),
    true};
// Where the build asks for no unnamed file, none is made anyway.
const call_target the_unnamed_open_if_asked_for{the_unnamed_open.find, false,
                                                true};
const call_target the_link{first([](const traced_call &call, const auto &) {
                               return call.name == "linkat";
                           }),
                           true};
// The password's write and sync after a link that failed: the run makes
// its file again, or at once.
const call_target the_write_after_the_link{
    first([](const traced_call &call, const auto &calls) {
        const auto link = the_link.find(calls);
        return call.name == "write" && link && &call > &calls[*link];
    })};
const call_target the_sync_after_the_link{
    first([](const traced_call &call, const auto &calls) {
        const auto link = the_link.find(calls);
        return call.name == "fsync" && link && &call > &calls[*link];
    })};
// Where the file system cannot link the file, it is renamed: without
// replacing a name, where the system and the file system can say so, else
// plainly.
const call_target the_rename{first([](const traced_call &call, const auto &) {
    return call.name == "renameat2" || call.name == "renameat" ||
           call.name == "rename";
})};
const call_target the_rename_that_never_replaces{
    first([](const traced_call &call, const auto &) {
        return call.name == "renameat2" && !call.args.empty() &&
               call.args.back().find("RENAME_NOREPLACE") != std::string::npos;
    }),
    false, true};
// The open of /proc's descriptors, where the kernel refuses to link the
// descriptor itself.
const call_target the_proc_open{
    first([](const traced_call &call, const auto &) {
        return call.is_open() && call.named_path() == "/proc/self/fd";
    }),
    true};
// Where no unnamed file can be made, the file is written under a name of
// its own first, made exclusively, and linked from there.
const call_target the_exclusive_create{
    first([](const traced_call &call, const auto &) {
        return call.is_open() && call.flags.contains("O_CREAT") &&
               call.flags.contains("O_EXCL") && call.succeeded();
    })};
const call_target the_link_by_name{
    first([](const traced_call &call, const auto &) {
        return call.name == "linkat";
    })};
// The removal of the temporary name, once the file has its own or failed
// to get it.
const call_target the_removal_of_the_temporary_name{
    first([](const traced_call &call, const auto &) {
        return (call.name == "unlinkat" || call.name == "unlink") &&
               std::any_of(call.args.begin(), call.args.end(),
                           [](const std::string &arg) {
                               return arg.find(".pwfile-") != std::string::npos;
                           });
    }),
    false, false, true};
bool is_stat(const traced_call &call)
{
    static const std::set<std::string> stats = {
        "fstat", "fstat64", "newfstatat", "fstatat64", "statx"};
    return stats.contains(call.name);
}

// The look at what the open that may empty a file opened: after it, the
// file may be empty already.
const call_target the_check_of_the_opened_file{
    first([](const traced_call &call, const auto &calls) {
        return is_stat(call) && call.opened_at &&
               calls[*call.opened_at].flags.contains("O_TRUNC");
    })};
// The look, after that open, at the file that the look-up held by its path:
// a FUSE file system that has lost it may say so by failing it.
const call_target the_check_of_the_held_file{
    first([](const traced_call &call, const auto &calls) {
        const auto opened = the_check_of_the_opened_file.find(calls);
        return is_stat(call) && call.opened_at &&
               calls[*call.opened_at].flags.contains("O_PATH") && opened &&
               &call > &calls[*opened];
    })};

// One fault: the call it is aimed at, and what strace makes of it.
struct fault {
    const char *call;
    call_target target;
    std::string action;      // "error=EIO", "retval=5"
    bool every_call = false; // so does each later call of that name
    int calls = 1;           // else so do this many calls from it on
};

// What the path names before the run: nothing, an old file, a symbolic
// link to a name that does not exist yet, a link to such a link, the first
// of a chain of as many links as Linux follows, or a link whose target is
// a relative path of 4,094 bytes, too long to join to the link's directory
// within PATH_MAX; or it is a full device (/dev/full, as a node of the
// test's own where it runs as root).
enum class before {
    nothing,
    old_file,
    dangling_link,
    link_to_dangling_link,
    chain_of_40_links,
    link_with_a_long_target,
    full_device
};
// What the name holds afterwards: what it held, nothing (no such name),
// fewer than ten bytes, a whole password made for the owner alone (a new
// file's mode, 0600), the device it was, or anything.
enum class left { untouched, absent, short_file, password, device, any };

struct failure_case {
    std::vector<fault> faults; // or none, where a limit is the cause
    before setup;
    exit_status status;
    left disk;
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t descriptor_limit = RLIM_INFINITY;
    int inherited_descriptors = 0;
};

const std::string old_contents = "an old secret, longer than ten bytes";

// The path that a run of c is given in dir, which the setup prepares.
std::string prepare(const failure_case &c, const scratch_dir &dir)
{
    const std::string path = dir / "f";
    if (c.setup == before::full_device) {
        std::string why_not;
        return device_to_write("/dev/full", path, why_not);
    }
    if (c.setup == before::old_file)
        write_file(path, old_contents, 0640);
    if (c.setup == before::dangling_link) {
        EXPECT_EQ(symlink("later", path.c_str()), 0);
    }
    if (c.setup == before::link_to_dangling_link) {
        EXPECT_EQ(symlink("between", path.c_str()), 0);
        EXPECT_EQ(symlink("later", (dir / "between").c_str()), 0);
    }
    if (c.setup == before::chain_of_40_links) {
        // f, then 1 to 39, each a link to the next; 39 leads to later.
        std::string from = path;
        for (int i = 1; i < 40; i++) {
            const std::string to = std::to_string(i);
            EXPECT_EQ(symlink(to.c_str(), from.c_str()), 0);
            from = dir / to;
        }
        EXPECT_EQ(symlink("later", from.c_str()), 0);
    }
    if (c.setup == before::link_with_a_long_target) {
        // "././...//later": 2,044 times "./", then "/later".
        std::string target;
        for (int i = 0; i < 2044; i++)
            target += "./";
        target += "/later";
        EXPECT_EQ(target.size(), 4094u);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    return path;
}

// The names in dir.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(d))
            if (std::string_view(entry->d_name) != "." &&
                std::string_view(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(d);
    }
    return names;
}

// strace's options for c's faults, each aimed in the trace of a run of c
// with the faults before it: a fault may change which calls follow.
std::optional<std::vector<std::string>> aim(const failure_case &c,
                                            const run_options &options)
{
    std::vector<std::string> injections;
    // strace keeps one injection for each call's name, the last given: a
    // second fault in calls of one name would undo the first unseen.
    std::set<std::string> names;
    for (const auto &f : c.faults) {
        const scratch_dir reference;
        const std::string path = prepare(c, reference);
        const auto calls = trace_pwfile({path}, options, injections).calls;
        const auto at = f.target.find(calls);
        if (!at && f.target.moot_where_absent)
            continue;
        if (!at) {
            ADD_FAILURE() << "no call is " << f.call << " in:\n"
                          << listing(calls_of_pwfile(calls));
            return std::nullopt;
        }
        if (!names.insert(calls[*at].name).second) {
            ADD_FAILURE() << "two faults in calls of " << calls[*at].name
                          << ": strace would make only the last";
            return std::nullopt;
        }
        auto options_for_fault = inject(aim_at(calls, *at), f.action);
        // strace's when=N+ aims at the Nth call and each after it.
        if (f.every_call)
            options_for_fault.back() += "+";
        else if (f.calls > 1)
            options_for_fault.back() +=
                ".." + std::to_string(aim_at(calls, *at).when + f.calls - 1);
        injections.insert(injections.end(), options_for_fault.begin(),
                          options_for_fault.end());
    }
    return injections;
}

std::string describe(const failure_case &c)
{
    const char *setups[] = {
        "a new name",          "an old file",
        "a dangling link",     "a link to a dangling link",
        "a chain of 40 links", "a link with a target of 4,094 bytes",
        "a full device"};
    std::string text = std::string("on ") + setups[static_cast<int>(c.setup)];
    for (const auto &f : c.faults)
        text += ", " + f.action + " in " + f.call;
    if (c.file_size_limit != RLIM_INFINITY)
        text += ", a file size limit of " + std::to_string(c.file_size_limit);
    if (c.descriptor_limit != RLIM_INFINITY)
        text += ", a limit of " + std::to_string(c.descriptor_limit) +
                " descriptors";
    if (c.inherited_descriptors != 0)
        text += ", " + std::to_string(c.inherited_descriptors) +
                " descriptors inherited";
    return text;
}

// Runs each case, and checks its status and what it left. Cases that
// cannot run here are reported as a skip, with the reason.
void run_cases(const std::vector<failure_case> &cases)
{
    const std::string no_strace = why_strace_cannot_watch();
    std::string no_full_device;
    {
        const scratch_dir probe;
        device_to_write("/dev/full", probe / "full", no_full_device);
    }
    const bool unnamed_files = makes_unnamed_files(temporary_directory());
    std::set<std::string> not_run;

    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c));
        if (!c.faults.empty() && !no_strace.empty()) {
            not_run.insert(no_strace);
            continue;
        }
        if (c.setup == before::full_device && !no_full_device.empty()) {
            not_run.insert(no_full_device);
            continue;
        }
        if (!unnamed_files &&
            std::any_of(c.faults.begin(), c.faults.end(), [](const fault &f) {
                return f.target.unnamed_file_only;
            })) {
            not_run.insert(describe(c) +
                           ": this file system makes no unnamed files, so "
                           "none is linked");
            continue;
        }
        run_options options;
        options.file_size_limit = c.file_size_limit;
        options.descriptor_limit = c.descriptor_limit;
        options.inherited_descriptors = c.inherited_descriptors;
        const auto injections = aim(c, options);
        if (!injections)
            continue;
        scratch_dir dir;
        const std::string path = prepare(c, dir);
        const std::set<std::string> names_before = names_in(dir.path());

        const exit_status status =
            c.faults.empty()
                ? run_pwfile({path}, options)
                : trace_pwfile({path}, options, *injections).status;
        EXPECT_EQ(status, c.status);
        // Whatever happened, nothing but the path's own file is left.
        const std::string file = c.setup == before::nothing ||
                                         c.setup == before::old_file ||
                                         c.setup == before::full_device
                                     ? path
                                     : dir / "later";
        std::set<std::string> names_after = names_in(dir.path());
        names_after.erase(file.substr(file.rfind('/') + 1));
        names_after.erase("f");
        std::set<std::string> expected = names_before;
        expected.erase("f");
        if (std::any_of(c.faults.begin(), c.faults.end(), [](const fault &f) {
                return f.target.leaves_temporary_name;
            }))
            std::erase_if(names_after, [](const std::string &name) {
                return name.starts_with(".pwfile-");
            });
        EXPECT_EQ(names_after, expected) << "names left in the directory";
        switch (c.disk) {
        case left::untouched:
            EXPECT_EQ(read_file(file), old_contents);
            EXPECT_EQ(mode_of(file), "0640");
            break;
        case left::absent:
            EXPECT_FALSE(exists(file));
            break;
        case left::short_file:
            EXPECT_LT(read_file(file).size(), 10u);
            break;
        case left::password:
            EXPECT_TRUE(is_password(read_file(file)));
            EXPECT_EQ(mode_of(file), "0600");
            break;
        case left::device: {
            struct stat st {};
            EXPECT_TRUE(lstat(file.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
                << file << " is no longer a device";
            break;
        }
        case left::any:
            break;
        }
    }
    std::string reasons;
    for (const auto &reason : not_run)
        reasons += "\n  " + reason;
    if (!reasons.empty())
        GTEST_SKIP() << "some cases were not run:" << reasons;
}

TEST(failures, each_failure_gives_its_status_and_leaves_what_it_says)
{
    const auto old = before::old_file, none = before::nothing;
    const auto ioerr = exit_status::ioerr;
    const fault no_unnamed_files = {"the open of an unnamed file",
                                    the_unnamed_open_if_asked_for,
                                    "error=EOPNOTSUPP"};
    const std::vector<failure_case> cases = {
        {{{"the draw", the_draw, "error=EIO", true}},
         old,
         exit_status::oserr,
         left::untouched},
        {{{"the draw", the_draw, "error=EIO", true}},
         none,
         exit_status::oserr,
         left::absent},
        {{{"the draw", the_draw, "error=ENOSYS", true}},
         old,
         exit_status::oserr,
         left::untouched},
        {{{"the lookup of the path", the_lookup, "error=EACCES"}},
         old,
         exit_status::cantcreat,
         left::untouched},
        {{{"the write", the_write, "error=ENOSPC"}},
         old,
         ioerr,
         left::short_file},
        {{{"the write", the_write, "error=EIO"}}, none, ioerr, left::absent},
        {{{"the write", the_write, "error=EDQUOT"}},
         old,
         ioerr,
         left::short_file},
        {{{"the write", the_write, "retval=5"}}, none, ioerr, left::absent},
        {{{"the write", the_write, "retval=9"}}, old, ioerr, left::short_file},
        // A file size limit that no password fits is known before
        // anything is emptied or made; one that fits it is no failure.
        {{}, none, exit_status::cantcreat, left::absent, 5},
        {{}, old, exit_status::cantcreat, left::untouched, 9},
        {{}, none, exit_status::cantcreat, left::absent, 0},
        {{}, before::dangling_link, exit_status::cantcreat, left::absent, 5},
        {{}, none, exit_status::ok, left::password, 10},
        {{}, before::full_device, ioerr, left::device},
        // Before the name is made, a failed sync leaves no name at all.
        {{{"the file's sync", the_first_file_sync, "error=EIO"}},
         old,
         ioerr,
         left::any},
        {{{"the file's sync", the_first_file_sync, "error=ENOSPC"}},
         none,
         ioerr,
         left::absent},
        // A regular file that cannot be synced is not on disk; only what
        // cannot be synced at all, such as a terminal, is excused.
        {{{"the file's sync", the_first_file_sync, "error=EINVAL"}},
         old,
         ioerr,
         left::any},
        {{{"the file's sync", the_first_file_sync, "error=EINVAL"}},
         none,
         ioerr,
         left::absent},
        // The file is whole; only its new name may not survive a crash.
        {{{"the file's sync after its link", the_file_sync_after_the_link,
           "error=EIO"}},
         none,
         ioerr,
         left::password},
        {{{"the directory's sync", the_directory_sync, "error=EIO"}},
         none,
         ioerr,
         left::password},
        {{{"the directory's close", the_directory_close, "error=EIO"}},
         none,
         ioerr,
         left::password},
        // A file system that cannot sync a directory has nothing to sync.
        {{{"the directory's sync", the_directory_sync, "error=EINVAL"}},
         none,
         exit_status::ok,
         left::password},
        {{{"the sync of the name", the_sync_of_the_name, "error=EIO"}},
         before::dangling_link,
         ioerr,
         left::password},
        {{{"the file's close", the_file_close, "error=EIO"}},
         old,
         ioerr,
         left::any},
        {{{"the file's close", the_file_close, "error=EIO"}},
         none,
         ioerr,
         left::password},
        // musl reports a close interrupted by a signal as done, since Linux
        // has released the descriptor either way: pwfile cannot see it.
        {{{"the file's close", the_file_close, "error=EINTR"}},
         none,
         built_with_musl ? exit_status::ok : ioerr,
         left::password},
        // Where no unnamed file can be made (a file system without them, a
        // kernel without O_TMPFILE), the file is written under a temporary
        // name, and must still be the owner's alone.
        {{no_unnamed_files}, none, exit_status::ok, left::password},
        {{{"the open of an unnamed file", the_unnamed_open, "error=EISDIR"}},
         none,
         exit_status::ok,
         left::password},
        {{{"the open of an unnamed file", the_unnamed_open, "error=EINVAL"}},
         none,
         exit_status::ok,
         left::password},
        // Any other failure to make one would fail a create too: nothing
        // is made another way, and nothing is left.
        {{{"the open of an unnamed file", the_unnamed_open, "error=EMFILE"}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{{"the open of an unnamed file", the_unnamed_open, "error=ENOSPC"}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{{"the open of an unnamed file", the_unnamed_open, "error=EACCES"}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{{"the open of an unnamed file", the_unnamed_open, "error=EIO"}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{}, none, exit_status::cantcreat, left::absent, RLIM_INFINITY, 4},
        // A link that fails for want of room, or of a sound disk, leaves
        // the password unnamed, and nothing else.
        {{{"the link", the_link, "error=ENOSPC"}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{{"the link", the_link, "error=EIO"}},
         none,
         exit_status::cantcreat,
         left::absent},
        // A kernel that lets only a privileged process link the descriptor
        // itself: the file is linked through /proc, whatever descriptor it
        // has.
        {{{"the link", the_link, "error=ENOENT"}},
         none,
         exit_status::ok,
         left::password},
        {{{"the link", the_link, "error=ENOENT"}},
         none,
         exit_status::ok,
         left::password,
         RLIM_INFINITY,
         RLIM_INFINITY,
         6},
        // /proc that is there but cannot be opened (no descriptor left, say)
        // is no sign that the system lacks it: nothing is made another way.
        {{{"the link", the_link, "error=ENOENT"},
          {"the open of /proc", the_proc_open, "error=EMFILE"}},
         none,
         exit_status::cantcreat,
         left::absent},
        // Neither link finds its way, though /proc is there: the directory
        // went, say. Nothing is made another way.
        {{{"every link", the_link, "error=ENOENT", true}},
         none,
         exit_status::cantcreat,
         left::absent},
        // A name that appeared meanwhile is rewritten in place.
        {{{"the link", the_link, "error=EEXIST"}},
         none,
         exit_status::ok,
         left::password},
        // A name that appears and is gone again sends the run back to look
        // once more, up to four looks in all: so many changes in a row are
        // no accident.
        {{{"the first three links", the_link_by_name, "error=EEXIST", false,
           3}},
         none,
         exit_status::ok,
         left::password},
        {{{"the first four links", the_link_by_name, "error=EEXIST", false, 4}},
         none,
         exit_status::cantcreat,
         left::absent},
#ifndef PWFILE_POSIX_ONLY
        // A file that the look-up held, and of which the file system can
        // tell nothing once the open is made, is gone: the name that the
        // open found is another's, new, and is synced as a new name is.
        {{{"the check of the held file", the_check_of_the_held_file,
           "error=EIO"},
          {"the sync of the name", the_sync_of_the_name, "error=EIO"}},
         old,
         ioerr,
         left::any},
#endif
        // Once the open may have emptied an existing file, a failure is
        // the write's, and says that the file may be empty.
        {{{"the check of the opened file", the_check_of_the_opened_file,
           "error=EIO"}},
         old,
         ioerr,
         left::short_file},
        // A link refused for want of rights is no sign that the file system
        // cannot link: nothing is made another way.
        {{{"the link", the_link, "error=EPERM"}},
         none,
         exit_status::cantcreat,
         left::absent},
        // The status is the link's, whatever the close of the file that
        // was never named says.
        {{{"the link", the_link, "error=EIO"},
          {"the file's close", the_file_close, "error=EIO"}},
         none,
         exit_status::cantcreat,
         left::absent},
        // A name that appears as the file is linked, and is gone when the
        // run looks again, is made again whole: a write that then fails
        // leaves no name.
        {{{"the link", the_link, "error=EEXIST"},
          {"the write", the_write_after_the_link, "error=ENOSPC"}},
         none,
         ioerr,
         left::absent},
        // Where no unnamed file can be made, the file is written under a
        // name of its own and linked; where the link fails in any way but
        // for a name made meanwhile (SMB and FAT refuse it, rclone gives
        // EIO), it is renamed, and no temporary name is left.
        {{no_unnamed_files, {"the link", the_link_by_name, "error=EIO"}},
         none,
         exit_status::ok,
         left::password},
        {{no_unnamed_files, {"the link", the_link_by_name, "error=ENOSPC"}},
         none,
         exit_status::ok,
         left::password},
        {{no_unnamed_files, {"the link", the_link_by_name, "error=ENOENT"}},
         none,
         exit_status::ok,
         left::password},
        // A file system that cannot rename without replacing (smbnetfs,
        // rclone) gets a plain rename; a rename that finds the name taken
        // meanwhile sends the run back to look again.
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename that never replaces", the_rename_that_never_replaces,
           "error=EINVAL"}},
         none,
         exit_status::ok,
         left::password},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename that never replaces", the_rename_that_never_replaces,
           "error=EEXIST"}},
         none,
         exit_status::ok,
         left::password},
        // A rename that fails otherwise leaves nothing; nor does a file
        // that failed to close before it.
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EIO"},
          {"the rename", the_rename, "error=EIO"}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EIO"},
          {"the file's close", the_file_close, "error=EIO"}},
         none,
         ioerr,
         left::absent},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the directory's sync", the_directory_sync, "error=EIO"}},
         none,
         ioerr,
         left::password},
        {{no_unnamed_files, {"the link", the_link_by_name, "error=EEXIST"}},
         none,
         exit_status::ok,
         left::password},
        {{no_unnamed_files,
          {"the file's sync after its link", the_file_sync_after_any_link,
           "error=EIO"}},
         none,
         ioerr,
         left::password},
        // Only a file system that can neither link nor rename a file has
        // the name made at once.
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename", the_rename, "error=EPERM"}},
         none,
         exit_status::ok,
         left::password},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EOPNOTSUPP"},
          {"the rename", the_rename, "error=EOPNOTSUPP"}},
         none,
         exit_status::ok,
         left::password},
        // Made at once, a name whose write failed is removed again: an
        // empty or short file is no password. One whose sync failed holds
        // the whole password, which another run could have written too, and
        // is left.
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename", the_rename, "error=EPERM"},
          {"the write", the_write_after_the_link, "error=ENOSPC"}},
         none,
         ioerr,
         left::absent},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename", the_rename, "error=EPERM"},
          {"the write", the_write_after_the_link, "retval=4"}},
         none,
         ioerr,
         left::absent},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename", the_rename, "error=EPERM"},
          {"the file's sync", the_sync_after_the_link, "error=EIO"}},
         none,
         ioerr,
         left::password},
        // So is the file that an open made through a link that led
        // nowhere.
        {{{"the write", the_write, "error=ENOSPC"}},
         before::dangling_link,
         ioerr,
         left::absent},
        {{{"the write", the_write, "retval=5"}},
         before::dangling_link,
         ioerr,
         left::absent},
        // Through a link to a link too, the file is removed, and no link
        // on the way.
        {{{"the write", the_write, "error=ENOSPC"}},
         before::link_to_dangling_link,
         ioerr,
         left::absent},
        // Written under a name of its own, a password that failed to
        // reach the disk is never linked.
        {{no_unnamed_files, {"the write", the_write, "error=ENOSPC"}},
         none,
         ioerr,
         left::absent},
        {{no_unnamed_files, {"the write", the_write, "retval=3"}},
         none,
         ioerr,
         left::absent},
        {{no_unnamed_files,
          {"the file's sync", the_first_file_sync, "error=EIO"}},
         none,
         ioerr,
         left::absent},
        {{no_unnamed_files,
          {"the directory's sync", the_directory_sync, "error=EIO"}},
         none,
         ioerr,
         left::password},
        {{no_unnamed_files,
          {"the directory's close", the_directory_close, "error=EIO"}},
         none,
         ioerr,
         left::password},
        {{no_unnamed_files, {"the file's close", the_file_close, "error=EIO"}},
         none,
         ioerr,
         left::password},
        // A temporary name that cannot be removed holds the password: the
        // run cannot end as if it were not there.
        {{no_unnamed_files,
          {"the removal of the temporary name",
           the_removal_of_the_temporary_name, "error=EIO"}},
         none,
         ioerr,
         left::password},
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename", the_rename, "error=EPERM"},
          {"the removal of the temporary name",
           the_removal_of_the_temporary_name, "error=EIO"}},
         none,
         ioerr,
         left::absent},
        // Made at once, the name is synced too.
        {{no_unnamed_files,
          {"the link", the_link_by_name, "error=EPERM"},
          {"the rename", the_rename, "error=EPERM"},
          {"the directory's sync", the_directory_sync, "error=EIO"}},
         none,
         ioerr,
         left::password},
        // The name that an open made is found however far the links lead
        // that the open followed, and removed if the write fails; where
        // the write works, it is synced.
        {{{"the write", the_write, "error=ENOSPC"}},
         before::chain_of_40_links,
         ioerr,
         left::absent},
        {{{"the write", the_write, "error=ENOSPC"}},
         before::link_with_a_long_target,
         ioerr,
         left::absent},
        {{}, before::chain_of_40_links, exit_status::ok, left::password},
        {{}, before::link_with_a_long_target, exit_status::ok, left::password},
    };
    run_cases(cases);
}

// Where no file can be made without a name, it is written under a name of
// its own first, which no other run may take.
TEST(failures, under_a_name_of_its_own_each_failure_leaves_what_it_says)
{
    if (makes_unnamed_files(temporary_directory()))
        GTEST_SKIP() << "pwfile makes unnamed files here: its build with "
                        "the calls of POSIX alone, and the tests on bindfs, "
                        "run these";
    const auto none = before::nothing;
    const std::vector<failure_case> cases = {
        // Its name taken, it draws another; but names taken again and
        // again are no accident.
        {{{"the create of the file", the_exclusive_create, "error=EEXIST"}},
         none,
         exit_status::ok,
         left::password},
        {{{"the first three creates of the file", the_exclusive_create,
           "error=EEXIST", false, 3}},
         none,
         exit_status::ok,
         left::password},
        {{{"the first four creates of the file", the_exclusive_create,
           "error=EEXIST", false, 4}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{{"every create of the file", the_exclusive_create, "error=EEXIST",
           true}},
         none,
         exit_status::cantcreat,
         left::absent},
        {{{"the create of the file", the_exclusive_create, "error=EACCES"}},
         none,
         exit_status::cantcreat,
         left::absent},
    };
    run_cases(cases);
}

// Where the kernel refuses to link the descriptor itself (before Linux
// 6.10, without CAP_DAC_READ_SEARCH), the unnamed file is linked through
// /proc: it still has no name until it has its own, whole. A run killed at
// any of its calls leaves no name in the directory but its own, holding the
// whole password; none under which the file was written first.
TEST(failures, linked_through_proc_a_run_killed_anywhere_leaves_no_other_name)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    if (!makes_unnamed_files(temporary_directory()))
        GTEST_SKIP() << "pwfile makes no unnamed files here";
    const scratch_dir reference;
    const auto plain = trace_pwfile({reference / "a"}).calls;
    const auto link = the_link.find(plain);
    ASSERT_TRUE(link.has_value()) << listing(plain);
    const auto refused = inject(aim_at(plain, *link), "error=ENOENT");
    const auto calls = trace_pwfile({reference / "b"}, {}, refused).calls;
    const auto open = the_unnamed_open.find(calls);
    ASSERT_TRUE(open.has_value()) << listing(calls);
    for (std::size_t i = *open; i < calls.size(); i++) {
        // strace keeps one injection for the links: the one that refuses.
        if (calls[i].name == "linkat" || calls[i].name == "exit_group")
            continue;
        SCOPED_TRACE("killed after " + calls[i].name);
        const scratch_dir dir;
        held_run run = start_held({dir / "f"}, aim_at(calls, i), dir / "log",
                                  {}, "", refused);
        ASSERT_EQ(kill(run.pwfile, SIGKILL), 0);
        release(run);
        const std::set<std::string> left = names_in(dir.path());
        std::set<std::string> expected = {"log"};
        if (exists(dir / "f")) {
            EXPECT_TRUE(is_password(read_file(dir / "f")));
            expected.insert("f");
        }
        EXPECT_EQ(left, expected);
    }
}

} // namespace
