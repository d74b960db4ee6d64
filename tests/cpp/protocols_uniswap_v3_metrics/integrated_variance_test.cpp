// The pool's integrated variance against the plain per-block loop it replaces, bit for bit: random
// gaps up to 200,000 blocks, rates from 0 and subnormals to infinities and NaN, clocks of irregular
// block durations (with and without evenly spaced stretches and a clock identity), the run's own
// clocks (the synthetic chain near its limits, market-data lists), block numbers that saturate, and
// the progress remembered between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "protocols/uniswap_v3/metrics/lvr.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/spot/time_view.hpp"

namespace {

using kelvara::spot::EvenBlocks;
using kelvara::spot::SimulationTimeView;
using kelvara::types::BlockNumber;
using kelvara::univ3::kLvrDecay;
using kelvara::univ3::kLvrDecayComplement;
using kelvara::univ3::kSecondsPerYear;
using kelvara::univ3::ProtocolLvr;

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// ---- the reference: the per-block loop as it was ------------------------------------------------

std::uint64_t ref_saturating_add(std::uint64_t a, std::uint64_t b) { return b > kLast - a ? kLast : a + b; }
std::uint64_t ref_abs_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

double ref_years_between(kelvara::spot::Instant from, kelvara::spot::Instant to) {
    const std::int64_t a = kelvara::spot::unix_seconds(from);
    const std::int64_t b = kelvara::spot::unix_seconds(to);
    const std::uint64_t seconds = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                        : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return static_cast<double>(seconds) / kSecondsPerYear;
}

double reference_integrated_variance(const ProtocolLvr& lvr, const SimulationTimeView& time, BlockNumber target) {
    const std::uint64_t n = ref_abs_difference(target.value, lvr.last_block.value);
    double v = lvr.volatility;
    double sum = 0.0;
    auto t_prev = time.time_at(lvr.last_block.value);
    for (std::uint64_t i = 0;; ++i) {
        v = v * kLvrDecay;
        if (i == 0) v = v + lvr.current_vol_delta * kLvrDecayComplement;
        const auto t_next = time.time_at(ref_saturating_add(lvr.last_block.value, ref_saturating_add(i, 1)));
        sum = sum + ref_years_between(t_prev, t_next) * v;
        t_prev = t_next;
        if (i == n || v == 0.0 || std::isnan(sum)) break;
    }
    return sum;
}

// ---- clocks --------------------------------------------------------------------------------------

// Whole seconds given per block for blocks `base` … `base` + size − 1 (the first before them, the
// last after them). It may tell its evenly spaced stretches (found from the table) and name itself.
class TableClock final : public SimulationTimeView {
public:
    TableClock(std::uint64_t base, std::vector<std::int64_t> seconds, bool stretches, bool named,
               bool bounded = false)
        : base_(base), seconds_(std::move(seconds)), stretches_(stretches),
          identity_(named ? kelvara::spot::fresh_clock_identity() : 0) {
        if (bounded) {
            std::int64_t longest = 0;
            for (std::size_t i = 1; i < seconds_.size(); ++i) {
                longest = std::max(longest, std::abs(seconds_[i] - seconds_[i - 1]));
            }
            bound_ = longest;
        }
        // run_end_[i]: the last index of the evenly spaced stretch that starts at index i.
        run_end_.assign(seconds_.size(), seconds_.size() - 1);
        for (std::size_t i = seconds_.size() - 1; i-- > 0;) {
            const bool same = i + 2 < seconds_.size() &&
                              seconds_[i + 1] - seconds_[i] == seconds_[i + 2] - seconds_[i + 1];
            run_end_[i] = same ? run_end_[i + 1] : i + 1;
        }
    }
    std::uint64_t start_block() const override { return 0; }
    std::optional<std::uint64_t> stop_block() const override { return std::nullopt; }
    kelvara::spot::Instant time_at(std::uint64_t block) const override {
        ++calls;
        return kelvara::spot::Instant(std::chrono::seconds(seconds_[index(block)]));
    }
    EvenBlocks even_blocks_from(std::uint64_t block) const override {
        ++calls;
        const std::size_t i = index(block);
        if (!stretches_) return SimulationTimeView::even_blocks_from(block);
        if (block < base_) return {block, base_ - 1, seconds_.front(), 0};
        if (i + 1 == seconds_.size()) return {block, kLast, seconds_.back(), 0};
        const std::size_t end = run_end_[i];
        return {block, base_ + end, seconds_[i], seconds_[i + 1] - seconds_[i]};
    }
    std::uint64_t clock_identity() const override { return identity_; }
    std::optional<std::int64_t> longest_step_seconds() const override { return bound_; }

