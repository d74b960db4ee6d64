// Stochastic processes (created through the builder, stepped by the oracle) against their exact
// transition laws, their seeding, start times and checks; custom price paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "simulator/random/normal.hpp"
#include "simulator/spot/builder.hpp"

using namespace kelvara::spot;
using kelvara::decimal::Decimal;
using kelvara::random::NormalProcess;
using kelvara::types::BlockNumber;
using spot_test::ChainTime;
using spot_test::pair;
using spot_test::sym;

namespace {

enum class Kind { Wgn, Gbm, OU };

SpotResult<void> add(SpotOracleBuilder& b, Kind kind, std::uint64_t seed, const ChainTime& time, std::string_view p,
                     double s0, double mean, double vol) {
    switch (kind) {
        case Kind::Wgn: return b.add_wgn_process(seed, time, pair(p), s0, mean, vol);
        case Kind::Gbm: return b.add_gbm_process(seed, time, pair(p), s0, mean, vol);
        case Kind::OU: return b.add_ou_process(seed, time, pair(p), s0, mean, vol);
    }
    return {};
}

// Builds an oracle over the single pair A/B and advances it block by block from the start block;
// the values after each advance.
std::vector<double> run_single(Kind kind, std::uint64_t seed, const ChainTime& time, double s0, double mean, double vol,
                               std::size_t steps) {
    SpotOracleBuilder b(sym("B"));
    EXPECT_TRUE(add(b, kind, seed, time, "A/B", s0, mean, vol));
    auto oracle = std::move(b).build();
    EXPECT_TRUE(oracle);
    std::vector<double> out;
    for (std::size_t k = 0; k < steps; ++k) {
        const BlockNumber block{time.start + k};
        EXPECT_TRUE(oracle->advance_to_block(time, block));
        out.push_back(*oracle->get_spot(sym("A"), sym("B"), time, block));
    }
    return out;
}

// The transition laws, with each shock z from an independent normal process of the same seed.
double law(Kind kind, double s, double z, double dt, double mean, double vol) {
    switch (kind) {
        case Kind::Wgn: return (z * vol + 1.0) * mean;
        case Kind::Gbm: return std::exp(z * (std::sqrt(dt) * vol) + ((vol * vol) * (-0.5) + mean) * dt) * s;
        case Kind::OU: return (z * (std::sqrt(dt) * vol) + dt * ((mean - s) * mean)) + s;
    }
    return 0.0;
}

// The shock that took s to next under the law: standard normal when the law holds.
double residual(Kind kind, double s, double next, double dt, double mean, double vol) {
    switch (kind) {
        case Kind::Wgn: return (next / mean - 1.0) / vol;
        case Kind::Gbm: return (std::log(next / s) - (mean - vol * vol / 2.0) * dt) / (vol * std::sqrt(dt));
        case Kind::OU: return (next - s - dt * (mean - s) * mean) / (vol * std::sqrt(dt));
    }
    return 0.0;
}

// Answers every pair with `pool` (none: no market-data source), or fails with `error`.
struct FixedLookup : PairPoolLookup {
    std::optional<HistoricalPoolInfo> pool;
    std::optional<SpotError> error;
    mutable int asked = 0;
    SpotResult<std::optional<HistoricalPoolInfo>> resolve(const TokenSymbolPair&) const override {
        ++asked;
        if (error) return std::unexpected(*error);
        return pool;
    }
};

std::shared_ptr<FixedLookup> lookup_of(std::optional<HistoricalPoolInfo> pool, std::optional<SpotError> error = {}) {
    auto l = std::make_shared<FixedLookup>();
    l->pool = std::move(pool);
    l->error = std::move(error);
    return l;
}

HistoricalPoolInfo pool_of(std::string_view tokens, bool reversed) {
    HistoricalPoolInfo info{pair(tokens), {}, {0, 0}, {}, 3000, 1.5e6, CalibrationParam::MaxTvl, reversed};
    info.pool_address = *kelvara::types::EthAddr::from_hex("0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640");
    return info;
}

}  // namespace

