// Custom pools built by the factory: liquidity, start tick, fee, decimals, the start block of the
// price, the assembled start state, refused inputs, and whole sections.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include "factory_support.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "record/read.hpp"

using namespace factory_test;

namespace {

// Builds a custom pool from the market's time and state builder. The name defaults to "pool"; the
// refusal tests pass "p", which their expected texts quote.
std::expected<UniswapV3, DynError> build(const Market& market, const UniswapV3CustomState& state,
                                         std::string_view name = "pool") {
    return build_custom_pool(pid(name), state, market.time, market.builder);
}

}  // namespace

// Each case prices WETH in USDC at a constant spot and checks the whole start state. For example,
// 1000 token1 at P = 4 gives L = 1000 / √4 = 500. 1000 token0 gives L = 1000 · √4 = 2000. With 18
// and 6 decimals, the raw price 4·10^-12 has root 2·10^-6 and the amount is 1000·10^6 raw, so L =
// 5·10^14. The fee is the tier times 10^6, so 0.003 gives 3000.
TEST(Univ3Factory, CustomPoolsFromTheEdgeList) {
    // Expected ticks are floor(ln(P · 10^(decimals1 − decimals0)) / ln 1.0001), worked out with
    // 60-digit decimal logarithms: P = 4 gives 13863.64, 4·10^-12 gives −262460.39, 1.00015 gives 1.50.
    struct Case {
        // Only used for SCOPED_TRACE, to tell which row failed.
        const char* name;
        const char* price;
        const char* amount;
        BalanceUnit unit;
        const char* fee_tier;
        // The decimals are always given here, so no token lookup takes place in these cases.
        std::uint8_t decimals0, decimals1;
        // Liquidity rounds to the nearest integer. 0.8 / 2 = 0.4 gives 0, 1 / 2 = 0.5 gives 1, and
        // 1 · √1.00015 ≈ 1.000075 gives 1.
        U128 liquidity;
        // The tick is the floor of the log of the raw price, so 13863.64 gives 13863 and
        // −262460.39 gives −262461.
        I24 tick;
        // 0.0001 gives 100 and 0.999999 gives 999999, the largest fee a tier below 1 reaches.
        U24 fee;
    };
    // In the per-tick row, the expected liquidity is not exactly 1.9·10^32 but exceeds it by
    // 15600027741192192. This matches the refused 2·10^32 case, whose text reports
    // 200000000000000010732324408786944.
    const Case cases[] = {
        {"amount in token1: L = 1000 / 2", "4", "1000", BalanceUnit::Token1, "0.003", 0, 0, 500, 13863, 3000},
        {"amount in token0: L = 1000 · 2", "4", "1000", BalanceUnit::Token0, "0.003", 0, 0, 2000, 13863, 3000},
        {"18 and 6 decimals scale by 10^12", "4", "1000", BalanceUnit::Token1, "0.003", 18, 6,
         U128{500} * 1000000000000ULL, -262461, 3000},
        {"spot 1 starts at tick 0", "1", "1000", BalanceUnit::Token1, "0.0001", 6, 6, U128{1000} * 1000000, 0, 100},
        {"spot 1.00015 starts at tick 1", "1.00015", "1", BalanceUnit::Token0, "0.0005", 0, 0, 1, 1, 500},
        {"zero fee tier", "1", "1000", BalanceUnit::Token1, "0", 0, 0, 1000, 0, 0},
        {"the largest fee tier below 1", "1", "1000", BalanceUnit::Token1, "0.999999", 0, 0, 1000, 0, 999999},
        {"a balance under half a unit holds no liquidity", "4", "0.8", BalanceUnit::Token1, "0.003", 0, 0, 0, 13863,
         3000},
        {"a balance of half a unit up to 1 holds 1", "4", "1", BalanceUnit::Token1, "0.003", 0, 0, 1, 13863, 3000},
        // 1.0001^887271.5 / 10^30: the largest tick a pool can start at.
        {"the largest start tick", "340239775.26957846", "0", BalanceUnit::Token1, "0.003", 0, 30, 0, 887271, 3000},
        // (2^128 − 1) / 1,774,545 ≈ 1.9176e32 is the most one tick may hold at spacing 1.
        {"liquidity under the per-tick maximum", "1", "190000000000000", BalanceUnit::Token0, "0.003", 18, 18,
         U128{190000000000000ULL} * 1000000000000000000ULL + 15600027741192192ULL, 0, 3000},
    };
    // A fresh market per case, since each case has its own constant price.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Market market("WETH", "USDC", c.price);
        auto pool = build(market, custom("WETH", "USDC", c.fee_tier, c.amount, c.unit, c.decimals0, c.decimals1));
        ASSERT_TRUE(pool) << error_of(pool.error());
        const UniswapV3State& s = pool->initial;
        EXPECT_EQ(s.liquidity, c.liquidity);
        EXPECT_EQ(s.slot0.tick, c.tick);
        EXPECT_EQ(s.slot0.sqrt_price_x96, *get_sqrt_ratio_at_tick(c.tick));  // the tick's edge, not the spot
        EXPECT_EQ(pool->fee, c.fee);
        EXPECT_EQ(pool->tick_spacing, 1);
        // Given decimals are copied onto the pool unchanged.
        EXPECT_EQ(pool->token_decimals, (Pair<std::uint8_t>{c.decimals0, c.decimals1}));
        EXPECT_EQ(pool->token, (Pair<kelvara::types::TokenSymbol>{sym("WETH"), sym("USDC")}));
        // The lower edge adds the liquidity when crossed upward and the upper edge removes it, so
        // the nets are +L and −L.
        const auto net = static_cast<I128>(c.liquidity);
        // Exactly the two full-range edge ticks and no others.
        EXPECT_EQ(s.ticks.map.size(), 2u);
        EXPECT_EQ(s.ticks.get(MIN_TICK), (Tick{c.liquidity, net, {}, 0, 0, 0, true}));
        EXPECT_EQ(s.ticks.get(MAX_TICK), (Tick{c.liquidity, -net, {}, 0, 0, 0, true}));
    }
    // Spot 1 between tokens of equal decimals: exactly 2^96.
    const Market one("WETH", "USDC", "1");
    // At spot 1 with equal decimals the tick is 0, whose square-root price is 1 · 2^96.
    EXPECT_EQ(build(one, custom("WETH", "USDC", "0.003", "5", BalanceUnit::Token0, 18, 18))->initial.slot0.sqrt_price_x96,
              U160(Q96));
}

