/*
 * Converts each spot record to and from a generic record::Value tree: the to_value overloads
 * write, and the from_value overloads, chosen by a record::Tag argument, read. Readers walk each
 * record with RecordReader, which hands every named field to a callback. The callbacks fill locals
 * or optionals, and the object is built only after read() returns; dereferencing those optionals
 * relies on kRequired having rejected any record that lacks the field. Enumerations that carry
 * data go through read_tagged, which turns a variant name into an index in one of the name tables.
 * Historical processes are read by a reader installed at run time.
 */
#include "simulator/spot/forms.hpp"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "record/decode.hpp"
#include "simulator/random/forms.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::spot {

using record::MapEntry;
using record::ReadError;
using record::RecordReader;
using record::Unexpected;
using record::Value;
using random::float_value;
using random::read_float;

namespace {

constexpr auto kRequired = RecordReader::Presence::Required;

// The position in each table is the variant index the readers switch on: 0, 1, 2 here are Custom,
// Historical, Stochastic.
constexpr std::array<std::string_view, 3> kSpotProcessNames{"Custom", "Historical", "Stochastic"};
constexpr std::array<std::string_view, 3> kStochasticNames{"Wgn", "Gbm", "OU"};
// Historical comes first here but second in kSpotProcessNames, so each reader must switch on its
// own table's order.
constexpr std::array<std::string_view, 2> kPairInfoNames{"Historical", "Custom"};
// Indexed by the ExecutionMode value in both directions, so the order must match the enum:
// Simulation is 0, Backtest is 1.
constexpr std::array<std::string_view, 2> kExecutionModeNames{"Simulation", "Backtest"};
constexpr std::array<std::string_view, 1> kCalibrationParamNames{"MaxTvl"};

// Always throws a Syntax error placed at `where`; [[noreturn]] lets read_unit_enum end without a
// return.
[[noreturn]] void expected_value(record::Position where) {
    throw std::move(ReadError("expected value", ReadError::Category::Syntax).place(where));
}

// A record field read into an optional, for types without a default value.
template <class T>
std::function<void(const Value&)> into(std::optional<T>& out) {
    // Captures `out` by reference, so the optional must outlive the RecordReader chain; every
    // caller here keeps it in a local of the same function.
    return [&out](const Value& v) { out.emplace(record::decode<T>(v)); };
}

// An externally tagged enumeration whose variants carry data: {"Name": content}. A bare name fails
// as a unit variant where a newtype variant is expected; anything after the content, and any
// value that is neither an object nor a string, with "expected value".
template <class F>
auto read_tagged(const Value& node, std::span<const std::string_view> names, F&& read_content) {
    // A bare string is looked up first, so an unknown name fails as an unknown variant; a known
    // name such as "Gbm" then fails because these variants carry data.
    if (node.is_string()) {
        record::variant_index(node.as_string(), names, node);
        throw std::move(ReadError::invalid_type(Unexpected::unit_variant(), "newtype variant").at(node));
    }
    if (!node.is_map()) expected_value(node.position());
    const Value::Map& entries = node.entries();
    // An empty object {} is reported at its end, where a variant name was expected.
    if (entries.empty()) expected_value(node.end());
    const MapEntry& entry = entries.front();
    if (!entry.key.is_string()) {
        throw std::move(ReadError::invalid_type(Unexpected::of(entry.key), "variant identifier").at(entry.key));
    }
    // The content is read before extra keys are checked, so an error inside the content wins; a
    // second key, as in {"Wgn": …, "Gbm": …}, fails at that key's start.
    const std::size_t index = record::variant_index(entry.key.as_string(), names, entry.key);
    auto result = read_content(index, entry.value);
    if (entries.size() > 1) expected_value(entries[1].key.begin());
    return result;
}

// An enumeration without data: the name as a string, or {"Name": null}.
std::size_t read_unit_enum(const Value& node, std::span<const std::string_view> names) {
    if (node.is_string()) return record::variant_index(node.as_string(), names, node);
    if (node.is_map()) {
        // The object form {"Name": null} goes through read_variant, and unit() checks that the
        // variant carries nothing.
        record::Variant v = record::read_variant(node, "", names);
        v.unit();
        return v.index;
    }
    expected_value(node.position());
}

// A handle's written name: any string.
void read_handle_name(const Value& node) {
    // Only the kind is checked; the text itself is ignored. A null is described as "null" in the
    // error.
    if (node.is_string()) return;
    const Unexpected found = node.is_null() ? Unexpected::other("null") : Unexpected::of(node);
    throw std::move(ReadError::invalid_type(found, "a string").at(node));
}

runtime::StateRuntime read_runtime(const Value& node) {
    read_handle_name(node);
    // The runtime is never stored in the record: reading re-attaches the process-wide one and
    // fails at this node with its message if none is available.
    auto runtime = runtime::global_runtime();
    if (!runtime) throw std::move(ReadError::custom(runtime.error().message()).at(node));
    return std::move(*runtime);
}

Value pair_value(const TokenSymbolPair& pair) { return types::to_value(pair); }

template <class A>
Value array_value(const A& items) {
    Value v = Value::sequence();
    for (const auto& item : items) {
        // Addresses are written through their own to_value; any other element type, here the uint8
        // decimals, becomes an integer.
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, types::EthAddr>) {
            v.push(types::to_value(item));
        } else {
            v.push(Value::integer(item));
        }
    }
    return v;
}

