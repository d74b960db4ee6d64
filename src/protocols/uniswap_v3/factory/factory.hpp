// UniswapV3NativeFactory: turns configuration into ready native pools ("UniswapV3Native"
// protocols with their initial states), one at a time or a whole Uniswap V3 section.
//
// A custom pool takes its two tokens, fee tier and initial balance from the user and its start
// price from the simulation's own spot oracle, read at the block before the start block (block 0
// for a start at 0) through a private oracle built from a copy of the builder's oracle builder;
// the builder itself is only read. Its whole balance is one full-range liquidity owned by no
// position, with tick spacing 1, and the pool starts on the lower edge of the tick that holds the
// spot price.
//
// Refused instead of built: the same token on both sides; a negative initial amount; a fee tier
// that is negative, NaN or at least 1; a spot price that is 0, negative or not finite; a liquidity
// that is not finite, does not fit 128 bits or is above what one tick may hold at spacing 1; a
// start tick outside [−887272, 887271] (the largest tick is no start: its square-root price is the
// bound). Each error names the pool; the start-price errors name the pair as well.
//
// Pools copied from chain data (historical pools, backtest sections) are read at the block before
// the start block through the installed HistoricalPoolSource (the market-data layer installs it at
// module start); without one they fail, naming the pool.
#pragma once

#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocols/uniswap_v3/factory/pool_config.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/wallet/token_info.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::univ3 {

// The divisor of the start tick: ln 1.0001.
inline constexpr double kLnTickBase = 9.999500033329732e-05;
// The tick spacing of every custom pool, whatever its fee tier.
inline constexpr I24 kCustomPoolTickSpacing = 1;

// What a real pool's start state brings from chain data (see from_data_service).
struct ChainTick {
    std::int32_t tick = 0;
    U128 liquidity_gross = 0;
    I128 liquidity_net = 0;
};
struct ChainPoolData {
    std::optional<std::string> token0_symbol;
    std::optional<std::string> token1_symbol;
    std::uint8_t token0_decimals = 0;
    std::uint8_t token1_decimals = 0;
    std::uint32_t fee_tier = 0;       // millionths
    std::int64_t tick_spacing = 0;
    U160 sqrt_price_x96;              // the pool's slot at the block
    U128 liquidity = 0;               // active at the slot's tick
    std::vector<ChainTick> ticks;     // ascending, fee growth outside zero
};

// The market-data side of historical pools, installed by the market-data layer.
class HistoricalPoolSource {
public:
    virtual ~HistoricalPoolSource() = default;
    // The pool's description, slot and positions at `block`, read with `client`; blocks the caller.
    virtual std::expected<ChainPoolData, DynError> load_pool_data(const std::shared_ptr<sim::MarketDataContext>& client,
                                                                  const EthAddr& pool, std::uint64_t block) const = 0;
    // The replay generator of `protocol` over the pool's recorded calls (its first window fetched).
    virtual std::expected<std::unique_ptr<sim::TxGenerator>, DynError> replay_generator(
        const types::IdentifierOrAddr& protocol, const EthAddr& pool, const sim::SimulationTime& time,
        const runtime::StateRuntime& runtime, const std::shared_ptr<sim::MarketDataContext>& client) const = 0;
};

// Installs the process-wide source of historical pools (none removes it). Thread-safe.
void install_historical_pool_source(std::shared_ptr<const HistoricalPoolSource> source);
std::shared_ptr<const HistoricalPoolSource> installed_historical_pool_source();

// A native pool copied from the real pool at `address` as it stood at the block before the start
// block (block 0 for a start at 0), read with the builder's market-data client ("Tarvix client is
// unavailable" without one) on the builder's runtime. Its liquidity belongs to no position.
std::expected<UniswapV3, DynError> from_data_service(const types::IdentifierOrAddr& pool_name, const EthAddr& address,
                                                     const sim::SimulationTime& time,
                                                     const sim::SharedStateBuilder& builder);

// One pool: its protocol and the generators that come with it (none for a custom pool).
struct FactoryPool {
    std::unique_ptr<sim::Protocol> protocol;
    std::vector<std::unique_ptr<sim::TxGenerator>> generators;
};

// A section's pools in section order, and their generators.
struct FactoryPools {
    std::vector<std::unique_ptr<sim::Protocol>> protocols;
    std::vector<std::unique_ptr<sim::TxGenerator>> generators;
};

class UniswapV3NativeFactory {
public:
    // Simulation: every custom pool in list order, then every historical pool; no generator.
    // Backtest: every pool with its replay generator. The first failing pool ends the build with
    // its error, and nothing built before it is returned.
    static std::expected<FactoryPools, DynError> build_from_config(const sim::SimulationTime& time,
                                                                   const sim::SharedStateBuilder& builder,
                                                                   const SimulationOrBacktest& section);
    // One pool: Custom through build_custom_pool, without generators; Historical through
    // from_data_service with its replay generator.
    static std::expected<FactoryPool, DynError> build(const types::IdentifierOrAddr& pool_name,
                                                      const sim::SimulationTime& time,
                                                      const sim::SharedStateBuilder& builder,
                                                      const InitialState& state);
};

// A custom pool named `pool_name`. A decimals value that is given is used; a missing one is
// looked up (token0 first) through lookup_pool_token.
std::expected<UniswapV3, DynError> build_custom_pool(const types::IdentifierOrAddr& pool_name,
                                                     const UniswapV3CustomState& state,
                                                     const sim::SimulationTime& time,
                                                     const sim::SharedStateBuilder& builder);

// The description of a pool token: the process-wide token-info source's answer
// (sim::installed_token_info_source), run on the process-wide
// runtime while the caller waits (so never call it from a runtime task). Fails with the runtime's
// error, the failure of the source's data context (no configuration: "TARVIX_CONFIG environment
// variable not set") or the query's error, and with "Token {} not found" when the source does not
// know the symbol or no source is installed.
std::expected<sim::TokenDescription, DynError> lookup_pool_token(const types::TokenSymbol& symbol);

}  // namespace kelvara::univ3
