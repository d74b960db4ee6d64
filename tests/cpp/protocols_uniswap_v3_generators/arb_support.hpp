// Simulations for the arbitrager's tests: WETH/USDC native pools (ids as the arbitrager names
// them) in a market priced by a custom path or a geometric Brownian motion, with or without an
// actor, and the log lines the process emits.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocols/uniswap_v3/generators/arbitrager.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/register.hpp"
#include "support/log.hpp"

namespace arb_test {

using namespace kelvara::univ3;
using kelvara::DynError;
using kelvara::SharedText;
using kelvara::decimal::Decimal;
using kelvara::sim::SimulationClock;
using kelvara::sim::SimulationTime;
using kelvara::sim::Simulator;
using kelvara::types::Identifier;
using kelvara::types::IdentifierOrAddr;

// Each helper dereferences or converts its text without a check, so callers pass only ids, symbols
// and decimals that parse.
inline IdentifierOrAddr pid(std::string_view s) { return *IdentifierOrAddr::from_str(s); }
inline TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }
inline Decimal dec(std::string_view s) { return *Decimal::from_text(s); }
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// market_builder calls this before every build, so each market sees the engine, field, simulator
// and Uniswap V3 pool and generator components registered.
inline void register_all() {
    kelvara::sim::register_engine_components();
    kelvara::fields::register_field_components();
    kelvara::sim::register_simulator_components();
    register_univ3_pool();
    register_univ3_generators();
}

// fee counts millionths (3000 is 0.3 %, 0 is no fee); it names the pool and picks its tick spacing
// in make_pool.
struct PoolSpec {
    std::uint32_t fee = 3000;
    std::uint8_t decimals0 = 18;
    std::uint8_t decimals1 = 18;
    int tick = 76012;  // about 2000 token1 per token0 at equal decimals
    U128 liquidity = 0;  // a full-range position of this liquidity (no owner) at the start

    // The default spec gives univ3_WETH_USDC_3000, the id the arbitrager resolves its metrics
    // under.
    std::string id() const { return "univ3_WETH_USDC_" + std::to_string(fee); }
    // The arbitrager's view of this pool: tokens WETH and USDC, fee tier and decimals, with a
    // default-constructed address and both optional fields empty.
    UniswapV3Pool record() const {
        EthAddr address;
        return UniswapV3Pool{kelvara::types::Asset{address}, UniswapV3FeeTier{fee}, sym("WETH"), sym("USDC"),
                             decimals0, decimals1, std::nullopt, std::nullopt};
    }
};

// One pool of the default spec, an lp actor, no stop block and a constant price of 2000; vol is
// read only on the GBM road.
struct MarketSpec {
    std::vector<PoolSpec> pools{PoolSpec{}};
    bool actor = true;
    std::optional<std::uint64_t> stop_block;
    double price = 2000.0;
    std::optional<std::uint64_t> gbm_seed;  // a GBM of this seed instead of a constant price
    double vol = 0.0;
};

inline std::unique_ptr<UniswapV3> make_pool(const PoolSpec& p, const SimulationTime& time) {
    // 500 maps to spacing 10, 10000 to 200, and every other fee, 0 and 3000 included, to 60.
    const int spacing = p.fee == 500 ? 10 : (p.fee == 10000 ? 200 : 60);
    TicksMap ticks;
    if (p.liquidity != 0) {
        // The widest tick that is a multiple of the spacing, by integer division: with spacing 60,
        // 887272 / 60 * 60 = 887220.
        const I24 edge = MAX_TICK / spacing * spacing;
        const auto net = static_cast<I128>(p.liquidity);
        // The lower edge adds the liquidity when crossed upward and the upper edge removes it, so
        // the active liquidity equals p.liquidity across the whole range; with liquidity 0 no
        // ticks are set.
        ticks.map[-edge] = Tick{p.liquidity, net, {}, 0, 0, 0, true};
        ticks.map[edge] = Tick{p.liquidity, -net, {}, 0, 0, 0, true};
    }
    // The pool starts at the square-root price of p.tick, at the time of block 0 and block number
    // 0.
    auto pool = UniswapV3::build_pool_state(pid(p.id()), {sym("WETH"), sym("USDC")}, {p.decimals0, p.decimals1},
                                            p.fee, spacing, *get_sqrt_ratio_at_tick(p.tick), p.liquidity,
                                            std::move(ticks), time.time_at(0), kelvara::types::BlockNumber{0});
    // A pool that cannot be built stops the test with its message, not a half-built market.
    if (!pool) throw std::runtime_error("pool: " + pool.error().message());
    return std::make_unique<UniswapV3>(std::move(*pool));
}