// Writes the four fields in the order read_config reads them; float_value turns non-finite floats
// into null.
Value config_value(const ProcessConfig& c) {
    Value v = Value::map();
    v.insert("pair", pair_value(c.pair));
    v.insert("s0", float_value(c.s0));
    v.insert("mean", float_value(c.mean));
    v.insert("vol", float_value(c.vol));
    return v;
}

// `expecting` names the struct in error messages; C is built by wrapping the four fields in the
// shared config base, e.g. C{{pair, 1.0, 0.0, 0.2}}.
template <class C>
C read_config(const Value& node, std::string expecting) {
    std::optional<TokenSymbolPair> pair;
    double s0 = 0.0;
    double mean = 0.0;
    double vol = 0.0;
    RecordReader(node, std::move(expecting))
        .field("pair", into(pair), kRequired)
        .field("s0", [&](const Value& x) { s0 = read_float(x); }, kRequired)
        .field("mean", [&](const Value& x) { mean = read_float(x); }, kRequired)
        .field("vol", [&](const Value& x) { vol = read_float(x); }, kRequired)
        .read();
    return C{{std::move(*pair), s0, mean, vol}};
}

// WGNProcess and GBMProcess: {rng, config, current_timestamp}.
template <class P, class C>
P read_seeded_process(const Value& node, std::string expecting, std::string config_expecting) {
    std::optional<random::Pcg64> rng;
    std::optional<C> config;
    std::int64_t ts = 0;
    RecordReader(node, std::move(expecting))
        .field("rng", into(rng), kRequired)
        .field("config", [&](const Value& x) { config.emplace(read_config<C>(x, config_expecting)); }, kRequired)
        .required("current_timestamp", ts)
        .read();
    return P{*rng, std::move(*config), ts};
}

template <class P>
Value seeded_process_value(const P& p) {
    Value v = Value::map();
    v.insert("rng", random::to_value(p.rng));
    v.insert("config", config_value(p.config));
    v.insert("current_timestamp", Value::integer(p.current_timestamp));
    return v;
}

// One-key map named after the variant; the names must match kStochasticNames so that a written
// process reads back as the same alternative.
Value stochastic_process_value(const StochasticProcess& process) {
    Value v = Value::map();
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, OUProcess>) {
                Value ou = Value::map();
                ou.insert("config", config_value(p.config));
                ou.insert("current_timestamp", Value::integer(p.current_timestamp));
                v.insert("OU", std::move(ou));
            } else {
                v.insert(std::is_same_v<P, WGNProcess> ? "Wgn" : "Gbm", seeded_process_value(p));
            }
        },
        process);
    return v;
}

