// pwfile: write a fresh random password of letters and digits into a file.
//
// Usage: pwfile PATH
//
// Every argument is a path, never an option. Nothing is printed; the outcome
// is the file and the exit status.

#include <array>
#include <cerrno>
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
    std::array<unsigned char, entropy_request> bytes{};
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

// Success means the bytes reached the file and, where it has any, stable
// storage: fsync fails with EINVAL only for a file that cannot be synced,
// such as /dev/null, a terminal or a pipe.
bool store_password(int fd, std::string_view password)
{
    return write(fd, password.data(), password.size()) ==
               static_cast<ssize_t>(password.size()) &&
           (fsync(fd) == 0 || errno == EINVAL);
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

    // A new file is the owner's alone; an existing one keeps its mode.
    const int fd =
        open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd == -1)
        return EX_CANTCREAT;

    const bool stored =
        store_password(fd, std::string_view(password.data(), password_length));
    const bool closed = close(fd) == 0;
    return stored && closed ? EX_OK : EX_IOERR;
}
