// SPDX-License-Identifier: ISC
// In a sticky directory that others may write, such as /tmp, the kernel can
// refuse to let a user open with O_CREAT a regular file or FIFO that
// another user owns there (fs.protected_regular, fs.protected_fifos), as it
// refuses a shell's redirection to it. pwfile must be refused wherever such
// an open is, and write nothing: else another user plants a file, or a
// FIFO that they read, and receives the password.

#include "harness.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A kernel setting under /proc/sys/fs, set by the test and restored when it
// ends, whatever it ended with. It is the machine's, so the test holds the
// settings lock from before the first change until after the restore.
class kernel_setting {
  public:
    explicit kernel_setting(const std::string &name)
        : path_("/proc/sys/fs/" + name)
    {
    }
    ~kernel_setting()
    {
        if (!saved_.empty()) {
            EXPECT_TRUE(write(saved_)) << "could not restore " << path_;
        }
    }
    kernel_setting(const kernel_setting &) = delete;
    kernel_setting &operator=(const kernel_setting &) = delete;

    // Empty where the setting can be changed, else why not.
    std::string unchangeable() const
    {
        if (read().empty())
            return path_ + " cannot be read: this kernel may lack it";
        if (access(path_.c_str(), W_OK) != 0)
            return path_ + " cannot be written: " + std::strerror(errno);
        return "";
    }
    // The first change saves what the setting was before.
    bool set(int level)
    {
        if (saved_.empty())
            saved_ = read();
        return !saved_.empty() && write(std::to_string(level) + "\n");
    }

  private:
    std::string read() const
    {
        char text[16] = {};
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
        if (fd >= 0)
            close(fd);
        return n > 0 ? text : "";
    }
    bool write(const std::string &text) const
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
        return close(fd) == 0 && written;
    }

    std::string path_;
    std::string saved_;
};

enum class planted { regular_file, fifo };
enum class writable_by { all, group };

struct shared_case {
    int protected_regular, protected_fifos;
    planted what;
    writable_by directory;
    bool refused;
};

std::string describe(const shared_case &c)
{
    return std::string(c.what == planted::fifo ? "a FIFO" : "a regular file") +
           " in a sticky directory writable by " +
           (c.directory == writable_by::all ? "all" : "its group") +
           ", fs.protected_regular=" + std::to_string(c.protected_regular) +
           ", fs.protected_fifos=" + std::to_string(c.protected_fifos);
}

// The level of either setting refuses a file of its kind that another user
// owns in a sticky directory that all may write (1), or that its group may
// write (2).
std::vector<shared_case> every_case()
{
    std::vector<shared_case> cases;
    for (const planted what : {planted::regular_file, planted::fifo})
        for (const writable_by directory :
             {writable_by::all, writable_by::group})
            for (int regular = 0; regular <= 2; regular++)
                for (int fifos = 0; fifos <= 2; fifos++) {
                    const int level = what == planted::fifo ? fifos : regular;
                    const bool refused =
                        level >= 2 ||
                        (level == 1 && directory == writable_by::all);
                    cases.push_back({regular, fifos, what, directory, refused});
                }
    return cases;
}

class shared_directory : public testing::Test {
  protected:
    // Whatever can be checked at once is, before the wait for the lock.
    void SetUp() override
    {
        if (const auto why = root_tests_refused(); !why.empty())
            GTEST_SKIP() << why;
        if (geteuid() != 0)
            GTEST_SKIP() << "only root can set fs.protected_regular and "
                            "fs.protected_fifos, and plant a file of another "
                            "user; this runs as uid "
                         << geteuid();
        if (!user.unavailable().empty())
            GTEST_SKIP() << user.unavailable();
        for (const auto *setting : {&regular, &fifos})
            if (const auto why = setting->unchangeable(); !why.empty())
                GTEST_SKIP() << why;
        if (const auto why = lock.take(settings_lock::kind::exclusive);
            !why.empty())
            GTEST_SKIP() << why;
    }

