// SPDX-License-Identifier: ISC
#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Written into the run's standard input before it starts; finish checks that every byte is still
// there, so any read of standard input by the run, even a partial one, is caught.
constexpr std::string_view input_probe = "input the tool must not read\n";

// The pointers point into the strings' own buffers, ended by a null as execve and posix_spawn
// expect: the strings must outlive them and must not be changed. The reference is non-const
// because data() of a const string gives no char pointer.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// pread from offset zero reads the whole file whatever its current offset is. That matters for the
// memory files: the run writes through the same open file, so their shared offset is left at the
// end. Reading stops at the first zero or failing pread.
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

// Builds the command as wrapper, emulator, program and arguments. With a wrapper such as
// {"/bin/sh", "-c", script, "sh"}, the program and its arguments become the script's "$@". The
// environment is exactly options.environment, with nothing inherited from the tests.
child start_pwfile(const std::vector<std::string> &args,
                   const run_options &options = {})
{
    std::vector<std::string> argv = options.wrapper;
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    argv.push_back(options.program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = options.environment;
    // Both pointer lists are built before vfork, because the vforked child shares this memory and
    // must not allocate.
    auto argv_c = c_strings(argv);
    auto envp_c = c_strings(envp);

    child c;
    c.time_limit_seconds = options.time_limit_seconds;
    // The probe is small enough for the pipe's buffer, so the write cannot block. The write end is
    // then closed so that the run would see the end of input after the probe.
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    c.input = input[0];
    // Memory files rather than pipes: a run can write any amount without blocking, and finish
    // reads all of it once the run has ended.
    c.output = memfd_create("output", MFD_CLOEXEC);
    c.errors = memfd_create("errors", MFD_CLOEXEC);
    EXPECT_EQ(write(input[1], input_probe.data(), input_probe.size()),
              static_cast<ssize_t>(input_probe.size()));
    close(input[1]);

    // Both the soft and the hard limit are set, so the run cannot raise its file size limit again.
    const struct rlimit file_size = {options.file_size_limit,
                                     options.file_size_limit};
    // This is the test's own descriptor limit, lowered only in its soft value when a limit is
    // asked for. It is worked out before vfork, and applied in the child only after the inherited
    // descriptors are open.
    struct rlimit descriptors {};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    if (options.descriptor_limit != RLIM_INFINITY)
        descriptors.rlim_cur = options.descriptor_limit;
    // The child only makes system calls and then execs: vfork spares it a
    // copy of the test's address space, which on thousands of runs costs
    // more than the runs themselves.
    c.pid = vfork();
    // Each failed step exits with 126 and a failed exec exits with 127, the statuses a shell
    // gives. That way a setup failure is not mistaken for a status of pwfile.
    if (c.pid == 0) {
        // The run's umask comes from options, so that tests see the modes that pwfile itself asks
        // for.
        umask(options.umask);
        // A group of its own, so that a run that overstays its time limit
        // is killed with whatever wrapper and children it has.
        if (setpgid(0, 0) != 0 || dup2(c.input, 0) < 0 ||
            dup2(c.output, 1) < 0 || dup2(c.errors, 2) < 0 ||
            chdir(options.directory.c_str()) != 0 ||
            // As a shell leaves them, whatever the test runner chose.
            signal(SIGXFSZ, SIG_DFL) == SIG_ERR ||
            signal(SIGPIPE, SIG_DFL) == SIG_ERR ||
            setrlimit(RLIMIT_FSIZE, &file_size) != 0 ||
            // Nothing the test runner left open reaches the run.
            close_range(3, ~0U, 0) != 0)
            _exit(126);
        // Once close_range has freed everything from 3 up, open returns the lowest free number: 3,
        // then 4, and so on. Any other number means the descriptors the run is to inherit did not
        // land where counted.
        for (int fd = 3; fd < 3 + options.inherited_descriptors; fd++)
            if (open("/dev/null", O_RDONLY) != fd)
                _exit(126);
        // This comes last, so that a low limit cannot stop the /dev/null descriptors above from
        // being opened.
        if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
            _exit(126);
        // execve does no PATH search, so the first element of argv must be a full path, whether
        // that is the wrapper, the emulator or the program.
        execve(argv_c[0], argv_c.data(), envp_c.data());
        _exit(127);
    }
    EXPECT_GT(c.pid, 0) << "vfork: " << std::strerror(errno);
    return c;
}

// Waits for the run within its time limit, collects its status, and checks three things: it wrote
// nothing to standard output, nothing to standard error, and left standard input unread.
exit_status finish(child &c)
{
    // Called directly: the C library's pidfd_open is new, and some of its
    // headers lack the C linkage that C++ needs.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    EXPECT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
    struct pollfd ended = {pidfd, POLLIN, 0};
    // poll gives 0 only when the time limit passes, and the negative pid kills the whole process
    // group that the child made with setpgid. If pidfd_open failed, poll is skipped and waitpid
    // below waits with no limit.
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
    // Non-blocking, so a pipe that the run emptied gives an error at once instead of a wait. The
    // buffer is one byte longer than the probe, so more bytes than the probe would also fail the
    // comparison.
    EXPECT_EQ(fcntl(c.input, F_SETFL, O_NONBLOCK), 0);
    char left[input_probe.size() + 1];
    const ssize_t n = read(c.input, left, sizeof left);
    EXPECT_EQ(std::string_view(left, n > 0 ? std::size_t(n) : 0), input_probe)
        << "standard input was read";
    close(c.input);
    close(c.output);
    close(c.errors);
    // A signal is reported as a shell would report it: a run killed by SIGPIPE (13) gives 141.
    return exit_status{WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status)};
}

} // namespace