// A pool named alpha started at block 20. Its liquidity belongs to the two edge ticks only, with
// no position recording it, and fee counters and protocol fees start at zero.
TEST(Univ3Factory, StartStateIsAFullRangeLiquidityOwnedByNoPosition) {
    const Market market("WETH", "USDC", "4", 20);
    auto pool = build(market, custom("WETH", "USDC", "0.003", "1000", BalanceUnit::Token1, 0, 0), "alpha");
    ASSERT_TRUE(pool) << error_of(pool.error());
    const UniswapV3State& s = pool->initial;
    EXPECT_TRUE(s.positions.map.empty());
    EXPECT_EQ(s.fee_growth_global_x128, (Pair<U256>{0, 0}));
    EXPECT_EQ(s.protocol_fees, (Pair<U128>{0, 0}));
    // The only observation carries the time of the start block 20 in whole seconds.
    const auto seconds = static_cast<std::uint32_t>(market.time.time_at(20).unix_seconds());
    EXPECT_EQ(s.observations.map.size(), 1u);
    EXPECT_EQ(s.observations.at(0), (Observation{seconds, 0, 0, true}));
    // The slot holds tick 13863 and its edge price, with an observation cardinality of 1.
    EXPECT_EQ(s.slot0, (Slot0{*get_sqrt_ratio_at_tick(13863), 13863, 0, 1, 1, 0, true}));
    // Both edge ticks flagged, nothing else.
    auto lowest = TickBitmap::next_initialized_tick_within_one_word(s.tick_bitmap, MIN_TICK, 1, false);
    // Searching down from MIN_TICK, the tick itself is found flagged.
    EXPECT_EQ(*TickBitmap::next_initialized_tick_within_one_word(s.tick_bitmap, MIN_TICK, 1, true),
              (NextTick{MIN_TICK, true}));
    EXPECT_FALSE(lowest->initialized);  // nothing above the lowest tick within its word
    EXPECT_EQ(*TickBitmap::next_initialized_tick_within_one_word(s.tick_bitmap, MAX_TICK - 1, 1, false),
              (NextTick{MAX_TICK, true}));
    // One bitmap word per edge tick.
    EXPECT_EQ(s.tick_bitmap.map.size(), 2u);
    // The pool's per-tick bound is the one for spacing 1, the only spacing a custom pool gets.
    EXPECT_EQ(pool->max_liquidity_per_tick, kelvara::univ3::max_liquidity_per_tick_for(1));
    EXPECT_EQ(pool->pool_id, pid("alpha"));
    // The collector starts from the same price state, at the start block.
    EXPECT_EQ(s.metrics_collector,
              UniswapV3MetricsCollector::create(SharedText("alpha"), {sym("WETH"), sym("USDC")}, {0, 0}, 3000, 1, 13863,
                                                500, *get_sqrt_ratio_at_tick(13863), {{MIN_TICK, 500}, {MAX_TICK, -500}},
                                                kelvara::types::BlockNumber{20}));

    // Amount 0: no active liquidity; the two edge ticks are kept but not flagged.
    auto empty = build(market, custom("WETH", "USDC", "0.003", "0", BalanceUnit::Token0, 0, 0));
    // A zero amount is accepted, not refused like a negative one.
    ASSERT_TRUE(empty) << error_of(empty.error());
    EXPECT_EQ(empty->initial.liquidity, 0);
    EXPECT_EQ(empty->initial.ticks.map.size(), 2u);
    EXPECT_TRUE(empty->initial.ticks.map.contains(MIN_TICK));
    // The edge ticks hold no liquidity, so neither is flagged and the bitmap has no word at all.
    EXPECT_TRUE(empty->initial.tick_bitmap.map.empty());
}

