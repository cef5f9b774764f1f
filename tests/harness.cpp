// SPDX-License-Identifier: ISC
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view input_probe = "input the tool must not read\n";

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

} // namespace

child start_pwfile(const std::vector<std::string> &args,
                   const run_options &options)
{
    std::vector<std::string> argv = options.wrapper;
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    argv.push_back(options.program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = options.environment;
    auto argv_c = c_strings(argv);
    auto envp_c = c_strings(envp);

    child c;
    c.time_limit_seconds = options.time_limit_seconds;
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    c.input = input[0];
    c.output = memfd_create("output", MFD_CLOEXEC);
    c.errors = memfd_create("errors", MFD_CLOEXEC);
    EXPECT_EQ(write(input[1], input_probe.data(), input_probe.size()),
              static_cast<ssize_t>(input_probe.size()));
    close(input[1]);

    const struct rlimit file_size = {options.file_size_limit,
                                     options.file_size_limit};
    // The child only makes system calls and then execs: vfork spares it a
    // copy of the test's address space, which on thousands of runs costs
    // more than the runs themselves.
    c.pid = vfork();
    if (c.pid == 0) {
        umask(options.umask);
        // A group of its own, so that a run that overstays its time limit
        // is killed with whatever wrapper and children it has.
        if (setpgid(0, 0) != 0 || dup2(c.input, 0) < 0 ||
            dup2(c.output, 1) < 0 || dup2(c.errors, 2) < 0 ||
            chdir(options.directory.c_str()) != 0 ||
            signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
            setrlimit(RLIMIT_FSIZE, &file_size) != 0 ||
            // Nothing the test runner left open reaches the run.
            close_range(3, ~0U, 0) != 0)
            _exit(126);
        execve(argv_c[0], argv_c.data(), envp_c.data());
        _exit(127);
    }
    EXPECT_GT(c.pid, 0) << "vfork: " << std::strerror(errno);
    return c;
}

exit_status finish(child &c)
{
    // Called directly: the C library's pidfd_open is new, and some of its
    // headers lack the C linkage that C++ needs.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    EXPECT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
    struct pollfd ended = {pidfd, POLLIN, 0};
    if (pidfd >= 0 && poll(&ended, 1, c.time_limit_seconds * 1000) == 0) {
        kill(-c.pid, SIGKILL);
        ADD_FAILURE() << "the run was still going after "
                      << c.time_limit_seconds << " s, and was killed";
    }
    close(pidfd);
    int status = 0;
    EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_EQ(read_all(c.output), "") << "on standard output";
    EXPECT_EQ(read_all(c.errors), "") << "on standard error";
    EXPECT_EQ(fcntl(c.input, F_SETFL, O_NONBLOCK), 0);
    char left[input_probe.size() + 1];
    const ssize_t n = read(c.input, left, sizeof left);
    EXPECT_EQ(std::string_view(left, n > 0 ? std::size_t(n) : 0), input_probe)
        << "standard input was read";
    close(c.input);
    close(c.output);
    close(c.errors);
    return exit_status{WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status)};
}

exit_status run_pwfile(const std::vector<std::string> &args,
                       const run_options &options)
{
    child c = start_pwfile(args, options);
    return finish(c);
}

std::vector<std::string> run_together(const std::vector<std::string> &paths)
{
    std::vector<child> children;
    for (const auto &path : paths)
        children.push_back(start_pwfile({path}));
    for (auto &c : children)
        EXPECT_EQ(finish(c), exit_status::ok);
    std::vector<std::string> contents;
    for (const auto &path : paths)
        contents.push_back(read_file(path));
    return contents;
}

void PrintTo(exit_status status, std::ostream *out)
{
    const int value = static_cast<int>(status);
    *out << value;
    switch (status) {
    case exit_status::ok:
        *out << " (EX_OK)";
        break;
    case exit_status::usage:
        *out << " (EX_USAGE)";
        break;
    case exit_status::oserr:
        *out << " (EX_OSERR)";
        break;
    case exit_status::cantcreat:
        *out << " (EX_CANTCREAT)";
        break;
    case exit_status::ioerr:
        *out << " (EX_IOERR)";
        break;
    default:
        if (value > 128)
            *out << " (killed by " << strsignal(value - 128) << ")";
    }
}