// The oracle is advanced one block a day from block 5, and each value it reports is recomputed
// from the previous value and a fresh shock. The shocks come from a separate normal process with
// the same seed. The residuals are then checked for standard-normal moments.
TEST(SpotStochastic, StepsFollowTheTransitionLawsExactly) {
    // Blocks a day apart; the run starts at block 5, so the first step covers one block. The
    // volatilities are large enough that a drift or scale error shows in the residuals' moments.
    const ChainTime time(5, 86400);
    // dt is one block interval in years: 86 400 s over a 365-day year of 31 536 000 s, about
    // 0.00274.
    const double dt = 86400.0 / 31536000.0;
    struct Case {
        Kind kind;
        double s0, mean, vol;
    };
    // WGN starts at its own level (s0 = mean = 100). GBM has a large vol of 1.5. OU starts at 1
    // and is pulled toward 2, so all three laws move visibly each step.
    const Case cases[] = {{Kind::Wgn, 100.0, 100.0, 0.05}, {Kind::Gbm, 1.0, 1.0, 1.5}, {Kind::OU, 1.0, 2.0, 0.3}};
    for (const auto& c : cases) {
        // The same seed feeds the oracle's process and the reference shocks below. The check
        // therefore holds only if both draw the same stream, one sample per step.
        const std::uint64_t seed = 1234;
        // Fifty thousand steps give enough residuals for the sample moments in
        // expect_standard_normal to reveal a wrong drift or scale.
        const auto values = run_single(c.kind, seed, time, c.s0, c.mean, c.vol, 50'000);
        NormalProcess shocks = NormalProcess::seeded(seed);
        double s = c.s0;
        std::vector<double> z;
        for (double v : values) {
            // The law is fed the oracle's own previous value s. Each step is therefore checked on
            // its own rather than against a reference path that could drift apart.
            const double expected = law(c.kind, s, shocks.sample(), dt, c.mean, c.vol);
            // This is exact equality, not a tolerance. Once one step differs every later one would
            // too, so ASSERT stops the case at the first mismatch.
            ASSERT_EQ(v, expected) << "kind " << static_cast<int>(c.kind) << " step " << z.size();
            // The residual inverts the law for z. For exact matches it recovers the drawn shock up
            // to rounding, so these values should look standard normal.
            z.push_back(residual(c.kind, s, v, dt, c.mean, c.vol));
            s = v;
        }
        spot_test::expect_standard_normal(z, c.kind == Kind::Wgn ? "WGN" : c.kind == Kind::Gbm ? "GBM" : "OU");
    }
}

// A seed fixes a process's whole shock sequence: the same seed gives the same path, and a
// different seed gives a different shock at each step.
TEST(SpotStochastic, SeedsChooseTheShocks) {
    const ChainTime time(1, 86400);
    // This uses WGN with mean 100 and vol 0.1, where each value is 100·(1 + 0.1·z). Two values are
    // equal exactly when their shocks are, so comparing values compares shocks.
    auto shocks_of = [&](Kind kind, std::uint64_t seed) { return run_single(kind, seed, time, 100.0, 100.0, 0.1, 200); };
    // The same seed reproduces the path; different seeds give different shocks at every step.
    EXPECT_EQ(shocks_of(Kind::Wgn, 7), shocks_of(Kind::Wgn, 7));
    const auto a = shocks_of(Kind::Wgn, 7);
    const auto b = shocks_of(Kind::Wgn, 8);
    // Seeds 7 and 8 must differ at every one of the 200 steps, not just on average.
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NE(a[k], b[k]) << "step " << k;

    // Two pairs in one oracle with different seeds move independently; with equal seeds and
    // equal parameters they move together. The OU seed counts too.
    for (Kind kind : {Kind::Gbm, Kind::OU}) {
        for (std::uint64_t second_seed : {11ULL, 12ULL}) {
            SpotOracleBuilder builder(sym("USD"));
            ASSERT_TRUE(add(builder, kind, 11, time, "ETH/USD", 1.0, 0.5, 0.8));
            ASSERT_TRUE(add(builder, kind, second_seed, time, "BTC/USD", 1.0, 0.5, 0.8));
            auto oracle = std::move(builder).build();
            ASSERT_TRUE(oracle);
            int equal = 0;
            for (std::uint64_t blk = 1; blk <= 100; ++blk) {
                ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{blk}));
                equal += *oracle->get_spot(sym("ETH"), sym("USD"), time, BlockNumber{blk}) ==
                                 *oracle->get_spot(sym("BTC"), sym("USD"), time, BlockNumber{blk})
                             ? 1
                             : 0;
            }
            // For each kind, seeds 11 and 11 must agree on all 100 blocks, and seeds 11 and 12 on
            // none.
            EXPECT_EQ(equal, second_seed == 11 ? 100 : 0) << "kind " << static_cast<int>(kind);
        }
    }
}

