// SPDX-License-Identifier: ISC
// What the manual page and the README say of pwfile, checked where a reader
// would act on it: the exit statuses, against those that the behaviour
// tests hold the tool to, and what it does in a shared directory, in the
// same words in both.

#include "harness.hpp"

#include <cctype>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <sysexits.h>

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

// The sentence of text that starts with start, its lines joined, or "" if
// there is none. A sentence ends at a full stop before a blank or the end.
std::string sentence(const std::string &text, const std::string &start)
{
    std::string joined;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank)
            joined += c;
        else if (!joined.empty() && joined.back() != ' ')
            joined += ' ';
    }
    const auto at = joined.find(start);
    if (at == std::string::npos)
        return "";
    const auto end = joined.find(". ", at);
    return joined.substr(at, end == std::string::npos ? end : end + 1 - at);
}

TEST(documentation,
     the_readme_and_the_manual_page_say_alike_what_a_shared_directory_refuses)
{
    const std::string start = "In a sticky directory that others may write";
    const std::string page =
        sentence(read_file(PWFILE_SOURCE_DIR "/man/pwfile.1"), start);
    const std::string notes =
        sentence(read_file(PWFILE_SOURCE_DIR "/README.md"), start);
    EXPECT_NE(page, "") << "the manual page says nothing of it";
    EXPECT_EQ(notes, page);
}

} // namespace