// Starts one run and waits for it, with all the checks of finish.
exit_status run_pwfile(const std::vector<std::string> &args,
                       const run_options &options)
{
    child c = start_pwfile(args, options);
    return finish(c);
}

// Keeps at most at_once runs going, so at_once must be at least one. When the limit is reached,
// the oldest run is finished before the next one starts. For example, five paths with at_once 2
// start runs 1 and 2, finish 1, start 3, and so on. Every run must exit ok. The files are read
// only after all runs have ended, in the order of paths.
std::vector<std::string> run_each(const std::vector<std::string> &paths,
                                  std::size_t at_once,
                                  const run_options &options)
{
    std::deque<child> running;
    for (const auto &path : paths) {
        if (running.size() == at_once) {
            EXPECT_EQ(finish(running.front()), exit_status::ok);
            running.pop_front();
        }
        running.push_back(start_pwfile({path}, options));
    }
    for (auto &c : running)
        EXPECT_EQ(finish(c), exit_status::ok);
    std::vector<std::string> contents;
    for (const auto &path : paths)
        contents.push_back(read_file(path));
    return contents;
}

// Every path gets its own run, all started before any is waited for, with the default options.
std::vector<std::string> run_together(const std::vector<std::string> &paths)
{
    return run_each(paths, paths.size());
}

// gtest prints exit_status values with this. It gives the number, the known name if there is one,
// and for values above 128 the name strsignal gives for the signal: 141 is printed with the name
// of signal 13.
void PrintTo(exit_status status, std::ostream *out)
{
    const int value = static_cast<int>(status);
    *out << value;
    for (const auto &[known, name] : exit_statuses)
        if (known == status)
            *out << " (" << name << ")";
    if (value > 128)
        *out << " (killed by " << strsignal(value - 128) << ")";
}

namespace {

// Undoes strace's quoting of a string or a path: C's escapes, and three
// octal digits or \x and two hex digits for any other byte.
std::string unescape(std::string_view text)
{
    // Worked example: a\x41\101\n becomes aAA and a newline. A backslash at the very end is kept
    // as it stands. An escape with no digits after it, such as \" or \x followed by a non-hex
    // character, gives the character after the backslash.
    constexpr std::string_view letters = "abfnrtv", bytes = "\a\b\f\n\r\t\v";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (const auto at = letters.find(c); at != std::string_view::npos) {
            out += bytes[at];
            continue;
        }
        const bool hex = c == 'x';
        const std::size_t first = hex ? i + 1 : i;
        std::size_t last = first;
        while (last < text.size() && last - first < (hex ? 2u : 3u) &&
               (hex ? std::isxdigit(static_cast<unsigned char>(text[last])) != 0
                    : text[last] >= '0' && text[last] <= '7'))
            last++;
        if (last == first) {
            out += c;
            continue;
        }
        out += static_cast<char>(
            std::stoi(std::string(text.substr(first, last - first)), nullptr,
                      hex ? 16 : 8));
        // Leaves i on the last digit consumed, so that the loop's i++ moves to the first unread
        // character.
        i = last - 1;
    }
    return out;
}

// Where the element of strace's text that starts at i ends: past a quoted
// string, past the path that -y puts after a descriptor, as in 3</tmp/f>,
// or past one character.
std::size_t skip(std::string_view text, std::size_t i)
{
    // A '<' counts as a path only right after a letter or digit, as in 3</tmp/f> or
    // AT_FDCWD</tmp>. A '<' after a space, as in " <unfinished", is one character.
    const bool path =
        text[i] == '<' && i > 0 &&
        std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0;
    if (text[i] != '"' && !path)
        return i + 1;
    // A backslash skips the character after it, so an escaped quote or '>' does not end the
    // element. When the element is never closed, the result stops at the end of the text.
    const char close = path ? '>' : '"';
    for (i++; i < text.size() && text[i] != close; i++)
        if (text[i] == '\\')
            i++;
    return std::min(i + 1, text.size());
}

