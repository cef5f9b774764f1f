// SPDX-License-Identifier: ISC
// pwfile: write a fresh random password of letters and digits into a file.
//
// Usage: pwfile PATH
//
// Every argument is a path, never an option. Nothing is printed; the outcome
// is the file and the exit status.

#include <array>
#include <cerrno>
#include <climits>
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

// Where the name of the file came from, which says what must be synced for
// the name to survive a crash: fsync of a file does not cover the directory
// entry that names it.
enum class name_origin {
    existing,          // durable already
    made_in_directory, // a new entry in the directory that the path names
    made_elsewhere,    // perhaps new, wherever a symbolic link led
};

// Opens the file at path as fopen's "w+" does: created if absent, emptied
// if present. Only an exclusive create tells that this run made the name;
// a new file is the owner's alone. A name that exists is opened in place,
// so the file keeps its inode, mode and owner, but with O_CREAT all the
// same: in a sticky directory such as /tmp the kernel then refuses a file
// or FIFO that another user planted there (fs.protected_regular and
// fs.protected_fifos), as it refuses a shell's redirection.
int open_password_file(const char *path, name_origin &origin)
{
    constexpr mode_t owner_only = S_IRUSR | S_IWUSR;

    origin = name_origin::made_in_directory;
    int fd = open(path, O_RDWR | O_NOCTTY | O_CREAT | O_EXCL, owner_only);
    if (fd != -1 || errno != EEXIST)
        return fd;

    // What the name leads to is held until the open below has found it, so
    // that it cannot give way to a file that the open makes. If the open
    // finds another file, or the name led nowhere (a symbolic link to
    // nothing, or a name that vanished), the open may have made it,
    // wherever the path led.
    const int held = open(path, O_PATH);
    // The stat buffers here and in sync_file are read only once fstat has
    // filled them; zeroing them would cost a memset import on some targets.
    struct stat found;
    const bool exists = held != -1 && fstat(held, &found) == 0;
    // Opened for reading too, a FIFO would not wait for a reader, and the
    // password would be lost unread; for writing alone the open waits, as
    // a shell's redirection does.
    const int access = exists && S_ISFIFO(found.st_mode) ? O_WRONLY : O_RDWR;
    fd = open(path, access | O_NOCTTY | O_CREAT | O_TRUNC, owner_only);
    struct stat opened;
    const bool same = exists && fd != -1 && fstat(fd, &opened) == 0 &&
                      opened.st_dev == found.st_dev &&
                      opened.st_ino == found.st_ino;
    origin = same ? name_origin::existing : name_origin::made_elsewhere;
    // A descriptor of a path alone has nothing to lose in its close.
    if (held != -1)
        close(held);
    return fd;
}

// Opens the directory that holds the last name of path: everything up to
// its last slash ("/" for "/name"), or "." if it has none. One loop scans
// and copies it onto the stack: memcpy into the array, with a length known
// only at run time, is a call that _FORTIFY_SOURCE cannot check, and
// strlen or strrchr would each cost a symbol lookup at start-up. An opened
// path is shorter than PATH_MAX; were one longer, the caller would fall
// back to syncfs.
int open_directory_of(const char *path)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY;
    std::array<char, PATH_MAX> directory;
    std::size_t length = 0;
    std::size_t i = 0;
    for (; i < directory.size() - 1 && path[i] != '\0'; i++) {
        directory[i] = path[i];
        if (path[i] == '/')
            length = i + 1;
    }
    if (path[i] != '\0')
        return -1;
    if (length == 0)
        return open(".", flags);
    directory[length] = '\0';
    return open(directory.data(), flags);
}

// Makes a name this run created durable. Where its directory is unknown, or
// the user may not read it and so cannot open it, syncfs syncs the whole
// file system that holds the file, the directory included.
bool sync_name(int fd, const char *path, name_origin origin)
{
    if (origin == name_origin::existing)
        return true;
    const int directory =
        origin == name_origin::made_in_directory ? open_directory_of(path) : -1;
    if (directory == -1)
        return syncfs(fd) == 0;
    const bool synced = sync_file(directory);
    return close(directory) == 0 && synced;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return EX_USAGE;

    // The NUL after the symbols never reaches the file.
    std::array<char, password_length + 1> password{};
    if (!draw_password(std::span(password).first<password_length>()))
        return EX_OSERR;

    name_origin origin{};
    const int fd = open_password_file(argv[1], origin);
    if (fd == -1)
        return EX_CANTCREAT;

    const std::string_view symbols(password.data(), password_length);
    const bool stored =
        store_password(fd, symbols) && sync_name(fd, argv[1], origin);
    const bool closed = close(fd) == 0;
    return stored && closed ? EX_OK : EX_IOERR;
}