// With the path (0, 1), (10, 4), (20, 4), block 9 lies between blocks 0 and 10: 1 + 3·9/10 = 3.7.
// ln 3.7 / ln 1.0001 ≈ 13083.9 gives tick 13083, and √3.7 ≈ 1.92 rounds to liquidity 2.
TEST(Univ3Factory, StartPriceIsReadAtTheBlockBeforeTheStart) {
    // The price is 1 at block 0 and 4 from block 10 on: a start at block 11 reads block 10, a
    // start at 0 reads block 0, a start at 10 reads block 9 (3.7 on the line).
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> path = {
        {0, "1"}, {10, "4"}, {20, "4"}};
    struct Case {
        std::uint64_t start;
        I24 tick;
        U128 liquidity;  // one token0 at the price: √P rounded
    };
    // A start at block 0 has no earlier block and reads block 0 itself, giving price 1, tick 0 and
    // liquidity √1 = 1.
    const Case cases[] = {{0, 0, 1}, {11, 13863, 2}, {10, 13083, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const Market market("WETH", "USDC", path, c.start);
        auto pool = build(market, custom("WETH", "USDC", "0.003", "1", BalanceUnit::Token0, 0, 0));
        ASSERT_TRUE(pool) << error_of(pool.error());
        EXPECT_EQ(pool->initial.slot0.tick, c.tick);
        // The collector gets the same tick, liquidity, edge price and edge nets as the pool,
        // stamped with the start block.
        EXPECT_EQ(pool->initial.metrics_collector,
                  UniswapV3MetricsCollector::create(SharedText("pool"), {sym("WETH"), sym("USDC")}, {0, 0}, 3000, 1,
                                                    c.tick, c.liquidity, *get_sqrt_ratio_at_tick(c.tick),
                                                    {{MIN_TICK, static_cast<I128>(c.liquidity)},
                                                     {MAX_TICK, -static_cast<I128>(c.liquidity)}},
                                                    kelvara::types::BlockNumber{c.start}));
    }
    // The builder's own oracle builder is only read: its processes stay as they were.
    const Market market("WETH", "USDC", path, 11);
    // The result is discarded below; only the count of oracle processes before and after is
    // compared.
    const auto before = market.builder.spot_oracle_builder.processes().size();
    (void)build(market, custom("WETH", "USDC", "0.003", "1", BalanceUnit::Token0, 0, 0));
    EXPECT_EQ(market.builder.spot_oracle_builder.processes().size(), before);
}

// The shared MemoryTokens records every symbol it is asked for, in order. Each case checks both
// the decimals obtained and exactly which lookups happened. A given decimals value is never looked
// up. Token0 is asked before token1. A missing source or an unknown token fails as "Token X not
// found", and a failing query passes on its own text.
TEST(Univ3Factory, GivenDecimalsAreUsedAndOnlyMissingOnesLookedUp) {
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->known = {{"WETH", 18}, {"USDC", 6}};
    tokens->failing = {{"FAIL", "service unavailable"}};
    struct Case {
        const char* name;
        const char* token0;
        const char* token1;
        std::optional<std::uint8_t> decimals0, decimals1;
        bool installed;
        std::vector<std::string> asked;
        std::string result;  // "d0/d1" or the error chain
    };
    const Case cases[] = {
        {"both given: no lookup, unknown tokens accepted", "AAA", "BBB", 3, 4, false, {}, "3/4"},
        {"both given with a source installed", "WETH", "USDC", 0, 0, true, {}, "0/0"},
        {"only decimals0 given: it is used, token1 looked up", "WETH", "USDC", 8, std::nullopt, true, {"USDC"}, "8/6"},
        {"only decimals1 given", "WETH", "USDC", std::nullopt, 2, true, {"WETH"}, "18/2"},
        {"none given: token0 first", "WETH", "USDC", std::nullopt, std::nullopt, true, {"WETH", "USDC"}, "18/6"},
        {"unknown token", "WETH", "ZZZ", std::nullopt, std::nullopt, true, {"WETH", "ZZZ"}, "Token ZZZ not found"},
        {"no source installed", "WETH", "USDC", std::nullopt, 6, false, {}, "Token WETH not found"},
        {"failing query", "FAIL", "USDC", std::nullopt, 6, true, {"FAIL"}, "service unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The source outlives the loop, so its record is emptied before each case.
        tokens->asked.clear();
        // The guard is destroyed at the end of each iteration and uninstalls the source, so a case
        // that installs none really runs without one.
        std::optional<InstalledTokens> guard;
        if (c.installed) guard.emplace(tokens);
        const Market market(c.token0, c.token1, "1");
        auto pool = build(market, custom(c.token0, c.token1, "0.003", "1", BalanceUnit::Token0, c.decimals0,
                                         c.decimals1));
        // "d0/d1" on success, so both outcomes compare as one string.
        const std::string result =
            pool ? std::to_string(pool->token_decimals.token0) + "/" + std::to_string(pool->token_decimals.token1)
                 : error_of(pool.error());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(tokens->asked, c.asked);
    }
}

// A source whose context reports a failure, with decimals0 missing so a lookup is needed.
TEST(Univ3Factory, AContextThatCannotBeHadIsTheLookupsAnswer) {
    // Its failure, not "Token WETH not found", and the source is not asked; a given decimals value
    // needs no context.
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->known = {{"WETH", 18}, {"USDC", 6}};
    tokens->context = "TARVIX_CONFIG environment variable not set";
    InstalledTokens guard(tokens);
    const Market market("WETH", "USDC", "1");
    auto pool = build(market, custom("WETH", "USDC", "0.003", "1", BalanceUnit::Token0, std::nullopt, 6));
    ASSERT_FALSE(pool);
    // The context's text is the whole error, with nothing wrapped around it.
    EXPECT_EQ(error_of(pool.error()), "TARVIX_CONFIG environment variable not set");
    // The failure is found before any token is asked for.
    EXPECT_TRUE(tokens->asked.empty());
    // With both decimals given, the failing context does not matter.
    auto given = build(market, custom("WETH", "USDC", "0.003", "1", BalanceUnit::Token0, 18, 6));
    ASSERT_TRUE(given) << error_of(given.error());
}

// With 1e300 and no extra decimals, ln(1e300) / ln 1.0001 ≈ 690.78 / 0.0001 gives tick 6908100.
// That fits 24 bits but exceeds 887271.
TEST(Univ3Factory, AStartTickBeyond24BitsFailsItsIntegerConversionFirst) {
    // A price of 1e300 (beyond the decimal range: a GBM path without volatility) with 100 more
    // decimals on token1 has a raw price beyond the largest double: its tick saturates at the
    // largest 32-bit integer, beyond 24 bits on the positive side, and the integer conversion fails
    // before the tick math is asked. Without the extra decimals the tick fits 24 bits: the tick
    // math's "T".
    struct Case {
        std::uint8_t decimals1;
        std::string error;
    };
    const Case cases[] = {
        {100, "Pool p cannot start at the spot price 1e+300 of WETH in USDC: its tick 2147483647 does not fit a 24-bit "
              "tick: out of range integral type conversion attempted"},
        {0, "Pool p cannot start at the spot price 1e+300 of WETH in USDC: its tick 6908100 lies outside the ticks a "
            "pool can start at (-887272 to 887271): T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decimals1);
        // The price is set through a GBM process with zero trailing parameters, because Market
        // parses its price as a decimal, which cannot hold 1e300.
        const auto time = *kelvara::sim::SimulationTime::create(0, std::nullopt);
        auto builder = *kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(sym("USDC")));
        ASSERT_TRUE(builder.spot_oracle_builder.add_gbm_process(3, time.spot_view(), {sym("WETH"), sym("USDC")}, 1e300,
                                                                0.0, 0.0));
        // A zero amount keeps the liquidity check from failing first.
        auto pool = build_custom_pool(pid("p"), custom("WETH", "USDC", "0.003", "0", BalanceUnit::Token0, 0, c.decimals1),
                                      time, builder);
        ASSERT_FALSE(pool);
        EXPECT_EQ(error_of(pool.error()), c.error);
        // The outermost message alone already carries the full chained text.
        EXPECT_EQ(pool.error().message(), c.error);
    }
}

// Each case builds pool p and expects a refusal whose text names the pool and the offending value.
// The fee tier 0.9999996 gives 999999.6 millionths, which rounds to 10^6, that is, a fee of 1.
TEST(Univ3Factory, RefusedInputsFailNamingThePool) {
    struct Case {
        const char* name;
        const char* price;  // nullptr: a gap in the price path (NaN)
        UniswapV3CustomState state;
        std::string error;
    };
    // A negative amount is refused whatever the unit, as the token1 case with 18 and 6 decimals
    // shows.
    const auto unit0 = BalanceUnit::Token0;
    // Worked bounds: 10^21 token0 at 18 decimals is 10^39 raw, beyond 2^127 ≈ 1.7·10^38. 255
    // decimals on token0 put the tick near −255 · 23027 = −5871886, and 39 on token1 near 39 ·
    // 23027 = 898053. Tick 887272 is refused even though the table above starts one at 887271.
    const Case cases[] = {
        {"negative fee tier", "1", custom("WETH", "USDC", "-0.01", "1", unit0, 0, 0),
         "Pool p has the fee tier -0.01, which is not a fraction from 0 to below 1"},
        {"fee tier 1", "1", custom("WETH", "USDC", "1.0", "1", unit0, 0, 0),
         "Pool p has the fee tier 1.0, which is not a fraction from 0 to below 1"},
        {"fee tier rounding to 1", "1", custom("WETH", "USDC", "0.9999996", "1", unit0, 0, 0),
         "Pool p has the fee tier 0.9999996, which is not a fraction from 0 to below 1"},
        {"NaN fee tier", "1", custom("WETH", "USDC", "nan", "1", unit0, 0, 0),
         "Pool p has the fee tier NaN, which is not a fraction from 0 to below 1"},
        {"spot price 0", "0", custom("WETH", "USDC", "0.003", "1", unit0, 0, 0),
         "Pool p cannot start at the spot price 0 of WETH in USDC: it must be a positive finite number"},
        {"negative spot price", "-2", custom("WETH", "USDC", "0.003", "1", unit0, 0, 0),
         "Pool p cannot start at the spot price -2 of WETH in USDC: it must be a positive finite number"},
        {"NaN spot price never becomes tick 0", nullptr, custom("WETH", "USDC", "0.003", "1", unit0, 0, 0),
         "Pool p cannot start at the spot price nan of WETH in USDC: it must be a positive finite number"},
        {"liquidity beyond 128 bits", "1", custom("WETH", "USDC", "0.003", "1000000000000000000000", unit0, 18, 18),
         "Pool p cannot hold the liquidity 1e+39: it does not fit a signed 128-bit integer"},
        {"NaN amount", "1", custom("WETH", "USDC", "0.003", "nan", unit0, 0, 0),
         "Pool p cannot hold the liquidity nan: it does not fit a signed 128-bit integer"},
        {"start tick below the range", "1", custom("WETH", "USDC", "0.003", "0", unit0, 255, 0),
         "Pool p cannot start at the spot price 1 of WETH in USDC: its tick -5871886 lies outside the ticks a pool "
         "can start at (-887272 to 887271): T"},
        {"start tick above the range", "1", custom("WETH", "USDC", "0.003", "0", unit0, 0, 39),
         "Pool p cannot start at the spot price 1 of WETH in USDC: its tick 898053 lies outside the ticks a pool "
         "can start at (-887272 to 887271): T"},
        // 1.0001^887272.5 / 10^30: the largest tick itself, whose square-root price is the bound.
        {"start tick 887272", "340273799.2471054", custom("WETH", "USDC", "0.003", "0", unit0, 0, 30),
         "Pool p cannot start at the spot price 340273799.2471054 of WETH in USDC: its tick 887272 lies outside the "
         "ticks a pool can start at (-887272 to 887271): R"},
        {"negative amount", "1", custom("WETH", "USDC", "0.003", "-5", unit0, 0, 0),
         "Pool p has the initial amount -5, which is negative"},
        {"negative amount in token1", "1", custom("WETH", "USDC", "0.003", "-0.001", BalanceUnit::Token1, 18, 6),
         "Pool p has the initial amount -0.001, which is negative"},
        {"the same token on both sides", "1", custom("WETH", "WETH", "0.003", "1", unit0, 18, 18),
         "Pool p has the same token WETH on both sides: a pool trades two different tokens"},
        {"liquidity above the per-tick maximum", "1", custom("WETH", "USDC", "0.003", "200000000000000", unit0, 18, 18),
         "Pool p cannot hold the liquidity 200000000000000010732324408786944: it is above "
         "191757530477355301479181766273477, the most one tick may hold at tick spacing 1"},
        {"a pair the oracle cannot price", "1", custom("WETH", "DAI", "0.003", "1", unit0, 0, 0), "?"},
    };
    // Each case is checked twice: the chained text first, then the outermost message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null price gives a path of two gaps, so the spot read is NaN.
        const Market market = c.price ? Market("WETH", "USDC", c.price)
                                      : Market("WETH", "USDC", {{0, std::nullopt}, {100, std::nullopt}});
        auto pool = build(market, c.state, "p");
        ASSERT_FALSE(pool);
        // For the unpriceable pair the text comes from the oracle, so only the mention of DAI is
        // required.
        if (c.error == "?") {
            EXPECT_NE(error_of(pool.error()).find("DAI"), std::string::npos) << error_of(pool.error());
        } else {
            EXPECT_EQ(error_of(pool.error()), c.error);
            // Whole in the outermost text, which some roads show alone.
            EXPECT_EQ(pool.error().message(), c.error);
        }
    }
}

namespace {

// A Simulation section of custom WETH/USDC pools with the given names and fee tiers, followed by
// copied pools with the given names.
SimulationOrBacktest simulation_section(const std::vector<std::pair<std::string, std::string>>& custom_pools,
                                        const std::vector<std::string>& historical_pools = {}) {
    // Builds Simulation JSON by hand. Every custom pool is WETH/USDC at 18 and 6 decimals with
    // 1000 token1, and every historical pool shares one address.
    std::string text = R"({"initial_state": {"custom_state": {"pools": [)";
    for (std::size_t i = 0; i < custom_pools.size(); ++i) {
        // A comma goes before every entry but the first.
        if (i) text += ",";
        text += R"({"pool_name": ")" + custom_pools[i].first + R"(", "symbol_token0": "WETH", "symbol_token1": "USDC",
                   "fee_tier": ")" + custom_pools[i].second + R"(", "decimals0": 18, "decimals1": 6,
                   "initial_balance": {"amount": 1000, "unit": "token1"}})";
    }
    text += "]}";
    // The historical list is left out entirely when empty, not written as an empty list.
    if (!historical_pools.empty()) {
        text += R"(, "historical_state": {"pools": [)";
        for (std::size_t i = 0; i < historical_pools.size(); ++i) {
            if (i) text += ",";
            text += R"({"pool_name": ")" + historical_pools[i] +
                    R"(", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"})";
        }
        text += "]}";
    }
    text += "}}";
    // The text is assumed to read, since the dereference does not check the result.
    return *kelvara::record::read_json<SimulationOrBacktest>(text);
}

