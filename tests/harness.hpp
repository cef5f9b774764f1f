// SPDX-License-Identifier: ISC
// Runs the built pwfile as a child process, and looks at what it left.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The symbols of a password, in the order that random bytes map to them.
constexpr std::string_view alphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// How a run ended: pwfile's own statuses (those of <sysexits.h>), or
// 128 + the number of the signal that killed it.
enum class exit_status : int {
    ok = 0,
    usage = 64,
    oserr = 71,
    cantcreat = 73,
    ioerr = 74,
};
// Each status that the tests hold pwfile to, with its name in <sysexits.h>:
// the manual page and the README list these and no others.
struct named_status {
    exit_status status;
    std::string_view name;
};
constexpr std::array<named_status, 5> exit_statuses = {{
    {exit_status::ok, "EX_OK"},
    {exit_status::usage, "EX_USAGE"},
    {exit_status::oserr, "EX_OSERR"},
    {exit_status::cantcreat, "EX_CANTCREAT"},
    {exit_status::ioerr, "EX_IOERR"},
}};
void PrintTo(exit_status status, std::ostream *out);

// A run takes milliseconds; sanitizers make it some times slower, and
// qemu-user, which translates the program as it starts, tens of times: on
// a machine running eight times as many programs as it has processors,
// emulated runs took over 10 s.
#ifdef PWFILE_SANITIZE
constexpr int native_time_limit_seconds = 30;
#else
constexpr int native_time_limit_seconds = 10;
#endif
constexpr int default_time_limit_seconds =
    std::initializer_list<std::string_view> PWFILE_EMULATOR.size() == 0
        ? native_time_limit_seconds
        : 6 * native_time_limit_seconds;

// The emulator that runs pwfile where it was built for another architecture
// (CMAKE_CROSSCOMPILING_EMULATOR), empty where it runs natively. Every run
// goes through it, after the run's wrapper. A tool that watches a run, such
// as strace or valgrind, would watch the emulator, not pwfile.
inline const std::vector<std::string> emulator = PWFILE_EMULATOR;

struct run_options {
    // The program under test; another only where pwfile is compared with it.
    std::string program = PWFILE_BINARY;
    // Put before pwfile on the command line, e.g. strace or setpriv.
    std::vector<std::string> wrapper;
    // The child's whole environment.
    std::vector<std::string> environment;
    mode_t umask = 022;
    std::string directory = ".";
    // The largest file the run may write, as `ulimit -f` sets it: a write
    // past it is cut short, or raises SIGXFSZ, whose default kills the run
    // unless it ignores the signal. The run starts, as from a shell, with
    // SIGXFSZ and SIGPIPE at their defaults.
    rlim_t file_size_limit = RLIM_INFINITY;
    // The most descriptors the run may have open, as `ulimit -n` sets it.
    rlim_t descriptor_limit = RLIM_INFINITY;
    // Descriptors 3 on, this many, left open on /dev/null, as a caller may
    // leave them: the run's own descriptors then come after them. None by
    // default, whatever the test runner has open.
    int inherited_descriptors = 0;
    // A run that takes longer is killed and fails its test, so that a fault
    // that loops forever stops one test at once, not the whole suite.
    int time_limit_seconds = default_time_limit_seconds;
};

// A run started and not yet waited for.
struct child {
    pid_t pid = -1;
    int output = -1, errors = -1, input = -1;
    int time_limit_seconds = default_time_limit_seconds;
};

// Every run is checked to print nothing and to leave standard input unread.
exit_status run_pwfile(const std::vector<std::string> &args,
                       const run_options &options = {});
// Runs pwfile on each path, at most at_once at a time, checks that each
// run succeeded, and returns what each path then holds.
std::vector<std::string> run_each(const std::vector<std::string> &paths,
                                  std::size_t at_once,
                                  const run_options &options = {});
// The same, with every run started at once.
std::vector<std::string> run_together(const std::vector<std::string> &paths);

// A system call of a run, aimed at as strace's inject=...:when= counts
// calls: its name, and its place among the calls of that name that its
// process made, those of a wrapper before it started pwfile included.
struct call_aim {
    std::string name;
    std::size_t when = 0; // 0 aims at every call of the name
};

// A run of pwfile that strace holds stopped right after a call, so that
// whatever the test does meanwhile falls between that call and the next.
// The call is aimed at in the trace of an earlier run of the same case;
// action may add an error, so that the call fails without being made. log
// is strace's, a file the test may use. The run's options may add a
// wrapper (setpriv, setsid) between strace and pwfile, and strace_options
// faults in calls of other names.
struct held_run {
    child tracer;   // strace, which the harness started
    pid_t pwfile{}; // the process that strace holds
};
held_run start_held(const std::vector<std::string> &args, const call_aim &at,
                    const std::string &log, run_options options = {},
                    const std::string &action = "",
                    const std::vector<std::string> &strace_options = {});
