// Loss-versus-rebalancing kept lazily: random runs of swaps (with the zero-liquidity updates that
// follow them, through the swap's own hook, checked against the general hook), mints, burns and collects over several blocks, checked after every transaction
// against a reference that runs every position's pass at every action, bit for bit; failing
// transactions undone to the exact prior state, log and positions' log places included; the
// persisted form holding the up-to-date values; and a log that does not grow with blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "record/json.hpp"

using namespace metrics_test;

namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The eager reference: every tracked position's pass at every action, as a plain replay of the
// formula (charge √P × iv × active × 0.25 + lvr for a block after the pool's last step, then the
// active liquidity at the action's tick).
struct Reference {
    struct Entry {
        U128 liquidity = 0;
        PositionLvr lvr;
    };
    std::map<std::pair<EthAddr, TickRange>, Entry> positions;

    void pass(const ProtocolLvr& pool, const Clock& clock, std::uint64_t block, I24 tick,
              Pair<std::uint8_t> decimals) {
        const double scale =
            std::pow(10.0, (static_cast<double>(decimals.token0) + static_cast<double>(decimals.token1)) * -0.5);
        for (auto& [key, e] : positions) {
            if (BlockNumber{block} != pool.last_block) {
                const double iv = pool.integrated_variance(clock, BlockNumber{block == 0 ? 0 : block - 1});
                e.lvr.lvr = std::sqrt(pool.last_price) * iv * e.lvr.active_liquidity * 0.25 + e.lvr.lvr;
            }
            const TickRange& r = key.second;
            e.lvr.active_liquidity = r.lower <= tick && tick < r.upper ? u128_to_f64(e.liquidity) * scale : 0.0;
        }
    }
};

// Every stored field, bit for bit: values, positions' places in the log, and the log.
void expect_exact(const UniswapV3MetricsCollector& got, const UniswapV3MetricsCollector& want) {
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.lvr_log == want.lvr_log) << "the log differs";
    EXPECT_TRUE(got.touch_index == want.touch_index && got.touch_index_built == want.touch_index_built &&
                got.touch_width == want.touch_width)
        << "the index of positions with liquidity differs";
    EXPECT_EQ(bits(got.lvr.last_price), bits(want.lvr.last_price));
    EXPECT_EQ(bits(got.lvr.current_vol_delta), bits(want.lvr.current_vol_delta));
    EXPECT_EQ(bits(got.lvr.volatility), bits(want.lvr.volatility));
    for (const auto& [owner, ranges] : want.positions) {
        for (const auto& [range, m] : ranges) {
            const PositionMetrics* g = metrics_of(got, owner, range);
            ASSERT_NE(g, nullptr);
            EXPECT_TRUE(g->lvr.same_bits(m.lvr)) << range.debug_text();
        }
    }
}

void expect_matches(const UniswapV3MetricsCollector& c, const Reference& ref, const std::string& where) {
    std::size_t tracked = 0;
    for (const auto& [owner, ranges] : c.positions) tracked += ranges.size();
    ASSERT_EQ(tracked, ref.positions.size()) << where;
    for (const auto& [key, e] : ref.positions) {
        const PositionMetrics* m = metrics_of(c, key.first, key.second);
        ASSERT_NE(m, nullptr) << where;
        ASSERT_EQ(m->liquidity, e.liquidity) << where;
        const PositionLvr lazy = c.caught_up_lvr(key.second, *m);
        ASSERT_EQ(bits(lazy.lvr), bits(e.lvr.lvr)) << where << " " << key.second.debug_text() << ": " << lazy.lvr
                                                   << " against " << e.lvr.lvr;
        ASSERT_EQ(bits(lazy.active_liquidity), bits(e.lvr.active_liquidity)) << where << " " << key.second.debug_text();
        ASSERT_EQ(bits(lazy.last_delta), bits(e.lvr.last_delta)) << where;
    }
}

// splitmix64.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
};

// One random run: a collector at price 1 and block 100 with decimals 6 and 18, a clock whose
// blocks sometimes take no time, owners 1 to 3 on ranges that the price moves in and out of.
class RandomRun {
public:
    explicit RandomRun(std::uint64_t seed) : rng_{seed}, c_(make_collector(U160(Q96), 0, {}, {6, 18})) {
        for (std::uint64_t b = 100; b < 2000; ++b) {
            if (rng_.chance(15)) clock_.at(b + 1, clock_.seconds_at(b));  // no time passes in block b + 1
        }
    }