TEST(SpotStochastic, FirstStepStartsAtTheBlockBeforeTheStart) {
    // z0 is the first shock of seed 3, the one every process seeded with 3 uses on its first step.
    const double z0 = NormalProcess::seeded(3).sample();
    // Start block 0: no time passes in the first step; one shock is used all the same.
    {
        const ChainTime time(0);
        // With start block 0 the first step has dt = 0. GBM gives exp(0)·s and OU gives s + 0, so
        // both stay at s0 = 2.0.
        EXPECT_EQ(run_single(Kind::Gbm, 3, time, 2.0, 0.3, 0.5, 1)[0], 2.0);
        EXPECT_EQ(run_single(Kind::OU, 3, time, 2.0, 0.3, 0.5, 1)[0], 2.0);
        // WGN ignores dt, so its first value is 0.3·(1 + 0.5·z0). Matching it shows the first
        // shock was consumed even though no time passed.
        EXPECT_EQ(run_single(Kind::Wgn, 3, time, 2.0, 0.3, 0.5, 1)[0], (z0 * 0.5 + 1.0) * 0.3);
    }
    // Start block 1000: the process is dated at block 999, so the first step covers 12 seconds.
    {
        const ChainTime time(1000);
        SpotOracleBuilder b(sym("B"));
        ASSERT_TRUE(b.add_gbm_process(3, time, pair("A/B"), 2.0, 0.3, 0.5));
        // std::get on the process variant throws if the first process is not a GBM. The check thus
        // also confirms that add_gbm_process stored the GBM alternative.
        const auto& gbm = std::get<GBMProcess>(b.processes()[0].stochastic()->process());
        // Blocks here are 12 s apart from kOrigin, so block 999 is dated kOrigin + 11 988.
        EXPECT_EQ(gbm.current_timestamp, spot_test::kOrigin + 999 * 12);
        EXPECT_EQ(gbm.config.s0, 2.0);
        const double dt = 12.0 / 31536000.0;
        // With dt = 12 s in years, the first value is a single GBM step from 2.0 with shock z0.
        EXPECT_EQ(run_single(Kind::Gbm, 3, time, 2.0, 0.3, 0.5, 1)[0], law(Kind::Gbm, 2.0, z0, dt, 0.3, 0.5));
    }
}

// Going back to an earlier block neither changes the values nor rewinds the processes' clocks. The
// next block after the latest one reached then steps normally.
TEST(SpotStochastic, AStepBackInTimeLetsNoTimePass) {
    const ChainTime time(1);
    SpotOracleBuilder b(sym("USD"));
    ASSERT_TRUE(b.add_gbm_process(1, time, pair("ETH/USD"), 100.0, 0.1, 0.9));
    ASSERT_TRUE(b.add_ou_process(2, time, pair("DAI/USD"), 1.0, 1.0, 0.3));
    auto oracle = std::move(b).build();
    ASSERT_TRUE(oracle);
    // Block 10 sets both processes' timestamps to kOrigin + 120, since blocks are 12 s apart.
    ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{10}));
    auto value = [&](std::string_view base) { return *oracle->get_spot(sym(base), sym("USD"), time, BlockNumber{10}); };
    const double eth = value("ETH");
    const double dai = value("DAI");
    // Block 4 lies before the processes' current time. This call must succeed and leave everything
    // as it was at block 10.
    ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{4}));
    EXPECT_EQ(value("ETH"), eth);
    EXPECT_EQ(value("DAI"), dai);
    // std::visit reads current_timestamp from whichever process alternative each entry holds. GBM
    // and OU are thus checked by the same code.
    for (const auto& [p, process] : oracle->processes()) {
        EXPECT_EQ(std::visit([](const auto& x) { return x.current_timestamp; }, process.stochastic()->process()),
                  spot_test::kOrigin + 10 * 12);
    }
    // Block 11 is 12 s past the processes' clock, so a real step happens. With vol 0.9 the ETH
    // value moves from its block-10 value.
    ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{11}));
    EXPECT_TRUE(std::isfinite(value("ETH")));
    EXPECT_NE(value("ETH"), eth);
}

