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
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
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

// The password.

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
        std::array<unsigned char, entropy_request> bytes{};
        if (getentropy(bytes.data(), bytes.size()) != 0)
            return false;
        for (const unsigned char byte : bytes)
            if (byte < rejection_limit && next != symbols.end())
                *next++ = password_alphabet[byte % password_alphabet.size()];
    }
    return true;
}

// Whether the file size limit lets a regular file hold the password: past
// it, a run would empty or make the file and then fail to write it.
bool size_limit_fits_password()
{
    struct rlimit limit {};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY ||
            limit.rlim_cur >= password_length);
}

// Syncing.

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
    struct stat st {};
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
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size < off_t{password_length};
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory held to make, link and sync a new name in, and whether it
// could be opened for reading: only then can it be synced itself.
struct held_directory {
    int fd;
    bool readable;
};

// Opens, relative to the directory base, the directory that holds the last
// name of path, and sets name to that last name. A directory the user may
// search but not read is held by its path alone, where the system can sync
// the file system that holds it instead; for one it cannot hold so, fd is
// -1: a name made there could not be synced.
held_directory open_directory_of(int base, const char *path, const char *&name)
{
    const char *slash = strrchr(path, '/');
    name = slash == nullptr ? path : slash + 1;
    // Not zeroed: a run reads no more of it than it copies there.
    std::array<char, PATH_MAX> copy;
    const char *directory = ".";
    if (slash == path) {
        directory = "/";
    } else if (slash != nullptr) {
        const auto length = static_cast<std::size_t>(slash - path);
        if (length >= copy.size())
            return {-1, false};
        memcpy(copy.data(), path, length);
        copy[length] = '\0';
        directory = copy.data();
    }
    const int fd = openat(base, directory, O_RDONLY | O_DIRECTORY);
#if defined(PWFILE_HAVE_O_PATH) && defined(PWFILE_HAVE_SYNCFS)
    if (fd == -1 && errno == EACCES)
        return {openat(base, directory, O_PATH | O_DIRECTORY), false};
#endif
    return {fd, true};
}

// Syncs the names made or removed in directory: the directory itself where
// it could be opened for reading, else the whole file system that holds it,
// through file, a file open there.
bool sync_directory(const held_directory &directory, int file)
{
#ifdef PWFILE_HAVE_SYNCFS
    return directory.readable ? sync_file(directory.fd) : syncfs(file) == 0;
#else
    static_cast<void>(file);
    return directory.readable && sync_file(directory.fd);
#endif
}

// The same for a file that is closed: where the directory cannot be read,
// the file is opened again by name to reach its file system.
bool sync_directory_of(const held_directory &directory, const char *name)
{
    if (directory.readable)
        return sync_directory(directory, -1);
    const int fd = openat(directory.fd, name,
                          O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return false;
    const bool synced = sync_directory(directory, fd);
    return close(fd) == 0 && synced;
}

// New names.

// How making or rewriting a name ended: with an exit status, or with a
// reason to go another way.
enum class reason {
    none,
    name_changed,    // a name appeared or vanished meanwhile: look again
    no_unnamed_file, // the system cannot make or link one
    no_link,         // the file system cannot link this file
    no_rename,       // nor rename it
};
struct ending {
    reason other_way;
    int status; // where other_way is none
};
constexpr ending exit_with(int status)
{
    return {reason::none, status};
}
constexpr ending go_other_way(reason why)
{
    return {why, EX_SOFTWARE};
}
constexpr bool succeeded(const ending &end)
{
    return end.other_way == reason::none && end.status == EX_OK;
}

// The ending of a create that made a name, given how the file's close
// went: a named file that fails to close may not hold what was written.
ending after_close(int fd, ending end)
{
    return close(fd) != 0 && succeeded(end) ? exit_with(EX_IOERR) : end;
}

// Whether name in directory leads, without a symbolic link, to the file
// open on fd: what this run made there is then its own to remove.
bool names_file(int directory, const char *name, int fd)
{
    struct stat named {};
    struct stat file {};
    return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &file) == 0 && same_inode(named, file);
}

