// A real pool's start state at a block: its description (known-pools table), its slot0 read from
// the Ethereum node, and its liquidity positions (market-data service) folded into the tick table
// and the liquidity active at the slot's tick. Every read goes through the query cache or the
// JSON-RPC response cache, so a filled cache serves it offline.
//
// Errors (SimulatorError):
//   pool-info query fails                          Generic
//   pool not in the known-pools table              PoolNotFound (nothing else is read)
//   no provider (no TARVIX_CONFIG, no eth-rpc)     Generic with the provider builder's text
//   node: "block not found" or "-32001"            BlockNotFound(block)
//   node: no code at the address (short data),
//         "execution reverted"                     ContractNotFoundAtBlock(pool, block)
//   any other call or decoding failure             Generic
//   the block's header cannot be read / is null    Generic ("Block not found" for null)
//   the block's timestamp is beyond the instants
//   the simulation represents                      Generic
//   positions query fails; a sum beyond 128 bits   Generic
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "history/univ3_replay/tick_table.hpp"
#include "protocols/uniswap_v3/factory/factory.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "market_data/query_cache/query_context.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::univ3 {}
namespace kelvara::history::sources {}
namespace kelvara::history::univ3_replay {

using namespace kelvara::univ3;
using namespace kelvara::history::sources;


struct UniswapV3PoolData {
    market_data::rows::UniswapV3PoolInfo info;
    U160 sqrt_price_x96;
    std::int32_t tick = 0;
    U128 liquidity = 0;
    std::vector<LoadedTick> ticks;
};

struct UniswapV3PoolSlot0Data {
    instant::Instant timestamp;
    std::uint64_t block_number = 0;
    std::int32_t tick = 0;
    U160 sqrt_price_ratio_x96;
};

// The slot of `pool` at `block` and the block's time, from the configured Ethereum node.
std::expected<UniswapV3PoolSlot0Data, sim::SimulatorError> uniswap_v3_pool_slot0_data(const EthAddr& pool,
                                                                                      std::uint64_t block);

// The start state of `pool` at `block` (see above). Blocks the calling thread.
std::expected<UniswapV3PoolData, sim::SimulatorError> fetch_pool_data(const market_data::query_cache::TarvixDataSource& client,
                                                                      const EthAddr& pool, std::uint64_t block);

// The factory's market-data side: fetch_pool_data and TarvixHistoricalGenerator over the shared
// data context.
class TarvixHistoricalPoolSource final : public HistoricalPoolSource {
public:
    std::expected<ChainPoolData, DynError> load_pool_data(const std::shared_ptr<sim::MarketDataContext>& client,
                                                          const EthAddr& pool, std::uint64_t block) const override;
    std::expected<std::unique_ptr<sim::TxGenerator>, DynError> replay_generator(
        const types::IdentifierOrAddr& protocol, const EthAddr& pool, const sim::SimulationTime& time,
        const runtime::StateRuntime& runtime, const std::shared_ptr<sim::MarketDataContext>& client) const override;
};

// Registers the replay generator in the generator registry and installs the factory's source of
// historical pools. Further calls do nothing.
void register_historical_pools();

}  // namespace kelvara::history::univ3_replay