// With vol 0 each law loses its shock term. WGN equals its mean exactly, GBM grows by exp(0.2·dt)
// per step, and OU closes 3·dt of its gap to 3 per step.
TEST(SpotStochastic, ZeroVolatility) {
    const ChainTime time(1, 86400);
    const double dt = 86400.0 / 31536000.0;
    // The WGN value does not depend on s0, so the first value is already 3.0, not 5.0.
    const auto wgn = run_single(Kind::Wgn, 1, time, 5.0, 3.0, 0.0, 20);
    const auto gbm = run_single(Kind::Gbm, 1, time, 5.0, 0.2, 0.0, 20);
    const auto ou = run_single(Kind::OU, 1, time, 5.0, 3.0, 0.0, 20);
    double g = 5.0;
    double o = 5.0;
    for (std::size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(wgn[k], 3.0);
        // The −vol²/2 term vanishes at vol 0, leaving only the drift mean·dt in the exponent.
        g = std::exp(0.2 * dt) * g;
        // EXPECT_DOUBLE_EQ allows a few ulps, since this recurrence need not round exactly like
        // the oracle's step.
        EXPECT_DOUBLE_EQ(gbm[k], g);
        // From o = 5 the first step gives 5 + 0.00274·(−2)·3 ≈ 4.9836. Each later step moves by a
        // smaller amount.
        o += dt * (3.0 - o) * 3.0;
        EXPECT_DOUBLE_EQ(ou[k], o);
    }
    // After 20 steps OU is closer to its level 3 than after the first step, which shows the pull
    // toward the mean.
    EXPECT_LT(std::fabs(ou.back() - 3.0), std::fabs(ou.front() - 3.0));
}

// Every kind refuses non-finite values; GBM and WGN refuse a negative s0 or vol, WGN also a negative
// mean (its price level), while GBM's mean is a drift of either sign and OU takes any sign.
TEST(SpotStochastic, NegativeAndNonFiniteValuesAreRefused) {
    const ChainTime time(10);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Kind kind;
        double s0, mean, vol;
        std::string error;  // empty: accepted
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::string gbm = "Generic error: GBM process config calibrated error: InitializationError: negative values";
    const std::string wgn = "Generic error: WGN process config calibrated error: InitializationError: negative values";
    const std::string gbm_nf =
        "Generic error: GBM process config calibrated error: InitializationError: non-finite values";
    const std::string wgn_nf =
        "Generic error: WGN process config calibrated error: InitializationError: non-finite values";
    const std::string ou_nf = "Generic error: OU process config error: InitializationError: non-finite values";
    // Zero counts as non-negative: GBM with 0, 0, 0 and WGN with mean 0 are accepted. A vol or
    // mean of −1e-300 is refused, so the check is on sign, not size. OU is accepted with all three
    // values negative.
    const Case cases[] = {
        {Kind::Gbm, -1.0, 0.1, 0.2, gbm},     {Kind::Gbm, 1.0, -0.1, 0.2, ""},      {Kind::Gbm, 1.0, 0.1, -0.2, gbm},
        {Kind::Wgn, -1.0, 0.1, 0.2, wgn},     {Kind::Wgn, 1.0, 0.1, -1e-300, wgn},  {Kind::Gbm, 0.0, 0.0, 0.0, ""},
        {Kind::Wgn, 1.0, -3.0, 0.1, wgn},     {Kind::Wgn, 1.0, -1e-300, 0.1, wgn},  {Kind::Wgn, 1.0, 0.0, 0.1, ""},
        {Kind::Wgn, nan, 1.0, 0.1, wgn_nf},   {Kind::Gbm, 1.0, inf, 0.1, gbm_nf},   {Kind::Gbm, 1.0, 0.1, -inf, gbm_nf},
        {Kind::OU, -1.0, -2.0, -3.0, ""},     {Kind::OU, nan, 1.0, 0.1, ou_nf},     {Kind::OU, 1.0, inf, 0.1, ou_nf},
        {Kind::OU, 1.0, 1.0, -inf, ou_nf},
    };
    for (const auto& c : cases) {
        SpotOracleBuilder b(sym("B"));
        auto r = add(b, c.kind, 1, time, "A/B", c.s0, c.mean, c.vol);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            EXPECT_EQ(b.processes().size(), 1U);
        } else {
            ASSERT_FALSE(r);
            // The builder wraps the process error in two layers. The outer one is "Generic error:
            // …" and the inner one names the configuration type ahead of the calibration text.
            EXPECT_EQ(r.error().message(), c.error);
            // A refused add leaves the builder with no process, so a failure never half-registers
            // a pair.
            EXPECT_TRUE(b.processes().empty());
        }
    }
    // The checked constructors behind the configuration documents.
    auto refused = GBMProcessConfigCalibrated::create(pair("A/B"), -1.0, 1.0, 0.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CalibrationError::Kind::InitializationError);
    EXPECT_EQ(refused.error().message(), "InitializationError: negative values");
    // A negative GBM mean is a drift and is accepted. For WGN the same value is a price level and
    // is refused.
    EXPECT_TRUE(GBMProcessConfigCalibrated::create(pair("A/B"), 1.0, -1.0, 0.0));
    EXPECT_FALSE(WGNProcessConfigCalibrated::create(pair("A/B"), 0.0, nan, 0.0));
    EXPECT_FALSE(WGNProcessConfigCalibrated::create(pair("A/B"), 0.0, 0.0, -0.5));
    EXPECT_FALSE(WGNProcessConfigCalibrated::create(pair("A/B"), 1.0, -1.0, 0.0));
    EXPECT_TRUE(OUProcessConfig::create(pair("A/B"), -1.0, -1.0, -1.0));
    EXPECT_FALSE(OUProcessConfig::create(pair("A/B"), 1.0, 1.0, nan));
}

