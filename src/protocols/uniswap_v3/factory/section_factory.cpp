#include "protocols/uniswap_v3/factory/section_factory.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/factory/config_schema.hpp"
#include "protocols/uniswap_v3/factory/factory.hpp"
#include "record/decode.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

using record::Value;
using types::Path;
using types::ValidationReport;
using types::LazyPath;
using types::nested_rule;

namespace {

constexpr std::string_view kTarget = "kelvara::simulator_config";

std::atomic<std::size_t> g_compilations{0};

// One thread's compiled schemas; entries live as long as the thread.
std::map<std::string, json_schema::CompiledSchema, std::less<>>& thread_cache() {
    thread_local std::map<std::string, json_schema::CompiledSchema, std::less<>> cache;
    return cache;
}

// ---- typed rules -----------------------------------------------------------------------------


void non_negative(const decimal::Decimal& d, const LazyPath& at, ValidationReport& report) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const double x = d.to_f64();
    if (x > kMax) {
        report.add(at.make(), "greater than " + format_range_bound(kMax));
    } else if (x < 0.0) {
        report.add(at.make(), "lower than " + format_range_bound(0.0));
    }
}

void pool_name_rule(const types::IdentifierOrAddr& name, const LazyPath& pool, ValidationReport& report) {
    const LazyPath at = pool.key("pool_name");
    nested_rule(at, report, [&](ValidationReport& r) { name.validate({}, r); });
}

void token_rule(const types::TokenSymbol& symbol, const LazyPath& at, ValidationReport& report) {
    nested_rule(at, report, [&](ValidationReport& r) { symbol.validate({}, r); });
}

template <class T, class DataRule>
void pools_rule(const Pools<T>& pools, const LazyPath& at, ValidationReport& report, DataRule&& data_rule) {
    const LazyPath list = at.key("pools");
    for (std::size_t i = 0; i < pools.pools.size(); ++i) {
        const LazyPath pool = list.index(i);
        data_rule(pools.pools[i].state, pool.key("data"), report);
        pool_name_rule(pools.pools[i].pool_name, pool, report);
    }
}

void custom_state_rule(const UniswapV3CustomState& s, const LazyPath& data, ValidationReport& report) {
    non_negative(s.fee_tier, data.key("fee_tier"), report);
    const LazyPath balance = data.key("initial_balance");
    non_negative(s.initial_balance.amount, balance.key("amount"), report);
    token_rule(s.symbol_token0, data.key("symbol_token0"), report);
    token_rule(s.symbol_token1, data.key("symbol_token1"), report);
}

void no_rule(const UniswapV3HistoricalState&, const LazyPath&, ValidationReport&) {}

void generation_rule(const TransactionGeneration& g, const LazyPath& data, ValidationReport& report) {
    // The nested report is folded into one fault at data[0].
    if (auto faults = transaction_generation_faults(g)) report.add(data.index(0).make(), std::move(*faults));
}

DynError untagged_after_validation() {
    return DynError("Invalid JSON after validation", DynError("data did not match any variant of untagged enum SimulationOrBacktest"));
}

struct Fault {
    std::string place;   // "custom_state pool a, fee_tier"
    std::string reason;  // the reader's text
};

template <class T>
std::optional<std::string> pool_error(const Value& entry) {
    try {
        (void)Pool<T>::from_value(entry);
        return std::nullopt;
    } catch (const record::ReadError& e) {
        return e.text();
    }
}

// Why one pool entry of `list` does not read, naming the pool and the key whose value stopped the
// reading. Keys are read in document order and the first bad one ends the reading, so that key is
// the first whose removal changes the error. An error about no single key (a missing field) names
// the pool only.
template <class T>
std::optional<Fault> pool_fault(const Value& entry, std::string_view list, std::size_t index) {
    std::optional<std::string> error = pool_error<T>(entry);
    if (!error) return std::nullopt;
    std::string place = fmt::format("{} pool {}", list, index);
    if (!entry.is_map()) return Fault{std::move(place), std::move(*error)};
    const Value* name = entry.find("pool_name");
    if (name && name->is_string()) place = fmt::format("{} pool {}", list, name->as_string());
    if (name && !record::try_decode<types::IdentifierOrAddr>(*name)) return Fault{place + ", pool_name", *error};
    const Value::Map& entries = entry.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].key.is_string() || entries[i].key.as_string() == "pool_name") continue;
        Value without = entry;
        without.entries().erase(without.entries().begin() + static_cast<std::ptrdiff_t>(i));
        if (pool_error<T>(without) != error) return Fault{place + ", " + entries[i].key.as_string(), *error};
    }
    return Fault{std::move(place), std::move(*error)};
}