// Pool ids in build order, each followed by a space, then the generator count. An empty build
// gives just "0 generators".
std::string names_or_error(const std::expected<FactoryPools, DynError>& built) {
    if (!built) return error_of(built.error());
    std::string out;
    for (const auto& protocol : built->protocols) out += protocol->id().str() + " ";
    return out + std::to_string(built->generators.size()) + " generators";
}

}  // namespace

// The section builds every pool or none. A failing pool returns its own error, and the pools
// before it do not appear. A historical pool fails even after custom pools built, and in a
// backtest section the first pool, h1, is the one named.
TEST(Univ3Factory, SectionsBuildEveryPoolOrNone) {
    const Market market("WETH", "USDC", "2000");
    const auto backtest = *kelvara::record::read_json<SimulationOrBacktest>(
        R"({"pools": [{"pool_name": "h1", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"},
                      {"pool_name": "h2", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]})");
    struct Case {
        const char* name;
        SimulationOrBacktest section;
        std::string result;
    };
    const Case cases[] = {
        {"three custom pools in order", simulation_section({{"a", "0.003"}, {"b", "0.0005"}, {"c", "0.01"}}),
         "a b c 0 generators"},
        {"the second of three fails: its error and no protocol",
         simulation_section({{"a", "0.003"}, {"b", "-0.01"}, {"c", "0.01"}}),
         "Pool b has the fee tier -0.01, which is not a fraction from 0 to below 1"},
        {"a copied pool needs the market-data layer", simulation_section({{"a", "0.003"}}, {"h1", "h2"}),
         "Cannot build pool h1: historical pools need the market-data layer"},
        {"a backtest section too", backtest, "Cannot build pool h1: historical pools need the market-data layer"},
        {"an empty section", simulation_section({}), "0 generators"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same market and price serve every section.
        EXPECT_EQ(names_or_error(UniswapV3NativeFactory::build_from_config(market.time, market.builder, c.section)),
                  c.result);
    }

    // One pool at a time: a custom pool comes without generators; a copied one fails.
    const auto custom_state = *kelvara::record::read_json<InitialState>(
        R"({"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003, "decimals0": 18,
                       "decimals1": 6, "initial_balance": {"amount": 1000, "unit": "token1"}}})");
    // A single pool built from a one-pool state takes the given id rather than any name from the
    // document.
    auto one = UniswapV3NativeFactory::build(pid("solo"), market.time, market.builder, custom_state);
    ASSERT_TRUE(one) << error_of(one.error());
    EXPECT_EQ(one->protocol->id(), pid("solo"));
    // The built protocol carries its registered name.
    EXPECT_EQ(one->protocol->registered_name(), "UniswapV3Native");
    EXPECT_TRUE(one->generators.empty());
    const auto historical = *kelvara::record::read_json<InitialState>(
        R"({"Historical": {"address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}})");
    // A Historical state is refused when built alone too, naming the given id.
    auto copied = UniswapV3NativeFactory::build(pid("copy"), market.time, market.builder, historical);
    ASSERT_FALSE(copied);
    EXPECT_EQ(error_of(copied.error()), "Cannot build pool copy: historical pools need the market-data layer");
}

