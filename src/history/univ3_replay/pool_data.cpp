/*
 * Loads the on-chain state of one pool at a block and exposes it to the simulator. Slot0 and the
 * block timestamp come from an Ethereum RPC provider, and RPC failures are sorted into specific
 * simulator errors. Pool info and liquidity positions come from the market-data queries.
 * fetch_pool_data combines these into UniswapV3PoolData. TarvixHistoricalPoolSource converts that
 * into ChainPoolData and builds the replay generator, flattening errors to DynError text.
 * register_historical_pools performs both registrations once.
 */
#include "history/univ3_replay/pool_data.hpp"

#include <chrono>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "market_data/eth_rpc/eth_provider.hpp"
#include "history/univ3_replay/historical_generator.hpp"
#include "history/sources/engine_context.hpp"
#include "market_data/queries/typed_queries.hpp"

namespace kelvara::history::univ3_replay {

namespace queries = market_data::queries;
using sim::SimulatorError;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Block-not-found is checked first, by message text or by node code -32001. An ABI buffer overrun
// or a revert is then read as no contract at that block, since a call to an address without code
// returns empty data. Everything else stays generic.
SimulatorError classify_call_failure(const market_data::eth_rpc::EthError& e, const types::Asset& asset, std::uint64_t block) {
    if (contains(e.message, "block not found") || contains(e.message, "-32001") ||
        (e.node_code && *e.node_code == -32001)) {
        return SimulatorError::block_not_found(block);
    }
    if (e.kind == market_data::eth_rpc::EthError::Kind::Decode && e.abi == market_data::eth_rpc::AbiDecodeError::Kind::BufferOverrun) {
        return SimulatorError::contract_not_found_at_block(asset, block);
    }
    if (contains(e.message, "execution reverted")) return SimulatorError::contract_not_found_at_block(asset, block);
    return SimulatorError::generic(e.to_dyn_error());
}


std::shared_ptr<const market_data::query_cache::TarvixDataSource> as_data_source(const std::shared_ptr<sim::MarketDataContext>& client) {
    return history::sources::data_source_of(client);
}

}  // namespace

std::expected<UniswapV3PoolSlot0Data, SimulatorError> uniswap_v3_pool_slot0_data(const EthAddr& pool,
                                                                                  std::uint64_t block) {
    // A fresh provider is built on each call; failing to build one is a generic error.
    auto provider = market_data::eth_rpc::build_eth_provider();
    if (!provider) return std::unexpected(SimulatorError::generic(std::move(provider.error())));
    const types::Asset asset{pool};
    // Slot0 is read before the header, so a missing block surfaces through the classifier rather
    // than through the header read.
    auto slot = market_data::eth_rpc::read_pool_slot0(**provider, pool, block);
    if (!slot) return std::unexpected(classify_call_failure(slot.error(), asset, block));
    auto header = market_data::eth_rpc::read_block(**provider, block);
    if (!header) return std::unexpected(SimulatorError::generic(header.error().to_dyn_error()));
    // The latest second a simulation instant holds.
    static const auto max_seconds = static_cast<std::uint64_t>(instant::Instant::max_date().unix_seconds());
    // Rejecting larger timestamps here keeps the int64 conversion below within the range an
    // Instant can hold.
    if (header->timestamp > max_seconds) {
        return std::unexpected(SimulatorError::generic(DynError::fmt(
            "Block {} has the timestamp {}, beyond the instants a simulation can represent", block, header->timestamp)));
    }
    const instant::Instant time = instant::Instant::from_unix(static_cast<std::int64_t>(header->timestamp));
    return UniswapV3PoolSlot0Data{time, block, slot->tick, slot->sqrt_price_x96};
}

std::expected<UniswapV3PoolData, SimulatorError> fetch_pool_data(const market_data::query_cache::TarvixDataSource& client,
                                                                  const EthAddr& pool, std::uint64_t block) {
    const types::Asset asset{pool};
    // Pool info is checked first, so an unknown pool fails before any RPC is made.
    auto info = queries::uniswap_v3_pool_info(client, asset);
    if (!info) return std::unexpected(SimulatorError::generic(std::move(info.error())));
    if (!*info) return std::unexpected(SimulatorError::pool_not_found(asset));
    auto slot = uniswap_v3_pool_slot0_data(pool, block);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto positions = queries::uniswap_v3_pool_liquidity_positions_by_number(client, asset, block);
    if (!positions) return std::unexpected(SimulatorError::generic(std::move(positions.error())));
    // Both the tick list and the active liquidity come from the same positions snapshot at the
    // block. The active liquidity is evaluated at slot0's tick.
    auto ticks = ticks_from_positions(*positions);
    if (!ticks) return std::unexpected(SimulatorError::generic(std::move(ticks.error())));
    auto active = liquidity_at_tick(slot->tick, *positions);
    if (!active) return std::unexpected(SimulatorError::generic(std::move(active.error())));
    // **std::move(info) unwraps both the expected and the optional holding the pool info.
    return UniswapV3PoolData{**std::move(info), slot->sqrt_price_ratio_x96, slot->tick, *active, *std::move(ticks)};
}

std::expected<ChainPoolData, DynError> TarvixHistoricalPoolSource::load_pool_data(
    const std::shared_ptr<sim::MarketDataContext>& client, const EthAddr& pool, std::uint64_t block) const {
    // A client that yields no data source fails with a fixed message.
    auto source = as_data_source(client);
    if (!source) return std::unexpected(DynError("Tarvix client is unavailable"));
    auto data = fetch_pool_data(*source, pool, block);
    // The SimulatorError is kept only as its message text.
    if (!data) return std::unexpected(DynError(data.error().message()));
    ChainPoolData out;
    out.token0_symbol = data->info.token0_symbol;
    out.token1_symbol = data->info.token1_symbol;
    out.token0_decimals = data->info.token0_decimals;
    out.token1_decimals = data->info.token1_decimals;
    out.fee_tier = data->info.fee_tier;
    out.tick_spacing = data->info.tick_spacing;
    out.sqrt_price_x96 = data->sqrt_price_x96;
    out.liquidity = data->liquidity;
    out.ticks.reserve(data->ticks.size());
    // Copies each tick's index, gross liquidity and net liquidity.
    for (const LoadedTick& t : data->ticks) out.ticks.push_back(ChainTick{t.tick, t.liquidity_gross, t.liquidity_net});
    return out;
}

std::expected<std::unique_ptr<sim::TxGenerator>, DynError> TarvixHistoricalPoolSource::replay_generator(
    const types::IdentifierOrAddr& protocol, const EthAddr& pool, const sim::SimulationTime& time,
    const runtime::StateRuntime& runtime, const std::shared_ptr<sim::MarketDataContext>& client) const {
    auto source = as_data_source(client);
    if (!source) return std::unexpected(DynError("Tarvix client is unavailable"));
    // This call blocks while the pool info and the first window are fetched.
    auto generator = TarvixHistoricalGenerator::create(protocol, pool, time, runtime, std::move(source));
    if (!generator) return std::unexpected(DynError(generator.error().message()));
    return std::unique_ptr<sim::TxGenerator>(std::move(*generator));
}

void register_historical_pools() {
    // A function-local static makes the registry entry and the installed source happen once,
    // whatever the number of calls.
    static const bool done = [] {
        register_historical_generator();
        install_historical_pool_source(std::make_shared<const TarvixHistoricalPoolSource>());
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::history::univ3_replay