exit_status release(held_run &run);

// What a command prints on standard output; it is run without a shell, so
// its arguments may hold any byte.
std::string output_of(const std::vector<std::string> &command);
// The names of the functions and objects that an ELF file imports, without
// their versions.
std::set<std::string> imports_of(const std::string &file);

// A system call of a run, as strace saw it.
struct traced_call {
    pid_t pid = 0;
    std::string name;
    // Each argument as strace wrote it, but a string unquoted, and a
    // descriptor (AT_FDCWD too) replaced by the path of the file or
    // directory that it refers to.
    std::vector<std::string> args;
    // An open's O_ flags, without O_LARGEFILE: a 32-bit process opens every
    // file with it, a 64-bit one need not.
    std::set<std::string> flags;
    // The mode that an open gives a file it makes, where it passes one.
    std::optional<mode_t> mode;
    // What it returned: "3", "0x7f5e8c3a2000", "-1 EEXIST (File exists)",
    // "?"; then as a number, and the name of the error, if it failed.
    std::string result;
    long long value = 0;
    std::string error;
    // The path of what the descriptor it returned refers to.
    std::string returned_path;
    // For a call on a descriptor, its first argument: the path of what it
    // refers to, as in args, and the index in the same trace of the call
    // that returned it, if any.
    std::string fd_path;
    std::optional<std::size_t> opened_at;
    // strace stopped the process right after this call (inject=...:signal=).
    bool stopped = false;

    bool succeeded() const
    {
        return error.empty();
    }
    bool is_open() const
    {
        return name == "open" || name == "openat" || name == "openat2" ||
               name == "creat";
    }
    // The path that an open names, as the program spelled it.
    std::string named_path() const;
};
void PrintTo(const traced_call &call, std::ostream *out);
// The calls, one a line, for a test's message.
std::string listing(const std::vector<traced_call> &calls);

// Why strace cannot show here what pwfile itself does, or "" where it can.
std::string why_strace_cannot_watch();
// The command that runs strace on a program put after it, with options
// such as "-e", "inject=...", so that read_trace can read log.
std::vector<std::string>
strace_command(const std::string &log,
               const std::vector<std::string> &options = {});
// The calls in the log, in order: those that strace has finished writing,
// so that a log may be read while the run goes on.
std::vector<traced_call> read_trace(const std::string &log);
// The same, of a log's text.
std::vector<traced_call> parse_trace(std::string_view text);
// The calls that open a file, in strace's syntax for a set of calls: open,
// openat, openat2 and creat, those of them that this architecture has.
constexpr std::string_view traced_opens = "/^(creat|open(at2?)?)$";

// The index in calls of the first call that pwfile itself made, past the
// exec that started it under whatever wrapper ran first.
std::size_t start_of_pwfile(const std::vector<traced_call> &calls);
// The calls of pwfile itself, from that first call on; their opened_at
// counts from there, too.
std::vector<traced_call> calls_of_pwfile(const std::vector<traced_call> &all);
// The call at index of calls, aimed at as strace counts it.
call_aim aim_at(const std::vector<traced_call> &calls, std::size_t index);
// The call that pwfile made right before its first write: a run held
// after it has opened what it is to write, and written nothing.
call_aim just_before_the_write(const std::vector<traced_call> &calls);
// Whether call looks at what a path leads to, following links, and opens
// nothing that could be written: an open of the path alone (O_PATH), or,
// where the build has no such open, a stat.
bool is_lookup(const traced_call &call);
// The call in which pwfile first looked at what its path leads to: a run
// held there has opened nothing to write yet.
call_aim just_after_the_lookup(const std::vector<traced_call> &calls);
// strace's options that make the aimed call do action instead, or as well:
// "error=EIO", "retval=5", "signal=SIGSTOP".
std::vector<std::string> inject(const call_aim &at, const std::string &action);

// Runs pwfile under strace, with strace's options added, and returns what
// it did.
struct traced_run {
    exit_status status;
    std::vector<traced_call> calls;
};
traced_run trace_pwfile(const std::vector<std::string> &args,
                        run_options options = {},
                        const std::vector<std::string> &strace_options = {});

// Whether two paths lead to one file or directory, however spelled.
bool same_file(const std::string &a, const std::string &b);