StochasticProcess read_stochastic_process(const Value& node) {
    // Indexes follow kStochasticNames: 0 Wgn, 1 Gbm; default takes 2, OU, the only one left.
    return read_tagged(node, kStochasticNames, [](std::size_t index, const Value& content) -> StochasticProcess {
        switch (index) {
            case 0:
                return read_seeded_process<WGNProcess, WGNProcessConfigCalibrated>(content, "struct WGNProcess",
                                                                                   "struct WGNProcessConfigCalibrated");
            case 1:
                return read_seeded_process<GBMProcess, GBMProcessConfigCalibrated>(content, "struct GBMProcess",
                                                                                   "struct GBMProcessConfigCalibrated");
            default: {
                std::optional<OUProcessConfig> config;
                std::int64_t ts = 0;
                RecordReader(content, "struct OUProcess")
                    .field("config", [&](const Value& x) { config.emplace(read_config<OUProcessConfig>(x, "struct OUProcessConfig")); },
                           kRequired)
                    .required("current_timestamp", ts)
                    .read();
                return OUProcess{std::move(*config), ts};
            }
        }
    });
}

// The two token maps: a pair text for every key; a key given twice keeps the later entry.
template <class V, class F>
PairMap<V> read_pair_map(const Value& node, F&& read_value) {
    PairMap<V> out;
    for (const MapEntry& e : record::read_map(node)) {
        TokenSymbolPair key = record::decode<TokenSymbolPair>(e.key);
        out.insert_or_assign(std::move(key), read_value(e.value));
    }
    return out;
}

}  // namespace

// ---- pool descriptions ----

Value to_value(const HistoricalPoolInfo& info) {
    Value v = Value::map();
    v.insert("tokens", pair_value(info.tokens));
    v.insert("token_addresses", array_value(info.token_addresses));
    v.insert("token_decimals", array_value(info.token_decimals));
    v.insert("pool_address", types::to_value(info.pool_address));
    v.insert("fee_tier", Value::integer(info.fee_tier));
    v.insert("tvl", float_value(info.tvl));
    // Written as the unit name that read_unit_enum accepts as a plain string.
    v.insert("calibration_param", Value::string("MaxTvl"));
    v.insert("reversed", Value::boolean(info.reversed));
    return v;
}

HistoricalPoolInfo from_value(const Value& node, record::Tag<HistoricalPoolInfo>) {
    std::optional<TokenSymbolPair> tokens;
    std::array<types::EthAddr, 2> addresses{};
    std::array<std::uint8_t, 2> decimals{};
    types::EthAddr pool;
    std::uint32_t fee_tier = 0;
    double tvl = 0.0;
    bool reversed = false;
    RecordReader(node, "struct HistoricalPoolInfo")
        .field("tokens", into(tokens), kRequired)
        .required("token_addresses", addresses)
        .required("token_decimals", decimals)
        .required("pool_address", pool)
        .required("fee_tier", fee_tier)
        .field("tvl", [&](const Value& x) { tvl = read_float(x); }, kRequired)
        .field("calibration_param", [](const Value& x) { read_unit_enum(x, kCalibrationParamNames); }, kRequired)
        .required("reversed", reversed)
        .read();
    return HistoricalPoolInfo{std::move(*tokens), addresses, decimals, pool, fee_tier, tvl, CalibrationParam::MaxTvl, reversed};
}

Value to_value(const CustomPoolInfo& info) {
    Value v = Value::map();
    v.insert("tokens", pair_value(info.tokens));
    v.insert("tokens_decimals", array_value(info.tokens_decimals));
    return v;
}