// Only spaces are removed, since strace separates its elements with spaces.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// The arguments of a call whose text follows its "(": split at the commas
// outside brackets, strings and paths, up to the ")" that closes the call,
// past which end is set.
std::vector<std::string_view> split_arguments(std::string_view text,
                                              std::size_t &end)
{
    // Worked example: for AT_FDCWD</tmp>, "f", O_RDONLY) = 3 the arguments are the descriptor, the
    // quoted "f" and O_RDONLY, and end is left just past the ")". A closing bracket at depth zero
    // ends the call. Empty brackets, (), give no arguments at all rather than one empty one.
    std::vector<std::string_view> args;
    int depth = 0;
    std::size_t start = 0, i = 0;
    // Stepping with skip keeps commas and brackets inside strings and descriptor paths from being
    // counted.
    for (; i < text.size(); i = skip(text, i)) {
        const char c = text[i];
        if (c == '(' || c == '[' || c == '{') {
            depth++;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0)
                break;
        } else if (c == ',' && depth == 0) {
            args.push_back(trimmed(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (const auto last = trimmed(text.substr(start, i - start));
        !last.empty() || !args.empty())
        args.push_back(last);
    // When no closing bracket is found, end is the length of the text.
    end = std::min(i + 1, text.size());
    return args;
}

// A descriptor as -y shows it, 3</tmp/f> or AT_FDCWD</tmp>: what comes
// before the path, and the path. A file that has no name, as one made
// unnamed or whose name was removed, is shown as 4</tmp/#1234>(deleted):
// its path then ends in " (deleted)", and names nothing.
std::optional<std::pair<std::string_view, std::string>>
descriptor(std::string_view text)
{
    // For 4</tmp/#1234>(deleted), only "(deleted)" is removed, which keeps the '>'. The result is
    // then the pair "4" and "/tmp/#1234 (deleted)".
    constexpr std::string_view deleted = ">(deleted)";
    const bool unnamed = text.ends_with(deleted);
    if (unnamed)
        text.remove_suffix(deleted.size() - 1);
    const auto open = text.find('<');
    // Rejected: text with no '<', text that starts with one, text that does not end in '>', and
    // text where the bracketed path ends before the end of the text.
    if (open == 0 || open == std::string_view::npos || !text.ends_with('>') ||
        skip(text, open) != text.size())
        return std::nullopt;
    return std::pair{text.substr(0, open),
                     unescape(text.substr(open + 1, text.size() - open - 2)) +
                         (unnamed ? " (deleted)" : "")};
}

// A quoted string gives its unescaped contents, with both quotes dropped. A descriptor gives only
// its path, so "3</tmp/f>" becomes "/tmp/f". Anything else is kept as written.
std::string value_of(std::string_view argument)
{
    if (argument.starts_with('"'))
        return unescape(argument.substr(1, skip(argument, 0) - 2));
    if (const auto fd = descriptor(argument))
        return fd->second;
    return std::string(argument);
}

// O_LARGEFILE is dropped so that the same open compares equal whether or not strace shows that
// flag. Example: O_WRONLY|O_CREAT|O_LARGEFILE gives {O_CREAT, O_WRONLY}.
std::set<std::string> flags_of(std::string_view text)
{
    std::set<std::string> flags;
    while (!text.empty()) {
        const auto bar = std::min(text.find('|'), text.size());
        if (const auto flag = trimmed(text.substr(0, bar));
            flag != "O_LARGEFILE")
            flags.emplace(flag);
        text.remove_prefix(std::min(bar + 1, text.size()));
    }
    return flags;
}

// Parsed as octal: "0600" gives 384. Text that is not a number gives 0.
mode_t mode_in(std::string_view text)
{
    return static_cast<mode_t>(
        std::strtoul(std::string(text).c_str(), nullptr, 8));
}

// The flags and mode of an open: in its arguments, or in the struct that
// openat2 takes, {flags=O_RDWR|O_CREAT, mode=0600, resolve=0}.
void read_open(traced_call &call, const std::vector<std::string_view> &args)
{
    // creat takes no flags argument, so its flags are the ones creat is defined to imply.
    if (call.name == "creat") {
        call.flags = {"O_CREAT", "O_WRONLY", "O_TRUNC"};
        if (args.size() > 1)
            call.mode = mode_in(args[1]);
        return;
    }
    // The flags argument is at index 1 for open(path, flags, mode) and at index 2 for openat and
    // openat2, after the directory descriptor and the path. When it is missing, flags and mode are
    // left as they were.
    const std::size_t flags = call.name == "open" ? 1 : 2;
    if (args.size() <= flags)
        return;
    if (call.name != "openat2") {
        call.flags = flags_of(args[flags]);
        if (args.size() > flags + 1)
            call.mode = mode_in(args[flags + 1]);
        return;
    }
    std::size_t end = 0;
    // substr(1) drops the opening '{'. split_arguments then stops at the matching '}', since a
    // closing bracket at depth zero ends it.
    for (const auto field : split_arguments(args[flags].substr(1), end)) {
        if (field.starts_with("flags="))
            call.flags = flags_of(field.substr(6));
        if (field.starts_with("mode="))
            call.mode = mode_in(field.substr(5));
    }
}

// What a call returned, as in "3</tmp/f>" or "-1 ENOENT (No such file or
// directory)".
void read_result(traced_call &call, std::string_view text)
{
    // Stepping with skip keeps a returned path that holds spaces in one piece.
    std::size_t end = 0;
    while (end < text.size() && text[end] != ' ')
        end = skip(text, end);
    const auto value = text.substr(0, end);
    call.result = std::string(text);
    // For "3</tmp/f>" the result text becomes "3" and the returned path "/tmp/f", so the value
    // parses as 3. strtoll with base 0 also reads hexadecimal results, and text such as "?" gives
    // 0.
    if (const auto fd = descriptor(value)) {
        call.result.replace(0, end, fd->first);
        call.returned_path = fd->second;
    }
    call.value = std::strtoll(call.result.c_str(), nullptr, 0);
    const auto error = trimmed(text.substr(end));
    // An error name is recorded only for a result of -1 followed by a word starting with E. For
    // example, "-1 ENOENT (No such file or directory)" gives ENOENT.
    if (call.value == -1 && error.starts_with('E'))
        call.error = std::string(error.substr(0, error.find(' ')));
}

} // namespace

// Turns a log of strace -f -y into calls. A call split across lines is joined again for its pid.
// For each pid it tracks which call returned each descriptor, so that a later call on that
// descriptor gets opened_at. close forgets the descriptor, and a successful execve forgets those
// opened with O_CLOEXEC.
std::vector<traced_call> parse_trace(std::string_view text)
{
    std::vector<traced_call> calls;
    std::map<pid_t, std::string> unfinished;
    // For each process, the call that returned each of its descriptors.
    std::map<pid_t, std::map<long long, std::size_t>> descriptors;
    std::map<pid_t, std::size_t> last_call;
    // A line is whole once its newline is written.
    for (auto newline = text.find('\n'); newline != std::string_view::npos;
         text.remove_prefix(newline + 1), newline = text.find('\n')) {
        std::string line(text.substr(0, newline));
        const std::size_t digits = line.find_first_not_of("0123456789");
        // A line that does not start with digits is given pid 0.
        const pid_t pid = digits > 0 ? std::stoi(line) : 0;
        line.erase(0, line.find_first_not_of(' ', digits));
        // The SIGSTOP that strace injects arrives after the aimed call, so the stop is marked on
        // that pid's last recorded call. That is how start_held finds the held process.
        if (line.starts_with("--- stopped by ") && last_call.contains(pid))
            calls[last_call[pid]].stopped = true;
        if (line.starts_with("---") || line.starts_with("+++"))
            continue;
        // Example: 12 read(3</f>,  <unfinished ...> is kept for pid 12. A later 12 <... read
        // resumed>"", 4096) = 0 is joined with it into one whole line.
        if (constexpr std::string_view cut = " <unfinished ...>";
            line.ends_with(cut)) {
            unfinished[pid] = line.substr(0, line.size() - cut.size());
            continue;
        }
        if (line.starts_with("<... ")) {
            const auto resumed = line.find("resumed>");
            if (resumed == std::string::npos)
                continue;
            line = unfinished[pid] + line.substr(resumed + 8);
            unfinished.erase(pid);
        }
        // Lines with no bracket, which are not calls, are skipped.
        const auto paren = line.find('(');
        if (paren == std::string::npos)
            continue;

        traced_call call;
        call.pid = pid;
        call.name = line.substr(0, paren);
        const std::string_view rest = std::string_view(line).substr(paren + 1);
        std::size_t end = 0;
        const auto args = split_arguments(rest, end);
        for (const auto arg : args)
            call.args.push_back(value_of(arg));
        if (call.is_open())
            read_open(call, args);
        // The result is searched for only after the call's closing bracket, so an '=' inside the
        // arguments, such as openat2's flags=, is not taken for it.
        const auto equals = rest.find('=', end);
        if (equals != std::string_view::npos)
            read_result(call, trimmed(rest.substr(equals + 1)));

        // Each pid's table starts empty. A descriptor that a process inherited rather than opened
        // therefore has no opened_at.
        auto &open_files = descriptors[pid];
        if (const auto fd = args.empty() ? std::nullopt : descriptor(args[0]);
            fd && fd->first != "AT_FDCWD") {
            call.fd_path = fd->second;
            const long long number =
                std::strtoll(std::string(fd->first).c_str(), nullptr, 10);
            if (open_files.contains(number))
                call.opened_at = open_files[number];
            if (call.name == "close")
                open_files.erase(number);
        }
        // calls.size() is the index this call is about to get. Any call whose result names a path
        // is recorded under the number it returned, opens and duplications alike.
        if (!call.returned_path.empty())
            open_files[call.value] = calls.size();
        // What was opened to be closed on exec is gone after one.
        if (call.name == "execve" && call.succeeded())
            std::erase_if(open_files, [&](const auto &entry) {
                return calls[entry.second].flags.contains("O_CLOEXEC");
            });
        last_call[pid] = calls.size();
        calls.push_back(std::move(call));
    }
    return calls;
}

// The path argument of an open: index 1 for openat and openat2, after the directory descriptor,
// and index 0 for open and creat. Any other call gives an empty string.
std::string traced_call::named_path() const
{
    const std::size_t at = name == "openat" || name == "openat2" ? 1 : 0;
    return is_open() && args.size() > at ? args[at] : "";
}

// Printed in a form close to strace's own, with the arguments already unescaped, as in 12
// openat(/tmp, f, …) = 3 </tmp/f>.
void PrintTo(const traced_call &call, std::ostream *out)
{
    *out << call.pid << " " << call.name << "(";
    for (std::size_t i = 0; i < call.args.size(); i++)
        *out << (i == 0 ? "" : ", ") << call.args[i];
    *out << ") = " << call.result;
    if (!call.returned_path.empty())
        *out << " <" << call.returned_path << ">";
    if (call.stopped)
        *out << " (stopped)";
}

// One call per line, for the messages of failed expectations.
std::string listing(const std::vector<traced_call> &calls)
{
    std::ostringstream text;
    for (const auto &call : calls) {
        PrintTo(call, &text);
        text << "\n";
    }
    return text.str();
}

// An empty result means traced tests can run. Anything else is the reason a caller gives
// GTEST_SKIP.
std::string why_strace_cannot_watch()
{
    if (std::string_view(STRACE).empty())
        return "strace is needed to watch what pwfile does";
    // Under an emulator, strace would trace the emulator's own calls rather than pwfile's.
    if (!emulator.empty())
        return "strace would watch the emulator, " + emulator[0] +
               ", not pwfile";
    // Asked once: whether this system lets strace trace at all (a
    // container may forbid ptrace), and name descriptors (-y needs /proc).
    static const bool traces = [] {
        std::vector<std::string> command = strace_command("/dev/null");
        command.push_back(EMPTY_PROGRAM);
        // LeakSanitizer cannot run under ptrace.
        std::vector<std::string> environment = {"ASAN_OPTIONS=detect_leaks=0"};
        auto argv = c_strings(command);
        auto envp = c_strings(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                        envp.data()) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        struct stat st {};
        return status == 0 && stat("/proc/self/fd", &st) == 0;
    }();
    if (!traces)
        return "strace cannot trace a program here, or /proc, which it "
               "needs to name descriptors, is missing";
    return "";
}

// The caller appends the command to be traced after these options.
std::vector<std::string> strace_command(const std::string &log,
                                        const std::vector<std::string> &options)
{
    // Each line starts with the pid (-f); no notes of attaching or of exits
    // (-qq); each descriptor is followed by the path of what it refers to
    // (-y); no data is shown (-s 0), and so no password.
    std::vector<std::string> command = {STRACE, "-f", "-qq", "-y",
                                        "-s",   "0",  "-o",  log};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

std::vector<traced_call> read_trace(const std::string &log)
{
    return parse_trace(read_file(log));
}

// strace wraps the caller's own wrapper and follows its children with -f. The log's directory is
// removed on return, once the log has been parsed. options is taken by value, so the caller's copy
// is unchanged. The calls include those of every process traced, wrappers too.
traced_run trace_pwfile(const std::vector<std::string> &args,
                        run_options options,
                        const std::vector<std::string> &strace_options)
{
    const scratch_dir logs;
    const std::string log = logs / "log";
    std::vector<std::string> wrapper = strace_command(log, strace_options);
    wrapper.insert(wrapper.end(), options.wrapper.begin(),
                   options.wrapper.end());
    options.wrapper = wrapper;
    // LeakSanitizer cannot run under ptrace.
    options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    const exit_status status = run_pwfile(args, options);
    return {status, read_trace(log)};
}

// The index of the last successful execve, or 0 if there is none. For example, if strace's exec of
// a wrapper is at index 0 and pwfile's exec is at index 5, the result is 5.
std::size_t start_of_pwfile(const std::vector<traced_call> &calls)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < calls.size(); i++)
        if (calls[i].name == "execve" && calls[i].succeeded())
            start = i;
    return start;
}

// opened_at is rebased onto the slice. With start 5, opened_at 7 becomes 2, and opened_at 3, an
// open from before the slice, becomes empty.
std::vector<traced_call> calls_of_pwfile(const std::vector<traced_call> &all)
{
    const std::size_t start = start_of_pwfile(all);
    std::vector<traced_call> calls(all.begin() + static_cast<long>(start),
                                   all.end());
    for (auto &call : calls)
        if (call.opened_at)
            call.opened_at = *call.opened_at >= start
                                 ? std::optional(*call.opened_at - start)
                                 : std::nullopt;
    return calls;
}

// when is the one-based count of calls with this name by the same process, up to and including the
// aimed one. inject passes it to strace as when=.
call_aim aim_at(const std::vector<traced_call> &calls, std::size_t index)
{
    const traced_call &aimed = calls.at(index);
    call_aim at{aimed.name, 0};
    for (std::size_t i = 0; i <= index; i++)
        if (calls[i].pid == aimed.pid && calls[i].name == aimed.name)
            at.when++;
    return at;
}

// Aims at whatever call comes just before the first write after pwfile's exec. If that write is
// the first call after the exec, the aim is the exec itself.
call_aim just_before_the_write(const std::vector<traced_call> &calls)
{
    for (std::size_t i = start_of_pwfile(calls) + 1; i < calls.size(); i++)
        if (calls[i].name == "write")
            return aim_at(calls, i - 1);
    ADD_FAILURE() << "pwfile wrote nothing:\n" << listing(calls);
    return {};
}

// Every argument is searched for the flag text, so AT_SYMLINK_NOFOLLOW counts even when it is
// combined with other flags. Calls with AT_EMPTY_PATH, which act on a descriptor rather than a
// name, and calls that do not follow links are not lookups.
bool is_lookup(const traced_call &call)
{
    static const std::set<std::string> stats = {"stat", "stat64", "newfstatat",
                                                "fstatat64", "statx"};
    const auto argument_says = [&call](std::string_view flag) {
        return std::any_of(call.args.begin(), call.args.end(),
                           [flag](const std::string &arg) {
                               return arg.find(flag) != std::string::npos;
                           });
    };
    return (call.is_open() && call.flags.contains("O_PATH")) ||
           (stats.contains(call.name) &&
            !argument_says("AT_SYMLINK_NOFOLLOW") &&
            !argument_says("AT_EMPTY_PATH"));
}

call_aim just_after_the_lookup(const std::vector<traced_call> &calls)
{
    for (std::size_t i = start_of_pwfile(calls); i < calls.size(); i++)
        if (is_lookup(calls[i]))
            return aim_at(calls, i);
    ADD_FAILURE() << "pwfile looked at no path:\n" << listing(calls);
    return {};
}

// Example: aim {openat, 3} with action signal=SIGSTOP gives -e
// inject=openat:signal=SIGSTOP:when=3. An aim with when 0, as returned after a failed search,
// leaves out when=, so every call of that name is aimed at.
std::vector<std::string> inject(const call_aim &at, const std::string &action)
{
    return {"-e", "inject=" + at.name + ":" + action +
                      (at.when == 0 ? "" : ":when=" + std::to_string(at.when))};
}

// strace stops pwfile with SIGSTOP right after the aimed call, with an optional action injected on
// the same call. The log is then read again until a stop shows in it, and the stopped process's
// pid is what release continues. The run's only child is strace, which ends when pwfile does.
held_run start_held(const std::vector<std::string> &args, const call_aim &at,
                    const std::string &log, run_options options,
                    const std::string &action,
                    const std::vector<std::string> &strace_options)
{
    std::vector<std::string> options_for_strace =
        inject(at, (action.empty() ? "" : action + ":") + "signal=SIGSTOP");
    options_for_strace.insert(options_for_strace.end(), strace_options.begin(),
                              strace_options.end());
    std::vector<std::string> wrapper = strace_command(log, options_for_strace);
    wrapper.insert(wrapper.end(), options.wrapper.begin(),
                   options.wrapper.end());
    options.wrapper = wrapper;
    // LeakSanitizer cannot run under ptrace.
    options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    held_run run{start_pwfile(args, options)};

    std::vector<traced_call> calls;
    // Up to 10000 tries, one millisecond or more apart, so at least about ten seconds before
    // giving up. If no stop is ever seen, run.pwfile is left unset.
    for (int waited_ms = 0; waited_ms < 10000; waited_ms++) {
        const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
        calls = parse_trace(fd < 0 ? "" : read_all(fd));
        if (fd >= 0)
            close(fd);
        for (const auto &call : calls)
            if (call.stopped) {
                run.pwfile = call.pid;
                return run;
            }
        usleep(1000);
    }
    ADD_FAILURE() << "pwfile was never held after its call " << at.name << " #"
                  << at.when << "; strace saw:\n"
                  << listing(calls);
    return run;
}

// SIGCONT goes only to a pid that start_held found held. finish then waits for strace, with all
// its checks.
exit_status release(held_run &run)
{
    if (run.pwfile > 0)
        kill(run.pwfile, SIGCONT);
    return finish(run.tracer);
}

// The command is looked up on PATH and runs in the tests' own environment. Its standard output
// goes to a memory file, while standard error stays the tests'. An exit status other than 0 fails
// an expectation.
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

// Field 6 is the section index, Ndx. UND marks a symbol that the file takes from a library. A name
// such as getentropy@VERSION is kept as getentropy; the header lines never have UND in that field.
std::set<std::string> imports_of(const std::string &file)
{
    std::istringstream symbols(
        output_of({"readelf", "--dyn-syms", "--wide", file}));
    std::set<std::string> imported;
    for (std::string line; std::getline(symbols, line);) {
        // Num: Value Size Type Bind Vis Ndx Name, where some targets put a
        // note in brackets after Vis: "[<localentry>: 8]" on ppc64el.
        for (auto open = line.find('['); open != std::string::npos;
             open = line.find('['))
            line.erase(open, line.find(']', open) - open + 1);
        std::istringstream fields(line);
        std::string field[8];
        for (auto &f : field)
            fields >> f;
        if (field[6] == "UND" && !field[7].empty())
            imported.insert(field[7].substr(0, field[7].find('@')));
    }
    return imported;
}

// Asks the kernel directly by making an unnamed file in dir. The file vanishes when it is closed.
bool makes_unnamed_files(const std::string &dir)
{
#ifdef PWFILE_POSIX_ONLY
    // Built with the calls of POSIX alone, pwfile asks for none.
    static_cast<void>(dir);
    return false;
#endif
    const int fd = open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Returns a path the run may write to, or "" with the reason in why_not. When not running as root,
// the host device itself is given. As root, a node of the test's own with the same device number
// is made at path and must open. A node that does not open is removed again.
std::string device_to_write(const std::string &host, const std::string &path,
                            std::string &why_not)
{
    struct stat device;
    if (stat(host.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) {
        why_not = host + " is not a character device here";
        return "";
    }
    if (geteuid() != 0)
        return host;
    if (mknod(path.c_str(), S_IFCHR | 0666, device.st_rdev) != 0) {
        why_not = "no device node of the test's own can be made (mknod: " +
                  std::string(std::strerror(errno)) + "), and as root " + host +
                  " of the machine is not to be written";
        return "";
    }
    // A file system mounted nodev makes the node but refuses its open.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        why_not = "a device node of the test's own cannot be opened in " +
                  path.substr(0, path.rfind('/')) + " (" +
                  std::strerror(errno) + "), and as root " + host +
                  " of the machine is not to be written";
        unlink(path.c_str());
        return "";
    }
    close(fd);
    return path;
}

// A failed open is reported; read_all then gets -1 and returns an empty string.
std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::string text = read_all(fd);
    close(fd);
    return text;
}

// O_EXCL makes the write fail if path already exists. fchmod sets the exact mode, which open's
// mode alone would not, since umask masks it: with umask 022, 0666 is created as 0644 and then set
// to 0666.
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

// Both paths are followed through links. The result is false if either cannot be looked up.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// lstat: a symbolic link counts as existing even when it leads nowhere.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The tests run only when the variable is exactly "1". Otherwise the skip reason is returned.
std::string root_tests_refused()
{
    const char *asked = std::getenv("PWFILE_ROOT_TESTS");
    if (asked != nullptr && std::string_view(asked) == "1")
        return "";
    return "it changes the machine (mounts, loop devices, kernel settings): "
           "run it as root with PWFILE_ROOT_TESTS=1 ctest --test-dir build "
           "-L root";
}

// An empty TMPDIR is treated as unset.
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
    // fdopendir takes fd over, and closedir closes it. If fdopendir fails, fd is closed here
    // instead.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Everything is tried with unlink first. Only a directory, which gives EISDIR, goes on to
        // be made searchable, emptied and removed. Other failures are passed over.
        if (unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR)
            continue;
        if (fchmodat(fd, entry->d_name, S_IRWXU, 0) != 0)
            ADD_FAILURE() << "cannot open " << name
                          << " to remove it: " << std::strerror(errno);
        // O_NOFOLLOW: only a real directory is entered. The recursive call closes sub.
        const int sub = openat(fd, entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            empty_directory(sub);
        unlinkat(fd, entry->d_name, AT_REMOVEDIR);
    }
    closedir(dir);
}

} // namespace

