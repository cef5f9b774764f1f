// SPDX-License-Identifier: ISC
// What the manual page and the README say of pwfile, checked where a reader
// would act on it: the exit statuses, against those that the behaviour
// tests hold the tool to; what each status leaves at the path; and what is
// refused in a shared directory. Both documents must state the same facts,
// each in its own words.

#include "harness.hpp"

#include <cctype>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using statuses = std::map<std::string, int>; // name, value

// The statuses that the behaviour tests hold pwfile to.
statuses of_the_tool()
{
    statuses named;
    for (const auto &[status, name] : exit_statuses)
        named[std::string(name)] = static_cast<int>(status);
    return named;
}

TEST(documentation, the_statuses_of_the_tool_have_the_values_of_sysexits)
{
#define NAMED(status) statuses::value_type(#status, status)
    const statuses sysexits = {
        NAMED(EX_OK),          NAMED(EX_USAGE),     NAMED(EX_DATAERR),
        NAMED(EX_NOINPUT),     NAMED(EX_NOUSER),    NAMED(EX_NOHOST),
        NAMED(EX_UNAVAILABLE), NAMED(EX_SOFTWARE),  NAMED(EX_OSERR),
        NAMED(EX_OSFILE),      NAMED(EX_CANTCREAT), NAMED(EX_IOERR),
        NAMED(EX_TEMPFAIL),    NAMED(EX_PROTOCOL),  NAMED(EX_NOPERM),
        NAMED(EX_CONFIG),
    };
#undef NAMED
    for (const auto &[name, value] : of_the_tool()) {
        SCOPED_TRACE(name);
        if (sysexits.contains(name)) {
            EXPECT_EQ(value, sysexits.at(name));
        }
    }
}

// The lines of text from the first that starts with heading to the next
// that starts with next_heading.
std::vector<std::string> section(const std::string &text,
                                 const std::string &heading,
                                 const std::string &next_heading)
{
    std::vector<std::string> lines;
    bool inside = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(heading))
            inside = true;
        else if (inside && line.starts_with(next_heading))
            break;
        else if (inside)
            lines.push_back(line);
    }
    return lines;
}

// A status as a document lists it: its value, then its name if it gives
// one (0 goes without). Returns false where a line lists none.
bool listed_status(std::string_view rest, statuses &listed)
{
    std::size_t digits = 0;
    while (digits < rest.size() &&
           std::isdigit(static_cast<unsigned char>(rest[digits])) != 0)
        digits++;
    if (digits == 0)
        return false;
    const int value = std::stoi(std::string(rest.substr(0, digits)));
    const auto at = rest.find("EX_");
    std::string name = "EX_OK";
    if (at != std::string_view::npos && at < rest.find('|')) {
        const auto end =
            rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at);
        name = std::string(rest.substr(at, end - at));
    }
    listed[name] = value;
    return true;
}

TEST(documentation, the_manual_page_lists_the_exit_statuses_of_the_tool)
{
    statuses listed;
    for (const auto &line :
         section(read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"),
                 ".Sh EXIT STATUS", ".Sh ")) {
        if (line.starts_with(".It ")) {
            EXPECT_TRUE(listed_status(std::string_view(line).substr(4), listed))
                << line;
        }
    }
    EXPECT_EQ(listed, of_the_tool());
}

TEST(documentation, the_readme_lists_the_exit_statuses_of_the_tool)
{
    statuses listed;
    for (const auto &line : section(read_file(PWFILE_SOURCE_DIR "/README.md"),
                                    "## Exit status", "## ")) {
        if (line.starts_with("| "))
            listed_status(std::string_view(line).substr(2), listed);
    }
    EXPECT_EQ(listed, of_the_tool());
}

// Text as a reader takes it in: lower case, each run of blanks and line
// ends one space, and the manual page's macros (".Nm", ".Pq Va") gone.
std::string normalized(const std::string &text)
{
    std::string words;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        bool first = true;
        for (std::string word; in >> word; first = false) {
            const bool macro = word.starts_with('.') && first;
            if (macro ||
                (word.size() <= 3 && std::isupper(word[0]) != 0 &&
                 std::islower(word.back()) != 0 && line.starts_with('.')))
                continue;
            for (char &c : word)
                c = static_cast<char>(
                    std::tolower(static_cast<unsigned char>(c)));
            words += (words.empty() ? "" : " ") + word;
        }
    }
    return words;
}

