/*
 * Adapts the process-wide Tarvix data source to the engine's MarketDataContext. The getter that
 * register_data_context installs builds the source through cache_settings on each call and wraps
 * it. data_source_of unwraps it, so only contexts made by that getter yield a source.
 */
#include "history/sources/engine_context.hpp"

#include <utility>

namespace kelvara::history::sources {

namespace {

using kelvara::market_data::query_cache::TarvixDataSource;

class TarvixMarketDataContext final : public MarketDataContext {
public:
    explicit TarvixMarketDataContext(std::shared_ptr<const TarvixDataSource> source) : source(std::move(source)) {}
    const std::shared_ptr<const TarvixDataSource> source;
};

}  // namespace

void register_data_context() {
    install_market_data_context([]() -> std::expected<std::shared_ptr<MarketDataContext>, DynError> {
        auto source = kelvara::market_data::query_cache::cache_settings();
        if (!source) return std::unexpected(std::move(source.error()));
        return std::make_shared<TarvixMarketDataContext>(std::move(*source));
    });
}

std::shared_ptr<const TarvixDataSource> data_source_of(const std::shared_ptr<MarketDataContext>& context) {
    // The dynamic cast picks out this file's adapter; a context of any other MarketDataContext
    // subtype, or a null one, yields null.
    auto adapter = std::dynamic_pointer_cast<const TarvixMarketDataContext>(
        std::static_pointer_cast<const MarketDataContext>(context));
    return adapter ? adapter->source : nullptr;
}

}  // namespace kelvara::history::sources
