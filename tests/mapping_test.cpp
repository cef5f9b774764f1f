// SPDX-License-Identifier: ISC
// Which symbol each random byte becomes, checked exactly by feeding pwfile
// chosen bytes through a stand-in for getentropy.

#include "harness.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string hex(const std::vector<int> &bytes)
{
    std::string text;
    char pair[3];
    for (const int b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

std::vector<int> repeat(int byte, int times)
{
    return std::vector<int>(static_cast<std::size_t>(times), byte);
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A run that draws these random bytes.
run_options with_bytes(const std::vector<int> &bytes)
{
    // LD_PRELOAD splits at spaces, which a path may hold: it names the
    // shim alone, and the loader finds it in LD_LIBRARY_PATH.
    const std::string shim = GETENTROPY_SHIM;
    const auto slash = shim.rfind('/');
    run_options options;
    options.environment = {"LD_PRELOAD=" + shim.substr(slash + 1),
                           "LD_LIBRARY_PATH=" + shim.substr(0, slash),
                           "PWFILE_TEST_ENTROPY=" + hex(bytes),
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    return options;
}

// The exit status of pwfile given these random bytes, and what it wrote.
// Each test's target exists already: for a new name, a temporary name of
// its own may be drawn too, from bytes that the password left over.
exit_status run_with_bytes(const std::vector<int> &bytes,
                           const std::string &target)
{
    return run_pwfile({target}, with_bytes(bytes));
}

class mapping : public testing::Test {
  protected:
    void SetUp() override
    {
#ifdef PWFILE_STATIC
        GTEST_SKIP() << "a static binary cannot have getentropy replaced";
#endif
        if (std::string_view(GETENTROPY_SHIM).find_first_of(":;") !=
            std::string_view::npos)
            GTEST_SKIP() << "LD_LIBRARY_PATH cannot name a directory with ':' "
                            "or ';' in its path: "
                         << GETENTROPY_SHIM;
    }
};

TEST_F(mapping, each_byte_below_248_is_its_remainder_by_62)
{
    // Every byte value in turn, ten symbols a run; 248 to 255 are discarded,
    // so the last run wraps round to 0 and 1 to fill its ten.
    int next = 0;
    while (next < 256) {
        std::vector<int> bytes;
        std::string expected;
        while (expected.size() < 10) {
            const int byte = next++ % 256;
            bytes.push_back(byte);
            if (byte < 248)
                expected += alphabet[std::size_t(byte % 62)];
        }
        SCOPED_TRACE(hex(bytes));
        scratch_dir dir;
        write_file(dir / "f", "old");
        EXPECT_EQ(run_with_bytes(bytes, dir / "f"), exit_status::ok);
        EXPECT_EQ(read_file(dir / "f"), expected);
    }
}

TEST_F(mapping, bytes_become_symbols_in_order)
{
    struct mapping_case {
        const char *what;
        std::vector<int> bytes;
        std::string password;
    };
    const std::vector<mapping_case> cases = {
        {"first symbols", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "abcdefghij"},
        {"class edges",
         {25, 26, 51, 52, 61, 62, 123, 124, 185, 247},
         "zAZ09a9a99"},
        {"discarded bytes skipped",
         {248, 0, 249, 1, 250, 2, 251, 3, 252, 4, 253, 5, 254, 6, 255, 7, 8, 9},
         "abcdefghij"},
        {"rejections across requests", repeat(255, 40) + repeat(61, 10),
         "9999999999"},
        {"only the first ten used", repeat(0, 10) + repeat(1, 30),
         "aaaaaaaaaa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / "f", "old");
        EXPECT_EQ(run_with_bytes(c.bytes, dir / "f"), exit_status::ok);
        EXPECT_EQ(read_file(dir / "f"), c.password);
    }
}

TEST_F(mapping, a_source_that_runs_dry_leaves_the_file_untouched)
{
    for (const auto &bytes :
         {std::vector<int>{}, repeat(7, 9), repeat(248, 100),
          repeat(1, 5) + repeat(250, 60)}) {
        SCOPED_TRACE(hex(bytes));
        scratch_dir dir;
        write_file(dir / "f", "old");
        EXPECT_EQ(run_with_bytes(bytes, dir / "f"), exit_status::oserr);
        EXPECT_EQ(read_file(dir / "f"), "old");
    }
}

// Where no file can be made without a name, the file is written under a
// temporary name first, drawn from the random source as the password is:
// each request of 32 bytes here gives ten symbols, the same ten times over.
// A name taken (by another's file: a run that crashed, say) is drawn again,
// and the other's file is left as it is; four taken in a row are no
// accident, and make nothing.
TEST_F(mapping, a_temporary_name_taken_is_drawn_again_and_left_alone)
{
    if (makes_unnamed_files(temporary_directory()))
        GTEST_SKIP() << "pwfile makes unnamed files here: its build with "
                        "the calls of POSIX alone runs this";
    std::vector<int> bytes;
    for (int request = 0; request < 6; request++)
        bytes = bytes + repeat(request, 32);
    for (const int taken : {1, 3, 4}) {
        SCOPED_TRACE(std::to_string(taken) + " names taken");
        scratch_dir dir;
        // The names that the draws after the password's give.
        std::vector<std::string> planted;
        for (int draw = 1; draw <= taken; draw++) {
            planted.push_back(dir /
                              (".pwfile-" + std::string(10, alphabet[draw])));
            write_file(planted.back(), "another's file, not this run's", 0600);
        }
        const exit_status status = run_with_bytes(bytes, dir / "f");
        if (taken < 4) {
            EXPECT_EQ(status, exit_status::ok);
            EXPECT_EQ(read_file(dir / "f"), "aaaaaaaaaa");
        } else {
            EXPECT_EQ(status, exit_status::cantcreat);
            EXPECT_FALSE(exists(dir / "f"));
        }
        for (const auto &name : planted)
            EXPECT_EQ(read_file(name), "another's file, not this run's")
                << name;
        EXPECT_FALSE(
            exists(dir / (".pwfile-" + std::string(10, alphabet[taken + 1]))))
            << "the run left its own temporary name";
    }
}

} // namespace