// Whether pwfile makes files without a name (O_TMPFILE) in directory dir:
// where this build asks for them and the file system makes them there, for
// whoever runs the test.
bool makes_unnamed_files(const std::string &dir);

// A character device for a run to write to, as the host's at host
// (/dev/null, /dev/full) is, made as a node of the test's own at path: run
// as root, a pwfile that goes wrong could remove the host's node, which the
// whole machine uses. A user who may not make one cannot remove the host's
// either, and is given the host's. Returns the path to write, or "" with
// why_not set where no such device can be written here.
std::string device_to_write(const std::string &host, const std::string &path,
                            std::string &why_not);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents,
                mode_t mode = 0644);
bool exists(const std::string &path);

// The directory for temporary files: $TMPDIR, else /tmp.
std::string temporary_directory();

// A fresh directory, removed with all it holds when the test ends, whatever
// modes the test left on what it holds.
class scratch_dir {
  public:
    explicit scratch_dir(const std::string &parent = temporary_directory());
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const
    {
        return path_;
    }
    std::string operator/(const std::string &name) const;

  private:
    std::string path_;
};

// Ten bytes, each an ASCII letter or digit, and nothing else.
bool is_password(const std::string &text);

// A mode in octal, as chmod writes it: "0600".
std::string octal(mode_t mode);
std::string mode_of(const std::string &path);

// A listing of everything below dir: names, types, modes, owners, sizes and
// file contents. Equal listings mean nothing was created or changed.
std::string describe_tree(const std::string &dir);

struct file_facts {
    ino_t inode;
    mode_t mode; // permission bits only
    uid_t owner;
    gid_t group;
    nlink_t links;
    bool operator==(const file_facts &) const = default;
};
void PrintTo(const file_facts &facts, std::ostream *out);
file_facts facts_of(const std::string &path);

// Run as root, a check of permissions would pass vacuously: root may open
// any file. Such checks run as this unprivileged user instead, for real.
// Where root's build tree or $TMPDIR lies in a directory that only root may
// search (a home of mode 0700, libpam-tmpdir's /tmp/user/0), the user could
// reach neither: its runs then take a copy of pwfile, and the tests their
// scratch directories, from the first of $TMPDIR, /tmp, /var/tmp and
// /dev/shm where the user can reach and run what it needs.
class unprivileged_user {
  public:
    unprivileged_user();
    unprivileged_user(const unprivileged_user &) = delete;
    unprivileged_user &operator=(const unprivileged_user &) = delete;

    const uid_t uid = geteuid() == 0 ? 65534 : geteuid();
    const gid_t gid = geteuid() == 0 ? 65534 : getegid();
    // Why pwfile cannot run as the user here, or "" where it can.
    const std::string &unavailable() const
    {
        return unavailable_;
    }
    // Where to make the scratch directories that the user's runs reach.
    const std::string &place() const
    {
        return place_;
    }
    // Runs as the user: with setpriv, wrapped by whatever wrapper is given.
    run_options options(run_options o = {}) const;
    void give(const std::string &path) const;

  private:
    // setpriv, to run the command that follows as the user.
    std::vector<std::string> as_user() const;
    // Whether path passes test(1)'s -e, -r or -x for the user.
    bool may(const std::string &path, char access) const;

    std::string unavailable_;
    std::string place_ = temporary_directory();
    std::string program_ = PWFILE_BINARY;
    std::optional<scratch_dir> copy_;
};

// Why a test that changes the machine (mounts, loop devices, kernel
// settings) may not run, or "" where it was asked for: the tests' plain run
// changes nothing outside the build tree. The shell tests'
// require_root_tests (shell_checks.sh) gives the same reason.
std::string root_tests_refused();

// The kernel's protections of files in sticky directories
// (fs.protected_regular and fs.protected_fifos) take part in whether an open
// is let through, and the shared directory tests change them for the whole
// machine. Those tests hold this lock exclusively meanwhile; tests whose
// outcome the settings could change hold it shared.
class settings_lock {
  public:
    enum class kind { shared, exclusive };
    // Long enough for every other run's tests of the settings, under an
    // emulator and sanitizers too, to end.
    static constexpr int wait_seconds = 300;

    settings_lock() = default;
    ~settings_lock();
    settings_lock(const settings_lock &) = delete;
    settings_lock &operator=(const settings_lock &) = delete;
    // Takes the lock, waiting wait_seconds at most: "" once it is held,
    // else why it is not.
    std::string take(kind how);

  private:
    int fd_ = -1;
};
