// The position hooks: the collector's copy of the pool under mints and burns, owners' metrics and
// tranches with the realised P&L against holding (checked against the token amounts of the
// liquidity formula), an unpriceable numeraire, labels and collects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"

using namespace metrics_test;

namespace {

// A pool's collector with its clock and oracle; `pool_liquidity` stands for the pool position's
// liquidity after each change, as the pool hands it to the hook.
struct Hooks {
    explicit Hooks(UniswapV3MetricsCollector& c, kelvara::spot::SpotOracle o = oracle_pricing_token1(2.0))
        : tx(c), oracle(std::move(o)) {}

    std::expected<void, DynError> change(LiquidityChange kind, std::optional<EthAddr> owner, TickRange range,
                                            U128 liquidity, std::optional<SharedText> label = std::nullopt) {
        std::optional<Position> pool_position;
        if (owner) {
            U128& held = pool_liquidity[{*owner, range}];
            held = kind == LiquidityChange::Mint ? held + liquidity : held - std::min(held, liquidity);
            pool_position = Position{held, {}, {}};
        }
        return UniswapV3MetricsCollector::on_position_change(tx.h, kind, {range, liquidity, owner},
                                                             pool_position ? &*pool_position : nullptr, label, clock,
                                                             BlockNumber{block}, oracle);
    }
    auto mint(std::optional<EthAddr> owner, TickRange range, U128 liquidity,
              std::optional<SharedText> label = std::nullopt) {
        return change(LiquidityChange::Mint, owner, range, liquidity, std::move(label));
    }
    auto burn(std::optional<EthAddr> owner, TickRange range, U128 liquidity) {
        return change(LiquidityChange::Burn, owner, range, liquidity);
    }

    Tx tx;
    Clock clock;
    kelvara::spot::SpotOracle oracle;
    std::uint64_t block = 100;
    std::map<std::pair<EthAddr, TickRange>, U128> pool_liquidity;
};

// Moves the collector's price as a swap would (outside the transaction under test).
void set_price(UniswapV3MetricsCollector& c, double price) {
    c.last_sqrt_price_x96 = sqrt_price_of(price);
    c.last_tick = get_tick_at_sqrt_ratio(c.last_sqrt_price_x96).value();
}

// The value at `price` of `held` liquidity minted at `minted` in [pa, pb) (token1 units) minus
// the value at `price` of the tokens it held when minted: x·P + y with x = v(1/√p − 1/√pb) and
// y = v(√p − √pa), p clamped into the range.
double loss_against_holding(double v, double minted, double price, double pa, double pb) {
    auto amounts_value = [&](double p) {
        const double s = std::sqrt(std::clamp(p, pa, pb));
        return v * (1 / s - 1 / std::sqrt(pb)) * price + v * (s - std::sqrt(pa));
    };
    return amounts_value(price) - amounts_value(minted);
}

}  // namespace

