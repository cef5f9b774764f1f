// SPDX-License-Identifier: ISC
// What the manual page and the README say of pwfile, checked against the
// tool itself, where a reader would act on it: the exit statuses.

#include "harness.hpp"

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <sysexits.h>

#include <gtest/gtest.h>

namespace {

using statuses = std::map<std::string, int>; // name, value

const statuses sysexits = {
    {"EX_OK", EX_OK},
    {"EX_USAGE", EX_USAGE},
    {"EX_DATAERR", EX_DATAERR},
    {"EX_NOINPUT", EX_NOINPUT},
    {"EX_NOUSER", EX_NOUSER},
    {"EX_NOHOST", EX_NOHOST},
    {"EX_UNAVAILABLE", EX_UNAVAILABLE},
    {"EX_SOFTWARE", EX_SOFTWARE},
    {"EX_OSERR", EX_OSERR},
    {"EX_OSFILE", EX_OSFILE},
    {"EX_CANTCREAT", EX_CANTCREAT},
    {"EX_IOERR", EX_IOERR},
    {"EX_TEMPFAIL", EX_TEMPFAIL},
    {"EX_PROTOCOL", EX_PROTOCOL},
    {"EX_NOPERM", EX_NOPERM},
    {"EX_CONFIG", EX_CONFIG},
};

// The statuses that the source returns, with the values of <sysexits.h>.
statuses of_the_tool()
{
    const std::string source = read_file(PWFILE_SOURCE_DIR "/src/pwfile.cpp");
    statuses found;
    for (auto at = source.find("EX_"); at != std::string::npos;
         at = source.find("EX_", at + 1)) {
        std::size_t end = at + 3;
        while (end < source.size() &&
               (std::isupper(static_cast<unsigned char>(source[end])) != 0 ||
                source[end] == '_'))
            end++;
        const std::string name = source.substr(at, end - at);
        if (sysexits.contains(name))
            found[name] = sysexits.at(name);
    }
    return found;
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

} // namespace