template <class T>
std::optional<Fault> list_fault(const Value* holder, std::string_view list) {
    const Value* pools = holder && holder->is_map() ? holder->find("pools") : nullptr;
    if (!pools || !pools->is_seq()) return std::nullopt;
    for (std::size_t i = 0; i < pools->items().size(); ++i) {
        if (auto fault = pool_fault<T>(pools->items()[i], list, i)) return fault;
    }
    return std::nullopt;
}

// Why a section that passed the schema does not read: the first pool entry that does not read, in
// the form whose key the section holds (an initial_state: the simulation form).
std::optional<Fault> section_fault(const Value& config) {
    if (!config.is_map()) return std::nullopt;
    if (const Value* initial = config.find("initial_state")) {
        const Value* custom = initial->is_map() ? initial->find("custom_state") : nullptr;
        const Value* historical = initial->is_map() ? initial->find("historical_state") : nullptr;
        if (auto fault = list_fault<UniswapV3CustomState>(custom, "custom_state")) return fault;
        if (auto fault = list_fault<UniswapV3HistoricalState>(historical, "historical_state")) return fault;
        return list_fault<TransactionGeneration>(config.find("random_generation_params"), "random_generation_params");
    }
    return list_fault<UniswapV3HistoricalState>(&config, "pools");
}

// The place of a value in a section as the typed readers name it, from the steps of its path
// (initial_state, custom_state, pools, 1, decimals1): "custom_state pool b, decimals1". The pool
// is named by its name when it has one, else by its position; the steps after the pool are the
// key, joined by "."; a value in no pool is named by its steps alone.
std::string section_place(const Value& config, const std::vector<std::string>& steps) {
    const Value* at = &config;
    std::string list = "pools";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool pool = steps[i] == "pools" && i + 1 < steps.size() && at && at->is_map() && at->find("pools");
        if (!pool) {
            at = at && at->is_map() ? at->find(steps[i]) : nullptr;
            if (i > 0 || steps[i] != "pools") list = steps[i];
            continue;
        }
        std::size_t index = 0;
        const Value* pools = at->find("pools");
        std::string place = fmt::format("{} pool {}", list, steps[i + 1]);
        if (std::from_chars(steps[i + 1].data(), steps[i + 1].data() + steps[i + 1].size(), index).ec == std::errc{} &&
            pools->is_seq() && index < pools->items().size()) {
            const Value* name = pools->items()[index].is_map() ? pools->items()[index].find("pool_name") : nullptr;
            if (name && name->is_string()) place = fmt::format("{} pool {}", list, name->as_string());
        }
        std::string key;
        for (std::size_t k = i + 2; k < steps.size(); ++k) key += (key.empty() ? "" : ".") + steps[k];
        return key.empty() ? place : place + ", " + key;
    }
    std::string whole;
    for (const std::string& step : steps) whole += (whole.empty() ? "" : ".") + step;
    return whole;
}

// The steps of a JSON pointer ("/pools/1/a~1b" → pools, 1, a/b).
std::vector<std::string> pointer_steps(std::string_view pointer) {
    std::vector<std::string> steps;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the "/"
        const std::size_t end = std::min(pointer.find('/'), pointer.size());
        std::string step;
        for (std::size_t i = 0; i < end; ++i) {
            if (pointer[i] == '~' && i + 1 < end) {
                step += pointer[i + 1] == '1' ? '/' : '~';
                ++i;
            } else {
                step += pointer[i];
            }
        }
        steps.push_back(std::move(step));
        pointer.remove_prefix(end);
    }
    return steps;
}

