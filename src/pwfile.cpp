// SPDX-License-Identifier: ISC
// pwfile: write a fresh random password of letters and digits into a file.
//
// Usage: pwfile PATH
//
// Every argument is a path, never an option. Nothing is printed; the outcome
// is the file and the exit status.

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

constexpr std::string_view password_alphabet = "abcdefghijklmnopqrstuvwxyz"
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                               "0123456789";
constexpr std::size_t password_length = 10;

constexpr bool holds_each_alphanumeric_once(std::string_view alphabet)
{
    std::array<int, 128> seen{};
    for (const char c : alphabet) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') ||
                                  (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9');
        if (!alphanumeric || seen[static_cast<unsigned char>(c)]++ != 0)
            return false;
    }
    return alphabet.size() == 62;
}
static_assert(holds_each_alphanumeric_once(password_alphabet));

// A random byte is uniform on [0, 256). Below rejection_limit = 4 * 62 each
// symbol is the remainder of exactly four bytes, so an accepted byte picks
// every symbol with chance 4/248; the 256 % 62 = 8 bytes above are redrawn.
constexpr unsigned rejection_limit = 256 - 256 % password_alphabet.size();
static_assert(rejection_limit == 4 * 62 && 256 - rejection_limit < 62,
              "248 is the largest multiple of 62 that a byte can reach");

// One request nearly always suffices: 32 bytes hold fewer than ten accepted
// ones with a chance below 1e-27. getentropy serves at most 256 a request.
constexpr std::size_t entropy_request = 32;
static_assert(entropy_request >= password_length && entropy_request <= 256);

// Bytes left over once the last symbol is drawn are dropped.
bool draw_password(std::span<char, password_length> password)
{
    auto next = password.begin();
    while (next != password.end()) {
        // Left unset: getentropy fills it before any byte is read, and
        // zeroing it would cost a memset import on some targets.
        std::array<unsigned char, entropy_request> bytes;
        if (getentropy(bytes.data(), bytes.size()) != 0)
            return false;
        for (const unsigned char byte : bytes)
            if (byte < rejection_limit && next != password.end())
                *next++ = password_alphabet[byte % password_alphabet.size()];
    }
    return true;
}

// fsync fails with EINVAL for what cannot be synced, such as /dev/null, a
// terminal, a pipe or, on some file systems, a directory: such a file is
// done once it is written. A regular file that fails so is not on disk.
bool sync_file(int fd)
{
    struct stat st;
    return fsync(fd) == 0 ||
           (errno == EINVAL && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode));
}

// Success means the bytes reached the file and, where it has any, stable
// storage.
bool store_password(int fd, std::string_view password)
{
    return write(fd, password.data(), password.size()) ==
               static_cast<ssize_t>(password.size()) &&
           sync_file(fd);
}

// Every open is an openat, relative to the working directory where no
// other is held: one symbol to look up at start-up serves them all.

constexpr mode_t owner_only = S_IRUSR | S_IWUSR;

// A directory held to make, link and sync a new name in, and whether it
// could be opened for reading: only then can it be synced itself.
struct held_directory {
    int fd;
    bool readable;
};

// Opens the directory that holds the last name of path: everything up to
// its last slash ("/" for "/name"), or "." if it has none; name is set to
// that last name. One loop scans and copies it onto the stack: memcpy into
// the array, with a length known only at run time, is a call that
// _FORTIFY_SOURCE cannot check, and strlen or strrchr would each cost a
// symbol lookup at start-up. A directory the user may search but not read
// is held by its path alone. An opened path is shorter than PATH_MAX; for a
// longer one fd is -1.
held_directory open_directory_of(const char *path, const char *&name)
{
    std::array<char, PATH_MAX> copy;
    char *out = copy.data();
    char *end = copy.data(); // just past the last slash copied
    name = path;
    for (const char *in = path; *in != '\0'; in++) {
        if (out == copy.data() + copy.size() - 1)
            return {-1, false};
        *out++ = *in;
        if (*in == '/') {
            end = out;
            name = in + 1;
        }
    }
    *end = '\0';
    const char *directory_path = end == copy.data() ? "." : copy.data();
    const int fd = openat(AT_FDCWD, directory_path, O_RDONLY | O_DIRECTORY);
    if (fd != -1 || errno != EACCES)
        return {fd, true};
    return {openat(AT_FDCWD, directory_path, O_PATH | O_DIRECTORY), false};
}

