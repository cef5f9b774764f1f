// SPDX-License-Identifier: ISC
// cut_power PATH: stops the file system that holds PATH at once, as a power
// cut would. Nothing that it still holds in memory or in its log reaches the
// disk afterwards. Exits 77, saying why, where the file system cannot be
// stopped so.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// FS_IOC_SHUTDOWN and FS_SHUTDOWN_FLAGS_NOLOGFLUSH of linux/fs.h, which
// older kernel headers lack; file systems have known them far longer.
constexpr unsigned long shutdown_request = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t without_flushing_the_log = 2;

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: cut_power PATH\n", stderr);
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        std::fprintf(stderr, "cut_power: %s: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    std::uint32_t flags = without_flushing_the_log;
    if (ioctl(fd, shutdown_request, &flags) != 0) {
        const int error = errno;
        std::fprintf(stderr, "cut_power: %s: FS_IOC_SHUTDOWN: %s\n", argv[1],
                     std::strerror(error));
        return error == ENOTTY || error == EOPNOTSUPP ? 77 : 1;
    }
    if (close(fd) != 0) {
        std::fprintf(stderr, "cut_power: %s: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
