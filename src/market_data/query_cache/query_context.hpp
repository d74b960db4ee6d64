// The process-wide data context of the market-data queries: the cache settings and the shared
// data-source configuration, built once on first use and kept with its build error if that failed.
// The engine reaches it through the adapter of history/sources/engine_context.hpp.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/dyn_error.hpp"
#include "market_data/query_cache/settings.hpp"
#include "market_data/data_source/data_source.hpp"

namespace kelvara::market_data::query_cache {

// The name the engine's saved states hold in the context's place.
inline constexpr std::string_view kTarvixDataSourceName = "TarvixDataSource";

class TarvixDataSource final {
public:
    TarvixDataSource(CacheSettings settings, std::shared_ptr<const data_source::DataSource> configuration)
        : settings(std::move(settings)), configuration(std::move(configuration)) {}

    const CacheSettings settings;
    const std::shared_ptr<const data_source::DataSource> configuration;

    // "TarvixDataSource" and a line break: the context shows no field content.
    static std::string debug_text() { return std::string(kTarvixDataSourceName) + "\n"; }
};

// The context, built on the first call of either accessor with the configuration of TARVIX_CONFIG
// (cache_settings) or of `path` (cache_settings_from_path). A failed build stays failed: every
// later call returns an error with its text. cache_settings_from_path naming another path than the
// one the configuration was loaded from fails naming both; after a refused build it fails with the
// refusal's text whole, the path and why it is not read after it (TARVIX_CONFIG unset, or another
// file refused).
//
// After cache_settings_from_path built the context, cache_settings still reads TARVIX_CONFIG: unset,
// "TARVIX_CONFIG environment variable not set"; naming another file, the error naming both paths;
// naming the same file, the context, kept from then on. A refusal keeps nothing: the next call
// reads the variable again.
std::expected<std::shared_ptr<const TarvixDataSource>, DynError> cache_settings();
std::expected<std::shared_ptr<const TarvixDataSource>, DynError> cache_settings_from_path(std::string_view path);

// Whether cache_settings has its answer from a file TARVIX_CONFIG named (the context, or that
// file's refusal), rather than from finding the variable unset or not having run.
bool environment_configuration_read();

}  // namespace kelvara::market_data::query_cache
