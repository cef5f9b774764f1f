// SPDX-License-Identifier: ISC
// block_log: a disk whose every write and cache flush is logged in order,
// and the states that a power cut could leave on it, rebuilt from the log.
//
// block_log serve IMAGE LOG MOUNTPOINT
//   Mounts at MOUNTPOINT a file system of two files: disk, which reads and
//   writes IMAGE, and mark. Each write to disk (offset, length, bytes), each
//   fsync of it, and each write to mark (a label) is appended to LOG, in the
//   order served. A loop device on disk reports a write-back cache, so the
//   block layer sends each flush, and each write that must reach the disk
//   at once (FUA), as an fsync: the log's fsyncs are the disk's flushes. It
//   serves one request at a time (run it with -s) and opens disk with
//   direct_io, so that no page cache holds a write back or reorders it.
//
// block_log states LOG [MARK]
//   Checks the log against the loop device's counters, which the marks
//   "frozen STAT" hold (STAT: /sys/block/loopN/stat, read while the file
//   system on it was frozen): between two such marks the log must hold as
//   many bytes written and flushes as the device completed, and nothing
//   discarded. Then lists the states that a power cut after the first
//   frozen mark may leave. The writes since the last flush before that mark
//   fall into epochs, each ended by a flush. A disk with a write cache may
//   keep any of the writes of an epoch and lose the others, but none of the
//   next epoch's until the flush has returned: a state is every earlier
//   epoch whole and a subset of this one's writes. Each line is
//   "EPOCH SUBSET AFTER": SUBSET has a 1 for each write of the epoch kept,
//   in order ("-" for none), and AFTER is 1 where the state holds all that
//   the last flush before the mark "exit" made durable. Every subset of an
//   epoch of up to six writes (the most that a run of pwfile was seen to
//   send between two flushes) is listed; of a larger one, every prefix and
//   64 other subsets, drawn with a fixed seed so that a failure recurs;
//   lines starting with # say which. With MARK, the epochs start at the last
//   flush before the first mark that starts with MARK instead: the states
//   before it are left out.
//
// block_log apply LOG IMAGE EPOCH SUBSET [MARK]
//   Writes into IMAGE, a copy of what the disk held when the log began, the
//   state that states, given the same MARK, listed as EPOCH SUBSET.

#define FUSE_USE_VERSION 31

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A record of the log: its kind, offset and length; the bytes of a write
// or a mark follow.
struct header {
    std::uint64_t kind;
    std::uint64_t offset;
    std::uint64_t length;
};
constexpr std::uint64_t write_kind = 'W';
constexpr std::uint64_t flush_kind = 'F';
constexpr std::uint64_t mark_kind = 'M';

int image = -1;
int log_fd = -1;
constexpr std::string_view disk_path = "/disk";
constexpr std::string_view mark_path = "/mark";

bool append(std::uint64_t kind, std::uint64_t offset, const char *data,
            std::size_t length)
{
    header h{kind, offset, length};
    std::array<iovec, 2> parts{
        {{&h, sizeof h}, {const_cast<char *>(data), length}}};
    const auto whole = static_cast<ssize_t>(sizeof h + length);
    return writev(log_fd, parts.data(), length == 0 ? 1 : 2) == whole;
}

void *serve_init(fuse_conn_info *, fuse_config *config)
{
    config->direct_io = 1;
    config->kernel_cache = 0;
    return nullptr;
}

