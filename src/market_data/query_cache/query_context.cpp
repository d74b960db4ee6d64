#include "market_data/query_cache/query_context.hpp"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "record/utf8.hpp"

namespace kelvara::market_data::query_cache {

namespace {

struct Cell {
    std::once_flag once;
    std::shared_ptr<const TarvixDataSource> context;
    std::optional<std::string> error;  // the build's failure text
};

Cell& cell() {
    static Cell c;
    return c;
}

using Loader = std::function<std::expected<std::shared_ptr<const data_source::DataSource>, DynError>()>;

// The kept context or the kept error; `built_here` tells the caller whether its loader decided it.
std::expected<std::shared_ptr<const TarvixDataSource>, DynError> get_or_build(const Loader& load, bool& built_here) {
    Cell& c = cell();
    built_here = false;
    std::call_once(c.once, [&] {
        built_here = true;
        auto source = load();
        if (!source) {
            c.error = source.error().message();
            return;
        }
        c.context = std::make_shared<const TarvixDataSource>(CacheSettings::from_env(), std::move(*source));
    });
    if (c.error) return std::unexpected(DynError(*c.error));
    return c.context;
}

// The refusal of a process whose first use found no configuration to read (TARVIX_CONFIG unset then):
// it holds, and names the path TARVIX_CONFIG gives now, which is not read.
std::expected<std::shared_ptr<const TarvixDataSource>, DynError> refused_at_first_use(
    std::expected<std::shared_ptr<const TarvixDataSource>, DynError>&& context, std::string_view path) {
    if (context || data_source::data_source_loaded()) return std::move(context);
    return std::unexpected(DynError(data_source::path_not_read_text(
        context.error().message(), "could not be loaded at its first use", path)));
}

}  // namespace

std::expected<std::shared_ptr<const TarvixDataSource>, DynError> cache_settings() {
    bool built_here = false;
    auto context = get_or_build([] { return data_source::load_data_source(); }, built_here);
    if (built_here || context) return context;
    // Refused before: TARVIX_CONFIG set since is named as a path given late is.
    const char* raw = std::getenv("TARVIX_CONFIG");
    if (!raw || !record::is_utf8(raw)) return context;
    return refused_at_first_use(std::move(context), raw);
}

std::expected<std::shared_ptr<const TarvixDataSource>, DynError> cache_settings_from_path(std::string_view path) {
    bool built_here = false;
    auto context = get_or_build([&] { return data_source::load_data_source_from(path); }, built_here);
    if (built_here) return context;
    // Built, or refused, before: a configuration loaded from another path is named beside this one
    // (whether its load failed or not), else the kept context or its error is the answer.
    if (auto other = data_source::another_path_error(path)) return std::unexpected(std::move(*other));
    // Refused before any file was read (TARVIX_CONFIG unset at the first use): that
    // refusal holds, and this path is named beside it.
    return refused_at_first_use(std::move(context), path);
}

}  // namespace kelvara::market_data::query_cache