CustomPoolInfo from_value(const Value& node, record::Tag<CustomPoolInfo>) {
    std::optional<TokenSymbolPair> tokens;
    std::array<std::uint8_t, 2> decimals{};
    RecordReader(node, "struct CustomPoolInfo")
        .field("tokens", into(tokens), kRequired)
        .required("tokens_decimals", decimals)
        .read();
    return CustomPoolInfo{std::move(*tokens), decimals};
}

Value to_value(const SpotPairInfo& info) {
    Value v = Value::map();
    // An info that is not historical is written as custom, mirroring SpotPairInfo::debug.
    if (const auto* h = info.historical()) {
        v.insert("Historical", to_value(*h));
    } else {
        v.insert("Custom", to_value(*info.custom()));
    }
    return v;
}

SpotPairInfo from_value(const Value& node, record::Tag<SpotPairInfo>) {
    return read_tagged(node, kPairInfoNames, [](std::size_t index, const Value& content) -> SpotPairInfo {
        // Index 0 is Historical in kPairInfoNames; any other index is Custom.
        if (index == 0) return record::decode<HistoricalPoolInfo>(content);
        return record::decode<CustomPoolInfo>(content);
    });
}

// ---- processes ----

Value to_value(const StochasticSpotOracle& oracle) {
    Value v = Value::map();
    v.insert("info", to_value(oracle.info()));
    // A fixed name stands for the handle; read_runtime ignores the text and attaches the
    // process-wide runtime.
    v.insert("runtime", Value::string("StateRuntime"));
    v.insert("process", stochastic_process_value(oracle.process()));
    v.insert("normal_process", random::to_value(oracle.normal_process()));
    return v;
}

StochasticSpotOracle from_value(const Value& node, record::Tag<StochasticSpotOracle>) {
    std::optional<SpotPairInfo> info;
    std::optional<runtime::StateRuntime> runtime;
    std::optional<StochasticProcess> process;
    std::optional<random::NormalProcess> normal;
    RecordReader(node, "struct StochasticSpotOracle")
        .field("info", into(info), kRequired)
        .field("runtime", [&](const Value& x) { runtime.emplace(read_runtime(x)); }, kRequired)
        .field("process", [&](const Value& x) { process.emplace(read_stochastic_process(x)); }, kRequired)
        .field("normal_process", into(normal), kRequired)
        .read();
    return StochasticSpotOracle(std::move(*info), std::move(*runtime), std::move(*process), std::move(*normal));
}

Value to_value(const CustomSpotOracle& oracle) {
    Value v = Value::map();
    v.insert("tokens", pair_value(oracle.tokens()));
    Value points = Value::sequence();
    // Each point becomes a two-element array [seconds, value], the same shape read_points expects
    // back.
    for (const SpotPoint& p : oracle.spots_data()) {
        Value point = Value::sequence();
        point.push(Value::integer(p.time));
        point.push(float_value(p.value));
        points.push(std::move(point));
    }
    v.insert("spots_data", std::move(points));
    return v;
}

CustomSpotOracle from_value(const Value& node, record::Tag<CustomSpotOracle>) {
    std::optional<TokenSymbolPair> tokens;
    std::vector<SpotPoint> points;
    auto read_points = [&](const Value& x) {
        for (const Value& item : record::read_seq(x)) {
            constexpr std::string_view kTuple = "a tuple of size 2";
            // Checking the item as a sequence first makes a non-array item fail with the "a tuple
            // of size 2" wording before SeqReader is built.
            record::read_seq(item, kTuple);
            record::SeqReader seq(item, std::string(kTuple), 2);
            SpotPoint p;
            p.time = seq.next<std::int64_t>();
            p.value = read_float(seq.next());
            // finish() ends the tuple after its two elements have been taken.
            seq.finish();
            // Points keep the written order and any NaN value; no step of CustomSpotOracle::create
            // is repeated here.
            points.push_back(p);
        }
    };
    RecordReader(node, "struct CustomSpotOracle")
        .field("tokens", into(tokens), kRequired)
        .field("spots_data", read_points, kRequired)
        .read();
    return CustomSpotOracle(std::move(*tokens), std::move(points));
}

