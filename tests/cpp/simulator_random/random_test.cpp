// The price processes' generator and normal sampler: PCG-64 outputs and seed expansion against
// numpy's PCG64 (tests/data/pcg64_cases.txt, from gen_pcg64_cases.py), the sampler's draws against
// the script's ziggurat on the same outputs, and the draws' distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "normality.hpp"
#include "simulator/random/normal.hpp"
#include "simulator/random/pcg64.hpp"

using kelvara::random::NormalProcess;
using kelvara::random::Pcg64;
using kelvara::random::U128;
using kelvara::random::standard_normal;

namespace {

// Reads a string of decimal digits, most significant first, into a 128-bit value: "123" gives
// ((0·10+1)·10+2)·10+3 = 123. It is needed because the states and increments in the cases file do
// not fit in the 64 bits std::stoull returns.
U128 parse_u128(const std::string& s) {
    U128 v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
}

// Splits each line of the cases file on whitespace and keeps the lines whose first word is `kind`,
// returning their remaining words. Blank lines are skipped by the empty check. If the file cannot
// be opened, the expectation fails and the loop reads nothing, so the result is empty.
std::vector<std::vector<std::string>> case_lines(const std::string& kind) {
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/pcg64_cases.txt");
    EXPECT_TRUE(in.good()) << "cannot open pcg64_cases.txt";
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (!fields.empty() && fields[0] == kind) out.emplace_back(fields.begin() + 1, fields.end());
    }
    return out;
}

}  // namespace

// A "raw" case is a 128-bit state, a 128-bit increment, then the outputs expected from successive
// next_u64 calls. Requiring at least 8 cases also makes an unreadable file fail here.
TEST(SpotRandom, Pcg64OutputsMatchNumpy) {
    const auto cases = case_lines("raw");
    ASSERT_GE(cases.size(), 8U);
    for (const auto& c : cases) {
        // The generator is built straight from the listed state and increment, with no seed
        // expansion, so this checks only the output function and state step.
        Pcg64 rng(parse_u128(c[0]), parse_u128(c[1]));
        for (std::size_t k = 2; k < c.size(); ++k) {
            EXPECT_EQ(rng.next_u64(), std::stoull(c[k])) << "state " << c[0] << " output " << k - 2;
        }
    }
}

// A "seed" case is a 64-bit seed, then the state and increment that seed expansion must produce.
// The last check requires an odd increment.
TEST(SpotRandom, SeedExpansionMatchesReference) {
    const auto cases = case_lines("seed");
    ASSERT_GE(cases.size(), 8U);
    for (const auto& c : cases) {
        const Pcg64 rng = Pcg64::from_seed(std::stoull(c[0]));
        EXPECT_TRUE(rng.state() == parse_u128(c[1])) << "seed " << c[0];
        EXPECT_TRUE(rng.increment() == parse_u128(c[2])) << "seed " << c[0];
        EXPECT_EQ(rng.increment() & 1U, 1U);
    }
}

// A "normal" case is a seed, a draw index, the ziggurat branch that produced the draw ("strip",
// "wedge" or "tail"), and the draw itself. Cases are grouped by seed and keyed by index; a
// repeated seed and index keeps the later line.
TEST(SpotRandom, NormalDrawsMatchReferenceOnEveryBranch) {
    const auto cases = case_lines("normal");
    std::set<std::string> branches;
    std::map<std::string, std::map<std::size_t, std::pair<std::string, double>>> by_seed;
    for (const auto& c : cases) {
        by_seed[c[0]][std::stoul(c[1])] = {c[2], std::strtod(c[3].c_str(), nullptr)};
        branches.insert(c[2]);
    }
    // Every branch label must occur in the data, so each path of the sampler is compared at least
    // once.
    EXPECT_EQ(branches, (std::set<std::string>{"strip", "wedge", "tail"}));
    for (const auto& [seed, wanted] : by_seed) {
        Pcg64 rng = Pcg64::from_seed(std::stoull(seed));
        const std::size_t last = wanted.rbegin()->first;
        // Every draw up to the last wanted index is taken, not just the wanted ones, because each
        // draw consumes generator outputs and a skipped draw would shift all later ones.
        for (std::size_t i = 0; i <= last; ++i) {
            const double n = standard_normal(rng);
            if (auto it = wanted.find(i); it != wanted.end()) {
                // Exact equality: the sampler must reproduce the reference bit for bit, not merely
                // approximately.
                EXPECT_EQ(n, it->second.second) << "seed " << seed << " draw " << i << " (" << it->second.first << ")";
            }
        }
    }
}

