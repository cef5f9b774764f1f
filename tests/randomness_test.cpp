// SPDX-License-Identifier: ISC
// The passwords of many real runs: every symbol equally likely at every
// position, and no repeats.

#include "harness.hpp"

#include <array>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Pearson's statistic for counts that should all be equal.
double chi_square(const std::array<long, 62> &counts)
{
    long total = 0;
    for (const long n : counts)
        total += n;
    const double expected = double(total) / double(counts.size());
    double sum = 0;
    for (const long n : counts)
        sum += (double(n) - expected) * (double(n) - expected) / expected;
    return sum;
}

// The chi-square distribution with 61 degrees of freedom exceeds this with
// probability 1e-6: the root of Q(61/2, x/2) = 1e-6 for the regularized upper
// incomplete gamma function Q, found by bisection (Wilson-Hilferty's
// approximation gives 128.9). A uniform source fails a check once in a
// million runs, while the bias of a plain remainder without rejection (eight
// symbols 5/4 as likely as the rest) lifts the pooled statistic to about 190.
constexpr double chi_square_critical_61 = 128.52;

TEST(randomness, every_symbol_is_equally_likely_at_every_position)
{
    // The runs measure the random source alone, so they skip what costs a
    // run most and tells nothing here: a disk to sync (they write to memory
    // where it can), a crowd of other runs, and the leak check of a
    // sanitized build.
    constexpr int runs = 2000;
    scratch_dir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    run_options options;
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> passwords;
    for (int run = 0; run < runs; run++) {
        const std::string path = dir / std::to_string(run);
        EXPECT_EQ(run_pwfile({path}, options), exit_status::ok);
        passwords.push_back(read_file(path));
    }

    std::array<std::array<long, 62>, 10> by_position{};
    std::array<long, 62> pooled{};
    for (const auto &password : passwords) {
        ASSERT_TRUE(is_password(password)) << password;
        for (std::size_t i = 0; i < password.size(); i++) {
            const auto symbol = alphabet.find(password[i]);
            by_position[i][symbol]++;
            pooled[symbol]++;
        }
    }
    for (std::size_t i = 0; i < by_position.size(); i++)
        EXPECT_LT(chi_square(by_position[i]), chi_square_critical_61)
            << "position " << i;
    EXPECT_LT(chi_square(pooled), chi_square_critical_61) << "all positions";

    // A repeat among 2000 fair draws has a chance near 1e-12.
    EXPECT_EQ(std::set(passwords.begin(), passwords.end()).size(),
              passwords.size());
}

TEST(randomness, simultaneous_runs_on_many_paths_write_different_passwords)
{
    scratch_dir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 100; i++)
        paths.push_back(dir / std::to_string(i));
    const auto passwords = run_together(paths);
    for (const auto &password : passwords)
        EXPECT_TRUE(is_password(password)) << password;
    EXPECT_EQ(std::set(passwords.begin(), passwords.end()).size(), 100u);
}

} // namespace
