// SPDX-License-Identifier: ISC
// pwfile: write a fresh random password of letters and digits into a file.
//
// Usage: pwfile PATH
//
// Every argument is a path, never an option. Nothing is printed; the outcome
// is the file and the exit status.
//
// The build's feature checks (PWFILE_HAVE_*) pick the system's calls: Linux
// makes a new file unnamed and links it whole; elsewhere it is written
// under a temporary name first.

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
#ifdef PWFILE_HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif
#ifdef PWFILE_HAVE_O_TMPFILE
#include <sys/vfs.h>
#endif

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

// Fills symbols with symbols of the alphabet, each drawn independently and
// uniformly. Bytes left over once the last symbol is drawn are dropped.
bool draw_symbols(std::span<char> symbols)
{
    auto next = symbols.begin();
    while (next != symbols.end()) {
        // Left unset: getentropy fills it before any byte is read, and
        // zeroing it would cost a memset import on some targets.
        std::array<unsigned char, entropy_request> bytes;
        if (getentropy(bytes.data(), bytes.size()) != 0)
            return false;
        for (const unsigned char byte : bytes)
            if (byte < rejection_limit && next != symbols.end())
                *next++ = password_alphabet[byte % password_alphabet.size()];
    }
    return true;
}

// fsync fails with EINVAL for what cannot be synced, such as /dev/null, a
// terminal, a pipe or, on some file systems, a directory: such a file is
// done once it is written. A regular file that fails so is not on disk.
// macOS's fsync leaves the data in the drive's cache, which F_FULLFSYNC
// flushes too; only a file system that refuses it (a network one, say)
// gets fsync alone.
bool sync_file(int fd)
{
#ifdef PWFILE_HAVE_F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
    if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY)
        return false;
#endif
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