    // A directory like /tmp: root's, sticky, writable by all or, as a
    // group's shared directory, by the group of the user who runs pwfile.
    std::string make_shared_directory(writable_by who)
    {
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string shared = dir / "shared";
        EXPECT_EQ(mkdir(shared.c_str(), 0700), 0);
        EXPECT_EQ(chown(shared.c_str(), 0, user.gid), 0);
        EXPECT_EQ(
            chmod(shared.c_str(), who == writable_by::all ? 01777 : 01770), 0);
        return shared;
    }

    // Destroyed in the reverse order: the settings are restored before the
    // lock is let go.
    settings_lock lock;
    kernel_setting regular{"protected_regular"};
    kernel_setting fifos{"protected_fifos"};
    unprivileged_user user; // runs pwfile
    scratch_dir dir{user.place()};
    static constexpr uid_t planter = 65533; // another user, who plants
};

TEST_F(shared_directory,
       another_users_file_or_fifo_is_refused_where_the_kernel_refuses_it)
{
#ifdef PWFILE_POSIX_ONLY
    GTEST_SKIP() << "built with the calls of POSIX alone, pwfile opens an "
                    "existing name without asking to create it, as on "
                    "systems without these settings: the other builds run it";
#endif
    const std::string planted_words = "read by the user who planted it";
    for (const auto &c : every_case()) {
        SCOPED_TRACE(describe(c));
        ASSERT_TRUE(regular.set(c.protected_regular));
        ASSERT_TRUE(fifos.set(c.protected_fifos));
        const std::string shared = make_shared_directory(c.directory);
        const std::string path = shared + "/secret";

        // The planter holds the FIFO open to read what is written to it,
        // so that a run let through does not wait for a reader.
        int reader = -1;
        if (c.what == planted::fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0) << std::strerror(errno);
        } else {
            write_file(path, planted_words, 0666);
        }
        ASSERT_EQ(chown(path.c_str(), planter, planter), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        const std::string before = describe_tree(dir.path());

        const exit_status status = run_pwfile({path}, user.options());
        std::string received;
        if (reader >= 0) {
            char text[64];
            const ssize_t n = read(reader, text, sizeof text);
            received.assign(text, n > 0 ? std::size_t(n) : 0);
            close(reader);
        } else {
            received = read_file(path);
        }
        if (c.refused) {
            EXPECT_EQ(status, exit_status::cantcreat);
            EXPECT_EQ(describe_tree(dir.path()), before);
            if (c.what == planted::fifo) {
                EXPECT_EQ(received, "");
            }
        } else {
            // As a plain open for writing with O_CREAT would be let through.
            EXPECT_EQ(status, exit_status::ok);
            EXPECT_TRUE(is_password(received)) << received;
        }
        unlink(path.c_str());
        rmdir(shared.c_str());
    }
}

// What no setting refuses: the user's own file, a new name, and a file of
// the directory's owner, at the strictest levels.
TEST_F(shared_directory, own_files_and_new_names_are_written_at_every_level)
{
    struct own_case {
        const char *what;
        bool exists;
        uid_t owner; // of a file that exists
    };
    const std::vector<own_case> cases = {
        {"a new name", false, 0},
        {"the user's own file", true, user.uid},
        {"a file of the directory's owner, writable by all", true, 0},
    };
    ASSERT_TRUE(regular.set(2));
    ASSERT_TRUE(fifos.set(2));
    for (const writable_by who : {writable_by::all, writable_by::group})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (who == writable_by::all
                                                    ? ", writable by all"
                                                    : ", writable by group"));
            const std::string shared = make_shared_directory(who);
            const std::string path = shared + "/secret";
            if (c.exists) {
                write_file(path, "an old password", 0666);
                ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
                ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            }
            EXPECT_EQ(run_pwfile({path}, user.options()), exit_status::ok);
            EXPECT_TRUE(is_password(read_file(path)));
            if (!c.exists) {
                EXPECT_EQ(facts_of(path).owner, user.uid);
                EXPECT_EQ(mode_of(path), "0600");
            }
            unlink(path.c_str());
            rmdir(shared.c_str());
        }
}

} // namespace