TEST(Univ3MetricsPositionHooks, MintsAndBurnsMoveTheCollectorsCopyOfThePool) {
    struct Case {
        std::string name;
        LiquidityChange kind;
        TickRange range;
        U128 liquidity;
        std::string error;
        U128 last_liquidity;                 // after the hook (before undo)
        std::map<I24, I128> nets;            // after the hook
    };
    // The pool starts at tick 0 with liquidity 1000 and a position [-60, 60) of 500.
    const std::map<I24, I128> start = {{-60, 500}, {60, -500}};
    const Case cases[] = {
        {"mint around the tick", LiquidityChange::Mint, {-60, 60}, 300, "", 1300, {{-60, 800}, {60, -800}}},
        {"mint from the tick", LiquidityChange::Mint, {0, 60}, 300, "", 1300, {{-60, 500}, {0, 300}, {60, -800}}},
        {"mint up to the tick", LiquidityChange::Mint, {-120, 0}, 300, "", 1000,
         {{-120, 300}, {-60, 500}, {0, -300}, {60, -500}}},
        {"burn to zero keeps the entries", LiquidityChange::Burn, {-60, 60}, 500, "", 500, {{-60, 0}, {60, 0}}},
        {"burn beyond the active liquidity", LiquidityChange::Burn, {-60, 60}, 1001, "LS", 1000,
         {{-60, -501}, {60, 501}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UniswapV3MetricsCollector c = make_collector(U160(Q96), 1000, start);
        const UniswapV3MetricsCollector before = c;
        Hooks hooks(c);
        // No owner with a wallet: the copy of the pool changes, no metrics are made, the label is ignored.
        EXPECT_EQ(error_of(hooks.change(k.kind, std::nullopt, k.range, k.liquidity, SharedText("lp"))), k.error);
        EXPECT_EQ(c.last_liquidity, k.last_liquidity);
        std::map<I24, I128> nets;
        for (const auto& [tick, net] : c.ticks_liquidity_net) nets[tick] = net.value;
        EXPECT_EQ(nets, k.nets);
        EXPECT_TRUE(c.positions.empty());
        EXPECT_TRUE(c.labeled_positions.empty());
        hooks.tx.undo();
        EXPECT_EQ(c, before);
    }
}

TEST(Univ3MetricsPositionHooks, BurnsRealiseTheLossOfTheNewestTranchesFirst) {
    UniswapV3MetricsCollector c = make_collector(U160(Q96));
    const EthAddr owner = addr(7);
    const TickRange range{-600, 600};
    Hooks hooks(c);
    ASSERT_TRUE(hooks.mint(owner, range, 3'000'000));  // at price 1
    const PositionMetrics* m = metrics_of(c, owner, range);
    ASSERT_NE(m, nullptr);
    const double pa = std::pow(1.0001, -600), pb = std::pow(1.0001, 600);
    EXPECT_EQ(m->price_range, (Pair<double>{pa, pb}));
    EXPECT_EQ(m->sqrt_price_range, (Pair<double>{std::sqrt(pa), std::sqrt(pb)}));
    EXPECT_EQ(m->initial_sqrt_price, 1.0);
    EXPECT_EQ(m->last_lvr_update, hooks.clock.time_at(100));

    set_price(c, 1.02);
    const double p2 = decimal_price(c.last_sqrt_price_x96, 6, 6);
    ASSERT_TRUE(hooks.mint(owner, range, 1'000'000));
    set_price(c, 0.99);
    const double p3 = decimal_price(c.last_sqrt_price_x96, 6, 6);
    ASSERT_TRUE(hooks.burn(owner, range, 1'500'000));  // all of the second tranche, half a million of the first

    m = metrics_of(c, owner, range);
    EXPECT_EQ(m->liquidity, U128{2'500'000});
    ASSERT_EQ(m->il_open_positions.size(), 1u);
    EXPECT_EQ(m->il_open_positions[0], (ImpermanentLossOpenPosition{1.0, 2'500'000}));
    // Liquidity in whole-token scale is liquidity × 10^−6; USDC is worth 2 in the numeraire.
    const double expected =
        2.0 * (loss_against_holding(1.0, p2, p3, pa, pb) + loss_against_holding(0.5, 1.0, p3, pa, pb));
    EXPECT_LT(expected, 0.0);
    EXPECT_NEAR(m->abs_pl_num, expected, 1e-12 * std::abs(expected));

    // Burning more than the owner holds fails on the tracked liquidity; so does a burn by an owner
    // the collector has no metrics for, which start at 0.
    EXPECT_EQ(error_of(hooks.burn(owner, range, 2'500'001)), "LS");
    EXPECT_EQ(error_of(hooks.burn(addr(8), range, 1)), "LS");
}

TEST(Univ3MetricsPositionHooks, AnUnpriceableNumeraireLeavesTheBurnOutOfThePnlWithAWarning) {
    ASSERT_TRUE(LogCapture::start());
    UniswapV3MetricsCollector c = make_collector(U160(Q96));
    const EthAddr owner = addr(7);
    const TickRange range{-600, 600};
    Hooks hooks(c, oracle_without_prices());
    ASSERT_TRUE(hooks.mint(owner, range, 3'000'000, SharedText("lp")));
    ASSERT_TRUE(hooks.burn(owner, range, 0));  // a poke after a swap realises nothing
    EXPECT_EQ(metrics_of(c, owner, range)->abs_pl_num, 0.0);
    set_price(c, 1.05);
    auto burned = hooks.burn(owner, range, 1'000'000);
    ASSERT_TRUE(burned) << burned.error().message();
    const PositionMetrics* m = metrics_of(c, owner, range);
    EXPECT_EQ(m->abs_pl_num, 0.0);  // left out, not NaN
    EXPECT_EQ(m->liquidity, U128{2'000'000});
    EXPECT_EQ(m->il_open_positions[0].liquidity, U128{2'000'000});
    EXPECT_EQ(c.last_liquidity, U128{2'000'000});
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    const std::string& line = LogCapture::lines()[0];
    for (const char* part : {"WARN", "uniswap_v3_native::metrics", "Pool pool at block 100", "abs_pl_num",
                             "TickRange { lower: -600, upper: 600 }", "USDC"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    EXPECT_TRUE(hooks.mint(owner, range, 1));

    // Once the oracle prices token1 again, later burns add to the total: it is not spoilt.
    UniswapV3MetricsCollector priced = c;
    Hooks later(priced, oracle_pricing_token1(2.0));
    later.pool_liquidity[{owner, range}] = 2'000'001;
    set_price(priced, 1.1);
    ASSERT_TRUE(later.burn(owner, range, 1'000'000));
    const double realised = metrics_of(priced, owner, range)->abs_pl_num;
    EXPECT_TRUE(std::isfinite(realised) && realised != 0.0) << realised;

    // A price that is no number is left out the same way.
    LogCapture::lines().clear();
    Hooks nan_price(priced, oracle_pricing_token1(std::nan("")));
    nan_price.pool_liquidity[{owner, range}] = 1'000'001;
    ASSERT_TRUE(nan_price.burn(owner, range, 1'000));
    EXPECT_EQ(metrics_of(priced, owner, range)->abs_pl_num, realised);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("the oracle gives NaN"), std::string::npos) << LogCapture::lines()[0];
}

TEST(Univ3MetricsPositionHooks, LabelsNameOneRangePerOwner) {
    struct Case {
        std::string name;
        std::optional<EthAddr> second_owner;
        TickRange second_range;
        bool second_has_pool_position;
        std::string error;
    };
    const TickRange range{-60, 60}, other{-120, 120};
    const Case cases[] = {
        {"the same range again", addr(1), range, true, ""},
        {"another owner", addr(2), other, true, ""},
        {"another range", addr(1), other, true,
         "position lp already exists and is not identical: is TickRange { lower: -120, upper: 120 }, was TickRange { "
         "lower: -60, upper: 60 }"},
        {"no pool position and no metrics", addr(3), range, false,
         "position lp cannot be registered on inexistent position ()"},
        {"no pool position but metrics", addr(1), range, false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UniswapV3MetricsCollector c = make_collector(U160(Q96));
        Hooks hooks(c);
        ASSERT_TRUE(hooks.mint(addr(1), range, 10, SharedText("lp")));
        std::expected<void, DynError> second;
        if (k.second_has_pool_position) {
            second = hooks.mint(k.second_owner, k.second_range, 10, SharedText("lp"));
        } else {
            second = UniswapV3MetricsCollector::on_position_change(hooks.tx.h, LiquidityChange::Mint,
                                                                   {k.second_range, 10, k.second_owner}, nullptr,
                                                                   SharedText("lp"), hooks.clock, BlockNumber{100},
                                                                   hooks.oracle);
        }
        EXPECT_EQ(error_of(second), k.error);
        if (k.error.empty()) {
            EXPECT_EQ(c.labeled_positions.at(*k.second_owner).at(SharedText("lp")), k.second_range);
            EXPECT_EQ(metrics_of(c, *k.second_owner, k.second_range)->label, SharedText("lp"));
        }
        hooks.tx.undo();
        EXPECT_TRUE(c.positions.empty() && c.labeled_positions.empty());
    }
}

TEST(Univ3MetricsPositionHooks, CollectsTakePrincipalBeforeFees) {
    struct Case {
        U128 collected;
        U128 tokens_owed, fees_owed, tokens_collected, fees_collected;  // after, token0 (token1 collects nothing)
    };
    // Owed 100, of which 30 are fees.
    const Case cases[] = {
        {50, 50, 30, 50, 0},    // less than the principal: fees untouched
        {80, 20, 20, 70, 10},   // into the fees
        {500, 0, 0, 70, 30},    // more than owed: what is owed
    };
    for (const Case& k : cases) {
        UniswapV3MetricsCollector c = make_collector(U160(Q96));
        PositionMetrics& m = c.positions[addr(1)][TickRange{-60, 60}];
        m.tokens_owed = {100, 7};
        m.fees_owed = {30, 7};
        const UniswapV3MetricsCollector before = c;
        Tx tx(c);
        UniswapV3MetricsCollector::on_collect(tx.h, {k.collected, 0}, TickRange{-60, 60}, addr(1));
        UniswapV3MetricsCollector::on_collect(tx.h, {1, 1}, TickRange{-60, 120}, addr(1));  // no such metrics
        const PositionMetrics* after = metrics_of(c, addr(1), TickRange{-60, 60});
        EXPECT_EQ(after->tokens_owed, (Pair<U128>{k.tokens_owed, 7}));
        EXPECT_EQ(after->fees_owed, (Pair<U128>{k.fees_owed, 7}));
        EXPECT_EQ(after->tokens_collected, (Pair<U128>{k.tokens_collected, 0}));
        EXPECT_EQ(after->fees_collected, (Pair<U128>{k.fees_collected, 0}));
        tx.undo();
        EXPECT_EQ(c, before);
        EXPECT_EQ(c.debug_text(), before.debug_text());
    }
}
