// The query result cache's settings, read once from the environment when the data context is
// built. Bad values never fail: each WARNs "…; fallback to …" and the default holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "market_data/data_source/cache_common.hpp"

namespace kelvara::market_data::query_cache {

using data_source::CacheAction;
using data_source::CacheOutcome;

inline constexpr std::string_view kSettingsTarget = "tarvix_cache::settings";
inline constexpr std::string_view kCacheTarget = "tarvix_cache";

// The payload encoding of cache files written from now on; its word is also the word of a cache
// file's data marker.
enum class CacheFormat : std::uint8_t { JSON = 0, MessagePack = 1 };

std::string_view cache_format_text(CacheFormat format);  // "JSON", "MessagePack"
// The exact word; anything else is the error "Matching variant not found".
std::expected<CacheFormat, std::string> parse_cache_format(std::string_view text);

struct CacheSettings {
    std::optional<std::filesystem::path> log_file;   // TARVIX_LOG: the call log; none: no log
    bool log_precall = false;                        // TARVIX_LOG_OPTIONS=precall: WILL CALL lines
    std::optional<std::filesystem::path> cache_dir;  // TARVIX_CACHE_DIR: none: nothing cached
    CacheFormat format = CacheFormat::MessagePack;   // TARVIX_CACHE_FORMAT
    CacheAction action = CacheAction::Cache;         // TARVIX_CACHE_ACTION
    std::optional<std::string> correlation_id;       // TARVIX_CORRELATION_ID, trimmed

    // Reads the six variables in this order; never fails.
    static CacheSettings from_env();
};

}  // namespace kelvara::market_data::query_cache
