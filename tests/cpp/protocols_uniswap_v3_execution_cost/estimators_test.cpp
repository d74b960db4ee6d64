/*
 * Checks the execution-cost deviation estimators: the spread and volume-impact components, the
 * naive slippage estimator, the Almgren-Chriss estimator and the constant estimator. Each estimate
 * goes through the DeviationEstimator interface, with a shared static oracle and a Pcg64 seeded
 * per case. Tests compare the returned value and also the generator's state afterwards, which
 * shows whether exactly one standard normal was drawn. The naive base is built from spread,
 * volatility and impact, floored, then has noise added and is clamped at +0. The last test replays
 * seeded streams from a reference file bit for bit, including the generator word that follows each
 * stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "simulator/random/normal.hpp"
#include "simulator/random/pcg64.hpp"
#include "simulator/spot/oracle.hpp"

using namespace kelvara::univ3;
using kelvara::random::Pcg64;
using kelvara::sim::DeviationEstimator;
using kelvara::sim::TradeDescription;

namespace {

// These are the non-finite inputs used as noise sigmas, sizes and constant settings.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The estimators never read the oracle.
const kelvara::spot::SpotOracle& oracle() {
    // Built once on first use and then shared by every call. The empty braces fill the remaining
    // constructor arguments.
    static const kelvara::spot::SpotOracle o(kelvara::types::TokenSymbol::known("USDC"),
                                             kelvara::spot::ExecutionMode::Simulation, {}, {}, {});
    return o;
}

// The size defaults to none, meaning no trade size is known. The estimate draws from, and
// advances, the caller's generator.
double estimate(const DeviationEstimator& e, Pcg64& rng, std::optional<double> size = std::nullopt) {
    return e.estimate(TradeDescription{size, true}, oracle(), rng);
}

// Only spread, volatility and noise_sigma are set. The other fields keep their defaults, which the
// expectations depend on: spread factor 0.5, sigma weight 0.1, floor 0.0001 and no volume impact.
NaiveSlippageEstimator naive(double sigma, double noise_sigma,
                             SpreadEstimator spread = SpreadEstimator::default_spread()) {
    NaiveSlippageEstimator e;
    e.spread = spread;
    e.volatility = VolatilityEstimator::constant(sigma);
    e.noise_sigma = noise_sigma;
    return e;
}

// Arguments are passed in the order spread, volatility, eta, adv_usd, noise_sigma, with the spread
// fixed at the default.
AlmgrenChrisEstimator almgren(double sigma, double eta, double adv_usd, double noise_sigma) {
    return AlmgrenChrisEstimator(SpreadEstimator::default_spread(), VolatilityEstimator::constant(sigma), eta, adv_usd,
                                 noise_sigma);
}

// The first standard-normal draw of `seed` and the generator after it.
std::pair<double, Pcg64> first_normal(std::uint64_t seed) {
    // Returns the first draw together with the generator after it. Tests compare whole generator
    // states with the second value, so they need not know how many words a draw takes.
    Pcg64 rng = Pcg64::from_seed(seed);
    const double z = kelvara::random::standard_normal(rng);
    return {z, rng};
}

}  // namespace

// The worked values follow. Proportional(2.0) at sigma 0.1 gives 0.1. Linear 0.5 × 10000 / 10⁶ =
// 0.005. Square root 0.5 × 0.2 × √0.01 = 0.01. Power law 0.02 × 0.01^0.5 = 0.002. A non-positive
// volume, or a missing, zero, negative or NaN size, gives 0.
TEST(ExecutionCostEstimators, ComponentsGiveTheirHalfSpreadAndImpact) {
    struct SpreadCase {
        SpreadEstimator spread;
        double sigma;
        double half;
    };
    const std::vector<SpreadCase> spreads = {
        {SpreadEstimator::none(), 0.3, 0.0},
        {SpreadEstimator::default_spread(), 0.3, 0.00025},
        {SpreadEstimator::fixed(30.0, 100.0), 0.3, 0.15},
        {SpreadEstimator::proportional(2.0), 0.1, 0.1},
    };
    // The variant index of `kind` labels which spread failed.
    for (const auto& c : spreads) EXPECT_DOUBLE_EQ(c.spread.half_spread(c.sigma), c.half) << c.spread.kind.index();

    struct ImpactCase {
        const char* name;
        VolumeImpactEstimator impact;
        std::optional<double> size;
        double sigma;
        double expected;
    };
    const std::vector<ImpactCase> impacts = {
        {"linear", VolumeImpactEstimator::linear(0.5, 1e6), 10000.0, 0.2, 0.005},
        {"linear, no volume", VolumeImpactEstimator::linear(0.5, 0.0), 10000.0, 0.2, 0.0},
        {"linear, negative volume", VolumeImpactEstimator::linear(0.5, -1e6), 10000.0, 0.2, 0.0},
        {"linear, no size", VolumeImpactEstimator::linear(0.5, 1e6), std::nullopt, 0.2, 0.0},
        {"linear, size 0", VolumeImpactEstimator::linear(0.5, 1e6), 0.0, 0.2, 0.0},
        {"linear, negative size", VolumeImpactEstimator::linear(0.5, 1e6), -10000.0, 0.2, 0.0},
        {"linear, NaN size", VolumeImpactEstimator::linear(0.5, 1e6), kNaN, 0.2, 0.0},
        {"square root", VolumeImpactEstimator::square_root(0.5, 1e6), 10000.0, 0.2, 0.01},
        {"square root, no volume", VolumeImpactEstimator::square_root(0.5, 0.0), 10000.0, 0.2, 0.0},
        {"power law", VolumeImpactEstimator::power_law(0.02, 0.5, 1e6), 10000.0, 0.2, 0.002},
        {"power law, no volume", VolumeImpactEstimator::power_law(0.02, 0.5, 0.0), 10000.0, 0.2, 0.0},
        {"none", VolumeImpactEstimator::none(), 10000.0, 0.2, 0.0},
    };
    for (const auto& c : impacts) EXPECT_DOUBLE_EQ(c.impact.impact(c.size, c.sigma), c.expected) << c.name;
}

// The base is spread factor × half spread, plus sigma weight × sigma, plus impact, then raised to
// min_deviation. Two more worked values: the linear case is 0.020125 + 0.005 = 0.025125, and the
// proportional case is 0.5 × 0.1 + 0.1 × 0.1 = 0.06. A NaN sigma also lands on the floor.
TEST(ExecutionCostEstimators, NaiveBaseIsFlooredBeforeTheNoise) {
    struct Case {
        const char* name;
        NaiveSlippageEstimator estimator;
        std::optional<double> size;
        double base;
    };
    NaiveSlippageEstimator linear = naive(0.2, 0.001);
    linear.volume_impact = VolumeImpactEstimator::linear(0.5, 1e6);
    NaiveSlippageEstimator proportional = naive(0.1, 0.001);
    proportional.spread = SpreadEstimator::proportional(2.0);
    NaiveSlippageEstimator high_floor = naive(0.2, 0.001);
    high_floor.min_deviation = 0.05;
    const std::vector<Case> cases = {
        // 0.5 × 0.00025 + 0.2 × 0.1.
        {"defaults, sigma 0.2", naive(0.2, 0.001), std::nullopt, 0.020125},
        // The default spread alone (0.5 × 0.00025) is above the floor.
        {"sigma 0, default spread", naive(0.0, 0.001), std::nullopt, 0.000125},
        {"sigma 0, no spread: the floor", naive(0.0, 0.001, SpreadEstimator::none()), std::nullopt, 0.0001},
        {"NaN sigma: the floor", naive(kNaN, 0.001), std::nullopt, 0.0001},
        {"linear impact of a known size", linear, 10000.0, 0.025125},
        {"linear impact without a size", linear, std::nullopt, 0.020125},
        {"proportional spread", proportional, std::nullopt, 0.06},
        {"floor above the base", high_floor, std::nullopt, 0.05},
    };
    // The 1e-17 tolerance allows last-bit rounding in the sums.
    for (const auto& c : cases) EXPECT_NEAR(c.estimator.base_deviation(c.size), c.base, 1e-17) << c.name;
    // The floor is returned as it is, so exact equality holds here.
    EXPECT_EQ(naive(0.0, 0.001, SpreadEstimator::none()).base_deviation(std::nullopt), 0.0001);  // exactly
}

// A normal is drawn whenever noise_sigma is finite, including 0, where the draw advances the
// generator but adds nothing. Infinite or NaN noise_sigma skips the draw and returns the base. The
// constant estimator never draws.
TEST(ExecutionCostEstimators, NoiseDrawsOneNormalOnlyWhenItsSigmaIsFinite) {
    const auto [z, after_one] = first_normal(42);
    struct Case {
        const char* name;
        std::function<std::unique_ptr<DeviationEstimator>()> make;
        double expected;
        bool draws;
    };
    // The base is taken with zero noise, so it is the exact term the noisy cases add to.
    const double base = naive(0.2, 0.0).base_deviation(std::nullopt);
    const std::vector<Case> cases = {
        {"naive, sigma 0.2", [] { return naive(0.2, 0.001).clone_box(); }, base + 0.001 * z, true},
        {"naive, noise_sigma 0", [] { return naive(0.2, 0.0).clone_box(); }, base, true},
        {"naive, infinite noise_sigma", [] { return naive(0.2, kInf).clone_box(); }, base, false},
        {"naive, -infinite noise_sigma", [] { return naive(0.2, -kInf).clone_box(); }, base, false},
        {"naive, NaN noise_sigma", [] { return naive(0.2, kNaN).clone_box(); }, base, false},
        {"naive at the floor", [] { return naive(0.0, 0.00001, SpreadEstimator::none()).clone_box(); },
         0.0001 + 0.00001 * z, true},
        {"almgren-chriss, no size", [] { return almgren(0.3, 0.1, 1e6, 0.0001).clone_box(); }, 0.00025 + 0.0001 * z,
         true},
        {"almgren-chriss, infinite noise", [] { return almgren(0.3, 0.1, 1e6, kInf).clone_box(); }, 0.00025, false},
        {"constant", [] { return ConstantDeviationEstimator(0.02).clone_box(); }, 0.02, false},
    };
    for (const auto& c : cases) {
        // Every case restarts from seed 42, so each one sees the same first draw `z`.
        Pcg64 rng = Pcg64::from_seed(42);
        EXPECT_DOUBLE_EQ(estimate(*c.make(), rng), c.expected) << c.name;
        // The generator must equal the state after one draw when the case draws, and the untouched
        // seed state when it does not.
        EXPECT_EQ(rng, c.draws ? after_one : Pcg64::from_seed(42)) << c.name;
    }
}

// Flipping the sign of noise_sigma mirrors the noise around the base. With z negative, the
// minus-sigma estimate lies above the base. A sum below zero returns +0, and the draw still
// happens.
TEST(ExecutionCostEstimators, NegativeNoiseSigmaFlipsTheNoiseAndNegativeSumsGiveZero) {
    // The first normal of seed 42 is about −1.6.
    const auto [z, after] = first_normal(42);
    // The later expectations need a clearly negative draw. For example, 0.020125 + 1.0 × z must be
    // below zero.
    ASSERT_LT(z, -1.0);
    // This is the naive base at sigma 0.2 with default settings.
    const double base = 0.020125;
    for (double s : {0.001, 0.005}) {
        Pcg64 up = Pcg64::from_seed(42), down = Pcg64::from_seed(42);
        const double plus = estimate(naive(0.2, s), up), minus = estimate(naive(0.2, -s), down);
        EXPECT_NEAR(plus - base, -(minus - base), 1e-17) << s;
        EXPECT_GT(minus, base);
    }
    // A noise below −floored gives 0, never a negative deviation (nor −0).
    struct Case {
        const char* name;
        std::function<std::unique_ptr<DeviationEstimator>()> make;
    };
    const std::vector<Case> cases = {
        {"naive", [] { return naive(0.2, 1.0).clone_box(); }},
        {"naive at the floor", [] { return naive(0.0, 0.01, SpreadEstimator::none()).clone_box(); }},
        {"almgren-chriss", [] { return almgren(0.3, 0.1, 1e6, 0.01).clone_box(); }},
    };
    for (const auto& c : cases) {
        Pcg64 rng = Pcg64::from_seed(42);
        const double d = estimate(*c.make(), rng);
        EXPECT_EQ(d, 0.0) << c.name;
        EXPECT_FALSE(std::signbit(d)) << c.name;
        EXPECT_EQ(rng, after) << c.name;
    }
}

// The impact is sigma × eta × √(size / adv), added to 0.00025. A missing or zero size, or a
// non-positive volume, drops it. Infinite noise means no draw, so the seed does not affect the
// result.
TEST(ExecutionCostEstimators, AlmgrenChrisImpactNeedsASizeAndAVolume) {
    struct Case {
        const char* name;
        double eta;
        double adv_usd;
        std::optional<double> size;
        double expected;  // with noise_sigma infinite: no noise
    };
    const std::vector<Case> cases = {
        // 0.2 × 0.5 × √(10000 / 10^6) + 0.00025.
        {"sized", 0.5, 1e6, 10000.0, 0.01025},
        {"no size", 0.5, 1e6, std::nullopt, 0.00025},
        {"size 0", 0.5, 1e6, 0.0, 0.00025},
        {"no volume", 0.5, 0.0, 10000.0, 0.00025},
        {"negative volume", 0.5, -1e6, 10000.0, 0.00025},
    };
    for (const auto& c : cases) {
        Pcg64 rng = Pcg64::from_seed(1);
        EXPECT_DOUBLE_EQ(estimate(almgren(0.2, c.eta, c.adv_usd, kInf), rng, c.size), c.expected) << c.name;
    }
}

// The setting's absolute value is returned without a draw, so −∞ becomes ∞. NaN is checked with
// isnan because NaN never compares equal.
TEST(ExecutionCostEstimators, ConstantGivesTheAbsoluteValueAndDrawsNothing) {
    const std::vector<std::pair<double, double>> cases = {{-0.01, 0.01}, {0.01, 0.01}, {0.0, 0.0}, {-kInf, kInf}};
    for (auto [setting, expected] : cases) {
        Pcg64 rng = Pcg64::from_seed(3);
        EXPECT_EQ(estimate(ConstantDeviationEstimator(setting), rng), expected) << setting;
        EXPECT_EQ(rng, Pcg64::from_seed(3));
    }
    Pcg64 rng = Pcg64::from_seed(3);
    EXPECT_TRUE(std::isnan(estimate(ConstantDeviationEstimator(kNaN), rng)));
}

// Changing the original after cloning must leave the clone at sigma 0.2. The clone is checked
// against a fresh estimator on the same seed.
TEST(ExecutionCostEstimators, ClonesAreIndependentCopies) {
    NaiveSlippageEstimator original = naive(0.2, 0.001);
    auto copy = original.clone_box();
    original.volatility = VolatilityEstimator::constant(0.0);
    Pcg64 a = Pcg64::from_seed(5), b = Pcg64::from_seed(5);
    EXPECT_DOUBLE_EQ(estimate(*copy, a), estimate(naive(0.2, 0.001), b));
}

// Long seeded streams, bit for bit against the independent reference of
// tests/data/gen_execution_cost_cases.py (numpy's PCG64 words, the ziggurat and the formulas
// written there).
TEST(ExecutionCostEstimators, SeededStreamsMatchTheReference) {
    // Uses the full constructor. Its argument order is spread, impact, volatility, sigma weight,
    // spread factor, floor, noise.
    auto naive_with = [](double sigma, double noise, SpreadEstimator spread, VolumeImpactEstimator impact,
                         double sigma_weight = 0.1, double spread_factor = 0.5, double floor = 0.0001) {
        return std::unique_ptr<DeviationEstimator>(std::make_unique<NaiveSlippageEstimator>(
            spread, impact, VolatilityEstimator::constant(sigma), sigma_weight, spread_factor, floor, noise));
    };
    const auto fixed = SpreadEstimator::default_spread();
    const auto none = VolumeImpactEstimator::none();
    // Each case line consumes its estimator by name. A second line with the same name fails the
    // contains check, and an unused estimator fails the final check.
    std::map<std::string, std::unique_ptr<DeviationEstimator>> estimators;
    estimators["naive_default"] = naive(0.2, 0.001).clone_box();
    estimators["naive_floor_wide_noise"] = naive(0.0, 0.0002, SpreadEstimator::none()).clone_box();
    estimators["naive_negative_noise"] = naive(0.2, -0.003).clone_box();
    estimators["naive_proportional_square_root"] = naive_with(
        0.05, 0.004, SpreadEstimator::proportional(2.0), VolumeImpactEstimator::square_root(0.5, 1e6));
    estimators["naive_power_law"] = naive_with(0.1, 0.002, SpreadEstimator::none(),
                                               VolumeImpactEstimator::power_law(0.01, 0.6, 5e5), 0.2, 0.5, 0.001);
    estimators["naive_linear"] = naive_with(0.1, 0.01, fixed, VolumeImpactEstimator::linear(0.5, 1e6));
    estimators["naive_infinite_noise"] = naive_with(0.2, kInf, fixed, none);
    estimators["almgren_default"] = almgren(0.3, 0.1, 1e6, 0.0005).clone_box();
    estimators["almgren_sized"] = almgren(0.3, 0.1, 1e6, 0.002).clone_box();

    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/execution_cost_cases.txt");
    ASSERT_TRUE(in) << "missing execution_cost_cases.txt";
    std::string line;
    std::size_t zeros = 0;
    // A case line reads "case name seed size count", then `count` expected values, then the next
    // generator word.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, name, size_text;
        std::uint64_t seed = 0;
        std::size_t count = 0;
        fields >> tag;
        if (tag != "case") continue;  // the swap transformer's lines
        fields >> name >> seed >> size_text >> count;
        ASSERT_TRUE(estimators.contains(name)) << name;
        SCOPED_TRACE(name);
        // "-" stands for no size. Any other text is parsed as a double.
        const std::optional<double> size =
            size_text == "-" ? std::nullopt : std::optional<double>(std::strtod(size_text.c_str(), nullptr));
        Pcg64 rng = Pcg64::from_seed(seed);
        for (std::size_t i = 0; i < count; ++i) {
            std::string hex;
            fields >> hex;
            // strtod also parses hexadecimal floating text, so the expected value keeps its exact
            // bits for ASSERT_EQ.
            const double expected = std::strtod(hex.c_str(), nullptr);
            // One generator runs through all `count` estimates, so each estimate continues the
            // same stream.
            const double got = estimate(*estimators.at(name), rng, size);
            ASSERT_EQ(got, expected) << "estimate " << i << ": " << hex;
            zeros += got == 0.0 ? 1 : 0;
        }
        std::uint64_t next = 0;
        fields >> next;
        // The next word must match, which checks that the estimates consumed exactly as many words
        // as the reference.
        EXPECT_EQ(rng.next_u64(), next) << "words taken by the estimates";
        estimators.erase(name);
    }
    // The streamed message is built only on failure, and the map is non-empty then, so begin() is
    // valid.
    EXPECT_TRUE(estimators.empty()) << "configured but not in the reference file: " << estimators.begin()->first;
    // At least one estimate must hit the zero clamp, so that path is covered by the reference.
    EXPECT_GT(zeros, 0U);  // the streams include noises below the negative deviation
}