// The builder of a market; the caller adds generators.
inline kelvara::sim::SimulatorBuilder market_builder(const MarketSpec& m) {
    register_all();
    // Blocks run from 0 to stop_block, or open-ended when it is unset.
    const SimulationTime time = *SimulationTime::create(0, m.stop_block);
    kelvara::spot::SpotOracleBuilder spot(sym("USDC"));
    const auto pair = *kelvara::types::TokenSymbolPair::from_str("WETH/USDC");
    if (m.gbm_seed) {
        // The GBM starts at m.price with drift 0 and volatility vol.
        EXPECT_TRUE(spot.add_gbm_process(*m.gbm_seed, time.spot_view(), pair, m.price, 0.0, m.vol));
    } else {
        // A single point at the default instant, so the pair's market price stays m.price
        // throughout.
        EXPECT_TRUE(spot.add_custom_process(pair, {kelvara::spot::Instant{}}, {Decimal::from_f64_or_nan(m.price)}));
    }
    auto shared = kelvara::sim::SharedStateBuilder::create(std::move(spot));
    // Without shared state no builder can exist, so the failure is thrown.
    if (!shared) throw std::runtime_error(shared.error().message());
    kelvara::sim::SimulatorBuilder builder(time, std::move(*shared));
    // Pools are added in m.pools order, each with its own state and ticks.
    for (const PoolSpec& p : m.pools) builder.add_protocol(make_pool(p, time));
    if (m.actor) {
        kelvara::sim::ActorBuilder lp{Identifier::known("lp"), {}, {}};
        lp.initial_balances.insert_or_assign(sym("WETH"), kelvara::sim::ScaledAmount(Decimal::from_i64(1000000)));
        // The wallet counts USDC in 6 decimals; the pools here count 18.
        lp.initial_balances.insert_or_assign(sym("USDC"), kelvara::sim::ScaledAmount(dec("1000000000000000000000")));
        EXPECT_TRUE(builder.add_actor(std::move(lp)));
    }
    builder.set_observe_all_interval(1);
    builder.set_collect_all_observables(false);
    return builder;
}

// Takes the builder by value and consumes it; a failed build throws the whole error chain.
inline Simulator build(kelvara::sim::SimulatorBuilder builder) {
    auto sim = std::move(builder).build();
    if (!sim) throw std::runtime_error(sim.error().chain());
    return std::move(*sim);
}

// The pool's price (token1 per token0 in whole tokens) from its square-root price.
inline double pool_price(const UniswapV3State& s, const PoolSpec& p) {
    // sqrt_price_x96 goes through its decimal text into a double and is divided by 2^96; squaring
    // gives raw token1 per raw token0, and 10^(decimals0 − decimals1) turns that into whole
    // tokens, e.g. tick 76012 with 18 and 18 decimals gives about 2000.
    const double root = std::stod(s.slot0.sqrt_price_x96.str()) / 79228162514264337593543950336.0;
    return root * root * std::pow(10.0, int{p.decimals0} - int{p.decimals1});
}

inline const UniswapV3State& pool_state(const Simulator& sim, const PoolSpec& p) {
    // at throws when no pool of this id is in the market; the state is read as UniswapV3State
    // without a check.
    return *sim.shared_state.protocol_states.at(pid(p.id())).as<UniswapV3State>();
}

// The process's log lines from DEBUG up (the sink is installed once per process).
class LogCapture {
public:
    static bool start() {
        // The static is initialised on the first call only, so the sink is installed once, with
        // debug for uniswap_v3::arbitrager and warn elsewhere; later calls return that first
        // result.
        static const bool installed =
            kelvara::log::activate_with_sink(kelvara::log::Filter::parse("uniswap_v3::arbitrager=debug,warn"), &sink)
                .has_value();
        // Each start empties what earlier tests captured, so counts cover only the current test.
        lines().clear();
        return installed;
    }
    static std::vector<std::string>& lines() {
        // A single function-local store that the sink writes and the readers share.
        static std::vector<std::string> captured;
        return captured;
    }
    static std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        // A line counts once however many times the needle occurs in it.
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
        return n;
    }

private:
    static void sink(std::string_view line) { lines().emplace_back(line); }
};

}  // namespace arb_test