// A fact that the documents state, in any of its wordings: each a list of
// fragments that one sentence holds in that order.
struct fact {
    std::string meaning;
    std::vector<std::vector<std::string>> wordings;
};

// Whether sentence holds the fragments, in their order.
bool holds(std::string_view sentence, const std::vector<std::string> &fragments)
{
    for (const auto &fragment : fragments) {
        const auto at = sentence.find(fragment);
        if (at == std::string_view::npos)
            return false;
        sentence.remove_prefix(at + fragment.size());
    }
    return true;
}

// The meanings of facts that text states.
std::set<std::string> facts_in(const std::string &text,
                               const std::vector<fact> &facts)
{
    std::vector<std::string> sentences;
    const std::string words = normalized(text) + " ";
    for (std::size_t start = 0, end = 0;
         (end = words.find(". ", start)) != std::string::npos; start = end + 2)
        sentences.push_back(words.substr(start, end - start));
    if (sentences.empty())
        sentences.push_back(words);
    std::set<std::string> found;
    for (const auto &f : facts)
        for (const auto &wording : f.wordings)
            for (const auto &sentence : sentences)
                if (holds(sentence, wording))
                    found.insert(f.meaning);
    return found;
}

// What a run may leave at its path, as the failure tests hold it to.
const std::vector<fact> left_at_path = {
    {"nothing is created or changed", {{"nothing", "created or changed"}}},
    {"an existing file keeps its contents",
     {{"existing file keeps its contents"}}},
    {"the path holds exactly the new password", {{"exactly the new password"}}},
    {"a new name may not be there", {{"new name is not there"}}},
    {"the file may be empty or short",
     {{"may be", "empty"},
      {"may be", "short"},
      {"may be", "truncated"},
      {"may have been", "empt"},
      {"may have been", "cut"}}},
    {"the password may not survive a crash",
     {{"password, which may not survive a crash"}}},
};

// Each status, with what its run may leave at the path.
const std::map<int, std::set<std::string>> left_by_status = {
    {0, {"the path holds exactly the new password"}},
    {64, {"nothing is created or changed"}},
    {71, {"nothing is created or changed"}},
    {73,
     {"nothing is created or changed", "an existing file keeps its contents"}},
    {74,
     {"a new name may not be there", "the file may be empty or short",
      "the password may not survive a crash"}},
};

// The text that the manual page gives for each status, by its value.
std::map<int, std::string> manual_page_entries()
{
    std::map<int, std::string> entries;
    int status = -1;
    for (const auto &line :
         section(read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"),
                 ".Sh EXIT STATUS", ".Sh ")) {
        if (line.starts_with(".It "))
            status = std::stoi(line.substr(4));
        else if (line == ".El")
            status = -1;
        else if (status >= 0)
            entries[status] += line + "\n";
    }
    return entries;
}

// The last column of the README's table of statuses, by value.
std::map<int, std::string> readme_entries()
{
    std::map<int, std::string> entries;
    for (const auto &line : section(read_file(PWFILE_SOURCE_DIR "/README.md"),
                                    "## Exit status", "## ")) {
        if (!line.starts_with("| ") ||
            std::isdigit(static_cast<unsigned char>(line[2])) == 0)
            continue;
        const auto last = line.rfind('|', line.size() - 2);
        entries[std::stoi(line.substr(2))] = line.substr(last + 1);
    }
    return entries;
}

TEST(documentation, the_readme_and_the_manual_page_say_what_each_status_leaves)
{
    for (const auto &[status, name] : exit_statuses)
        EXPECT_TRUE(left_by_status.contains(static_cast<int>(status)))
            << "what " << name << " leaves is not stated";
    const auto page = manual_page_entries();
    const auto readme = readme_entries();
    for (const auto &[status, left] : left_by_status) {
        SCOPED_TRACE("status " + std::to_string(status));
        ASSERT_TRUE(page.contains(status));
        ASSERT_TRUE(readme.contains(status));
        EXPECT_EQ(facts_in(page.at(status), left_at_path), left)
            << "the manual page says: " << page.at(status);
        EXPECT_EQ(facts_in(readme.at(status), left_at_path), left)
            << "the README says: " << readme.at(status);
    }
}

// The paragraph of text, between blank lines or .Pp, that holds mark.
std::string paragraph(const std::string &text, const std::string &mark)
{
    std::string current, found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line == ".Pp" || line.starts_with("- **")) {
            if (current.find(mark) != std::string::npos)
                found = current;
            current.clear();
        }
        current += line + "\n";
    }
    return current.find(mark) != std::string::npos ? current : found;
}

