// The swap hook: the tick search over the collector's copy (against the pool's own tick bitmap),
// the fee replay (against single steps computed by hand and by the swap step), volumes and fees,
// the touched positions, and fees reaching labelled positions through the pool's fee growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "helpers.hpp"
#include "protocols/uniswap_v3/math/swap_math.hpp"
#include "protocols/uniswap_v3/records/tick_bitmap.hpp"

using namespace metrics_test;

namespace {

const U160 kLimitUp = MAX_SQRT_RATIO - 1;
const U160 kLimitDown = MIN_SQRT_RATIO + 1;

}  // namespace

TEST(Univ3MetricsSwapHook, TickSearchMatchesThePoolBitmap) {
    const I24 spacing = 60;
    const std::vector<I24> keys = {-30720, -15360, -600, -60, 0, 60, 15420, 46020};
    kelvara::revertible::RevertibleOrderedMap<I24, NetLiquidity> nets;
    TickBitmap bitmap;
    for (I24 key : keys) {
        nets.emplace(key, NetLiquidity{key == 0 ? 0 : 5});  // a net of 0 still counts
        Revertible<TickBitmap> handle(bitmap, Recorder::discarding());
        ASSERT_TRUE(TickBitmap::flip_tick(handle, key, spacing));
    }
    int initialized = 0;
    for (I24 tick = -50000; tick <= 50000; tick += 37) {
        for (bool lte : {true, false}) {
            auto ours = next_initialized_tick_in_map(tick, nets, spacing, lte);
            auto pool = TickBitmap::next_initialized_tick_within_one_word(bitmap, tick, spacing, lte);
            ASSERT_TRUE(ours && pool);
            ASSERT_EQ(*ours, *pool) << "tick " << tick << " lte " << lte;
            initialized += ours->initialized;
        }
    }
    EXPECT_GT(initialized, 100);
    EXPECT_EQ(error_of(next_initialized_tick_in_map(5, nets, 0, true)), "division by zero");
}

