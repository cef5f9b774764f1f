// SPDX-License-Identifier: ISC
// The least that a durable write of a new name costs where the name must
// appear only with the whole file in it, and so the floor that
// bench/durable times pwfile against: make the file unnamed in the
// directory, for its owner alone, write ten fixed bytes, sync them, link
// the file under its name (a link never replaces one), then sync the file
// again, whose link count changed, and the directory that names it.
//
// Usage: atomic_write DIRECTORY NAME
//
// Every call is checked all the same, so that a benchmark never times a
// write that failed.
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 1;
    const int directory = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (directory == -1)
        return 1;
    const int fd = openat(directory, ".", O_RDWR | O_TMPFILE, 0600);
    char self[32];
    if (fd == -1 || write(fd, "0123456789", 10) != 10 || fsync(fd) != 0 ||
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd) < 0 ||
        linkat(AT_FDCWD, self, directory, argv[2], AT_SYMLINK_FOLLOW) != 0 ||
        fsync(fd) != 0 || fsync(directory) != 0 || close(directory) != 0)
        return 1;
    return close(fd) == 0 ? 0 : 1;
}