int serve_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    *st = {};
    if (path == std::string_view("/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (path == mark_path) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    if (path != disk_path)
        return -ENOENT;
    struct stat backing;
    if (fstat(image, &backing) != 0)
        return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = backing.st_size;
    return 0;
}

int serve_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t,
                  fuse_file_info *, fuse_readdir_flags)
{
    if (path != std::string_view("/"))
        return -ENOTDIR;
    for (const char *name : {".", "..", "disk", "mark"})
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int serve_open(const char *path, fuse_file_info *file)
{
    if (path != disk_path && path != mark_path)
        return -ENOENT;
    file->direct_io = 1;
    return 0;
}

int serve_read(const char *path, char *buffer, std::size_t size, off_t offset,
               fuse_file_info *)
{
    if (path != disk_path)
        return 0;
    const ssize_t got = pread(image, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

// A write is logged once it is in the image, so that the log never holds a
// write the disk refused; one that cannot be logged fails.
int serve_write(const char *path, const char *data, std::size_t size,
                off_t offset, fuse_file_info *)
{
    if (path == mark_path)
        return append(mark_kind, 0, data, size) ? static_cast<int>(size) : -EIO;
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = pwrite(image, data + done, size - done,
                                   offset + static_cast<off_t>(done));
        if (put < 0)
            return -errno;
        done += static_cast<std::size_t>(put);
    }
    return append(write_kind, static_cast<std::uint64_t>(offset), data, size)
               ? static_cast<int>(size)
               : -EIO;
}

// The image stands for what the disk holds; whether it reaches storage
// itself is not the matter here.
int serve_fsync(const char *path, int, fuse_file_info *)
{
    if (path != disk_path)
        return 0;
    return append(flush_kind, 0, nullptr, 0) ? 0 : -EIO;
}

// Called at each close of the file, which flushes no cache of the disk.
int serve_flush(const char *, fuse_file_info *)
{
    return 0;
}

int serve(int argc, char *argv[])
{
    image = open(argv[2], O_RDWR | O_CLOEXEC);
    log_fd =
        open(argv[3], O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (image == -1 || log_fd == -1) {
        std::perror("block_log serve");
        return 1;
    }
    fuse_operations operations{};
    operations.init = serve_init;
    operations.getattr = serve_getattr;
    operations.readdir = serve_readdir;
    operations.open = serve_open;
    operations.read = serve_read;
    operations.write = serve_write;
    operations.fsync = serve_fsync;
    operations.flush = serve_flush;
    // fuse_main takes the mount point and the options that follow it.
    argv[3] = argv[0];
    return fuse_main(argc - 3, argv + 3, &operations, nullptr);
}

struct record {
    std::uint64_t kind;
    std::uint64_t offset;
    std::string_view data;
};

// The log, read whole into text, and its records, which point into it.
bool read_log(const char *path, std::string &text, std::vector<record> &log)
{
    FILE *file = std::fopen(path, "rbe");
    if (file == nullptr)
        return false;
    std::array<char, 65536> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        text.append(buffer.data(), got);
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    for (std::size_t at = 0; read && at < text.size();) {
        header h{};
        if (text.size() - at < sizeof h)
            return false;
        std::memcpy(&h, text.data() + at, sizeof h);
        at += sizeof h;
        if (text.size() - at < h.length)
            return false;
        log.push_back({h.kind, h.offset, {text.data() + at, h.length}});
        at += h.length;
    }
    return read;
}

bool is_mark(const record &r, std::string_view label)
{
    return r.kind == mark_kind && r.data.starts_with(label);
}

// An epoch: the records [start, end), end being its flush or the log's
// end, and whether the flush before it made the run's writes durable.
struct epoch {
    std::size_t start;
    std::size_t end;
    bool after_exit;
};

// The epochs from the last flush before the first mark from, at or after
// the first frozen mark, on. Empty where the log has no frozen mark
// followed by that mark and then an exit mark.
std::vector<epoch> epochs_of(const std::vector<record> &log,
                             std::string_view from)
{
    std::size_t frozen = 0;
    while (frozen < log.size() && !is_mark(log[frozen], "frozen "))
        frozen++;
    std::size_t begin = frozen;
    while (begin < log.size() && !is_mark(log[begin], from))
        begin++;
    std::size_t exit = begin;
    while (exit < log.size() && !is_mark(log[exit], "exit"))
        exit++;
    if (exit >= log.size())
        return {};
    std::size_t start = 0;
    std::size_t exit_flush = 0;
    for (std::size_t i = 0; i < exit; i++) {
        if (log[i].kind != flush_kind)
            continue;
        if (i < begin)
            start = i + 1;
        exit_flush = i + 1;
    }
    std::vector<epoch> epochs;
    for (std::size_t i = start; i <= log.size(); i++) {
        if (i == log.size() || log[i].kind == flush_kind) {
            epochs.push_back({start, i, start >= exit_flush});
            start = i + 1;
        }
    }
    return epochs;
}

// The counters of /sys/block/DEV/stat that a frozen mark holds.
struct counters {
    std::uint64_t written;
    std::uint64_t discarded;
    std::uint64_t flushes;
};

bool parse_counters(std::string_view mark, counters &c)
{
    std::string fields(mark.substr(std::strlen("frozen ")));
    std::array<std::uint64_t, 17> values{};
    const char *at = fields.c_str();
    for (auto &value : values) {
        char *end = nullptr;
        errno = 0;
        value = std::strtoull(at, &end, 10);
        if (end == at || errno != 0)
            return false;
        at = end;
    }
    constexpr std::uint64_t sector = 512;
    c = {values[6] * sector, values[13] * sector, values[15]};
    return true;
}

// Whether the log holds what the loop device completed between each two
// frozen marks.
bool faithful(const std::vector<record> &log)
{
    counters before{};
    counters logged{};
    bool seen = false;
    int compared = 0;
    for (const record &r : log) {
        if (r.kind == write_kind)
            logged.written += r.data.size();
        if (r.kind == flush_kind)
            logged.flushes++;
        if (!is_mark(r, "frozen "))
            continue;
        counters now{};
        if (!parse_counters(r.data, now)) {
            std::fprintf(stderr, "block_log: a frozen mark without counters\n");
            return false;
        }
        if (seen) {
            const counters device{now.written - before.written,
                                  now.discarded - before.discarded,
                                  now.flushes - before.flushes};
            std::printf("# between marks the loop device completed %" PRIu64
                        " bytes written, %" PRIu64 " discarded and %" PRIu64
                        " flushes; the log holds %" PRIu64 " bytes and %" PRIu64
                        " flushes\n",
                        device.written, device.discarded, device.flushes,
                        logged.written, logged.flushes);
            if (device.written != logged.written || device.discarded != 0 ||
                device.flushes != logged.flushes)
                return false;
            compared++;
        }
        before = now;
        logged = {};
        seen = true;
    }
    return compared > 0;
}

std::size_t writes_in(const std::vector<record> &log, const epoch &e)
{
    std::size_t n = 0;
    for (std::size_t i = e.start; i < e.end; i++)
        n += log[i].kind == write_kind ? 1 : 0;
    return n;
}

constexpr std::size_t enumerated_writes = 6;
constexpr int sampled_subsets = 64;

int states(const char *path, std::string_view from)
{
    std::string text;
    std::vector<record> log;
    if (!read_log(path, text, log)) {
        std::fprintf(stderr, "block_log: cannot read the log %s\n", path);
        return 1;
    }
    if (!faithful(log)) {
        std::fprintf(stderr, "block_log: the log does not hold what the loop "
                             "device completed\n");
        return 1;
    }
    const std::vector<epoch> epochs = epochs_of(log, from);
    if (epochs.empty()) {
        std::fprintf(stderr,
                     "block_log: the log has no frozen, %.*s and exit "
                     "marks\n",
                     static_cast<int>(from.size()), from.data());
        return 1;
    }
    std::mt19937_64 random(20261215);
    for (std::size_t k = 0; k < epochs.size(); k++) {
        const std::size_t n = writes_in(log, epochs[k]);
        // A subset of all the writes is the next epoch's empty one.
        const bool last = k + 1 == epochs.size();
        std::set<std::string> subsets;
        if (n <= enumerated_writes) {
            for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << n);
                 bits++) {
                std::string subset(n, '0');
                for (std::size_t i = 0; i < n; i++)
                    subset[i] = (bits >> i & 1) != 0 ? '1' : '0';
                subsets.insert(subset);
            }
        } else {
            for (std::size_t kept = 0; kept <= n; kept++)
                subsets.insert(std::string(kept, '1') +
                               std::string(n - kept, '0'));
            for (int i = 0; i < sampled_subsets; i++) {
                std::string subset(n, '0');
                for (char &bit : subset)
                    bit = (random() & 1) != 0 ? '1' : '0';
                subsets.insert(subset);
            }
        }
        if (!last)
            subsets.erase(std::string(n, '1'));
        std::printf("# epoch %zu: %zu writes, %s the exit's flush: %s\n", k, n,
                    epochs[k].after_exit ? "after" : "before",
                    n <= enumerated_writes
                        ? "every subset"
                        : "every prefix and a sample of other subsets");
        for (const std::string &subset : subsets)
            std::printf("%zu %s %d\n", k, n == 0 ? "-" : subset.c_str(),
                        epochs[k].after_exit ? 1 : 0);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int apply(const char *log_path, const char *image_path, const char *epoch_arg,
          std::string_view subset, std::string_view from)
{
    std::string text;
    std::vector<record> log;
    if (!read_log(log_path, text, log)) {
        std::fprintf(stderr, "block_log: cannot read the log %s\n", log_path);
        return 1;
    }
    const std::vector<epoch> epochs = epochs_of(log, from);
    const std::size_t k = std::strtoull(epoch_arg, nullptr, 10);
    if (k >= epochs.size() ||
        (subset != "-" && subset.size() != writes_in(log, epochs[k]))) {
        std::fprintf(stderr, "block_log: no state %s %.*s\n", epoch_arg,
                     static_cast<int>(subset.size()), subset.data());
        return 1;
    }
    const int fd = open(image_path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        std::perror(image_path);
        return 1;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < epochs[k].end; i++) {
        if (log[i].kind != write_kind)
            continue;
        if (i >= epochs[k].start && subset[n++] != '1')
            continue;
        const auto offset = static_cast<off_t>(log[i].offset);
        if (pwrite(fd, log[i].data.data(), log[i].data.size(), offset) !=
            static_cast<ssize_t>(log[i].data.size())) {
            std::perror(image_path);
            close(fd);
            return 1;
        }
    }
    return close(fd) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 5)
        return serve(argc, argv);
    // The first frozen mark is where the states start unless asked.
    if (mode == "states" && (argc == 3 || argc == 4))
        return states(argv[2], argc == 4 ? argv[3] : "frozen ");
    if (mode == "apply" && (argc == 6 || argc == 7))
        return apply(argv[2], argv[3], argv[4], argv[5],
                     argc == 7 ? argv[6] : "frozen ");
    std::fputs("usage: block_log serve IMAGE LOG MOUNTPOINT [OPTION...]\n"
               "       block_log states LOG [MARK]\n"
               "       block_log apply LOG IMAGE EPOCH SUBSET [MARK]\n",
               stderr);
    return 2;
}