// mkdtemp replaces the X's and makes the directory with mode 0700. If it fails, path_ keeps the
// template.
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
    // The mode is restored first, so that a directory whose test took away its own permissions can
    // still be opened and emptied.
    chmod(path_.c_str(), S_IRWXU);
    const int fd =
        open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        empty_directory(fd);
    if (rmdir(path_.c_str()) != 0)
        ADD_FAILURE() << "scratch directory " << path_
                      << " left behind: " << std::strerror(errno);
}

// Only joins with "/", with no checks: dir / "fifo" gives the directory's path followed by /fifo.
std::string scratch_dir::operator/(const std::string &name) const
{
    return path_ + "/" + name;
}

// Exactly ten characters, each of them from alphabet.
bool is_password(const std::string &text)
{
    return text.size() == 10 &&
           text.find_first_not_of(alphabet) == std::string::npos;
}

// nftw takes a plain function, and a lambda that captures cannot be one, so the lines are reached
// through a static pointer. The call is therefore not reentrant. FTW_PHYS reports links as links
// rather than following them. Sorting makes the text independent of the order of the walk.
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

// Does nothing when not running as root. As root, it checks that setpriv exists and can run
// commands as the user, and that the user can reach the emulator. It then picks a place the user
// can search, and a pwfile the user can run there. Any failure leaves its reason in unavailable_.
unprivileged_user::unprivileged_user()
{
    if (geteuid() != 0)
        return;
    if (std::string_view(SETPRIV).empty()) {
        unavailable_ = "setpriv is needed to drop root's privileges";
        return;
    }
    const std::string who = "user " + std::to_string(uid);
    if (!may("/", 'e')) {
        unavailable_ = "setpriv cannot run a command as " + who + " here";
        return;
    }
    // The emulator opens pwfile, and the target's libraries, as the user.
    for (std::size_t i = 0; i < emulator.size(); i++)
        if (emulator[i].starts_with("/") &&
            !may(emulator[i], i == 0 ? 'x' : 'e')) {
            unavailable_ = who + " cannot reach " + emulator[i] +
                           ", which the emulator needs";
            return;
        }
    // A build tree or $TMPDIR that the user can reach is used as it is.
    // A copy of pwfile is run where it could not be reached, or where it
    // is on a file system mounted noexec.
    const char run = emulator.empty() ? 'x' : 'r';
    const std::vector<std::string> places = {temporary_directory(), "/tmp",
                                             "/var/tmp", "/dev/shm"};
    // For each place the user can search, the built pwfile is tried first. If that fails, a copy
    // is made in a fresh 0755 directory there. If the copy cannot run either, as on a noexec
    // mount, it is dropped with its directory, and the next place is tried.
    for (const auto &place : places) {
        if (!may(place, 'x'))
            continue;
        place_ = place;
        if (may(PWFILE_BINARY, run))
            return;
        copy_.emplace(place);
        if (chmod(copy_->path().c_str(), 0755) != 0)
            ADD_FAILURE() << copy_->path() << ": " << std::strerror(errno);
        program_ = *copy_ / "pwfile";
        write_file(program_, read_file(PWFILE_BINARY), 0755);
        if (may(program_, run))
            return;
        copy_.reset();
    }
    // No place worked, so the defaults are restored with the reason.
    place_ = temporary_directory();
    program_ = PWFILE_BINARY;
    unavailable_ = who + " can neither reach pwfile where it was built (" +
                   PWFILE_BINARY +
                   ") nor run a copy in any of $TMPDIR, /tmp, /var/tmp and "
                   "/dev/shm";
}