// The path by which /proc names what descriptor fd refers to: linkat gives
// an unnamed file a name through it, as any user may, on kernels before
// 6.10, where only a privileged process may link the descriptor itself.
constexpr std::size_t proc_path_size = 32;
std::array<char, proc_path_size> proc_path_of(int fd)
{
    constexpr std::string_view prefix = "/proc/self/fd/";
    static_assert(prefix.size() + 10 + 1 <= proc_path_size,
                  "the prefix, the ten digits of the largest int, and a NUL");
    // Left unset but for those: zeroing it would cost a memset import on
    // some targets.
    std::array<char, proc_path_size> path;
    char *out = std::copy(prefix.begin(), prefix.end(), path.data());
    int digits = 1;
    for (int rest = fd; rest >= 10; rest /= 10)
        digits++;
    out += digits;
    *out = '\0';
    for (int rest = fd; digits-- > 0; rest /= 10)
        *--out = static_cast<char>('0' + rest % 10);
    return path;
}

// Not exit statuses: how a new name could not be made as asked.
constexpr int name_exists = -1;     // a name appeared meanwhile
constexpr int no_unnamed_file = -2; // the system cannot make or link one

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in directory leads, without a symbolic link, to the file
// open on fd: what this run made there is then its own to remove.
bool names_file(int directory, const char *name, int fd)
{
    struct stat named;
    struct stat file;
    return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &file) == 0 && same_inode(named, file);
}

// Gives the unnamed file fd the name in directory. A link never replaces
// a name, so a name made meanwhile gives EEXIST. The descriptor is linked
// itself where the kernel lets the file's opener do so (Linux 6.10 on; for
// older ones only with CAP_DAC_READ_SEARCH, else ENOENT), and otherwise
// through /proc, which any user may use. A /proc that is not the kernel's
// could lead the link to another file: so that link is kept only where
// the name then leads to this one.
int link_file(int fd, const held_directory &directory, const char *name)
{
    if (linkat(fd, "", directory.fd, name, AT_EMPTY_PATH) == 0)
        return EX_OK;
    if (errno == EEXIST)
        return name_exists;
    if (errno != ENOENT)
        return EX_CANTCREAT;
    if (linkat(AT_FDCWD, proc_path_of(fd).data(), directory.fd, name,
               AT_SYMLINK_FOLLOW) != 0) {
        struct stat proc;
        if (errno == EEXIST)
            return name_exists;
        if (errno == ENOENT &&
            fstatat(AT_FDCWD, "/proc/self/fd", &proc, 0) != 0)
            return no_unnamed_file;
        return EX_CANTCREAT;
    }
    if (names_file(directory.fd, name, fd))
        return EX_OK;
    static_cast<void>(unlinkat(directory.fd, name, 0));
    return EX_CANTCREAT;
}

// Syncs a name made in directory: with the directory itself where it
// could be opened for reading, else with the whole file system that holds
// the file fd, the directory included.
bool sync_directory(const held_directory &directory, int fd)
{
    return directory.readable ? sync_file(directory.fd) : syncfs(fd) == 0;
}

