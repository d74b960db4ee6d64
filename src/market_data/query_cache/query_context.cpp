#include "market_data/query_cache/query_context.hpp"

#include <atomic>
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
    bool from_path = false;            // built by cache_settings_from_path
};

Cell& cell() {
    static Cell c;
    return c;
}

// The road without a path (TARVIX_CONFIG) when a path built the context: the answer it found in the
// file loaded is kept; a refusal keeps nothing.
struct EnvironmentRoad {
    std::atomic<bool> answered{false};  // TARVIX_CONFIG named the file loaded at a use of the road
};

EnvironmentRoad& environment_road() {
    static EnvironmentRoad e;
    return e;
}

// Set once the road without a path has its answer from a file that TARVIX_CONFIG named (a
// configuration, or that file's refusal when the process loaded it); not when the road was refused
// (the variable unset, or naming another file).
std::atomic<bool> g_environment_read{false};

// TARVIX_CONFIG as the loads read it: null when it is unset or not UTF-8.
const char* environment_path() {
    const char* raw = std::getenv("TARVIX_CONFIG");
    return raw && record::is_utf8(raw) ? raw : nullptr;
}

using Loader = std::function<std::expected<std::shared_ptr<const data_source::DataSource>, DynError>()>;

// The kept context or the kept error; `built_here` tells the caller whether its loader decided it.
std::expected<std::shared_ptr<const TarvixDataSource>, DynError> get_or_build(const Loader& load, bool from_path,
                                                                             bool& built_here) {
    Cell& c = cell();
    built_here = false;
    std::call_once(c.once, [&] {
        built_here = true;
        c.from_path = from_path;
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

// The road without a path after a path built the context: it reads TARVIX_CONFIG as a context
// built from the environment does. Unset, it is refused ("TARVIX_CONFIG environment variable not
// set"); naming another file, refused naming both paths; naming the same file (in any spelling), the
// kept context, or the kept refusal of that file. That last answer holds for good; a refusal loads
// and keeps nothing, and the next use reads the variable again.
std::expected<std::shared_ptr<const TarvixDataSource>, DynError> from_environment_after_path(
    std::expected<std::shared_ptr<const TarvixDataSource>, DynError>&& context) {
    EnvironmentRoad& e = environment_road();
    if (e.answered.load(std::memory_order_acquire)) return std::move(context);
    const char* raw = environment_path();
    if (!raw) return std::unexpected(DynError(std::string(data_source::kConfigurationNotSet)));
    if (auto other = data_source::another_path_error(raw)) return std::unexpected(std::move(*other));
    // The file loaded, in any spelling: its configuration (or its refusal) is the road's for good.
    e.answered.store(true, std::memory_order_release);
    g_environment_read.store(true, std::memory_order_release);
    return std::move(context);
}

}  // namespace

bool environment_configuration_read() { return g_environment_read.load(std::memory_order_acquire); }

std::expected<std::shared_ptr<const TarvixDataSource>, DynError> cache_settings() {
    bool built_here = false;
    bool read_environment = false;
    auto context = get_or_build(
        [&read_environment] {
            read_environment = environment_path() != nullptr;
            return data_source::load_data_source();
        },
        false, built_here);
    if (built_here) {
        if (read_environment) g_environment_read.store(true, std::memory_order_release);
        return context;
    }
    if (cell().from_path) return from_environment_after_path(std::move(context));
    if (context) return context;
    // Refused before: TARVIX_CONFIG set since is named as a path given late is.
    const char* raw = environment_path();
    if (!raw) return context;
    return refused_at_first_use(std::move(context), raw);
}

std::expected<std::shared_ptr<const TarvixDataSource>, DynError> cache_settings_from_path(std::string_view path) {
    bool built_here = false;
    auto context = get_or_build([&] { return data_source::load_data_source_from(path); }, true, built_here);
    if (built_here) return context;
    // Built, or refused, before: a configuration loaded from another path is named beside this one
    // (whether its load failed or not), else the kept context or its error is the answer.
    if (auto other = data_source::another_path_error(path)) return std::unexpected(std::move(*other));
    // Refused before any file was read (TARVIX_CONFIG unset at the first use): that
    // refusal holds, and this path is named beside it.
    return refused_at_first_use(std::move(context), path);
}

}  // namespace kelvara::market_data::query_cache
