// A custom pool built by the factory trades through the engine exactly like the same pool set up
// field by field.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include "factory_support.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "simulator/shared_state/execution.hpp"

using namespace factory_test;
using kelvara::sim::SharedState;
using kelvara::sim::SimulationClock;
using kelvara::sim::SimulationTime;
using kelvara::sim::TxRequest;

namespace {

// The pool of 1000 USDC at 4 USDC per WETH (18 decimals each) as the published contracts hold a
// full-range position: liquidity 1000 / √4 · 10^18 on ticks ±887272 (both flagged in their bitmap
// words), the slot on tick 13863 (4 = 1.0001^13863.6), one observation at the start time.
std::unique_ptr<UniswapV3> pool_by_hand(const SimulationTime& time) {
    const U128 liquidity = U128{500} * 1000000000000000000ULL;
    const I24 tick = 13863;
    const U160 price = *get_sqrt_ratio_at_tick(tick);
    const auto net = static_cast<I128>(liquidity);
    UniswapV3State s;
    s.slot0 = Slot0{price, tick, 0, 1, 1, 0, true};
    s.liquidity = liquidity;
    for (const I24 edge : {MIN_TICK, MAX_TICK}) {
        s.ticks.map[edge] = Tick{liquidity, edge == MIN_TICK ? net : -net, {}, 0, 0, 0, true};
        s.tick_bitmap.map[static_cast<std::int16_t>(edge >> 8)] |= U256(1) << (edge & 0xff);
    }
    s.observations.map[0] = Observation{static_cast<std::uint32_t>(time.time_at(0).unix_seconds()), 0, 0, true};
    s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {sym("WETH"), sym("USDC")}, {18, 18},
                                                            3000, 1, tick, liquidity, price,
                                                            {{MIN_TICK, net}, {MAX_TICK, -net}},
                                                            kelvara::types::BlockNumber{0});
    const U128 max_per_tick = ~U128{0} / (2 * 887272 + 1);
    return std::make_unique<UniswapV3>(pid("pool"), Pair<TokenSymbol>{sym("WETH"), sym("USDC")},
                                       Pair<std::uint8_t>{18, 18}, 3000, 1, max_per_tick, std::move(s));
}

struct PoolRun {
    SimulationTime time = *SimulationTime::create(0, std::nullopt);
    SharedState state;
    EthAddr alice;

    explicit PoolRun(std::unique_ptr<UniswapV3> pool) : state(engine_test::make_state(engine_test::protocols(std::move(pool)))) {
        register_univ3_pool();
        alice = *state.address_book.actor_address(engine_test::id("alice"));
        auto* w = state.address_book.get_wallet(alice);
        w->holdings.insert_or_assign(sym("WETH"), engine_test::raw("1000000000000000000000"));
        w->holdings.insert_or_assign(sym("USDC"), engine_test::raw("1000000000000000000000"));
    }
    const UniswapV3State& pool() const { return *state.protocol_states.at(pid("pool")).as<UniswapV3State>(); }
    std::string holdings() const {
        const auto& h = state.address_book.get_wallet(alice)->holdings;
        return h.at(sym("WETH")).inner().to_string() + " WETH, " + h.at(sym("USDC")).inner().to_string() + " USDC";
    }
    std::string run(RawUniswapV3Action action) {
        TxRequest request(pid("pool"), SharedText("alice"), alice, 0.0,
                          std::make_unique<RawActionPayload>(std::move(action)));
        auto done = kelvara::sim::execute_tx_request(state, std::move(request), SimulationClock(time, 1), alice,
                                                     pid("pool"));
        return done ? "ok" : done.error().chain();
    }
};

}  // namespace

TEST(Univ3FactoryTrading, FactoryPoolTradesLikeThePoolBuiltByHand) {
    const Market market("WETH", "USDC", "4");
    auto built = build_custom_pool(pid("pool"), custom("WETH", "USDC", "0.003", "1000", BalanceUnit::Token1, 18, 18),
                                   market.time, market.builder);
    ASSERT_TRUE(built) << built.error().chain();
    PoolRun factory(std::make_unique<UniswapV3>(*std::move(built)));
    PoolRun by_hand(pool_by_hand(market.time));
    EXPECT_EQ(factory.pool(), by_hand.pool());

    // Alice's position around the price, then a swap down through its lower tick and one back up
    // through it: the first swap moves the price by about 1 %, past tick 13800.
    const RawUniswapV3Action steps[] = {
        RawMint{std::nullopt, {13800, 13920}, U128{1000000000000000000ULL}, std::nullopt},
        RawSwap{std::nullopt, true, I256(1000000000000000000LL), std::nullopt},
        RawSwap{std::nullopt, false, I256(5000000000000000000LL), std::nullopt},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(factory.run(step), "ok");
        ASSERT_EQ(by_hand.run(step), "ok");
        EXPECT_EQ(factory.pool(), by_hand.pool());
        EXPECT_EQ(factory.holdings(), by_hand.holdings());
        EXPECT_NE(factory.holdings(), PoolRun(pool_by_hand(market.time)).holdings());
    }
    EXPECT_GT(factory.pool().slot0.tick, 13800);
    EXPECT_TRUE(factory.pool().positions.map.size() == 1);
    EXPECT_GT(factory.pool().fee_growth_global_x128.token0, U256(0));
    EXPECT_GT(factory.pool().fee_growth_global_x128.token1, U256(0));
}