#ifdef PWFILE_HAVE_O_TMPFILE
// Gives the unnamed file fd the name in directory. A link never replaces
// a name, so a name made meanwhile gives EEXIST. The descriptor is linked
// itself where the kernel lets the file's opener do so (Linux 6.10 on; for
// older ones only with CAP_DAC_READ_SEARCH, else ENOENT), and otherwise
// through /proc/self/fd, which any user may use. That way is taken only
// where /proc/self/fd is the kernel's own: a file system mounted there
// could lead the link to another file.
ending link_file(int fd, const held_directory &directory, const char *name)
{
#ifdef PWFILE_HAVE_AT_EMPTY_PATH
    if (linkat(fd, "", directory.fd, name, AT_EMPTY_PATH) == 0)
        return exit_with(EX_OK);
    if (errno == EEXIST)
        return go_other_way(reason::name_changed);
    if (errno != ENOENT)
        return exit_with(EX_CANTCREAT);
#endif
    // PROC_SUPER_MAGIC of <linux/magic.h>, which musl's headers leave out.
    constexpr long procfs_magic = 0x9fa0;
    const int proc = openat(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY);
    // Only a /proc that is missing says that the way is not there.
    if (proc == -1)
        return errno == ENOENT ? go_other_way(reason::no_unnamed_file)
                               : exit_with(EX_CANTCREAT);
    struct statfs kind {};
    // The descriptor's number in decimal, from its last digit back. Not
    // std::to_chars, nor / and % together: on 32-bit ARM g++ makes them one
    // call into libgcc_s, and pwfile needs the C library alone.
    std::array<char, 16> number{};
    char *digits = number.data() + number.size() - 1;
    auto rest = static_cast<unsigned>(fd);
    do {
        const unsigned tens = rest / 10;
        *--digits = static_cast<char>('0' + (rest - tens * 10));
        rest = tens;
    } while (rest != 0);
    ending end = go_other_way(reason::no_unnamed_file);
    if (fstatfs(proc, &kind) == 0 && kind.f_type == procfs_magic) {
        if (linkat(proc, digits, directory.fd, name, AT_SYMLINK_FOLLOW) == 0)
            end = exit_with(EX_OK);
        else if (errno == EEXIST)
            end = go_other_way(reason::name_changed);
        else
            end = exit_with(EX_CANTCREAT);
    }
    // A descriptor of a path alone has nothing to lose in its close.
    close(proc);
    return end;
}

// After a link, the file's link count has changed as well as the
// directory, so both are synced: ext4 without a journal loses the name
// otherwise.
bool sync_link(const held_directory &directory, int fd)
{
    return sync_file(fd) && sync_directory(directory, fd);
}

