/*
 * Builds the identity of a cached call, its one-line call text and optional cache file path, and
 * logs the WARN for an unreadable cache file that was replaced.
 */
#include "market_data/query_cache/cached_call.hpp"

namespace kelvara::market_data::query_cache {

CacheCall CacheCall::make(const CacheSettings& settings, std::string_view function, std::string_view args) {
    CacheCall c;
    c.call.reserve(function.size() + args.size() + 2);
    c.call.append(function);
    c.call += '(';
    c.call.append(args);
    c.call += ')';
    // take_line splits the cache file's header on line feeds, so the call text written as its
    // first line must have none.
    for (auto& ch : c.call)
        if (ch == '\n') ch = ' ';
    if (settings.cache_dir) c.path = cache_file_path(*settings.cache_dir, cache_file_name(function, args));
    if (log::enabled(log::Level::Debug, kCacheTarget)) {
        if (c.path) {
            log::debug(kCacheTarget, "CALL {} -> {}", data_source::escape_log_field(c.call), data_source::escape_log_field(c.path->string()));
        } else {
            log::debug(kCacheTarget, "CALL {}", data_source::escape_log_field(c.call));
        }
    }
    return c;
}

void detail::warn_unreadable(const CacheCall& call, const DynError& error) {
    // Dereferences call.path unchecked; cached_call only calls this on the branch where a path
    // exists.
    log::warn(kCacheTarget, "Unreadable cache file for {} in '{}': {}; replaced it", data_source::escape_log_field(call.call),
              data_source::escape_log_field(call.path->string()), data_source::escape_log_field(error.message()));
}

}  // namespace kelvara::market_data::query_cache