held_run start_held(const std::string &path, const std::string &log,
                    run_options options)
{
    // strace stops the run with SIGSTOP once each open of path has returned.
    std::vector<std::string> wrapper = {
        STRACE,         "-f", "-qq",
        "-o",           log,  "-e",
        "trace=openat", "-e", "inject=openat:signal=SIGSTOP",
        "-P",           path};
    wrapper.insert(wrapper.end(), options.wrapper.begin(),
                   options.wrapper.end());
    options.wrapper = wrapper;
    // LeakSanitizer cannot run under ptrace.
    options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    held_run run{start_pwfile({path}, options)};

    // An open that failed (an exclusive create of a name that exists), or
    // that only looked the path up (O_PATH), is let go on; the first that
    // opened the file itself is held. Each stop is acted on once.
    const std::string stopped = "--- stopped by SIGSTOP ---";
    std::size_t stops_seen = 0;
    std::string text;
    for (int waited_ms = 0; waited_ms < 10000; waited_ms++) {
        const int fd = open(log.c_str(), O_RDONLY);
        text = fd < 0 ? "" : read_all(fd);
        if (fd >= 0)
            close(fd);
        std::size_t stops = 0;
        std::string last_open;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("openat(") != std::string::npos)
                last_open = line;
            if (line.find(stopped) != std::string::npos)
                stops++;
        }
        if (stops > stops_seen) {
            stops_seen = stops;
            const pid_t pid = std::atoi(last_open.c_str());
            const auto result = last_open.rfind(") = ");
            if (pid > 0 && result != std::string::npos &&
                last_open[result + 4] != '-' &&
                last_open.find("O_PATH") == std::string::npos) {
                run.pwfile = pid;
                return run;
            }
            if (pid > 0)
                kill(pid, SIGCONT);
        }
        usleep(1000);
    }
    ADD_FAILURE() << "pwfile was never held with " << path
                  << " open; strace logged:\n"
                  << text;
    return run;
}

exit_status release(held_run &run)
{
    if (run.pwfile > 0)
        kill(run.pwfile, SIGCONT);
    return finish(run.tracer);
}

std::string output_of(const std::vector<std::string> &command)
{
    std::vector<std::string> argv = command;
    auto argv_c = c_strings(argv);
    const int output = memfd_create("output", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv_c[0], &actions, nullptr,
                                   argv_c.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << command[0] << ": " << std::strerror(error);
    int status = 0;
    if (error == 0) {
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
    EXPECT_EQ(status, 0) << command[0] << " failed";
    std::string text = read_all(output);
    close(output);
    return text;
}

std::set<std::string> imports_of(const std::string &file)
{
    std::istringstream symbols(
        output_of({"readelf", "--dyn-syms", "--wide", file}));
    std::set<std::string> imported;
    for (std::string line; std::getline(symbols, line);) {
        // Num: Value Size Type Bind Vis Ndx Name
        std::istringstream fields(line);
        std::string field[8];
        for (auto &f : field)
            fields >> f;
        if (field[6] == "UND" && !field[7].empty())
            imported.insert(field[7].substr(0, field[7].find('@')));
    }
    return imported;
}

std::string without_large_file_flag(std::string call)
{
    const std::string flag = "|O_LARGEFILE";
    if (const auto at = call.find(flag); at != std::string::npos)
        call.erase(at, flag.size());
    return call;
}

std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::string text = read_all(fd);
    close(fd);
    return text;
}

void write_file(const std::string &path, const std::string &contents,
                mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(close(fd), 0);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string temporary_directory()
{
    const char *tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

namespace {

// Removes what directory fd holds, and closes fd. Each directory is opened
// to its owner first: a test may leave one that its user may not read,
// write or search.
void empty_directory(int fd)
{
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR)
            continue;
        fchmodat(fd, entry->d_name, S_IRWXU, 0);
        const int sub = openat(fd, entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            empty_directory(sub);
        unlinkat(fd, entry->d_name, AT_REMOVEDIR);
    }
    closedir(dir);
}

} // namespace

scratch_dir::scratch_dir(const std::string &parent)
{
    std::string name = parent + "/pwfile-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp in " << parent << ": "
                      << std::strerror(errno);
    path_ = name;
}

scratch_dir::~scratch_dir()
{
    chmod(path_.c_str(), S_IRWXU);
    const int fd =
        open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        empty_directory(fd);
    if (rmdir(path_.c_str()) != 0)
        ADD_FAILURE() << "scratch directory " << path_
                      << " left behind: " << std::strerror(errno);
}

std::string scratch_dir::operator/(const std::string &name) const
{
    return path_ + "/" + name;
}

bool is_password(const std::string &text)
{
    return text.size() == 10 &&
           text.find_first_not_of(alphabet) == std::string::npos;
}

std::string describe_tree(const std::string &dir)
{
    static std::vector<std::string> *entries;
    std::vector<std::string> lines;
    entries = &lines;
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *st, int, struct FTW *) {
            std::string line = std::string(path) +
                               " type=" + octal(st->st_mode & S_IFMT) +
                               " mode=" + octal(st->st_mode & 07777) +
                               " uid=" + std::to_string(st->st_uid) +
                               " size=" + std::to_string(st->st_size);
            const int fd = S_ISREG(st->st_mode) ? open(path, O_RDONLY) : -1;
            if (fd >= 0) {
                line += " contents=" + read_all(fd);
                close(fd);
            }
            entries->push_back(line);
            return 0;
        },
        16, FTW_PHYS);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto &line : lines)
        text += line + "\n";
    return text;
}

void unprivileged_user::give(const std::string &path) const
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

std::string mode_of(const std::string &path)
{
    return octal(facts_of(path).mode);
}

void PrintTo(const file_facts &facts, std::ostream *out)
{
    *out << "{inode " << facts.inode << ", mode " << octal(facts.mode)
         << ", owner " << facts.owner << ", group " << facts.group << ", links "
         << facts.links << "}";
}

file_facts facts_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid, st.st_nlink};
}