// Makes the file unnamed in directory, writes and syncs it, and only then
// links it there. Only EOPNOTSUPP, and EISDIR or EINVAL from kernels that
// know no O_TMPFILE, say that the file system cannot make such a file; any
// other failure is the run's.
ending create_unnamed(const held_directory &directory, const char *name,
                      std::string_view password)
{
    const int fd = openat(directory.fd, ".", O_RDWR | O_TMPFILE, 0600);
    if (fd == -1)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL
                   ? go_other_way(reason::no_unnamed_file)
                   : exit_with(EX_CANTCREAT);
    ending end = store_password(fd, password) ? link_file(fd, directory, name)
                                              : exit_with(EX_IOERR);
    if (succeeded(end) && !sync_link(directory, fd))
        end = exit_with(EX_IOERR);
    return after_close(fd, end);
}
#else
ending create_unnamed(const held_directory &, const char *, std::string_view)
{
    return go_other_way(reason::no_unnamed_file);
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

// What says that a file system cannot rename a file: a call it lacks.
constexpr std::array rename_refused = {EPERM, EOPNOTSUPP, ENOTSUP, ENOSYS};

// The ending of a rename that failed with error.
ending failed_rename(int error)
{
    if (error == EEXIST)
        return go_other_way(reason::name_changed);
    if (std::find(rename_refused.begin(), rename_refused.end(), error) !=
        rename_refused.end())
        return go_other_way(reason::no_rename);
    return exit_with(EX_CANTCREAT);
}

// Gives the closed temporary file the name, where the file system cannot
// link it: without replacing a name, where the system and the file system
// can say so (smbnetfs and rclone cannot: EINVAL); else with a plain
// rename once the name is seen free, which replaces only a name made in
// that instant, whole by whole, as a second redirection would.
ending rename_temporary(const held_directory &directory, const char *temporary,
                        const char *name)
{
#if defined(PWFILE_HAVE_RENAMEAT2)
    if (renameat2(directory.fd, temporary, directory.fd, name,
                  RENAME_NOREPLACE) == 0)
        return exit_with(EX_OK);
    if (errno != EINVAL && errno != ENOSYS)
        return failed_rename(errno);
#elif defined(PWFILE_HAVE_RENAMEATX_NP)
    if (renameatx_np(directory.fd, temporary, directory.fd, name,
                     RENAME_EXCL) == 0)
        return exit_with(EX_OK);
    if (errno != ENOTSUP && errno != EINVAL)
        return failed_rename(errno);
#endif
    struct stat st {};
    if (fstatat(directory.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return go_other_way(reason::name_changed);
    if (errno != ENOENT)
        return exit_with(EX_CANTCREAT);
    if (renameat(directory.fd, temporary, directory.fd, name) == 0)
        return exit_with(EX_OK);
    return failed_rename(errno);
}

// Makes a file for the owner alone under a temporary name of its own in
// directory, drawn into temporary, and sets fd to it.
ending create_temporary(const held_directory &directory,
                        temporary_name &temporary, int &fd)
{
    std::copy(temporary_prefix.begin(), temporary_prefix.end(),
              temporary.begin());
    const auto random_part =
        std::span(temporary).subspan(temporary_prefix.size(), password_length);
    fd = -1;
    for (int tries = 0; fd == -1 && tries < temporary_tries; tries++) {
        if (!draw_symbols(random_part))
            return exit_with(EX_OSERR);
        fd = openat(directory.fd, temporary.data(),
                    O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, 0600);
        if (fd == -1 && errno != EEXIST)
            return exit_with(EX_CANTCREAT);
    }
    return fd == -1 ? exit_with(EX_CANTCREAT) : exit_with(EX_OK);
}

// Makes the file under a temporary name of its own in directory, writes
// and syncs it, and gives it the name: by a link, which never replaces a
// name, so that one made meanwhile gives EEXIST; where the file system
// cannot link it, in any other way, by a rename. Where no file can be made
// without a name, the name still appears only with the whole password. A
// crash may leave the temporary name, for the owner alone, with the
// password in it.
ending create_linked(const held_directory &directory, const char *name,
                     std::string_view password)
{
    temporary_name temporary{};
    int fd = -1;
    if (const ending made = create_temporary(directory, temporary, fd);
        !succeeded(made))
        return made;
    ending end = exit_with(EX_IOERR);
    bool linked = false;
    if (store_password(fd, password)) {
        if (linkat(directory.fd, temporary.data(), directory.fd, name, 0) ==
            0) {
            linked = true;
            end = sync_file(fd) ? exit_with(EX_OK) : exit_with(EX_IOERR);
        } else {
            end = go_other_way(errno == EEXIST ? reason::name_changed
                                               : reason::no_link);
        }
    }
    // Closed before its name moves or goes: SMB refuses either for an open
    // file, FUSE keeps a removed open file under a hidden name that others
    // see, and rclone uploads a file at its close.
    if (close(fd) != 0 && end.other_way != reason::name_changed)
        end = exit_with(EX_IOERR);
    if (end.other_way == reason::no_link) {
        end = rename_temporary(directory, temporary.data(), name);
        if (succeeded(end))
            return sync_directory_of(directory, name) ? end
                                                      : exit_with(EX_IOERR);
    }
    // Whatever else happened, the temporary name goes; one that stays holds
    // a password, and the run cannot end as if it were not there.
    if (unlinkat(directory.fd, temporary.data(), 0) != 0)
        return exit_with(EX_IOERR);
    if (linked && succeeded(end) && !sync_directory_of(directory, name))
        return exit_with(EX_IOERR);
    return end;
}

// Makes the name at once, where the file system can neither link nor
// rename a file: exclusively, so that nothing that another made meanwhile
// is replaced, and for the owner alone. Where the password then fails to
// reach the disk, the name this run made is removed, if it still leads to
// its file and holds less than a whole password, so that no empty file is
// left for a password.
ending create_at_once(const held_directory &directory, const char *name,
                      std::string_view password)
{
    const int fd =
        openat(directory.fd, name, O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, 0600);
    if (fd == -1)
        return errno == EEXIST ? go_other_way(reason::name_changed)
                               : exit_with(EX_CANTCREAT);
    ending end = exit_with(EX_OK);
    if (!store_password(fd, password)) {
        if (names_file(directory.fd, name, fd) && holds_no_whole_password(fd))
            static_cast<void>(unlinkat(directory.fd, name, 0));
        end = exit_with(EX_IOERR);
    } else if (!sync_directory(directory, fd)) {
        end = exit_with(EX_IOERR);
    }
    return after_close(fd, end);
}

// Makes the name that path gives, which led nowhere when it was looked up,
// with the whole password in it, or not at all, in the best way the system
// and the file system allow.
ending create_new(const char *path, std::string_view password)
{
    if (!size_limit_fits_password())
        return exit_with(EX_CANTCREAT);
    const char *name = nullptr;
    const held_directory directory = open_directory_of(AT_FDCWD, path, name);
    if (directory.fd == -1)
        return exit_with(EX_CANTCREAT);
    // A path that ends in a slash names a directory, which no file can be.
    ending end = exit_with(EX_CANTCREAT);
    if (*name != '\0')
        end = create_unnamed(directory, name, password);
    if (end.other_way == reason::no_unnamed_file)
        end = create_linked(directory, name, password);
    if (end.other_way == reason::no_rename)
        end = create_at_once(directory, name, password);
    // A failed close of the directory fails the run too: what it lost, if
    // anything, cannot be told.
    return after_close(directory.fd, end);
}

// Existing names.

// Links followed at most to find the name that an open made, as many as
// Linux follows in a path.
constexpr int most_links = 40;

// Follows the symbolic links from path, as an open of it does, to the name
// that the open made where path led nowhere: opens its directory in
// directory, as open_directory_of does, and copies its last name into
// name. Each link is read in its own directory, so no path grows longer
// than one link.
bool find_name_made(const char *path, held_directory &directory,
                    std::span<char, PATH_MAX> name)
{
    const char *last = nullptr;
    directory = open_directory_of(AT_FDCWD, path, last);
    std::array<char, PATH_MAX> target{};
    for (int links = 0; directory.fd != -1 && links <= most_links; links++) {
        if (strlen(last) >= name.size())
            break;
        std::copy(last, last + strlen(last) + 1, name.begin());
        struct stat st {};
        if (fstatat(directory.fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (!S_ISLNK(st.st_mode))
            return true;
        const ssize_t size =
            readlinkat(directory.fd, name.data(), target.data(), target.size());
        if (size <= 0 || static_cast<std::size_t>(size) >= target.size())
            break;
        target[static_cast<std::size_t>(size)] = '\0';
        const held_directory next =
            open_directory_of(directory.fd, target.data(), last);
        close(directory.fd);
        directory = next;
    }
    if (directory.fd != -1)
        close(directory.fd);
    directory.fd = -1;
    return false;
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
    held_directory directory{};
    std::array<char, PATH_MAX> name{};
    if (!find_name_made(path, directory, name))
        return false;
    const bool synced = names_file(directory.fd, name.data(), fd) &&
                        sync_directory(directory, fd);
    return close(directory.fd) == 0 && synced;
#endif
}

// Removes the name that an open of path made for the file fd, where the
// password failed to reach it: if it still leads to that file, and the
// file holds less than a whole password, which no run reported written.
void remove_name_made(const char *path, int fd)
{
    held_directory directory{};
    std::array<char, PATH_MAX> name{};
    if (!find_name_made(path, directory, name))
        return;
    if (names_file(directory.fd, name.data(), fd) &&
        holds_no_whole_password(fd))
        static_cast<void>(unlinkat(directory.fd, name.data(), 0));
    close(directory.fd);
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
    struct stat st {};
    return held != -1 && (fstat(held, &st) != 0 || st.st_nlink == 0);
}

// Rewrites what path leads to in place, as fopen's "w+" opens it. found is
// what the name led to; a symbolic link that led nowhere has none. The
// file keeps its inode, mode and owner. Where the file is held, it is
// opened with O_CREAT all the same: in a sticky directory such as /tmp
// Linux then refuses a file or FIFO that another user planted there
// (fs.protected_regular and fs.protected_fifos), as it refuses a shell's
// redirection. Where it cannot be held, the open does not ask to create, so
// that a name that vanished meanwhile is made again whole. Where the open
// finds another file than the one found, or a link led nowhere, that name
// is synced: no earlier run may have. Where the open may have made it, it
// is removed again if the password fails to reach it. No open on Linux
// can ask for the checks of a create without making a name that vanished.
ending rewrite(const char *path, const found_file *found,
               std::string_view password)
{
    const bool link_to_nothing = found == nullptr;
    if ((link_to_nothing || S_ISREG(found->st.st_mode)) &&
        !size_limit_fits_password())
        return exit_with(EX_CANTCREAT);
    // Opened for reading too, a FIFO would not wait for a reader, and the
    // password would be lost unread; for writing alone the open waits, as
    // a shell's redirection does.
    const int access =
        !link_to_nothing && S_ISFIFO(found->st.st_mode) ? O_WRONLY : O_RDWR;
    const int create = link_to_nothing || found->held != -1 ? O_CREAT : 0;
    const int fd =
        openat(AT_FDCWD, path, access | O_NOCTTY | O_TRUNC | create, 0600);
    if (fd == -1)
        return create == 0 && errno == ENOENT
                   ? go_other_way(reason::name_changed)
                   : exit_with(EX_CANTCREAT);
    struct stat opened {};
    if (fstat(fd, &opened) != 0)
        return after_close(fd, exit_with(EX_IOERR));
    const bool new_name = link_to_nothing || !same_inode(opened, found->st) ||
                          is_gone(found->held);
    // A FIFO put in place of a regular file meanwhile was opened for
    // reading too, and so did not wait: it is refused rather than written
    // for nobody. Its open changed nothing.
    if (access == O_RDWR && S_ISFIFO(opened.st_mode))
        return after_close(fd, exit_with(EX_CANTCREAT));
    // The open may have emptied the file: from here on, a failure is the
    // write's.
    ending end = exit_with(EX_IOERR);
    if (!store_password(fd, password)) {
        if (new_name && create != 0)
            remove_name_made(path, fd);
    } else if (!new_name || sync_name_made(path, fd)) {
        end = exit_with(EX_OK);
    }
    return after_close(fd, end);
}

// Makes the name that path gives, which led nowhere when it was looked up:
// a symbolic link that leads nowhere yet is not the run's to make, and is
// followed, as a shell's redirection follows it; anything else there now
// appeared meanwhile.
ending make_name(const char *path, std::string_view password)
{
    struct stat st {};
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(st.st_mode) ? rewrite(path, nullptr, password)
                                   : go_other_way(reason::name_changed);
    return errno == ENOENT ? create_new(path, password)
                           : exit_with(EX_CANTCREAT);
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
        found_file found{};
        ending end = go_other_way(reason::name_changed);
        if (look_up(path, found)) {
            end = rewrite(path, &found, symbols);
            // A descriptor of a path alone has nothing to lose in its close.
            if (found.held != -1)
                close(found.held);
        } else if (errno != ENOENT) {
            return EX_CANTCREAT;
        } else {
            end = make_name(path, symbols);
        }
        if (end.other_way != reason::name_changed)
            return end.status;
    }
    return EX_CANTCREAT;
}
