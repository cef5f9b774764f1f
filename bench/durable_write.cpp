// SPDX-License-Identifier: ISC
// The least that a durable write of a new file does, and so the floor that
// bench/durable times pwfile against: create the file for its owner alone,
// write ten fixed bytes, sync the file, sync the directory that names it.
//
// Usage: durable_write FILE DIRECTORY
//
// Every call is checked all the same, so that a benchmark never times a
// write that failed.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 1;
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd == -1 || write(fd, "0123456789", 10) != 10 || fsync(fd) != 0)
        return 1;
    const int directory = open(argv[2], O_RDONLY | O_DIRECTORY);
    if (directory == -1 || fsync(directory) != 0 || close(directory) != 0)
        return 1;
    return close(fd) == 0 ? 0 : 1;
}