    mutable std::uint64_t calls = 0;

private:
    std::size_t index(std::uint64_t block) const {
        if (block < base_) return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(block - base_, seconds_.size() - 1));
    }
    std::uint64_t base_;
    std::vector<std::int64_t> seconds_;
    std::vector<std::size_t> run_end_;
    bool stretches_;
    std::uint64_t identity_;
    std::optional<std::int64_t> bound_;  // the longest step, when told
};

// The rates a pool can hold, the degenerate ones included.
double draw_rate(std::mt19937_64& rng) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    static const double kSpecial[] = {0.0,     -0.0,     4e-323, std::numeric_limits<double>::denorm_min(),
                                      1e-310,  2.2e-308, 1e-300, 1e300,
                                      1.7e308, kInf,     -kInf,  kNaN,
                                      -0.35,   1e-20};
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) return kSpecial[rng() % std::size(kSpecial)];
    std::uniform_real_distribution<double> exponent(-330.0, 6.0);
    const double magnitude = std::pow(10.0, exponent(rng));
    return kind == 3 && rng() % 4 == 0 ? -magnitude : magnitude;
}

std::uint64_t draw_gap(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> log_gap(0.0, std::log(200'000.0));
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::exp(log_gap(rng))), 1, 200'000);
}

// Per-block durations: a regular 12 s, 12 s with missed slots, random lengths with steps of no time
// (some going backwards), or rare huge jumps.
std::vector<std::int64_t> draw_seconds(std::mt19937_64& rng, std::size_t blocks, int kind) {
    std::vector<std::int64_t> out(blocks);
    std::int64_t t = 1'600'000'000 + static_cast<std::int64_t>(rng() % 1'000'000);
    for (std::size_t i = 0; i < blocks; ++i) {
        out[i] = t;
        std::int64_t step = 12;
        switch (kind) {
            case 0: break;
            case 1: step = rng() % 50 == 0 ? 24 : 12; break;
            case 2: step = static_cast<std::int64_t>(rng() % 41) - (rng() % 20 == 0 ? 45 : 0); break;
            default: step = rng() % 1000 == 0 ? 4'000'000 : static_cast<std::int64_t>(rng() % 3); break;
        }
        t += step;
    }
    return out;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

ProtocolLvr pool_at(std::uint64_t last_block, double volatility, double delta) {
    ProtocolLvr lvr;
    lvr.last_block = BlockNumber{last_block};
    lvr.volatility = volatility;
    lvr.current_vol_delta = delta;
    return lvr;
}

}  // namespace

TEST(Univ3IntegratedVariance, MatchesThePerBlockLoopBitForBit) {
    std::mt19937_64 rng(38);
    for (int c = 0; c < 400; ++c) {
        const std::uint64_t gap = draw_gap(rng);
        const int kind = static_cast<int>(rng() % 4);
        // Last blocks anywhere, some so close to the last block number that the rounds saturate.
        const std::uint64_t last_block = rng() % 8 == 0 ? kLast - rng() % (gap + 3) : rng() % 5'000'000;
        const std::size_t blocks = static_cast<std::size_t>(std::min<std::uint64_t>(gap + 3, kLast - last_block + 1));
        const TableClock clock(last_block, draw_seconds(rng, blocks, kind), rng() % 4 != 0, rng() % 2 == 0,
                               rng() % 2 == 0);
        const ProtocolLvr lvr = pool_at(last_block, draw_rate(rng), draw_rate(rng));
        // Targets after the last block, and before it (the same count of rounds, walking forward).
        const bool behind = rng() % 10 == 0 && last_block >= gap;
        const BlockNumber target{behind ? last_block - gap : ref_saturating_add(last_block, gap)};
        const double expected = reference_integrated_variance(lvr, clock, target);
        const double got = lvr.integrated_variance(clock, target);
        ASSERT_EQ(bits(got), bits(expected))
            << "case " << c << ": gap " << gap << ", clock kind " << kind << ", last block " << last_block
            << ", volatility " << lvr.volatility << ", delta " << lvr.current_vol_delta << ": " << got << " vs "
            << expected;
    }
}

TEST(Univ3IntegratedVariance, RememberedProgressAnswersLaterAndEarlierTargets) {
    // One state asked at targets in a shuffled order, others in between (so the remembered rounds
    // are left, taken up again and overwritten), with and without evenly spaced stretches.
    std::mt19937_64 rng(7);
    for (int c = 0; c < 40; ++c) {
        const std::uint64_t last_block = 1000 + rng() % 1000;
        const TableClock clock(last_block, draw_seconds(rng, 30'000, static_cast<int>(rng() % 4)), rng() % 2 == 0,
                               true, rng() % 2 == 0);
        std::vector<ProtocolLvr> pools;
        for (int k = 0; k < 3; ++k) pools.push_back(pool_at(last_block, draw_rate(rng), draw_rate(rng)));
        for (int q = 0; q < 60; ++q) {
            const ProtocolLvr& lvr = pools[rng() % pools.size()];
            const std::uint64_t step = q % 3 == 0 ? rng() % 25'000 : rng() % 800;
            const BlockNumber target{last_block + step};
            ASSERT_EQ(bits(lvr.integrated_variance(clock, target)),
                      bits(reference_integrated_variance(lvr, clock, target)))
                << "case " << c << ", query " << q << ", gap " << step;
        }
    }
}

TEST(Univ3IntegratedVariance, RunClocksMatchAtTheirLimits) {
    using kelvara::sim::BlockEntry;
    using kelvara::instant::Instant;
    using kelvara::sim::SimulationTime;
    using kelvara::sim::TarvixBlockProvider;
    // The synthetic chain around its last block with an instant and around the view's end of time
    // (2262), and market-data lists: irregular rows, then the 12 s extrapolation past them.
    TarvixBlockProvider list;
    Instant t = Instant::from_unix(1'700'000'000, 500'000'000);
    for (std::uint64_t b = 20'000'000; b < 20'003'000; ++b) {
        list.cache.push_back({b, t});
        t = *t.checked_add_seconds(b % 7 == 0 ? 24 : 12);
    }
    const SimulationTime synthetic = SimulationTime::create(0, std::nullopt).value();
    const SimulationTime market = SimulationTime::create(20'000'000, std::nullopt, list).value();
    const std::uint64_t view_end = (9'223'372'036LL - 1'438'269'973LL) / 12;  // near 2262-04-11
    struct Case {
        const SimulationTime* time;
        std::uint64_t last_block;
    };
    const std::uint64_t list_end = 20'002'999 + 2'147'483'647ULL;  // the last block extrapolated
    const Case cases[] = {{&synthetic, 0},
                          {&synthetic, 2'147'483'647 - 50'000},
                          {&synthetic, 2'147'483'647 - 3},
                          {&synthetic, view_end - 70'000},
                          {&synthetic, view_end - 3},
                          {&synthetic, 2'147'483'647 + 5ULL},
                          {&market, 19'999'000},
                          {&market, 20'001'500},
                          {&market, 20'002'990},
                          {&market, list_end - 100},
                          {&market, list_end - 2}};
    std::mt19937_64 rng(11);
    for (const Case& c : cases) {
        const auto view = c.time->spot_view();
        for (int k = 0; k < 12; ++k) {
            const ProtocolLvr lvr = pool_at(c.last_block, k == 0 ? std::numeric_limits<double>::infinity() : draw_rate(rng),
                                            draw_rate(rng));
            const BlockNumber target{c.last_block + (k < 2 ? 100'000 : draw_gap(rng))};
            ASSERT_EQ(bits(lvr.integrated_variance(view, target)), bits(reference_integrated_variance(lvr, view, target)))
                << "last block " << c.last_block << ", volatility " << lvr.volatility << ", delta "
                << lvr.current_vol_delta;
        }
    }
}

TEST(Univ3IntegratedVariance, RegularClockNeedsFewLookUpsWhateverTheGap) {
    // A named regular clock: the second call for the same state and a later target goes on from the
    // remembered rounds, and neither walks the gap block by block.
    std::vector<std::int64_t> seconds(200'010);
    for (std::size_t i = 0; i < seconds.size(); ++i) seconds[i] = 1'600'000'000 + 12 * static_cast<std::int64_t>(i);
    const TableClock clock(500, std::move(seconds), true, true);
    const ProtocolLvr lvr = pool_at(500, 0.36, 0.5);
    clock.calls = 0;
    const double first = lvr.integrated_variance(clock, BlockNumber{500 + 200'000});
    EXPECT_LE(clock.calls, 4u);
    EXPECT_EQ(bits(first), bits(reference_integrated_variance(lvr, clock, BlockNumber{500 + 200'000})));
    clock.calls = 0;
    EXPECT_EQ(bits(lvr.integrated_variance(clock, BlockNumber{500 + 200'001})), bits(first));
    EXPECT_LE(clock.calls, 3u);
}
