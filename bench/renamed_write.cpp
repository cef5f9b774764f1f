// SPDX-License-Identifier: ISC
// The least that a durable write of a new name costs where the name must
// appear only with the whole file in it, on a file system that neither
// makes unnamed files nor links them (SMB through smbnetfs, say), and so
// the floor that bench/durable times pwfile against there: create a
// temporary name in the directory, exclusively and for its owner alone,
// write ten fixed bytes, sync them, close the file, rename it to the name
// where the name is still free (such file systems cannot rename without
// replacing), then sync the directory.
//
// Usage: renamed_write DIRECTORY NAME
//
// Every call is checked all the same, so that a benchmark never times a
// write that failed.
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 1;
    const char *temporary = ".renamed_write";
    const int directory = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (directory == -1)
        return 1;
    const int fd =
        openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    struct stat st;
    if (fd == -1 || write(fd, "0123456789", 10) != 10 || fsync(fd) != 0 ||
        close(fd) != 0 ||
        fstatat(directory, argv[2], &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT ||
        renameat(directory, temporary, directory, argv[2]) != 0 ||
        fsync(directory) != 0)
        return 1;
    return close(directory) == 0 ? 0 : 1;
}