// Example: access 'x' runs "test -x path" as the user. A spawn that failed leaves status at -1,
// which counts as refused.
bool unprivileged_user::may(const std::string &path, char access) const
{
    // Asked of the kernel by test(1) run as the user, so that every
    // directory on the way, ACLs and a noexec mount count. Not by a child
    // of the tests that becomes the user: under qemu-user a forked child
    // hangs in setresuid.
    std::vector<std::string> command = as_user();
    command.insert(command.end(), {"test", std::string{'-', access}, path});
    auto argv = c_strings(command);
    pid_t pid = -1;
    int status = -1;
    const int error =
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(error, 0) << SETPRIV << ": " << std::strerror(error);
    if (error == 0) {
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
    return status == 0;
}

// The setpriv command goes after the caller's wrapper and before the emulator and program that
// start_pwfile appends, so the emulator runs as the user too. The program is swapped for the copy
// only where the caller kept the default.
run_options unprivileged_user::options(run_options o) const
{
    if (geteuid() != 0)
        return o;
    if (o.program == PWFILE_BINARY)
        o.program = program_;
    const auto setpriv = as_user();
    o.wrapper.insert(o.wrapper.end(), setpriv.begin(), setpriv.end());
    return o;
}

// Sets the real and effective user and group, and clears the supplementary groups, so that none of
// root's groups remain.
std::vector<std::string> unprivileged_user::as_user() const
{
    return {SETPRIV, "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(gid), "--clear-groups"};
}

// lchown: a symbolic link itself changes owner, not what it leads to.
void unprivileged_user::give(const std::string &path) const
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

namespace {

// The number of the initial user namespace's file in /proc/PID/ns, which
// the kernel fixes (PROC_USER_INIT_INO).
constexpr ino_t initial_user_namespace = 0xEFFFFFFD;

} // namespace

// Returns "" once the lock is held. The lock lasts as long as fd_ stays open, which is until the
// destructor runs. On failure, the reason is returned and fd_ is -1. A shared lock needs no
// namespace check, since it only keeps exclusive holders out.
std::string settings_lock::take(kind how)
{
    // The settings are the machine's, and so must the lock be. A file
    // under /proc/sys is not: a chroot or container that mounts /proc anew
    // reaches another file for the same setting, and a lock on one leaves
    // the other free. Only the machine's root can change the settings, and
    // it runs in the initial user namespace, whose file is one whichever
    // /proc leads to it. A run in a user namespace of its own (unshare -r
    // as root may still change them) is refused the exclusive lock.
    fd_ = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return std::string("the lock on the kernel's protections of sticky "
                           "directories is taken on /proc/self/ns/user, "
                           "which cannot be opened: ") +
               std::strerror(errno);
    struct stat st {};
    if (how == kind::exclusive &&
        (fstat(fd_, &st) != 0 || st.st_ino != initial_user_namespace)) {
        close(fd_);
        fd_ = -1;
        return "this runs in a user namespace of its own, where a lock "
               "cannot keep out the runs outside it that change the same "
               "kernel settings";
    }
    const int operation = how == kind::shared ? LOCK_SH : LOCK_EX;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    // Tried without blocking every 20 ms, with an interrupted try retried, until wait_seconds have
    // passed.
    while (flock(fd_, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const std::string why = std::strerror(errno);
            close(fd_);
            fd_ = -1;
            return "the lock on the kernel's protections of sticky "
                   "directories cannot be taken: " +
                   why;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd_);
            fd_ = -1;
            return "another test run held the lock on the kernel's "
                   "protections of sticky directories (fs.protected_regular "
                   "and fs.protected_fifos) for all of the " +
                   std::to_string(wait_seconds) + " s that this one waited";
        }
        usleep(20000);
    }
    return "";
}

settings_lock::~settings_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

// At least four octal digits: 0600 gives "0600", and a type bit such as 010000 gives "10000".
std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Only the permission, setuid, setgid and sticky bits of what path leads to, after following
// links.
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

// stat follows links. If it fails, the failure is reported and every fact is zero.
file_facts facts_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid, st.st_nlink};
}