TEST(SpotRandom, NormalDrawsAreStandardNormal) {
    Pcg64 rng = Pcg64::from_seed(42);
    std::vector<double> z(1'000'000);
    for (double& v : z) v = standard_normal(rng);
    random_test::expect_standard_normal(z, "standard_normal, seed 42");

    // The tail beyond R = 3.654152885361009 is sampled as often as the distribution says, and
    // its part of the sampler gives the right conditional law: P(|Z| > 4 | |Z| > R).
    const double r = 3.654152885361009;
    // The two-sided probability of |Z| beyond R. The count is expected within five of its
    // approximate standard deviation sqrt(n·p).
    const double p_tail = 2.0 * (1.0 - random_test::normal_cdf(r));
    std::size_t tail = 0;
    std::size_t beyond4 = 0;
    for (double v : z) {
        tail += std::fabs(v) > r ? 1 : 0;
        beyond4 += std::fabs(v) > 4.0 ? 1 : 0;
    }
    const double n = static_cast<double>(z.size());
    EXPECT_NEAR(static_cast<double>(tail), n * p_tail, 5.0 * std::sqrt(n * p_tail));
    // 2·(1 − Φ(4)) is about 6.3e-5, so about 63 of the million draws are expected beyond 4, with a
    // tolerance of 5·sqrt(63) ≈ 40.
    const double p4 = 2.0 * (1.0 - random_test::normal_cdf(4.0));
    EXPECT_NEAR(static_cast<double>(beyond4), n * p4, 5.0 * std::sqrt(n * p4));

    // The test has power: draws scaled by 1.02 are rejected.
    std::vector<double> scaled(z.begin(), z.begin() + 200'000);
    // Scaling by 1.02 makes the variance 1.0404; with 200 000 draws the KS p-value must fall below
    // the 0.1 % level that expect_standard_normal uses.
    for (double& v : scaled) v *= 1.02;
    EXPECT_LT(random_test::ks_p_value(random_test::ks_statistic(scaled), scaled.size()), 1e-3);
}

// Each case uses a fresh process seeded with 9 and a separate generator expanded from the same
// seed, so both see the same stream. Each sample must equal mean + std·n exactly, or mean − std·n
// with antithetic variates. The std of −3 checks that the std is applied as given, sign included.
TEST(SpotRandom, NormalProcessScalesAndMirrorsDraws) {
    struct Case {
        double mean;
        double std;
        bool antithetic;
    };
    const Case cases[] = {{0.0, 1.0, false}, {2.5, 0.5, false}, {2.5, 0.5, true}, {-1.0, -3.0, true}};
    for (const auto& c : cases) {
        NormalProcess p = NormalProcess::seeded(9);
        p.config = {c.mean, c.std};
        p.use_antithetic_variates = c.antithetic;
        Pcg64 reference = Pcg64::from_seed(9);
        for (int i = 0; i < 50; ++i) {
            const double n = standard_normal(reference);
            EXPECT_EQ(p.sample(), c.mean + (c.antithetic ? -(c.std * n) : c.std * n)) << c.mean << " " << c.std;
        }
    }
    // A fresh process: seed expansion of its seed, mean 0, std 1, no antithetic variates.
    const NormalProcess fresh = NormalProcess::seeded(42);
    // The process's generator is the seed expansion of its seed, as in
    // SeedExpansionMatchesReference.
    EXPECT_EQ(fresh.rng, Pcg64::from_seed(42));
    EXPECT_EQ(fresh.config, (kelvara::random::NormalProcessConfig{0.0, 1.0}));
    EXPECT_FALSE(fresh.use_antithetic_variates);
}