TEST(SpotStochastic, CalibrationErrorTexts) {
    using W = CalibrationError::Weighted;
    const std::pair<CalibrationError, std::string> cases[] = {
        {CalibrationError::initialization("negative values"), "InitializationError: negative values"},
        {CalibrationError::calibration("no volatility computed"), "CalibrationError: no volatility computed"},
        {CalibrationError::not_initialized(), "Not initialized"},
        {CalibrationError::invalid_parameters(), "Invalid parameters"},
        {CalibrationError::weighted(W::NoItem), "WeightedError: No weights provided in distribution"},
        {CalibrationError::weighted(W::InvalidWeight), "WeightedError: A weight is invalid in distribution"},
        {CalibrationError::weighted(W::AllWeightsZero), "WeightedError: All weights are zero in distribution"},
        {CalibrationError::weighted(W::TooMany), "WeightedError: Too many weights (hit u32::MAX) in distribution"},
        {CalibrationError::wrong_type(), "Wrong type requested for the process"},
        {CalibrationError::metrics("Incompatible sampling"), "MetricsError: Incompatible sampling"},
    };
    // Errors with a detail render as "Kind: detail". The others render as fixed sentences.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(SpotStochastic, PairDescriptionComesFromThePoolLookup) {
    const ChainTime time(10);
    // No market-data source: the pair stands on its own, as asked.
    {
        SpotOracleBuilder b(sym("B"));
        ASSERT_TRUE(b.add_ou_process(1, time, pair("A/B"), 1.0, 1.0, 1.0));
        // With no lookup installed, the process is described by custom info holding the asked pair
        // and {0, 0}.
        const auto* custom = b.processes()[0].stochastic()->info().custom();
        ASSERT_NE(custom, nullptr);
        EXPECT_EQ(*custom, (CustomPoolInfo{pair("A/B"), {0, 0}}));
    }
    {
        // A lookup that answers with no pool also leads to custom info, just as having no lookup
        // does.
        spot_test::LookupGuard guard(lookup_of(std::nullopt));
        SpotOracleBuilder b(sym("B"));
        ASSERT_TRUE(b.add_gbm_process(1, time, pair("A/B"), 1.0, 1.0, 1.0));
        EXPECT_NE(b.processes()[0].stochastic()->info().custom(), nullptr);
    }
    // A pool that holds the tokens the other way round: the process prices B in A and is filed
    // under B/A; its configuration keeps the asked pair.
    {
        spot_test::LookupGuard guard(lookup_of(pool_of("B/A", true)));
        SpotOracleBuilder b(sym("A"));
        // With vol 0 this WGN prices B in A at exactly its mean, 4.0, at every block. The
        // reciprocal query A in B then gives exactly 0.25.
        ASSERT_TRUE(b.add_wgn_process(1, time, pair("A/B"), 4.0, 4.0, 0.0));
        const auto& process = *b.processes()[0].stochastic();
        EXPECT_EQ(process.pair(), pair("B/A"));
        EXPECT_EQ(*process.info().historical(), pool_of("B/A", true));
        EXPECT_EQ(process_config(process.process()).pair, pair("A/B"));
        auto oracle = std::move(b).build();
        ASSERT_TRUE(oracle);
        EXPECT_TRUE(oracle->processes().contains(pair("B/A")));
        ASSERT_TRUE(oracle->advance_to_block(time, BlockNumber{10}));
        EXPECT_EQ(*oracle->get_spot(sym("B"), sym("A"), time, BlockNumber{10}), 4.0);
        EXPECT_EQ(*oracle->get_spot(sym("A"), sym("B"), time, BlockNumber{10}), 0.25);
    }
    // A failing lookup is reported unchanged, before the values are checked; nothing is added.
    {
        spot_test::LookupGuard guard(lookup_of(std::nullopt, SpotValidationError::no_data_source(pair("A/B"))));
        SpotOracleBuilder b(sym("B"));
        // s0 = −1 would be refused, yet the lookup's error comes back instead. In add_gbm_process
        // the lookup is consulted before the values are checked.
        auto r = b.add_gbm_process(1, time, pair("A/B"), -1.0, 1.0, 1.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Spot error: No data source found for pair A/B");
        EXPECT_TRUE(b.processes().empty());
    }
    // The configuration's form tests the values first: a refused entry asks nothing and shows the
    // process's error alone; an accepted one asks once and reports a failing lookup unchanged.
    {
        auto lookup = lookup_of(std::nullopt, SpotValidationError::no_data_source(pair("A/B")));
        spot_test::LookupGuard guard(lookup);
        SpotOracleBuilder b(sym("B"));
        const double nan = std::numeric_limits<double>::quiet_NaN();
        struct Refused {
            StochasticKind kind;
            double s0, mean, vol;
            std::string_view message;
        };
        const Refused refused[] = {
            {StochasticKind::Gbm, -1.0, 1.0, 1.0, "InitializationError: negative values"},
            {StochasticKind::Gbm, nan, 1.0, 1.0, "InitializationError: non-finite values"},
            {StochasticKind::Wgn, 1.0, -1.0, 1.0, "InitializationError: negative values"},
            {StochasticKind::Ou, 1.0, 1.0, nan, "InitializationError: non-finite values"},
        };
        // Each of these four is refused before the lookup is asked. The error is "Generic error: "
        // plus the bare calibration text, without the configuration-type layer that the
        // add_*_process methods add.
        for (const Refused& c : refused) {
            auto r = b.add_config_process(c.kind, 1, time, pair("A/B"), c.s0, c.mean, c.vol);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Generic error: " + std::string(c.message));
        }
        // asked still being 0 shows that no refused entry reached the lookup.
        EXPECT_EQ(lookup->asked, 0);
        // OU accepts all-negative values, so this entry passes the value check. It then reaches
        // the failing lookup exactly once.
        auto r = b.add_config_process(StochasticKind::Ou, 1, time, pair("A/B"), -1.0, -1.0, -1.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Spot error: No data source found for pair A/B");
        EXPECT_EQ(lookup->asked, 1);
        EXPECT_TRUE(b.processes().empty());
    }
}

TEST(SpotCustom, InterpolatesThePath) {
    using Points = std::vector<std::pair<std::int64_t, std::optional<double>>>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Points points;  // in the order given
        std::int64_t t;
        double expected;
    };
    const Points two{{100, 1.0}, {200, 3.0}};
    // Before the first time, the first segment's line is extended: at 50, 1 − 50·0.02 = 0. After
    // the last time, the last value holds (3 at 250). Points given out of order give the same
    // result. A single point is constant on both sides. With two values at time 100, the later one
    // is reported there. A missing value yields NaN at its time and on the segment before it, but
    // not past the end.
    const Case cases[] = {
        {two, 150, 2.0},
        {two, 100, 1.0},
        {two, 250, 3.0},
        {two, 50, 0.0},  // the first two points' line extended backwards
        {{{200, 3.0}, {100, 1.0}}, 150, 2.0},
        {{{100, 7.0}}, -5, 7.0},
        {{{100, 7.0}}, 1000, 7.0},
        {{{100, 1.0}, {100, 5.0}, {200, 3.0}}, 100, 5.0},
        {{{100, 1.0}, {100, 5.0}, {200, 3.0}}, 50, 1.0},
        {{{100, 1.0}, {200, std::nullopt}, {300, 3.0}}, 200, nan},
        {{{100, 1.0}, {200, std::nullopt}, {300, 3.0}}, 150, nan},
        {{{100, 1.0}, {200, std::nullopt}, {300, 3.0}}, 350, 3.0},
    };
    for (const auto& c : cases) {
        std::vector<Instant> times;
        std::vector<std::optional<Decimal>> values;
        for (const auto& [t, v] : c.points) {
            times.push_back(spot_test::at_seconds(t));
            // A missing value stays nullopt rather than being converted to a number.
            values.push_back(v ? Decimal::from_f64(*v) : std::nullopt);
        }
        auto path = CustomSpotOracle::create(pair("A/B"), times, values);
        ASSERT_TRUE(path);
        auto v = path->spot_at_seconds(c.t);
        ASSERT_TRUE(v);
        // NaN compares unequal to itself, so the NaN cases are checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(*v)) << c.t;
        } else {
            EXPECT_EQ(*v, c.expected) << c.t;
        }
    }
}

