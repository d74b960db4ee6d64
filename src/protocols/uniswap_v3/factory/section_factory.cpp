#include "protocols/uniswap_v3/factory/section_factory.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocols/uniswap_v3/factory/config_schema.hpp"
#include "protocols/uniswap_v3/factory/factory.hpp"
#include "record/decode.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

using record::Value;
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

struct Fault {
    std::string place;   // "custom_state pool a, fee_tier"
    std::string reason;  // the reader's text
};

// A section that passed the schema and does not read: "Invalid JSON after validation" over the
// untagged reader's text, after which the pool and key that stopped the reading are named, with
// the reader's own reason, when one pool entry does not read.
DynError untagged_after_validation(const std::optional<Fault>& fault) {
    std::string text = "data did not match any variant of untagged enum SimulationOrBacktest";
    if (fault) {
        std::string_view reason = fault->reason;
        while (reason.ends_with('\n')) reason.remove_suffix(1);  // a rendered report's line break
        text += fmt::format(" ({}: {})", fault->place, reason);
    }
    return DynError("Invalid JSON after validation", DynError(std::move(text)));
}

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
// the pool only. The pool goes by its name when the name reads, else by its index: a refused name
// is the text its error shows ("custom_state pool 0, pool_name: … (found "9x")"); a refused key
// likewise by the mapping that holds it ("random_generation_params pool a, swaps.values: …").
template <class T>
std::optional<Fault> pool_fault(const Value& entry, std::string_view list, std::size_t index) {
    std::optional<std::string> error = pool_error<T>(entry);
    if (!error) return std::nullopt;
    std::string place = fmt::format("{} pool {}", list, index);
    if (!entry.is_map()) return Fault{std::move(place), std::move(*error)};
    const Value* name = entry.find("pool_name");
    if (name) {
        if (!record::try_decode<types::IdentifierOrAddr>(*name)) return Fault{place + ", pool_name", *error};
        if (name->is_string()) place = fmt::format("{} pool {}", list, name->as_string());
    }
    // The same search one level down while the key found holds a mapping: the keys that lead to the
    // value that stopped the reading, joined by "." ("s.tick_spacing").
    std::string keys;
    Value probe = entry;
    for (Value* level = &probe; level->is_map();) {
        Value::Map& entries = level->entries();
        Value* next = nullptr;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].key.is_string() || (level == &probe && entries[i].key.as_string() == "pool_name")) continue;
            const auto at = entries.begin() + static_cast<std::ptrdiff_t>(i);
            record::MapEntry removed = std::move(*at);
            entries.erase(at);
            const bool stops = pool_error<T>(probe) != error;
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i), std::move(removed));
            if (stops) {
                const std::string& key = entries[i].key.as_string();
                if (!keys.empty() && error->starts_with(key + ": ")) break;  // the reason names it already
                // A refusal of the key itself ends the search at the mapping that holds it.
                if (error->find("(found \"" + key + "\")") != std::string::npos) break;
                keys += (keys.empty() ? "" : ".") + key;
                next = &entries[i].value;
                break;
            }
        }
        if (!next) break;
        level = next;
    }
    if (!keys.empty()) place += ", " + keys;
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

// How far into the value a state's findings reach: the most steps of a finding's pointer, the
// findings of AnyOf and OneOf alternatives included.
std::size_t reach(const json_schema::ValidationState& state) {
    std::size_t most = 0;
    for (const auto& e : state.errors) {
        most = std::max(most, static_cast<std::size_t>(std::count(e.path.begin(), e.path.end(), '/')));
        for (const auto& alternative : e.states) most = std::max(most, reach(alternative));
    }
    return most;
}

json_schema::ValidationState compact(const json_schema::ValidationState& state);

// An AnyOf or OneOf finding keeps only the alternative that read furthest into the value (the
// first on a tie): the other alternatives failed at the value's form, which says nothing the
// furthest one does not.
json_schema::ValidationError compact(const json_schema::ValidationError& e) {
    json_schema::ValidationError out{e.kind, e.path, e.detail, {}};
    if (e.states.empty()) return out;
    std::size_t best = 0;
    for (std::size_t i = 1; i < e.states.size(); ++i) {
        if (reach(e.states[i]) > reach(e.states[best])) best = i;
    }
    out.states.push_back(compact(e.states[best]));
    return out;
}

json_schema::ValidationState compact(const json_schema::ValidationState& state) {
    json_schema::ValidationState out;
    out.errors.reserve(state.errors.size());
    for (const auto& e : state.errors) out.errors.push_back(compact(e));
    out.missing = state.missing;
    return out;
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
        text += compact(e).debug();
        text += "\n";
    }
    for (const auto& m : state.missing) text += "> missing " + m + "\n";
    return std::unexpected(DynError::report(std::move(text)));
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
        return std::unexpected(DynError(invalid, format_validation_report(state).error()));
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
    if (!read) return std::unexpected(untagged_after_validation(section_fault(config)));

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
        return std::unexpected(DynError::report(report.text()));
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
