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

bool draw_password(std::span<char, password_length> password)
{
    // Left unset: next starts past its end, so it is filled before any byte
    // is read, and zeroing it would cost a memset import on some targets.
    std::array<unsigned char, entropy_request> bytes;
    std::size_t next = bytes.size();

    for (char &symbol : password) {
        unsigned char byte = 0;
        do {
            if (next == bytes.size()) {
                if (getentropy(bytes.data(), bytes.size()) != 0)
                    return false;
                next = 0;
            }
            byte = bytes[next++];
        } while (byte >= rejection_limit);
        symbol = password_alphabet[byte % password_alphabet.size()];
    }
    return true;
}

// fsync fails with EINVAL only for what cannot be synced, such as /dev/null,
// a terminal or a pipe: such a file is done once it is written.
bool sync_file(int fd)
{
    return fsync(fd) == 0 || errno == EINVAL;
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
    made_elsewhere,    // a new entry wherever a dangling symbolic link led
};

// Only an exclusive create tells that this run made the name; a new file is
// the owner's alone. A name that exists is opened in place, so the file
// keeps its inode, mode and owner. If the name is a symbolic link to
// nothing, or vanished in between, the last open creates the file wherever
// the path now leads.
int open_password_file(const char *path, name_origin &origin)
{
    constexpr int flags = O_RDWR | O_NOCTTY;
    constexpr mode_t owner_only = S_IRUSR | S_IWUSR;

    origin = name_origin::made_in_directory;
    int fd = open(path, flags | O_CREAT | O_EXCL, owner_only);
    if (fd != -1 || errno != EEXIST)
        return fd;
    origin = name_origin::existing;
    fd = open(path, flags | O_TRUNC);
    if (fd != -1 || errno != ENOENT)
        return fd;
    origin = name_origin::made_elsewhere;
    return open(path, flags | O_CREAT | O_TRUNC, owner_only);
}

// Opens the directory that holds the last name of path: everything up to
// its last slash ("/" for "/name"), or "." if it has none. One loop scans
// and copies it onto the stack: strlen and memcpy would each cost a symbol
// lookup at start-up, more than the loop. An opened path is shorter than
// PATH_MAX; were one longer, the caller would fall back to syncfs.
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