TEST(SpotCustom, ConstructionAndLookupFailures) {
    auto mismatch = CustomSpotOracle::create(pair("A/B"), {spot_test::at_seconds(1), spot_test::at_seconds(2), spot_test::at_seconds(3)},
                                             {Decimal::from_i64(1), Decimal::from_i64(2)});
    ASSERT_FALSE(mismatch);
    // Three timestamps against two values are refused, and the message carries both lengths.
    EXPECT_EQ(mismatch.error().message(), "Spot error: Timestamps length (3) and path length (2) do not match");
    SpotOracleBuilder b(sym("B"));
    // The builder's custom path refuses a mismatch too, with one time and no values, and adds
    // nothing.
    EXPECT_FALSE(b.add_custom_process(pair("A/B"), {spot_test::at_seconds(1)}, {}));
    EXPECT_TRUE(b.processes().empty());

    // An empty path constructs fine. Every lookup on it then fails as out of bounds.
    auto empty = CustomSpotOracle::create(pair("A/B"), {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->spot_at_seconds(0).error().message(), "Spot error: Timestamp out of bounds for interpolation");

    // Times are whole seconds: a fraction counts as the second before it, also before 1970.
    using std::chrono::milliseconds;
    // 100 900 ms becomes second 100, and −1 500 ms becomes second −2, rounding down rather than
    // toward zero. The stored points are also sorted by time, so −2 comes first.
    auto frac = CustomSpotOracle::create(pair("A/B"), {Instant(milliseconds(100'900)), Instant(milliseconds(-1'500))},
                                         {Decimal::from_i64(1), Decimal::from_i64(2)});
    ASSERT_TRUE(frac);
    EXPECT_EQ(frac->spots_data()[0].time, -2);
    EXPECT_EQ(frac->spots_data()[1].time, 100);

    // The oracle prices at the block's time.
    const ChainTime time(0);
    // Block 5 under ChainTime(0) is at kOrigin + 60, halfway between the points at kOrigin and
    // kOrigin + 120. Linear interpolation therefore gives 15.
    auto path = CustomSpotOracle::create(pair("A/B"), {spot_test::at_seconds(spot_test::kOrigin), spot_test::at_seconds(spot_test::kOrigin + 120)},
                                         {Decimal::from_i64(10), Decimal::from_i64(20)});
    EXPECT_EQ(*path->spot_at(time, BlockNumber{5}), 15.0);
}