// Whether the file open on fd holds less than a whole password: no other
// run can have reported it written, for each writes its whole password at
// once before it reports anything.
bool holds_no_whole_password(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size < off_t{password_length};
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

// Copies into copy everything of path up to its last slash ("/" for
// "/name"), or "." if it has none, and returns it; name is set to the last
// name of path. One loop scans and copies: memcpy into the array, with a
// length known only at run time, is a call that _FORTIFY_SOURCE cannot
// check, and strlen or strrchr would each cost a symbol lookup at start-up.
// A directory longer than PATH_MAX gives nullptr.
const char *directory_of(const char *path, std::span<char, PATH_MAX> copy,
                         const char *&name)
{
    char *out = copy.data();
    char *end = copy.data(); // just past the last slash copied
    name = path;
    for (const char *in = path; *in != '\0'; in++) {
        if (out == copy.data() + copy.size() - 1)
            return nullptr;
        *out++ = *in;
        if (*in == '/') {
            end = out;
            name = in + 1;
        }
    }
    *end = '\0';
    return end == copy.data() ? "." : copy.data();
}

// Opens the directory that holds the last name of path, and sets name to
// that last name. A directory the user may search but not read is held by
// its path alone, where the system can also sync the file system that
// holds it; for one it cannot hold so, or a path of PATH_MAX or more, fd is
// -1: a name made there could not be synced.
held_directory open_directory_of(const char *path, const char *&name)
{
    std::array<char, PATH_MAX> copy;
    const char *directory_path = directory_of(path, copy, name);
    if (directory_path == nullptr)
        return {-1, false};
    const int fd = openat(AT_FDCWD, directory_path, O_RDONLY | O_DIRECTORY);
#if defined(PWFILE_HAVE_O_PATH) && defined(PWFILE_HAVE_SYNCFS)
    if (fd == -1 && errno == EACCES)
        return {openat(AT_FDCWD, directory_path, O_PATH | O_DIRECTORY), false};
#endif
    return {fd, true};
}

// Not exit statuses: how a name could not be made as asked.
constexpr int name_changed = -1;    // a name appeared or vanished meanwhile
constexpr int no_unnamed_file = -2; // the system cannot make or link one
constexpr int no_hard_link = -3;    // the file system cannot link a file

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

// Syncs a name made in directory: with the directory itself where it
// could be opened for reading, else with the whole file system that holds
// the file fd, the directory included.
bool sync_directory(const held_directory &directory, int fd)
{
#ifdef PWFILE_HAVE_SYNCFS
    return directory.readable ? sync_file(directory.fd) : syncfs(fd) == 0;
#else
    static_cast<void>(fd);
    return directory.readable && sync_file(directory.fd);
#endif
}

// After a link, the file's link count has changed as well as the
// directory, so both are synced: ext4 without a journal loses the name
// otherwise.
bool sync_link(const held_directory &directory, int fd)
{
    return sync_file(fd) && sync_directory(directory, fd);
}

#ifdef PWFILE_HAVE_O_TMPFILE
// Gives the unnamed file fd the name in directory. A link never replaces
// a name, so a name made meanwhile gives EEXIST. The descriptor is linked
// itself where the kernel lets the file's opener do so (Linux 6.10 on; for
// older ones only with CAP_DAC_READ_SEARCH, else ENOENT), and otherwise
// through /proc/self/fd, which any user may use. That way is taken only
// where /proc/self/fd is the kernel's own: a file system mounted there
// could lead the link to another file.
int link_file(int fd, const held_directory &directory, const char *name)
{
#ifdef PWFILE_HAVE_AT_EMPTY_PATH
    if (linkat(fd, "", directory.fd, name, AT_EMPTY_PATH) == 0)
        return EX_OK;
    if (errno == EEXIST)
        return name_changed;
    if (errno != ENOENT)
        return EX_CANTCREAT;
#endif
    // PROC_SUPER_MAGIC of <linux/magic.h>, which a C library's own headers
    // (musl's) may leave out.
    constexpr long procfs_magic = 0x9fa0;
    const int proc = openat(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY);
    // Only a /proc that is missing says that the way is not there.
    if (proc == -1 && errno != ENOENT)
        return EX_CANTCREAT;
    struct statfs kind;
    const bool procfs =
        proc != -1 && fstatfs(proc, &kind) == 0 && kind.f_type == procfs_magic;
    // The descriptor's number, in decimal: at most ten digits.
    std::array<char, 11> number;
    char *out = number.data();
    int digits = 1;
    for (int rest = fd; rest >= 10; rest /= 10)
        digits++;
    out += digits;
    *out = '\0';
    for (int rest = fd; digits-- > 0; rest /= 10)
        *--out = static_cast<char>('0' + rest % 10);
    int status = no_unnamed_file;
    if (procfs) {
        if (linkat(proc, number.data(), directory.fd, name,
                   AT_SYMLINK_FOLLOW) == 0)
            status = EX_OK;
        else
            status = errno == EEXIST ? name_changed : EX_CANTCREAT;
    }
    // A descriptor of a path alone has nothing to lose in its close.
    if (proc != -1)
        close(proc);
    return status;
}

// Makes the file unnamed in directory, writes and syncs it, and only then
// links it there. Only EOPNOTSUPP, and EISDIR or EINVAL from kernels that
// know no O_TMPFILE, say that the file system cannot make such a file; any
// other failure is the run's.
int create_unnamed(const held_directory &directory, const char *name,
                   std::string_view password)
{
    const int fd = openat(directory.fd, ".", O_RDWR | O_TMPFILE, owner_only);
    if (fd == -1)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL
                   ? no_unnamed_file
                   : EX_CANTCREAT;
    int status = store_password(fd, password) ? link_file(fd, directory, name)
                                              : EX_IOERR;
    if (status == EX_OK && !sync_link(directory, fd))
        status = EX_IOERR;
    // A named file that fails to close may not hold what was written.
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}
#else
int create_unnamed(const held_directory &, const char *, std::string_view)
{
    return no_unnamed_file;
}
#endif

// The temporary name of a file written before it gets its own name: a
// fixed prefix, which says whose it is, and ten random symbols, which no
// other run guesses.
constexpr std::string_view temporary_prefix = ".pwfile-";
using temporary_name =
    std::array<char, temporary_prefix.size() + password_length + 1>;
// An exclusive create that finds its name taken draws another; so many
// taken names in a row are no accident.
constexpr int temporary_tries = 4;
// What a file system that cannot link a file says: EPERM (FAT), or
// EOPNOTSUPP, which is ENOTSUP on Linux but not on macOS.
constexpr std::array link_refused = {EPERM, EOPNOTSUPP, ENOTSUP};

// Makes the file under a temporary name of its own in directory, writes
// and syncs it, links it to name, and removes the temporary name: where
// no file can be made without a name, the name still appears only with
// the whole password. A link never replaces a name, so a name made
// meanwhile gives EEXIST. A file system that cannot link a file at all
// says so with EPERM (FAT) or EOPNOTSUPP. A crash may leave the temporary
// name, for the owner alone, with the password in it.
int create_linked(const held_directory &directory, const char *name,
                  std::string_view password)
{
    temporary_name temporary{};
    std::copy(temporary_prefix.begin(), temporary_prefix.end(),
              temporary.data());
    const auto random_part =
        std::span(temporary).subspan(temporary_prefix.size(), password_length);
    int fd = -1;
    for (int tries = 0; fd == -1 && tries < temporary_tries; tries++) {
        if (!draw_symbols(random_part))
            return EX_OSERR;
        fd = openat(directory.fd, temporary.data(),
                    O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, owner_only);
        if (fd == -1 && errno != EEXIST)
            return EX_CANTCREAT;
    }
    if (fd == -1)
        return EX_CANTCREAT;
    int status = EX_IOERR;
    if (store_password(fd, password)) {
        if (linkat(directory.fd, temporary.data(), directory.fd, name, 0) == 0)
            status = EX_OK;
        else if (errno == EEXIST)
            status = name_changed;
        else if (std::find(link_refused.begin(), link_refused.end(), errno) !=
                 link_refused.end())
            status = no_hard_link;
        else
            status = EX_CANTCREAT;
    }
    // Whatever happened, the temporary name goes; one that stays holds a
    // password, and the run cannot end as if it were not there.
    if (unlinkat(directory.fd, temporary.data(), 0) != 0)
        status = EX_IOERR;
    if (status == EX_OK && !sync_link(directory, fd))
        status = EX_IOERR;
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Makes the name at once, where the file system can link no file:
// exclusively, so that nothing that another made meanwhile is replaced,
// and for the owner alone. Where the password then fails to reach the
// disk, the name this run made is removed, if it still leads to its file
// and holds less than a whole password, so that no empty file is left
// for a password.
int create_at_once(const held_directory &directory, const char *name,
                   std::string_view password)
{
    const int fd = openat(directory.fd, name,
                          O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, owner_only);
    if (fd == -1)
        return errno == EEXIST ? name_changed : EX_CANTCREAT;
    int status = EX_OK;
    if (!store_password(fd, password)) {
        if (names_file(directory.fd, name, fd) && holds_no_whole_password(fd))
            static_cast<void>(unlinkat(directory.fd, name, 0));
        status = EX_IOERR;
    } else if (!sync_directory(directory, fd)) {
        status = EX_IOERR;
    }
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Makes the name that path gives, which led nowhere when it was looked up,
// with the whole password in it, or not at all, in the best way the system
// and the file system allow. A name that appeared meanwhile gives
// name_changed.
int create_new(const char *path, std::string_view password)
{
    const char *name = nullptr;
    const held_directory directory = open_directory_of(path, name);
    // A path that ends in a slash names a directory, which no file can be.
    if (directory.fd == -1 || *name == '\0') {
        if (directory.fd != -1)
            close(directory.fd);
        return EX_CANTCREAT;
    }
    int status = create_unnamed(directory, name, password);
    if (status == no_unnamed_file)
        status = create_linked(directory, name, password);
    if (status == no_hard_link)
        status = create_at_once(directory, name, password);
    // A failed close of the directory fails the run too: what it lost, if
    // anything, cannot be told.
    return close(directory.fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Links followed at most to find the name that an open made, as many as
// Linux follows in a path.
constexpr int most_links = 40;

// The name that an open of path makes where path leads nowhere: path
// itself, or where the symbolic links from path lead, in buffer. nullptr
// where it cannot be told.
const char *name_made_by_open(const char *path,
                              std::span<char, PATH_MAX> buffer)
{
    const char *current = path;
    for (int links = 0; links <= most_links; links++) {
        struct stat st;
        if (fstatat(AT_FDCWD, current, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return nullptr;
        if (!S_ISLNK(st.st_mode))
            return current;
        // A relative target is taken from the link's own directory, which
        // directory_of leaves in next, up to its last slash. next is this
        // function's own, so that _FORTIFY_SOURCE checks the read into it.
        std::array<char, PATH_MAX> next;
        const char *link_name = nullptr;
        if (directory_of(current, next, link_name) == nullptr)
            return nullptr;
        char *target = next.data();
        while (*target != '\0')
            target++;
        const auto room =
            static_cast<std::size_t>(next.data() + next.size() - target);
        const ssize_t size = readlinkat(AT_FDCWD, current, target, room);
        if (size <= 0 || static_cast<std::size_t>(size) >= room)
            return nullptr;
        target[size] = '\0';
        // Copied by pointer: a subscript that the compiler cannot bound is
        // checked under _GLIBCXX_ASSERTIONS, in a function that only the
        // C++ library has.
        const char *from = *target == '/' ? target : next.data();
        for (char *to = buffer.data(); (*to++ = *from++) != '\0';) {
        }
        current = buffer.data();
    }
    return nullptr;
}

// Syncs the name that an open of path made for the file fd, which a sync
// of the file does not cover: with the whole file system where the system
// can, else with the directory that holds it, where the name can be found
// there.
bool sync_name_made(const char *path, int fd)
{
#ifdef PWFILE_HAVE_SYNCFS
    static_cast<void>(path);
    return syncfs(fd) == 0;
#else
    std::array<char, PATH_MAX> buffer;
    const char *made = name_made_by_open(path, buffer);
    if (made == nullptr)
        return false;
    const char *name = nullptr;
    const held_directory directory = open_directory_of(made, name);
    if (directory.fd == -1)
        return false;
    const bool synced =
        names_file(directory.fd, name, fd) && sync_directory(directory, fd);
    return close(directory.fd) == 0 && synced;
#endif
}

// Removes the name that an open of path made for the file fd, where the
// password failed to reach it: if it still leads to that file, and the
// file holds less than a whole password, which no run reported written.
void remove_name_made(const char *path, int fd)
{
    std::array<char, PATH_MAX> buffer;
    const char *made = name_made_by_open(path, buffer);
    if (made != nullptr && names_file(AT_FDCWD, made, fd) &&
        holds_no_whole_password(fd))
        static_cast<void>(unlinkat(AT_FDCWD, made, 0));
}

// What a name led to when it was looked up. Where the system can, it is
// held by its path alone until the open that writes it, so that it cannot
// give way to a file that the open makes.
struct found_file {
    int held; // -1 where nothing is held
    struct stat st;
};

// Looks up what path leads to, if anything: true if it was found, else
// false with errno set.
bool look_up(const char *path, found_file &found)
{
#ifdef PWFILE_HAVE_O_PATH
    found.held = openat(AT_FDCWD, path, O_PATH);
    if (found.held == -1)
        return false;
    if (fstat(found.held, &found.st) == 0)
        return true;
    const int error = errno;
    close(found.held);
    errno = error;
    return false;
#else
    found.held = -1;
    return fstatat(AT_FDCWD, path, &found.st, 0) == 0;
#endif
}

// Whether the file held on fd, if any, has lost its last name. A FUSE file
// system may say so by failing to tell anything of it, and may give the
// number of its inode to a file made since.
bool is_gone(int held)
{
    struct stat st;
    return held != -1 && (fstat(held, &st) != 0 || st.st_nlink == 0);
}

// Rewrites what path leads to in place, as fopen's "w+" opens it: found is
// what the name led to, or nullptr for a symbolic link that led nowhere.
// The file keeps its inode, mode and owner. Where the file is held, it is
// opened with O_CREAT all the same: in a sticky directory such as /tmp
// Linux then refuses a file or FIFO that another user planted there
// (fs.protected_regular and fs.protected_fifos), as it refuses a shell's
// redirection. Where it cannot be held, the open does not ask to create, so
// that a name that vanished meanwhile is made again whole. Where the open
// finds another file than the one found, or a link led nowhere, that name
// is synced: no earlier run may have. Where the open may have made it, it
// is removed again if the password fails to reach it. No open on Linux
// can ask for the checks of a create without making a name that vanished.
int rewrite(const char *path, const found_file *found,
            std::string_view password)
{
    // The stat buffers here and in sync_file are read only once fstat has
    // filled them; zeroing them would cost a memset import on some targets.
    // Opened for reading too, a FIFO would not wait for a reader, and the
    // password would be lost unread; for writing alone the open waits, as
    // a shell's redirection does.
    const int access =
        found != nullptr && S_ISFIFO(found->st.st_mode) ? O_WRONLY : O_RDWR;
    const int create = found == nullptr || found->held != -1 ? O_CREAT : 0;
    const int fd = openat(AT_FDCWD, path, access | O_NOCTTY | O_TRUNC | create,
                          owner_only);
    if (fd == -1)
        return create == 0 && errno == ENOENT ? name_changed : EX_CANTCREAT;
    struct stat opened;
    // The open may have emptied the file: from here on, a failure is the
    // write's.
    int status = EX_IOERR;
    if (fstat(fd, &opened) == 0) {
        const bool new_name = found == nullptr ||
                              !same_inode(opened, found->st) ||
                              is_gone(found->held);
        // A FIFO put in place of a regular file meanwhile was opened for
        // reading too, and so did not wait: it is refused rather than
        // written for nobody. Its open changed nothing.
        if (access == O_RDWR && S_ISFIFO(opened.st_mode))
            status = EX_CANTCREAT;
        else if (!store_password(fd, password)) {
            if (new_name && create != 0)
                remove_name_made(path, fd);
        } else if (!new_name || sync_name_made(path, fd))
            status = EX_OK;
    }
    return close(fd) != 0 && status == EX_OK ? EX_IOERR : status;
}

// Makes the name that path gives, which led nowhere when it was looked up:
// a symbolic link that leads nowhere yet is not the run's to make, and is
// followed, as a shell's redirection follows it; anything else there now
// appeared meanwhile.
int make_name(const char *path, std::string_view password)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(st.st_mode) ? rewrite(path, nullptr, password)
                                   : name_changed;
    return errno == ENOENT ? create_new(path, password) : EX_CANTCREAT;
}

// A name that appears or vanishes between the look-up and what follows
// sends the run back to look again; so many changes in a row are no
// accident.
constexpr int lookups = 4;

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
    if (!draw_symbols(std::span(password).first<password_length>()))
        return EX_OSERR;
    const std::string_view symbols(password.data(), password_length);
    const char *path = argv[1];

    // An existing name is rewritten in place, and a name that leads nowhere
    // yet is made whole. A symbolic link that leads nowhere is found before
    // anything is written, so that the password touches no file system but
    // the one the link leads to. Any other failure of the look-up (a
    // directory on the way that the user may not search, a loop of links)
    // would fail a create too.
    for (int tries = 0; tries < lookups; tries++) {
        found_file found;
        int status = name_changed;
        if (look_up(path, found)) {
            status = rewrite(path, &found, symbols);
            // A descriptor of a path alone has nothing to lose in its close.
            if (found.held != -1)
                close(found.held);
        } else if (errno != ENOENT) {
            return EX_CANTCREAT;
        } else {
            status = make_name(path, symbols);
        }
        if (status != name_changed)
            return status;
    }
    return EX_CANTCREAT;
}
