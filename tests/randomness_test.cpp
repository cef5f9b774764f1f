// SPDX-License-Identifier: ISC
// The passwords of many real runs: every symbol equally likely at every
// position, and no repeats.

#include "harness.hpp"

#include <algorithm>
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

// With 500 draws, about 8 of each symbol, the chi-square distribution's tail
// is too light: Pearson's statistic of 500 fair draws exceeds 128.52 with
// probability 1.8e-6, and 131.0 with 9.5e-7. These are exact, from the
// distribution of the sum of the squared counts, found by dynamic
// programming over the 62 counts (and checked against a simulation).
constexpr double chi_square_critical_500_draws = 131.0;

TEST(randomness, every_symbol_is_equally_likely_at_every_position)
{
    // The runs measure the random source alone, so they skip the leak check
    // of a sanitized build, which tells nothing here. Natively 2000 runs go
    // one after another: a run costs little CPU and mostly waits for its
    // syncs, which a crowd of runs only makes longer.
    //
    // Under an emulator a run costs tens of times the CPU of a native one,
    // to translate its start, and 2000 runs took 250 s on a busy machine,
    // close to CTest's time limit. There the runs need only show that the
    // target's build draws every symbol from the kernel, as the native one
    // does: that both map bytes to symbols alike, the bias of a remainder
    // without rejection included, the exhaustive mapping test shows on every
    // target. So 500 runs go, as many at once as there are processors, at
    // most 16. Each position then still fails, nearly always, if it takes
    // at most 52 of the 62 symbols, or one symbol six times as often as each
    // other; all positions together, if one symbol comes three times as
    // often.
    const bool emulated = !emulator.empty();
    const int runs = emulated ? 500 : 2000;
    const double position_critical =
        emulated ? chi_square_critical_500_draws : chi_square_critical_61;
    const std::size_t at_once =
        emulated
            ? std::size_t(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 16L))
            : 1;
    scratch_dir dir;
    run_options options;
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> paths;
    for (int run = 0; run < runs; run++)
        paths.push_back(dir / std::to_string(run));
    const std::vector<std::string> passwords =
        run_each(paths, at_once, options);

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
        EXPECT_LT(chi_square(by_position[i]), position_critical)
            << "position " << i;
    EXPECT_LT(chi_square(pooled), chi_square_critical_61) << "all positions";

    // A repeat among 2000 fair draws has a chance near 1e-12, among 500
    // near 1e-13.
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