TEST(Univ3MetricsSwapHook, FeeReplayFollowsTheSwapLoop) {
    // Within one range of liquidity 2^64 at price 1, an exact input of token1 moves the square-root
    // price by exactly its fee-reduced amount × 2^32, so the step takes 997,000 and the fee is 3,000.
    const U128 two64 = U128{1} << 64;
    UniswapV3MetricsCollector flat = make_collector(U160(Q96), two64);
    EXPECT_EQ(compute_swap_fees(flat, false, I256(1'000'000), kLimitUp).value(), U256(3000));
    EXPECT_EQ(compute_swap_fees(flat, false, I256(0), kLimitUp).value(), U256(0));
    EXPECT_EQ(compute_swap_fees(flat, true, I256(1'000'000), U160(Q96)).value(), U256(0));  // at the limit

    // Crossing a tick: [-60, 60) with La and [-600, 600) with Lb; selling token0 first stops at the
    // word boundary at tick 0 (a step of nothing), then at -60, where La leaves, then ends inside
    // [-600, -60) with Lb alone.
    const U128 la = 1'000'000'000'000'000'000ULL;
    const U128 lb = 1'000'000'000'000'000'000ULL;
    const I128 a = static_cast<I128>(la), b = static_cast<I128>(lb);
    UniswapV3MetricsCollector c = make_collector(U160(Q96), la + lb, {{-600, b}, {-60, a}, {60, -a}, {600, -b}});
    const I256 amount(10'000'000'000'000'000LL);
    auto first = compute_swap_step(U160(Q96), sqrt_at(-60), la + lb, amount, 3000).value();
    ASSERT_EQ(first.sqrt_ratio_next_x96, sqrt_at(-60));
    const I256 rest = amount - I256(first.amount_in + first.fee_amount);
    auto second = compute_swap_step(sqrt_at(-60), sqrt_at(-600), lb, rest, 3000).value();
    ASSERT_NE(second.sqrt_ratio_next_x96, sqrt_at(-600));
    EXPECT_EQ(compute_swap_fees(c, true, amount, kLimitDown).value(), first.fee_amount + second.fee_amount);

    // A copy whose crossing would take more liquidity than it has cannot replay the swap.
    c.last_liquidity = la - 1;
    EXPECT_EQ(error_of(compute_swap_fees(c, true, amount, kLimitDown)), "LS");
}

TEST(Univ3MetricsSwapHook, RecordsVolumesFeesPriceStateAndTouchedPositions) {
    const U128 two64 = U128{1} << 64;
    const U160 after = U160(Q96) + U160(997'000) * (U160(1) << 32);
    struct Case {
        std::string name;
        std::uint8_t d1;
        bool replayable;        // the collector can replay the swap
        double volume1;         // expected token1 totals
        double fee1;
    };
    const Case cases[] = {
        {"six decimals", 6, true, 997'000 * std::pow(10.0, -6), 3'000 * std::pow(10.0, -6)},
        {"eighteen decimals", 18, true, 997'000 * std::pow(10.0, -18), 3'000 * std::pow(10.0, -18)},
        {"fee cannot be replayed: left out of the totals", 6, false, 0.0, 0.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UniswapV3MetricsCollector c = make_collector(U160(Q96), two64, {}, {6, k.d1});
        if (!k.replayable) c.tick_spacing = 0;  // the tick search divides by it
        c.total_volume = {1.5, 2.5};
        const TickRange inside{-60, 60}, below{-120, 0}, above{0, 60}, far{120, 180}, empty{-60, 60};
        auto track = [&](const EthAddr& owner, const TickRange& range, U128 liquidity) {
            auto& metrics = c.positions[owner][range];
            metrics.liquidity = liquidity;
        };
        track(addr(1), inside, 10);
        track(addr(1), below, 10);  // upper bound at the swept tick
        track(addr(2), above, 10);  // lower bound at it
        track(addr(2), far, 10);
        track(addr(3), empty, 0);   // no liquidity: never touched
        const UniswapV3MetricsCollector before = c;

        ASSERT_TRUE(LogCapture::start());
        Tx tx(c);
        // Token1 in: a large limit so the replay runs one step that stays inside tick 0's range.
        auto touched = UniswapV3MetricsCollector::on_swap(
            tx.h, {I256(1'000'000), kLimitUp, false}, {I256(-996'000), I256(1'000'000), after, two64, 0, false},
            Clock(), BlockNumber{101});
        ASSERT_TRUE(touched) << touched.error().message();
        EXPECT_EQ(c.total_volume.token0, 1.5);
        EXPECT_TRUE(same_f64(c.total_volume.token1, 2.5 + k.volume1)) << c.total_volume.token1;
        EXPECT_EQ(c.total_fee.token0, 0.0);
        EXPECT_TRUE(same_f64(c.total_fee.token1, k.fee1)) << c.total_fee.token1;
        if (k.replayable) {
            EXPECT_TRUE(LogCapture::lines().empty());
        } else {
            ASSERT_EQ(LogCapture::lines().size(), 1u);
            const std::string& line = LogCapture::lines()[0];
            for (const char* part :
                 {"WARN", "Pool pool at block 101", "total_volume", "total_fee", "division by zero"}) {
                EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
            }
        }
        EXPECT_EQ(c.last_sqrt_price_x96, after);
        EXPECT_EQ(c.last_tick, 0);
        std::vector<TouchedPosition> expected = {{addr(1), inside}, {addr(1), below}, {addr(2), above}};
        auto order = [](const TouchedPosition& a, const TouchedPosition& b) {
            return std::tie(a.owner, a.range) < std::tie(b.owner, b.range);
        };
        std::sort(touched->begin(), touched->end(), order);
        std::sort(expected.begin(), expected.end(), order);
        EXPECT_EQ(*touched, expected);
        tx.undo();
        EXPECT_EQ(c, before);
    }
}

TEST(Univ3MetricsSwapHook, UndoRestoresTheExactStateAndANegativeInputChangesNothing) {
    UniswapV3MetricsCollector c = make_collector(U160(Q96), U128{1} << 64);
    c.positions[addr(1)][TickRange{-60, 60}].liquidity = 1;
    c.positions[addr(2)][TickRange{600, 660}].liquidity = 1;
    c.lvr.volatility = 0.5;
    const UniswapV3MetricsCollector before = c;
    {
        Tx tx(c);
        auto negative = UniswapV3MetricsCollector::on_swap(
            tx.h, {I256(1000), kLimitDown, true}, {I256(-1), I256(-1), U160(Q96), U128{1} << 64, 0, true}, Clock(),
            BlockNumber{101});
        EXPECT_EQ(error_of(negative), "Initial amount must be positive");
        EXPECT_TRUE(tx.recorded_nothing());
        EXPECT_EQ(c, before);
    }
    // Two swaps in two blocks change every field the hook writes, the positions' LVR included;
    // undone, every value and the collector's LVR log are as before, bit for bit.
    Tx tx(c);
    for (std::uint64_t block : {101, 102}) {
        ASSERT_TRUE(UniswapV3MetricsCollector::on_swap(
            tx.h, {I256(1000), kLimitDown, true},
            {I256(1000), I256(-990), U160(Q96) - 1000 * block, U128{1} << 64, -1, true}, Clock(), BlockNumber{block}));
    }
    const TickRange inside{-60, 60};
    const PositionMetrics& m = *metrics_of(c, addr(1), inside);
    EXPECT_GT(c.caught_up_lvr(inside, m).lvr, 0.0);
    EXPECT_NE(c, before);
    tx.undo();
    EXPECT_EQ(c, before);
    EXPECT_TRUE(c.lvr_log == before.lvr_log);
    EXPECT_TRUE(metrics_of(c, addr(1), inside)->lvr.same_bits(metrics_of(before, addr(1), inside)->lvr));
    EXPECT_EQ(c.debug_text(), before.debug_text());
}

TEST(Univ3MetricsSwapHook, SwapFeesReachLabelledPositionsInProportionToTheirLiquidity) {
    // Two labelled positions share the active liquidity 2^64 in the ratio 3:1; a swap of 1,000,000
    // token1 pays a fee of 3,000, so the pool's fee growth rises by 3,000 × 2^128 / 2^64 and the
    // pokes that follow the swap owe the positions 2,250 and 750.
    const U128 two64 = U128{1} << 64;
    const TickRange wide{-600, 600}, narrow{-60, 60};
    const U128 liquidity_a = 3 * (two64 / 4), liquidity_b = two64 / 4;
    UniswapV3MetricsCollector c = make_collector(U160(Q96));
    const Clock clock;
    const auto oracle = oracle_pricing_token1(1.0);
    Tx tx(c);
    auto mint = [&](const EthAddr& owner, const TickRange& range, U128 liquidity, const char* label) {
        const Position pool_position{liquidity, {}, {}};
        return UniswapV3MetricsCollector::on_position_change(tx.h, LiquidityChange::Mint, {range, liquidity, owner},
                                                             &pool_position, SharedText(label), clock, BlockNumber{100},
                                                             oracle);
    };
    ASSERT_TRUE(mint(addr(1), wide, liquidity_a, "lp-a"));
    ASSERT_TRUE(mint(addr(2), narrow, liquidity_b, "lp-b"));
    ASSERT_EQ(c.last_liquidity, two64);

    const U160 after = U160(Q96) + U160(997'000) * (U160(1) << 32);
    auto touched = UniswapV3MetricsCollector::on_swap(
        tx.h, {I256(1'000'000), kLimitUp, false}, {I256(-996'000), I256(1'000'000), after, two64, 0, false}, clock,
        BlockNumber{101});
    ASSERT_TRUE(touched);
    ASSERT_EQ(touched->size(), 2u);
    EXPECT_EQ(c.total_fee.token1, 3000 * std::pow(10.0, -6));

    const U256 growth = U256(3000) << 64;  // 3,000 × 2^128 / 2^64
    for (const TouchedPosition& t : *touched) {
        const U128 liquidity = metrics_of(c, t.owner, t.range)->liquidity;
        const U128 owed = static_cast<U128>(3000) * liquidity / two64;
        const Position poked{liquidity, {U256(0), growth}, {U128{0}, owed}};
        ASSERT_TRUE(UniswapV3MetricsCollector::on_position_change(tx.h, LiquidityChange::Burn, {t.range, 0, t.owner},
                                                                  &poked, std::nullopt, clock, BlockNumber{101},
                                                                  oracle));
    }
    struct Expect {
        EthAddr owner;
        const char* label;
        U128 fees;
    };
    for (const Expect& e : {Expect{addr(1), "lp-a", 2250}, Expect{addr(2), "lp-b", 750}}) {
        const TickRange& range = c.labeled_positions.at(e.owner).at(SharedText(e.label));
        const PositionMetrics* m = metrics_of(c, e.owner, range);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->label, SharedText(e.label));
        EXPECT_EQ(m->fees_owed, (Pair<U128>{0, e.fees}));
        EXPECT_EQ(m->tokens_owed, (Pair<U128>{0, e.fees}));
        EXPECT_EQ(m->fee_growth_inside_last_x128, (Pair<U256>{U256(0), growth}));
    }
}
