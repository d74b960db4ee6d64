// Undo of collector changes: every hook of a transaction (mints with labels, swaps, the pokes
// that follow them, burns, collects), undone newest first, restores the collector exactly, also
// when the transaction ends in a failing hook.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"

using namespace metrics_test;

namespace {

// Drives the collector's hooks through the one transaction handle `tx.h`, so every change lands in
// the record that `tx.undo()` replays.
struct Scenario {
    UniswapV3MetricsCollector& c;
    Tx& tx;
    Clock clock{12};
    kelvara::spot::SpotOracle oracle = oracle_pricing_token1(1.0);

    std::expected<void, DynError> position_change(LiquidityChange kind, const EthAddr& owner, TickRange range,
                                                     U128 liquidity, U128 held, std::optional<SharedText> label,
                                                     std::uint64_t block) {
        // Pool-side values are derived from the block: fee growth {block, 2·block} and tokens owed
        // {block, block}. Hooks in different blocks therefore write different values for undo to
        // restore.
        const Position pool_position{held, {U256(block), U256(2 * block)}, {U128{block}, U128{block}}};
        return UniswapV3MetricsCollector::on_position_change(tx.h, kind, {range, liquidity, owner}, &pool_position,
                                                             label, clock, BlockNumber{block}, oracle);
    }
    // Replays a swap and then, as the pool does, pokes each touched position with a burn of zero
    // liquidity that still holds its current liquidity. The first failing hook ends the call.
    std::expected<void, DynError> swap(bool zero_for_one, std::int64_t amount, U128 liquidity_after,
                                          std::uint64_t block) {
        // The extreme limit in the swap's direction, so the limit never stops the swap before the
        // given end price.
        const U160 limit = zero_for_one ? MIN_SQRT_RATIO + 1 : MAX_SQRT_RATIO - 1;
        const U160 after = zero_for_one ? sqrt_at(-30) : sqrt_at(30);
        // The amount paid in appears on the paid side and -1 on the other side. The price ends at
        // tick -30 or 30.
        auto touched = UniswapV3MetricsCollector::on_swap(
            tx.h, {I256(amount), limit, zero_for_one},
            {zero_for_one ? I256(amount) : I256(-1), zero_for_one ? I256(-1) : I256(amount), after, liquidity_after,
             zero_for_one ? -30 : 30, zero_for_one},
            clock, BlockNumber{block});
        if (!touched) return std::unexpected(touched.error());
        for (const TouchedPosition& t : *touched) {
            const U128 held = metrics_of(c, t.owner, t.range)->liquidity;
            auto poked = position_change(LiquidityChange::Burn, t.owner, t.range, 0, held, std::nullopt, block);
            if (!poked) return poked;
        }
        return {};
    }
};

}  // namespace

// Both runs must end equal to the snapshot. The second run ends in a hook that fails after earlier
// hooks have written, and undo must still restore everything.
TEST(Univ3MetricsUndo, EveryHookOfATransactionIsUndoneNewestFirst) {
    for (bool fail_at_end : {false, true}) {
        SCOPED_TRACE(fail_at_end ? "failing transaction" : "whole transaction");
        UniswapV3MetricsCollector c = make_collector(U160(Q96), 500, {{-600, 500}, {600, -500}});
        // This position belongs to the snapshot, so undo must leave it in place.
        c.positions[addr(9)][TickRange{-600, 600}].liquidity = 500;  // from an earlier transaction
        const UniswapV3MetricsCollector before = c;
        Tx tx(c);
        Scenario s{c, tx};
        const TickRange a{-60, 60}, b{-120, 0};
        ASSERT_TRUE(s.position_change(LiquidityChange::Mint, addr(1), a, 1'000'000, 1'000'000, SharedText("a"), 101));
        ASSERT_TRUE(s.position_change(LiquidityChange::Mint, addr(1), b, 2'000'000, 2'000'000, SharedText("b"), 101));
        // At tick -30, ranges a, b and the earlier [-600, 600) are all active: 1,000,000 +
        // 2,000,000 + 500 = 3,000,500.
        ASSERT_TRUE(s.swap(true, 10'000, 3'000'500, 102));
        // At tick 30, range b [-120, 0) has left, leaving 1,000,000 + 500 = 1,000,500.
        ASSERT_TRUE(s.swap(false, 20'000, 1'000'500, 104));
        // Burning 400,000 of range a's 1,000,000 leaves 600,000 held.
        ASSERT_TRUE(s.position_change(LiquidityChange::Burn, addr(1), a, 400'000, 600'000, std::nullopt, 105));
        UniswapV3MetricsCollector::on_collect(tx.h, {50, 60}, a, addr(1));
        // Reusing label "a" on the same range is accepted, bringing a to 600,001 (checked below).
        ASSERT_TRUE(s.position_change(LiquidityChange::Mint, addr(1), a, 1, 600'001, SharedText("a"), 105));
        if (fail_at_end) {
            // Label "a" already names range a, so attaching it to range b fails with both ranges
            // in the message.
            auto relabel = s.position_change(LiquidityChange::Mint, addr(1), b, 1, 2'000'001, SharedText("a"), 106);
            EXPECT_EQ(error_of(relabel),
                      "position a already exists and is not identical: is TickRange { lower: -120, upper: 0 }, was "
                      "TickRange { lower: -60, upper: 60 }");
        }
        EXPECT_NE(c, before);
        EXPECT_GT(c.total_fee.token0, 0.0);
        EXPECT_EQ(c.labeled_positions.at(addr(1)).size(), 2u);
        EXPECT_EQ(metrics_of(c, addr(1), a)->liquidity, U128{600'001});
        // Undo runs newest first, so later hooks' changes are removed before the earlier changes
        // they built on.
        tx.undo();
        EXPECT_EQ(c, before) << c.debug_text() << "\n" << before.debug_text();
    }
}
