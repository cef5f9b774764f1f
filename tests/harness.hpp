// Runs the built pwfile as a child process, and looks at what it left.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct run_options {
    // The program under test; another only where pwfile is compared with it.
    std::string program = PWFILE_BINARY;
    // Put before pwfile on the command line, e.g. strace or setpriv.
    std::vector<std::string> wrapper;
    // The child's whole environment.
    std::vector<std::string> environment;
    mode_t umask = 022;
    std::string directory = ".";
};

struct child {
    pid_t pid = -1;
    int output = -1, errors = -1, input = -1;
};

// Every run is checked to print nothing and to leave standard input unread.
// The result is the exit status, or 128 + the number of a fatal signal.
child start_pwfile(const std::vector<std::string> &args,
                   const run_options &options = {});
int finish(child &c);
int run_pwfile(const std::vector<std::string> &args,
               const run_options &options = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents,
                mode_t mode = 0644);
bool exists(const std::string &path);

// A fresh directory, removed with all it holds when the test ends.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const
    {
        return path_;
    }
    std::string operator/(const std::string &name) const;

  private:
    std::string path_;
};

// Ten bytes, each an ASCII letter or digit, and nothing else.
bool is_password(const std::string &text);

// A listing of everything below dir: names, types, modes, owners, sizes and
// file contents. Equal listings mean nothing was created or changed.
std::string describe_tree(const std::string &dir);

struct file_facts {
    ino_t inode;
    mode_t mode; // permission bits only
    uid_t owner;
    nlink_t links;
    bool operator==(const file_facts &) const = default;
};
file_facts facts_of(const std::string &path);
