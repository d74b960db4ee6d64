// The engine's market-data context: the process-wide data source of the queries
// (market_data/query_cache/query_context.hpp) as the engine's sim::MarketDataContext.
#pragma once

#include <memory>

#include "market_data/query_cache/query_context.hpp"
#include "simulator/shared_state/shared_state.hpp"

namespace kelvara::sim {}
namespace kelvara::history::sources {

using namespace kelvara::sim;


// Installs the engine's getter of the market-data context (sim::install_market_data_context): it
// hands out the process-wide TarvixDataSource, or its build error.
void register_data_context();

// The data source behind a context the getter handed out; null for any other context.
std::shared_ptr<const kelvara::market_data::query_cache::TarvixDataSource> data_source_of(
    const std::shared_ptr<MarketDataContext>& context);

}  // namespace kelvara::history::sources