// The schema's finding that went deepest into the section (the alternative that read furthest),
// the first such one on a tie.
const json_schema::ValidationError* deepest_finding(const json_schema::ValidationState& state) {
    const json_schema::ValidationError* best = nullptr;
    auto depth = [](const json_schema::ValidationError& e) { return std::count(e.path.begin(), e.path.end(), '/'); };
    for (const auto& e : state.errors) {
        const json_schema::ValidationError* found = &e;
        for (const auto& alternative : e.states) {
            const json_schema::ValidationError* inner = deepest_finding(alternative);
            if (inner && (found == &e || depth(*inner) > depth(*found))) found = inner;
        }
        if (!best || depth(*found) > depth(*best)) best = found;
    }
    return best;
}

// A schema's refusal in one line after its place: "custom_state pool b, decimals1: Type of the
// value is wrong: The value must be integer or null".
DynError schema_fault(const json_schema::ValidationState& state, const Value& config) {
    const json_schema::ValidationError* e = deepest_finding(state);
    if (!e) return DynError(format_validation_report(state).error());
    std::string reason(e->title());
    if (e->detail) reason += ": " + *e->detail;
    const std::string place = section_place(config, pointer_steps(e->path));
    return DynError(place.empty() ? reason : place + ": " + reason);
}

// The typed rules' report, each fault after its place ("Protocol uniswap_v3, custom_state pool
// b, fee_tier: lower than 0"), one line each.
std::string report_text(const ValidationReport& report, const Value& config, std::string_view id) {
    std::string text;
    for (const types::ValidationEntry& entry : report.entries()) {
        // The path starts at the section's index; a pool's state lies under "data" (with an index
        // for the folded generation report), which the document does not write.
        std::vector<std::string> steps;
        for (std::size_t i = 1; i < entry.path.size(); ++i) {
            const auto& c = entry.path[i];
            if (const std::string* key = std::get_if<std::string>(&c)) {
                if (*key != "data") steps.push_back(*key);
            } else if (entry.path[i - 1] != types::PathComponent(std::string("data"))) {
                steps.push_back(std::to_string(std::get<std::size_t>(c)));
            }
        }
        text += fmt::format("Protocol {}, {}: {}\n", id, section_place(config, steps), entry.message);
    }
    return text;
}

std::size_t pool_count(const SimulationOrBacktest& section) {
    if (const auto* s = std::get_if<UniswapV3Protocol>(&section.value)) {
        return (s->initial_state.custom_state ? s->initial_state.custom_state->pools.size() : 0) +
               (s->initial_state.historical_state ? s->initial_state.historical_state->pools.size() : 0);
    }
    return std::get<Pools<UniswapV3HistoricalState>>(section.value).pools.size();
}

}  // namespace

std::expected<void, DynError> format_validation_report(const json_schema::ValidationState& state) {
    if (state.valid()) return {};
    std::string text;
    for (const auto& e : state.errors) {
        text += "> error ";
        text += e.code();
        text += " ";
        text += e.title();
        text += " ";
        text += e.path;
        text += " ";
        text += e.detail.value_or("");
        text += "\n  detail: ";
        text += e.debug();
        text += "\n";
    }
    for (const auto& m : state.missing) text += "> missing " + m + "\n";
    return std::unexpected(DynError(std::move(text)));
}

ValidationReport validate_factory_config(const SimulationOrBacktest& section) {
    ValidationReport report;
    const LazyPath root{nullptr, std::size_t{0}};
    if (const auto* s = std::get_if<UniswapV3Protocol>(&section.value)) {
        const LazyPath initial = root.key("initial_state");
        if (s->initial_state.custom_state) {
            pools_rule(*s->initial_state.custom_state, initial.key("custom_state"), report, custom_state_rule);
        }
        if (s->initial_state.historical_state) {
            pools_rule(*s->initial_state.historical_state, initial.key("historical_state"), report, no_rule);
        }
        if (s->random_generation_params) {
            pools_rule(*s->random_generation_params, root.key("random_generation_params"), report, generation_rule);
        }
    } else {
        pools_rule(std::get<Pools<UniswapV3HistoricalState>>(section.value), root, report, no_rule);
    }
    return report;
}