// Makes a new name appear with the whole password in it, or not at all: the
// file is made unnamed in directory, written and synced, and only then
// linked there. The link changes the file's link count as well as the
// directory, so both are synced afterwards: ext4 without a journal loses
// the name otherwise. Only EOPNOTSUPP, and EISDIR or EINVAL from kernels
// that know no O_TMPFILE, say that the file system cannot make such a
// file; any other failure is the run's.
int create_whole(const held_directory &directory, const char *name,
                 std::string_view password)
{
    const int fd = openat(directory.fd, ".", O_RDWR | O_TMPFILE, owner_only);
    if (fd == -1)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL
                   ? no_unnamed_file
                   : EX_CANTCREAT;
    int status = store_password(fd, password) ? link_file(fd, directory, name)
                                              : EX_IOERR;
    if (status == EX_OK && !(sync_file(fd) && sync_directory(directory, fd)))
        status = EX_IOERR;
    // A named file that fails to close may not hold what was written.
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Makes the name at once, where no unnamed file can be made or linked:
// exclusively, so that nothing that another made meanwhile is replaced,
// and for the owner alone. Where the password then fails to reach the
// disk, the name this run made is removed, if it still leads to its file,
// so that no empty file is left for a password.
int create_at_once(const held_directory &directory, const char *name,
                   std::string_view password)
{
    const int fd = openat(directory.fd, name,
                          O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, owner_only);
    if (fd == -1)
        return errno == EEXIST ? name_exists : EX_CANTCREAT;
    int status = EX_OK;
    if (!store_password(fd, password)) {
        if (names_file(directory.fd, name, fd))
            static_cast<void>(unlinkat(directory.fd, name, 0));
        status = EX_IOERR;
    } else if (!sync_directory(directory, fd)) {
        status = EX_IOERR;
    }
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Makes the name that path gives, which led nowhere when it was looked up,
// in the directory that holds it. A symbolic link there, leading nowhere
// yet, is not this run's to make: it is found before anything is written,
// so that the password touches no file system but the one the link leads
// to. So is a name that appeared meanwhile: for both, name_exists.
int create_new(const char *path, std::string_view password)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return name_exists;
    if (errno != ENOENT)
        return EX_CANTCREAT;
    const char *name = nullptr;
    const held_directory directory = open_directory_of(path, name);
    // A path that ends in a slash names a directory, which no file can be.
    if (directory.fd == -1 || *name == '\0') {
        if (directory.fd != -1)
            close(directory.fd);
        return EX_CANTCREAT;
    }
    int status = create_whole(directory, name, password);
    if (status == no_unnamed_file)
        status = create_at_once(directory, name, password);
    // A failed close of the directory fails the run too: what it lost, if
    // anything, cannot be told.
    return close(directory.fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Rewrites what path leads to in place, as fopen's "w+" opens it: held is
// what the name led to, if anything, opened with O_PATH. The file keeps
// its inode, mode and owner. It is opened with O_CREAT all the same: in a
// sticky directory such as /tmp the kernel then refuses a file or FIFO
// that another user planted there (fs.protected_regular and
// fs.protected_fifos), as it refuses a shell's redirection.
int rewrite(const char *path, int held, std::string_view password)
{
    // What the name leads to is held until the open below has found it, so
    // that it cannot give way to a file that the open makes. If the open
    // finds another file, or the name led nowhere (a symbolic link to
    // nothing, or a name that vanished), the open may have made it,
    // wherever the path led, and that name is synced with the whole file
    // system: fsync of a file does not cover the entry that names it.
    // The stat buffers here and in sync_file are read only once fstat has
    // filled them; zeroing them would cost a memset import on some targets.
    struct stat found;
    const bool exists = held != -1 && fstat(held, &found) == 0;
    // Opened for reading too, a FIFO would not wait for a reader, and the
    // password would be lost unread; for writing alone the open waits, as
    // a shell's redirection does.
    const int access = exists && S_ISFIFO(found.st_mode) ? O_WRONLY : O_RDWR;
    const int fd = openat(AT_FDCWD, path, access | O_NOCTTY | O_CREAT | O_TRUNC,
                          owner_only);
    // A descriptor of a path alone has nothing to lose in its close.
    if (held != -1)
        close(held);
    if (fd == -1)
        return EX_CANTCREAT;
    struct stat opened;
    // The open may have emptied the file: from here on, a failure is the
    // write's.
    int status = EX_IOERR;
    if (fstat(fd, &opened) == 0) {
        // A FIFO put in place of a regular file meanwhile was opened for
        // reading too, and so did not wait: it is refused rather than
        // written for nobody. Its open changed nothing.
        if (access == O_RDWR && S_ISFIFO(opened.st_mode))
            status = EX_CANTCREAT;
        else if (store_password(fd, password) &&
                 ((exists && same_inode(opened, found)) || syncfs(fd) == 0))
            status = EX_OK;
    }
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return EX_USAGE;

    // A write past the file size limit, or into a FIFO whose reader has
    // gone, then fails (EFBIG, EPIPE) and the run says so in its status,
    // rather than being killed by the signal.
    // signal fails only for a signal that cannot be caught or ignored.
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
    static_cast<void>(signal(SIGPIPE, SIG_IGN));

    // The NUL after the symbols never reaches the file.
    std::array<char, password_length + 1> password{};
    if (!draw_password(std::span(password).first<password_length>()))
        return EX_OSERR;
    const std::string_view symbols(password.data(), password_length);
    const char *path = argv[1];

    // What the name leads to, if anything, is held first. An existing name
    // is rewritten in place, and a name that leads nowhere yet is made
    // whole. Any other failure (a directory on the way that the user may
    // not search, a loop of links) would fail a create too.
    int held = openat(AT_FDCWD, path, O_PATH);
    if (held == -1 && errno != ENOENT)
        return EX_CANTCREAT;
    if (held == -1) {
        const int status = create_new(path, symbols);
        if (status != name_exists)
            return status;
        held = openat(AT_FDCWD, path, O_PATH);
        if (held == -1 && errno != ENOENT)
            return EX_CANTCREAT;
    }
    return rewrite(path, held, symbols);
}
