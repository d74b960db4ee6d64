// The replay's two market-data reads, through the typed queries (and so through the query cache).
#include <fmt/format.h>

#include "history/univ3_replay/historical_generator.hpp"
#include "market_data/queries/typed_queries.hpp"

namespace kelvara::history::univ3_replay {

namespace queries = market_data::queries;

// Pool info is looked up by asset. A query failure becomes a generic error, and an empty result
// becomes pool_not_found. The token decimals feed the loader's decimals constructor, which derives
// the factor texts.
std::expected<std::shared_ptr<const HistoricalLoader>, sim::SimulatorError> fetch_pool_info(
    std::shared_ptr<const market_data::query_cache::TarvixDataSource> source, const types::IdentifierOrAddr& name,
    const EthAddr& pool) {
    const types::Asset asset{pool};
    auto info = queries::uniswap_v3_pool_info(*source, asset);
    if (!info) return std::unexpected(sim::SimulatorError::generic(std::move(info.error())));
    if (!*info) return std::unexpected(sim::SimulatorError::pool_not_found(asset));
    return std::make_shared<const HistoricalLoader>(std::move(source), name, pool, (*info)->token0_decimals,
                                                    (*info)->token1_decimals);
}

sim::FetchResult<ReplayEntry> HistoricalLoader::fetch(std::uint64_t start, std::uint64_t end) const {
    // end is exclusive, but the query takes an inclusive last block. For start 100 and end 150,
    // the query covers blocks 100 to 149; an end of 0 maps to 0.
    const std::uint64_t last = end == 0 ? 0 : end - 1;
    auto rows = queries::uniswap_v3_pool_call_entries(*source, pool_address,
                                                 types::BlockNumberOrTimestamp(std::in_place_index<0>, start),
                                                 types::BlockNumberOrTimestamp(std::in_place_index<0>, last));
    if (!rows) return std::unexpected(sim::SimulatorError::generic(std::move(rows.error())));
    // Every request is built from one template carrying the protocol name and the pool text that
    // claims_system_request compares.
    auto entries = pool_calls_to_tx_requests(*rows, tx_request_template_new(name, SharedText(pool_text())));
    // A single row that fails to convert fails the whole window as a JSON error.
    if (!entries) return std::unexpected(sim::SimulatorError::json(entries.error().message()));
    return std::optional<std::vector<ReplayEntry>>(std::move(*entries));
}

}  // namespace kelvara::history::univ3_replay