    void go(int transactions) {
        for (int t = 0; t < transactions; ++t) {
            // Blocks: mostly the next, sometimes the same, sometimes a gap.
            const std::int64_t step = rng_.range(0, 9);
            block_ += step < 3 ? 0 : step < 8 ? 1 : static_cast<std::uint64_t>(rng_.range(2, 6));
            disturb();
            transaction(t);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    const UniswapV3MetricsCollector& collector() const { return c_; }

private:
    const TickRange kRanges[6] = {{-600, 600}, {-60, 60}, {0, 120}, {-240, -60}, {60, 300}, {-887220, 887220}};
    const SharedText kLabels[6] = {SharedText("a"), SharedText("b"), SharedText("c"),
                                   SharedText("d"), SharedText("e"), SharedText("f")};

    // Between transactions, now and then: a variance or a price that makes every later charge
    // infinite or NaN (0 × ∞ = NaN for positions out of range), and a stored −0.0.
    void disturb() {
        if (rng_.chance(2)) c_.lvr.volatility = std::numeric_limits<double>::infinity();
        if (rng_.chance(1)) c_.lvr.last_price = -1.0;  // √ of it is NaN
        if (rng_.chance(5) && !ref_.positions.empty()) {
            auto it = ref_.positions.begin();
            std::advance(it, rng_.range(0, static_cast<std::int64_t>(ref_.positions.size()) - 1));
            PositionMetrics& m = c_.positions[it->first.first][it->first.second];
            m.lvr = c_.caught_up_lvr(it->first.second, m);
            if (m.lvr.lvr == 0.0) m.lvr.lvr = -0.0;
            it->second.lvr.lvr = m.lvr.lvr;
        }
    }

    void transaction(int t) {
        const UniswapV3MetricsCollector before = c_;
        const Reference ref_before = ref_;
        const auto pool_before = pool_;
        const int actions = static_cast<int>(rng_.range(1, 3));
        const bool fail = rng_.chance(20);
        {
            Tx tx(c_);
            for (int a = 0; a < actions; ++a) {
                if (!action(tx)) FAIL() << "an action failed: " << last_error_;
            }
            if (fail) {
                // Burning more than the position holds fails the hook after it changed the collector.
                const EthAddr owner = addr(static_cast<std::uint8_t>(rng_.range(1, 3)));
                const TickRange range = kRanges[rng_.range(0, 5)];
                const U128 held = pool_[{owner, range}];
                auto r = position_change(tx, LiquidityChange::Burn, owner, range, held + 1, held, std::nullopt);
                ASSERT_FALSE(r);
                tx.undo();
                expect_exact(c_, before);
                ref_ = ref_before;
                pool_ = pool_before;
                return;
            }
        }
        expect_matches(c_, ref_, "transaction " + std::to_string(t));
        if (rng_.chance(10)) observe_and_reread(t);
    }

    // The persisted form holds the values brought up to date; read back, the run goes on from it.
    void observe_and_reread(int t) {
        for (const auto& [key, e] : ref_.positions) {
            const PositionMetrics& m = *metrics_of(c_, key.first, key.second);
            const BlockNumber at{block_ + 2};
            const double want = std::sqrt(c_.lvr.last_price) * c_.lvr.integrated_variance(clock_, at) *
                                    e.lvr.active_liquidity * 0.25 +
                                e.lvr.lvr;
            ASSERT_EQ(bits(position_lvr_at(c_, key.second, m, clock_, at)), bits(want));
        }
        const UniswapV3MetricsCollector read = UniswapV3MetricsCollector::from_value(c_.to_value());
        ASSERT_TRUE(read.lvr_log.steps.empty());
        for (const auto& [key, e] : ref_.positions) {
            const PositionMetrics& m = *metrics_of(read, key.first, key.second);
            // JSON has no NaN; the values are compared as numbers here, the NaNs by kind.
            if (std::isnan(e.lvr.lvr)) {
                ASSERT_TRUE(std::isnan(m.lvr.lvr));
            } else {
                ASSERT_EQ(bits(m.lvr.lvr), bits(e.lvr.lvr)) << "transaction " << t;
            }
        }
        if (rng_.chance(50)) {
            c_ = read;
            // JSON text carries no NaN payload: the reference takes the values read.
            for (auto& [key, e] : ref_.positions) e.lvr = metrics_of(c_, key.first, key.second)->lvr;
        }
    }

    bool action(Tx& tx) {
        const std::int64_t kind = rng_.range(0, 9);
        const EthAddr owner = addr(static_cast<std::uint8_t>(rng_.range(1, 3)));
        const std::int64_t which = rng_.range(0, 5);
        const TickRange range = kRanges[which];
        if (kind < 4) return swap(tx);
        U128& held = pool_[{owner, range}];
        if (kind < 7) {
            const U128 amount = static_cast<U128>(rng_.range(1, 1'000'000)) * 1'000'000'000'000ULL;
            return static_cast<bool>(position_change(tx, LiquidityChange::Mint, owner, range, amount, held + amount,
                                                     rng_.chance(30) ? std::optional<SharedText>(kLabels[which])
                                                                     : std::nullopt));
        }
        if (kind < 9) {
            // Some burns take all: the position leaves the swaps' search.
            const U128 amount = held == 0 || rng_.chance(30) ? held : static_cast<U128>(rng_.next()) % (held + 1);
            return static_cast<bool>(
                position_change(tx, LiquidityChange::Burn, owner, range, amount, held - amount, std::nullopt));
        }
        UniswapV3MetricsCollector::on_collect(tx.h, {U128{1}, U128{2}}, range, owner);
        return true;
    }

    // The hook, the pool position it is handed, and the reference's pass. With `after_swap` (the
    // swap's update of a position it moved through), the swap's own hook for it, checked against
    // the general hook run on a copy: the same collector, bit for bit.
    std::expected<void, DynError> position_change(Tx& tx, LiquidityChange kind, const EthAddr& owner,
                                                     const TickRange& range, U128 amount, U128 held_after,
                                                     std::optional<SharedText> label, bool after_swap = false) {
        growth_ += U256(1) << 100;
        const Position position{held_after, {growth_, growth_}, {held_after / 7, held_after / 9}};
        const ProtocolLvr pool = c_.lvr;
        std::expected<void, DynError> r;
        if (after_swap) {
            UniswapV3MetricsCollector general = c_;
            {
                Tx other(general);
                EXPECT_TRUE(UniswapV3MetricsCollector::on_position_change(other.h, kind, {range, amount, owner},
                                                                          &position, label, clock_,
                                                                          BlockNumber{block_}, oracle_));
            }
            r = UniswapV3MetricsCollector::on_touched_position(tx.h, range, owner, &position, clock_,
                                                               BlockNumber{block_}, oracle_);
            expect_exact(c_, general);
        } else {
            r = UniswapV3MetricsCollector::on_position_change(tx.h, kind, {range, amount, owner}, &position, label,
                                                              clock_, BlockNumber{block_}, oracle_);
        }
        if (!r) {
            last_error_ = r.error().message();
            return r;
        }
        pool_[{owner, range}] = held_after;
        Reference::Entry& e = ref_.positions[{owner, range}];
        e.liquidity = kind == LiquidityChange::Mint ? e.liquidity + amount : e.liquidity - amount;
        ref_.pass(pool, clock_, block_, c_.last_tick, c_.token_decimals);
        return r;
    }

    bool swap(Tx& tx) {
        // Zero amounts: the collector has nothing to replay; only the price moves.
        const I24 tick = static_cast<I24>(rng_.range(-400, 400));
        const U160 price = sqrt_at(tick) + static_cast<std::uint64_t>(rng_.range(0, 1000));
        const I24 at = get_tick_at_sqrt_ratio(price).value();
        const ProtocolLvr pool = c_.lvr;
        const I24 pool_tick = c_.last_tick;
        U128 active = 0;  // the pool's liquidity at the new tick
        for (const auto& [key, held] : pool_) {
            if (key.second.lower <= at && at < key.second.upper) active += held;
        }
        auto touched = UniswapV3MetricsCollector::on_swap(tx.h, {I256(0), MIN_SQRT_RATIO + 1, true},
                                                          {I256(0), I256(0), price, active, at, true},
                                                          clock_, BlockNumber{block_});
        if (!touched) return false;
        // The positions the price moved across, as a scan of every position finds them.
        const I24 lo = std::min(pool_tick, at), hi = std::max(pool_tick, at);
        std::set<std::pair<EthAddr, TickRange>> want, got;
        for (const auto& [key, e] : ref_.positions) {
            if (e.liquidity != 0 && key.second.lower <= hi && key.second.upper >= lo) want.insert(key);
        }
        for (const TouchedPosition& p : *touched) got.insert({p.owner, p.range});
        EXPECT_EQ(got.size(), touched->size()) << "a position listed twice";
        EXPECT_TRUE(got == want) << "touched positions differ";
        ref_.pass(pool, clock_, block_, at, c_.token_decimals);
        // Now and then the hook alone, as the pool's tests call it: positions the price moved
        // across are not updated right away.
        if (rng_.chance(25)) return true;
        for (const TouchedPosition& p : *touched) {
            const U128 held = pool_[{p.owner, p.range}];
            if (!position_change(tx, LiquidityChange::Burn, p.owner, p.range, 0, held, std::nullopt, true)) return false;
        }
        return true;
    }

    Rng rng_;
    Clock clock_{12};
    UniswapV3MetricsCollector c_;
    Reference ref_;
    std::map<std::pair<EthAddr, TickRange>, U128> pool_;
    kelvara::spot::SpotOracle oracle_ = oracle_pricing_token1(1.0);
    std::uint64_t block_ = 100;
    U256 growth_ = 0;
    std::string last_error_;
};

}  // namespace

TEST(Univ3MetricsLazyLvr, RandomRunsMatchEveryPositionsPassAtEveryActionBitForBit) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRun run(seed);
        run.go(150);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(Univ3MetricsLazyLvr, PassesThatChangeNothingRecordNothingAndTheLogIsTrimmed) {
    // A thousand positions out of range, then one in range, poked after each swap.
    const Clock clock(12);
    UniswapV3MetricsCollector c = make_collector(U160(Q96));
    const auto oracle = oracle_pricing_token1(1.0);
    const Position held{1000, {}, {}};
    auto far = [](int k) { return TickRange{6000 + 60 * k, 6060 + 60 * k}; };
    auto change = [&](Tx& tx, LiquidityChange kind, const EthAddr& owner, const TickRange& range, U128 amount,
                      std::uint64_t block) {
        ASSERT_TRUE(UniswapV3MetricsCollector::on_position_change(tx.h, kind, {range, amount, owner}, &held,
                                                                  std::nullopt, clock, BlockNumber{block}, oracle));
    };
    const TickRange inside{-600, 600};
    {
        Tx tx(c);
        for (int k = 0; k < 1000; ++k) change(tx, LiquidityChange::Mint, addr(2), far(k), 1000, 100);
        change(tx, LiquidityChange::Mint, addr(1), inside, 1000, 100);
    }
    auto swap_and_poke = [&](std::uint64_t block) {
        Tx tx(c);
        const I24 tick = block % 2 == 0 ? 10 : -10;
        auto touched = UniswapV3MetricsCollector::on_swap(
            tx.h, {I256(0), MIN_SQRT_RATIO + 1, true},
            {I256(0), I256(0), sqrt_at(tick), c.last_liquidity, tick, true}, clock, BlockNumber{block});
        ASSERT_TRUE(touched);
        ASSERT_EQ(touched->size(), 1u);
        change(tx, LiquidityChange::Burn, addr(1), inside, 0, block);
    };
    for (std::uint64_t block = 101; block <= 1100; ++block) {
        swap_and_poke(block);
        if (block % 100 != 0) continue;
        // A second zero-liquidity update in the same block and at the same price changes nothing.
        const UniswapV3MetricsCollector before = c;
        Tx again(c);
        change(again, LiquidityChange::Burn, addr(1), inside, 0, block);
        EXPECT_TRUE(again.recorded_nothing()) << "block " << block;
        expect_exact(c, before);
    }
    // The positions nothing touched hold the whole log: one entry per block.
    EXPECT_EQ(c.lvr_log.base, 0u);
    EXPECT_EQ(c.lvr_log.steps.size(), 1001u);
    const PositionLvr untouched = c.caught_up_lvr(far(0), *metrics_of(c, addr(2), far(0)));
    EXPECT_EQ(untouched.lvr, 0.0);
    EXPECT_EQ(untouched.step, c.lvr_log.end());
    {
        // Collects bring them up to date; from then on the log is trimmed as it grows.
        Tx tx(c);
        for (int k = 0; k < 1000; ++k) UniswapV3MetricsCollector::on_collect(tx.h, {0, 0}, far(k), addr(2));
    }
    for (std::uint64_t block = 1101; block <= 2200; ++block) swap_and_poke(block);
    EXPECT_GE(c.lvr_log.base, 1000u);
    EXPECT_LT(c.lvr_log.steps.size(), 2002u);
}