std::expected<void, DynError> SchemaCache::ensure_compiled() {
    auto& cache = thread_cache();
    if (cache.contains(kSectionConfigTypeName)) return {};
    auto compiled = json_schema::CompiledSchema::compile(section_config_schema());
    if (!compiled) return std::unexpected(DynError("Schema compilation error: " + compiled.error()));
    g_compilations.fetch_add(1, std::memory_order_relaxed);
    cache.emplace(std::string(kSectionConfigTypeName), *std::move(compiled));
    return {};
}

json_schema::ValidationState SchemaCache::validate(const Value& value) {
    const auto& cache = thread_cache();
    auto it = cache.find(kSectionConfigTypeName);
    if (it == cache.end()) invariant_failure("Compiled schema missing after insertion");
    return it->second.validate(value);
}

std::size_t SchemaCache::compilations() { return g_compilations.load(std::memory_order_relaxed); }

std::string UniswapV3Factory::debug() const { return "UniswapV3Factory { id: " + id_.debug() + " }"; }

Value UniswapV3Factory::schema() const { return section_config_schema(); }

std::expected<config::ProtocolBuild, DynError> UniswapV3Factory::build_from_config(const sim::SimulationTime& time,
                                                                                   sim::SharedStateBuilder& builder,
                                                                                   const Value& config,
                                                                                   config::EnvironmentSection section) const {
    const std::string invalid = "Protocol provided an invalid config for " + id_.str();
    auto compiled = json_schema::CompiledSchema::compile(section_config_schema());
    if (!compiled) return std::unexpected(DynError(invalid, DynError(compiled.error())));
    if (auto state = compiled->validate(config); !state.valid()) {
        return std::unexpected(DynError(invalid, schema_fault(state, config)));
    }
    return build_validated(time, builder, config, section);
}

std::expected<config::ProtocolBuild, DynError> UniswapV3Factory::build_validated(const sim::SimulationTime& time,
                                                                                 sim::SharedStateBuilder& builder,
                                                                                 const Value& config,
                                                                                 config::EnvironmentSection section) const {
    if (auto ok = SchemaCache::ensure_compiled(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto report = format_validation_report(SchemaCache::validate(config)); !report) {
        return std::unexpected(std::move(report.error()));
    }
    auto read = record::try_decode<SimulationOrBacktest>(config);
    if (!read) {
        if (auto fault = section_fault(config)) {
            return std::unexpected(DynError(fmt::format("Protocol {}, {}", id_.str(), fault->place), DynError(fault->reason)));
        }
        return std::unexpected(untagged_after_validation());
    }

    // The entry must have the form of its section, also when its list of pools is empty; only an
    // entry with neither key has no form to check.
    const std::size_t pools = pool_count(*read);
    const bool has_form = config.is_map() && (config.find("initial_state") || config.find("pools"));
    if (has_form && section == config::EnvironmentSection::Simulation && !read->is_simulation()) {
        return std::unexpected(DynError::fmt(
            "Protocol {} in protocols_to_simulate must have the simulation form (initial_state); a list of pools "
            "to replay belongs in protocols_to_replay",
            id_.str()));
    }
    if (has_form && section == config::EnvironmentSection::Backtest && read->is_simulation()) {
        return std::unexpected(DynError::fmt(
            "Protocol {} in protocols_to_replay must have the backtest form (pools); an initial_state of "
            "simulated pools belongs in protocols_to_simulate",
            id_.str()));
    }

    if (ValidationReport report = validate_factory_config(*read); !report.empty()) {
        return std::unexpected(DynError(report_text(report, config, id_.str())));
    }
    if (pools == 0) log::warn(kTarget, "Protocol {} in {} has no pool to build", id_.str(), config::section_key(section));

    auto built = UniswapV3NativeFactory::build_from_config(time, builder, *read);
    if (!built) return std::unexpected(std::move(built.error()));
    config::ProtocolBuild out;
    out.protocols = std::move(built->protocols);
    out.generators = std::move(built->generators);
    return out;
}

}  // namespace kelvara::univ3