// Ticks −120 and 120 hold 7 each, and 60 holds none. The price lies one unit below tick 0's edge,
// so the slot takes tick −1 and keeps the exact price, not the tick's edge. The given tick map is
// stored as is.
TEST(Univ3PoolAssembly, BuildPoolStateFromPriceLiquidityAndTicks) {
    const kelvara::sim::SimulationTime time = *kelvara::sim::SimulationTime::create(0, std::nullopt);
    TicksMap ticks;
    ticks.map[-120] = Tick{7, 7, {}, 0, 0, 0, true};
    ticks.map[60] = Tick{0, 0, {}, 0, 0, 0, true};  // kept, not flagged
    ticks.map[120] = Tick{7, -7, {}, 0, 0, 0, true};
    // A price between ticks -1 and 0: the slot starts on tick -1, the tick of the price.
    const U160 price = *get_sqrt_ratio_at_tick(0) - 1;
    auto pool = UniswapV3::build_pool_state(pid("p"), {sym("WETH"), sym("USDC")}, {18, 6}, 3000, 60, price, 7, ticks,
                                            time.time_at(0), kelvara::types::BlockNumber{0});
    ASSERT_TRUE(pool) << pool.error().chain();
    EXPECT_EQ(pool->initial.slot0.tick, -1);
    EXPECT_EQ(pool->initial.slot0.sqrt_price_x96, price);
    EXPECT_EQ(pool->initial.ticks, ticks);
    // Searching up from 0 at spacing 60 passes tick 60, which holds no liquidity and is not
    // flagged, and reaches 120.
    EXPECT_EQ(*TickBitmap::next_initialized_tick_within_one_word(pool->initial.tick_bitmap, 0, 60, false),
              (NextTick{120, true}));  // tick 60 is skipped
    // The pool's bound is the one for spacing 60.
    EXPECT_EQ(pool->max_liquidity_per_tick, *parse_u256("11505743598341114571880798222544994"));

    // The published per-tick bounds, and the spacings that have none.
    EXPECT_EQ(U256(*max_liquidity_per_tick_for(1)), *parse_u256("191757530477355301479181766273477"));
    EXPECT_EQ(U256(*max_liquidity_per_tick_for(60)), *parse_u256("11505743598341114571880798222544994"));
    // Spacing 0 has no bound.
    EXPECT_EQ(max_liquidity_per_tick_for(0), std::nullopt);

    struct Case {
        const char* name;
        I24 spacing;
        U160 price;
        std::string error;
    };
    // The spacing check applies to the given ticks, not the price's tick. At spacing 50 the
    // price's tick 0 divides evenly, but 60 and 120 do not.
    const Case cases[] = {
        {"tick off the spacing", 50, U160(Q96), "Condition failed: `tick % tick_spacing == Signed::ZERO`"},
        {"spacing 0", 0, U160(Q96), "Tick spacing 0 must be positive"},
        {"price below the tick-math range", 60, MIN_SQRT_RATIO - 1, "R"},
    };
    // Each failure's full chain is compared, so the bare "R" case must carry no wrapping text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = UniswapV3::build_pool_state(pid("p"), {sym("WETH"), sym("USDC")}, {18, 6}, 3000, c.spacing,
                                                  c.price, 7, ticks, time.time_at(0), kelvara::types::BlockNumber{0});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), c.error);
    }
    // The oracle holds whole seconds in 32 bits.
    for (const std::int64_t seconds : {std::int64_t{-1}, std::int64_t{1} << 32}) {
        // −1 and 2^32 are the first values just outside 0 to 2^32 − 1, on either side.
        auto failed = UniswapV3::build_pool_state(pid("p"), {sym("WETH"), sym("USDC")}, {18, 6}, 3000, 60, U160(Q96),
                                                  7, ticks, kelvara::instant::Instant::from_unix(seconds),
                                                  kelvara::types::BlockNumber{0});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(),
                  "Start time " + std::to_string(seconds) + " is outside the oracle's 32-bit range");
    }
}