TEST(documentation,
     the_readme_and_the_manual_page_say_alike_what_a_shared_directory_refuses)
{
    const std::vector<fact> facts = {
        {"regular files", {{"protected_regular"}}},
        {"FIFOs", {{"protected_fifos"}}},
        {"level 1: directories writable by all",
         {{"level 1", "writable by all"}}},
        {"level 2: also directories writable by their group",
         {{"level 2", "group"}}},
        {"level 0: nowhere", {{"level 0", "nowhere"}}},
        {"refused with 73, nothing written", {{"73", "writes nothing"}}},
        {"the directory's owner's files are written",
         {{"file of the directory's owner is always written"}}},
        {"planted links are followed but in sticky directories writable by "
         "all",
         {{"protected_symlinks", "only in sticky directories writable by all",
           "group", "followed"}}},
        {"root follows another user's links and hard links",
         {{"root", "links", "hard links"}}},
        {"no path where others can create names",
         {{"never give", "where other users can create names"}}},
    };
    std::set<std::string> all;
    for (const auto &f : facts)
        all.insert(f.meaning);
    // The paragraph of the reference that says what the kernel refuses, and
    // what not; the README's summary gives the advice alone.
    const std::string page = paragraph(
        read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"), "protected_symlinks");
    EXPECT_EQ(facts_in(page, facts), all) << page;
    EXPECT_TRUE(facts_in(read_file(PWFILE_SOURCE_DIR "/README.md"), facts)
                    .contains("no path where others can create names"));
}

// The README's row for a status, whole.
std::string readme_row(int status)
{
    for (const auto &line : section(read_file(PWFILE_SOURCE_DIR "/README.md"),
                                    "## Exit status", "## "))
        if (line.starts_with("| " + std::to_string(status) + " "))
            return line;
    return "";
}

// What the tool does, as its behaviour tests hold it to, which both
// documents must state in those terms: the values come from the tool's
// alphabet and from a run, not from the documents.
TEST(documentation, the_readme_and_the_manual_page_state_what_the_tool_does)
{
    constexpr unsigned symbols = 62;
    const std::string rejected =
        std::to_string(256 - 256 % symbols) + " to 255";
    const scratch_dir dir;
    run_options options;
    options.umask = 0;
    ASSERT_EQ(run_pwfile({dir / "new"}, options), exit_status::ok);
    struct stat st {};
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    const std::string mode = octal(st.st_mode & 07777);
    const std::vector<fact> facts = {
        {"the bytes that would favour a symbol are discarded",
         {{"bytes " + rejected, "discarded"}}},
        {"a new file's mode", {{"file that", "creates gets mode " + mode}}},
        {"a FIFO is opened for writing alone",
         {{"fifo is opened for writing alone"}}},
    };
    std::set<std::string> all;
    for (const auto &f : facts)
        all.insert(f.meaning);
    EXPECT_EQ(facts_in(read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"), facts),
              all)
        << "the manual page";
    EXPECT_TRUE(facts_in(read_file(PWFILE_SOURCE_DIR "/README.md"), facts)
                    .contains("a new file's mode"))
        << "the README";

    // What a status means, where a word for it is its whole meaning.
    const std::map<int, std::string> meanings = {
        {64, "no path"},
        {71, "random source"},
    };
    auto page = manual_page_entries();
    for (const auto &[status, meaning] : meanings) {
        SCOPED_TRACE("status " + std::to_string(status));
        EXPECT_NE(normalized(page[status]).find(meaning), std::string::npos)
            << page[status];
        EXPECT_NE(normalized(readme_row(status)).find(meaning),
                  std::string::npos)
            << readme_row(status);
    }
}

// What the reference says of an existing file, held to runs as a user
// without privileges on a file of the user's own: a regular file that the
// user may write but not read is refused, where a shell's redirection
// writes it; the set-id bits go, as the kernel clears them on a write by
// such a user, and so does the README.
TEST(documentation, what_the_documents_say_of_an_existing_file_holds)
{
    const unprivileged_user user;
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    const scratch_dir dir(user.place());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::vector<fact> facts = {
        {"a file the user may write but not read is refused",
         {{"write but not read", "refused"},
          {"refused", "may write but not read"}}},
        {"the redirection writes it", {{"where a redirection would write it"}}},
        {"the kernel clears set-id bits on a write by another than root",
         {{"kernel clears", "set-user-id and set-group-id bits",
           "other than root"},
          {"set-user-id and set-group-id bits", "kernel clears",
           "other than root"}}},
    };

    write_file(dir / "write-only", "old", 0200);
    user.give(dir / "write-only");
    ASSERT_EQ(chmod((dir / "write-only").c_str(), 0200), 0);
    EXPECT_EQ(run_pwfile({dir / "write-only"}, user.options()),
              exit_status::cantcreat);
    // The shell is the machine's own, which the emulator that runs pwfile
    // cannot run: the native builds compare with it.
    if (emulator.empty()) {
        run_options redirection = user.options();
        redirection.program = "/bin/sh";
        EXPECT_EQ(run_pwfile({"-c", "printf X >\"$0\"", dir / "write-only"},
                             redirection),
                  exit_status::ok);
    }

    std::set<std::string> cleared;
    for (const mode_t mode : {04755, 02750}) {
        const std::string file = dir / ("set-id-" + octal(mode));
        write_file(file, "old", 0600);
        user.give(file);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        ASSERT_EQ(run_pwfile({file}, user.options()), exit_status::ok);
        if (mode_of(file) == octal(mode & 0777))
            cleared.insert(octal(mode));
        else
            EXPECT_EQ(mode_of(file), octal(mode));
    }
    const auto page =
        facts_in(read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"), facts);
    const auto readme =
        facts_in(read_file(PWFILE_SOURCE_DIR "/README.md"), facts);
    for (const auto &meaning :
         {"a file the user may write but not read is refused",
          "the redirection writes it"})
        EXPECT_TRUE(page.contains(meaning)) << meaning;
    EXPECT_TRUE(
        readme.contains("a file the user may write but not read is refused"));
    if (!cleared.empty()) {
        const std::string said =
            "the kernel clears set-id bits on a write by another than root";
        EXPECT_TRUE(page.contains(said)) << "the manual page";
        EXPECT_TRUE(readme.contains(said)) << "the README";
    }
}

// What a run prints, where the loader of a dynamic build cannot load the C
// library for want of a descriptor: the loader's message and 127, which the
// documents must own to; a static build has no loader, and prints nothing.
TEST(documentation, what_a_run_prints_before_pwfile_runs_is_said)
{
    if (!std::vector<std::string>(PWFILE_EMULATOR).empty())
        GTEST_SKIP() << "the emulator would be the one to run out of "
                        "descriptors: the native builds run it";
#ifdef PWFILE_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime loads before pwfile: the plain "
                    "build runs it";
#endif
    const scratch_dir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string path = dir / "f";
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Standard input, output and error alone are open: three, the
        // most descriptors allowed.
        dup2(out[1], 1);
        dup2(out[1], 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // Descriptors above the limit stay open, but no new one is made
        // while 0 to 2 are taken.
        const struct rlimit limit = {3, 3};
        setrlimit(RLIMIT_NOFILE, &limit);
        execl(PWFILE_BINARY, PWFILE_BINARY, path.c_str(), nullptr);
        _exit(126);
    }
    close(out[1]);
    std::string printed;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
#ifdef PWFILE_STATIC
    EXPECT_EQ(WEXITSTATUS(status), EX_CANTCREAT);
    EXPECT_EQ(printed, "");
#else
    if (WEXITSTATUS(status) == 127) {
        EXPECT_NE(printed, "");
        const std::vector<fact> facts = {
            {"the loader may print and exit 127",
             {{"loader", "may print", "127"}}},
        };
        EXPECT_EQ(facts_in(read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"), facts)
                      .size(),
                  1U)
            << "the manual page";
        EXPECT_EQ(
            facts_in(read_file(PWFILE_SOURCE_DIR "/README.md"), facts).size(),
            1U)
            << "the README";
    } else {
        EXPECT_EQ(WEXITSTATUS(status), EX_CANTCREAT) << printed;
        EXPECT_EQ(printed, "");
    }
#endif
}

// What a crash may leave beside a new name where no file can be made
// without a name: a run killed once it has written and synced the file
// under its temporary name leaves that name, which the pattern that the
// manual page gives an administrator must find, the owner's alone and
// holding a password; the README names it too.
TEST(documentation, what_a_crash_may_leave_beside_a_new_name_is_said)
{
    if (const auto reason = why_strace_cannot_watch(); !reason.empty())
        GTEST_SKIP() << reason;
    const scratch_dir reference;
    const auto plain = trace_pwfile({reference / "a"}).calls;
    // Where the run asks for a file without a name, it is refused one.
    std::vector<std::string> refused;
    for (std::size_t i = start_of_pwfile(plain); i < plain.size(); i++)
        if (plain[i].is_open() && plain[i].flags.contains("O_TMPFILE"))
            refused = inject(aim_at(plain, i), "error=EOPNOTSUPP");
    const auto calls = trace_pwfile({reference / "b"}, {}, refused).calls;
    std::optional<std::size_t> sync;
    for (std::size_t i = start_of_pwfile(calls); i < calls.size() && !sync; i++)
        if (calls[i].name == "fsync")
            sync = i;
    ASSERT_TRUE(sync.has_value()) << listing(calls);

    const scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    held_run run = start_held({dir / "d/f"}, aim_at(calls, *sync), dir / "log",
                              {}, "", refused);
    ASSERT_EQ(kill(run.pwfile, SIGKILL), 0);
    release(run);
    EXPECT_FALSE(exists(dir / "d/f")) << "the name is made only whole";
    const std::string page = read_file(PWFILE_SOURCE_DIR "/man/pwfile.1");
    const auto at = page.find("-name '");
    ASSERT_NE(at, std::string::npos) << "the manual page gives no pattern";
    const std::string pattern =
        page.substr(at + 7, page.find('\'', at + 7) - at - 7);
    std::vector<std::string> left;
    if (DIR *d = opendir((dir / "d").c_str())) {
        while (const dirent *entry = readdir(d))
            if (std::string_view(entry->d_name) != "." &&
                std::string_view(entry->d_name) != "..")
                left.emplace_back(entry->d_name);
        closedir(d);
    }
    ASSERT_EQ(left.size(), 1U) << "one temporary name";
    EXPECT_EQ(fnmatch(pattern.c_str(), left[0].c_str(), 0), 0)
        << left[0] << " is not found with " << pattern;
    EXPECT_EQ(mode_of(dir / ("d/" + left[0])), "0600");
    EXPECT_TRUE(is_password(read_file(dir / ("d/" + left[0]))));
    EXPECT_NE(read_file(PWFILE_SOURCE_DIR "/README.md")
                  .find("`.pwfile-` and ten letters and digits"),
              std::string::npos);
}

// Words as wc -w counts them: runs of bytes between blanks.
std::size_t words_in(std::string_view text)
{
    std::size_t words = 0;
    bool inside = false;
    for (const char c : text) {
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (!blank && !inside)
            words++;
        inside = !blank;
    }
    return words;
}

// The words of a Markdown document outside its fenced blocks of code, as
// awk '/^```/ { code = !code; next } !code' FILE | wc -w counts them.
std::size_t prose_words(const std::string &text)
{
    std::size_t words = 0;
    bool code = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```"))
            code = !code;
        else if (!code)
            words += words_in(line);
    }
    return words;
}

// A document that outgrows what its reader will read stops being read:
// the README is the first screen and a few more, HACKING what a newcomer
// reads in an hour, the manual page a reference to look things up in.
TEST(documentation, the_readme_and_hacking_keep_to_their_word_budgets)
{
    EXPECT_LE(prose_words(read_file(PWFILE_SOURCE_DIR "/README.md")), 600U)
        << "words outside code blocks in README.md";
    EXPECT_LE(prose_words(read_file(PWFILE_SOURCE_DIR "/HACKING.md")), 3000U)
        << "words outside code blocks in HACKING.md";
}

// The manual page is counted as a reader sees it: rendered by
// mandoc -T ascii, whose bold and underlined letters are overstruck (a
// byte, a backspace, the letter), read as col -b reads them, and counted
// as wc -w counts. So: mandoc -T ascii man/pwfile.1 | col -b | wc -w.
TEST(documentation, the_manual_page_keeps_to_its_word_budget)
{
    bool found = false;
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    std::istringstream dirs(path);
    for (std::string dir; !found && std::getline(dirs, dir, ':');)
        found = !dir.empty() && access((dir + "/mandoc").c_str(), X_OK) == 0;
    if (!found)
        GTEST_SKIP() << "mandoc is needed to render the manual page";
    const std::string rendered =
        output_of({"mandoc", "-T", "ascii", PWFILE_SOURCE_DIR "/man/pwfile.1"});
    std::string seen;
    for (const char c : rendered) {
        if (c == '\b' && !seen.empty())
            seen.pop_back();
        else
            seen.push_back(c);
    }
    EXPECT_LE(words_in(seen), 1500U) << "rendered words of man/pwfile.1";
}

} // namespace