Value to_value(const SpotProcess& process) {
    Value v = Value::map();
    switch (process.kind()) {
        case SpotProcess::Kind::Custom: v.insert("Custom", to_value(*process.custom())); break;
        // Historical processes write their own record through the HistoricalProcess interface,
        // since only the market-data layer knows their fields.
        case SpotProcess::Kind::Historical: v.insert("Historical", process.historical()->to_value()); break;
        case SpotProcess::Kind::Stochastic: v.insert("Stochastic", to_value(*process.stochastic())); break;
    }
    return v;
}

SpotProcess from_value(const Value& node, record::Tag<SpotProcess>) {
    return read_tagged(node, kSpotProcessNames, [](std::size_t index, const Value& content) -> SpotProcess {
        switch (index) {
            case 0: return record::decode<CustomSpotOracle>(content);
            case 1: {
                // The reader is looked up on every read, so a historical process can be read only
                // after the market-data layer has installed one; otherwise the error points at the
                // variant's content.
                HistoricalReader reader = installed_historical_reader();
                if (!reader) {
                    throw std::move(
                        ReadError::custom("historical spot prices need the market-data layer, which is not available").at(content));
                }
                return SpotProcess(reader(content));
            }
            default: return record::decode<StochasticSpotOracle>(content);
        }
    });
}

// ---- the oracle ----

Value to_value(ExecutionMode mode) {
    // The enum value is used directly as an index into kExecutionModeNames.
    return Value::string(std::string(kExecutionModeNames[static_cast<std::size_t>(mode)]));
}

ExecutionMode from_value(const Value& node, record::Tag<ExecutionMode>) {
    return static_cast<ExecutionMode>(read_unit_enum(node, kExecutionModeNames));
}

Value to_value(const SpotOracle& oracle) {
    Value v = Value::map();
    v.insert("numeraire", types::to_value(oracle.numeraire()));
    v.insert("execution_mode", to_value(oracle.execution_mode()));
    Value tokens = Value::sequence();
    for (const auto& t : oracle.tokens()) tokens.push(types::to_value(t));
    v.insert("tokens", std::move(tokens));
    Value processes = Value::map();
    // Keys are each pair's str() text, which read_pair_map decodes back into a TokenSymbolPair.
    for (const auto& [pair, process] : oracle.processes()) processes.insert(pair.str(), to_value(process));
    v.insert("processes", std::move(processes));
    Value paths = Value::map();
    for (const auto& [pair, path] : oracle.paths()) {
        Value p = Value::sequence();
        for (const auto& t : path) p.push(types::to_value(t));
        paths.insert(pair.str(), std::move(p));
    }
    v.insert("paths", std::move(paths));
    return v;
}

SpotOracle from_value(const Value& node, record::Tag<SpotOracle>) {
    std::optional<TokenSymbol> numeraire;
    // The default is always replaced, because execution_mode is required.
    ExecutionMode mode = ExecutionMode::Simulation;
    std::vector<TokenSymbol> tokens;
    SpotOracle::ProcessMap processes;
    SpotOracle::PathMap paths;
    RecordReader(node, "struct SpotOracle")
        .field("numeraire", into(numeraire), kRequired)
        .required("execution_mode", mode)
        .required("tokens", tokens)
        .field("processes",
               [&](const Value& x) {
                   processes = read_pair_map<SpotProcess>(x, [](const Value& p) { return record::decode<SpotProcess>(p); });
               },
               kRequired)
        .field("paths",
               [&](const Value& x) {
                   paths = read_pair_map<std::vector<TokenSymbol>>(
                       x, [](const Value& p) { return record::decode<std::vector<TokenSymbol>>(p); });
               },
               kRequired)
        .read();
    // The parts go to the constructor untested, so tokens and paths are taken exactly as written,
    // not recomputed.
    return SpotOracle(std::move(*numeraire), mode, std::move(tokens), std::move(processes), std::move(paths));
}

}  // namespace kelvara::spot
