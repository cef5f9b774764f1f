// SPDX-License-Identifier: ISC
// The least that a durable write of a new name costs where the name must
// appear only with the whole file in it, on a file system that makes no
// unnamed file (FUSE, say), and so the floor that bench/durable times
// pwfile against there: create a temporary name in the directory,
// exclusively and for its owner alone, write ten fixed bytes, sync them,
// link the file under its name (a link never replaces one), remove the
// temporary name, then sync the file again, whose link count changed, and
// the directory that names it.
//
// Usage: linked_write DIRECTORY NAME
//
// Every call is checked all the same, so that a benchmark never times a
// write that failed.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 1;
    const char *temporary = ".linked_write";
    const int directory = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (directory == -1)
        return 1;
    const int fd =
        openat(directory, temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd == -1 || write(fd, "0123456789", 10) != 10 || fsync(fd) != 0 ||
        linkat(directory, temporary, directory, argv[2], 0) != 0 ||
        unlinkat(directory, temporary, 0) != 0 || fsync(fd) != 0 ||
        fsync(directory) != 0 || close(directory) != 0)
        return 1;
    return close(fd) == 0 ? 0 : 1;
}
