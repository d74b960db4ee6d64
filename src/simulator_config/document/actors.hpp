// The `actors` section of a configuration document: actors with their wallets, strategies of timed
// and continuous events, the actions the events send and the benchmarks. Readers take nodes of the
// document's value tree and throw record::ReadError with the standard texts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "record/value.hpp"
#include "simulator_config/document/wrappers.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "support/shared_text.hpp"

namespace kelvara::config {

using types::Identifier;
using types::IdentifierOrAddr;
using types::TokenSymbol;

// A user variable {name, value}; the value is a generic JSON value.
struct CustomVariableConfig {
    std::string name;
    Value value;
    friend bool operator==(const CustomVariableConfig&, const CustomVariableConfig&) = default;
    static CustomVariableConfig from_value(const Value& node);
};

// One action of an event: the four named keys; every other key, in document order, is the call.
// (The "_" placeholders of the required members only make the records default-constructible; a
// read record always sets them.)
struct ActionConfig {
    Identifier action_name = Identifier::known("_");
    std::optional<SharedText> condition;
    IdentifierOrAddr protocol_id{Identifier::known("_")};
    std::vector<CustomVariableConfig> custom_variables;
    std::vector<std::pair<std::string, Value>> call;

    friend bool operator==(const ActionConfig&, const ActionConfig&) = default;
    static ActionConfig from_value(const Value& node);
    // action_name, condition (when present), protocol_id, custom_variables (when not empty), then
    // the call entries.
    Value to_value() const;
};

struct TimedConfig {
    SharedText name;
    std::vector<ActionConfig> actions;
    friend bool operator==(const TimedConfig&, const TimedConfig&) = default;
};

struct ContinuousConfig {
    SharedText name;
    UInt64Config frequency;
    std::vector<ActionConfig> actions;
    friend bool operator==(const ContinuousConfig&, const ContinuousConfig&) = default;
};

// An event entry: its start (a timestamp or a block number) with the body's keys beside it. Any
// fault fails with "data did not match any variant of untagged enum EventConfig".
template <class Body>
struct EventConfig {
    std::variant<TimestampConfig, UInt64Config> start;
    Body event;

    const TimestampConfig* timestamp() const { return std::get_if<TimestampConfig>(&start); }
    const UInt64Config* block_number() const { return std::get_if<UInt64Config>(&start); }
    friend bool operator==(const EventConfig&, const EventConfig&) = default;
    static EventConfig from_value(const Value& node);
    // One flat map: block_number or timestamp, name, frequency (continuous), actions (when any).
    Value to_value() const;
};

using TimedEventConfig = EventConfig<TimedConfig>;
using ContinuousEventConfig = EventConfig<ContinuousConfig>;

struct StrategyConfig {
    std::vector<TimedEventConfig> timed_events;
    std::vector<ContinuousEventConfig> continuous_events;
    std::vector<CustomVariableConfig> custom_variables;
    friend bool operator==(const StrategyConfig&, const StrategyConfig&) = default;
    static StrategyConfig from_value(const Value& node);
};

enum class BenchmarkStrategyConfig : std::uint8_t { Hodl, LongToken };
BenchmarkStrategyConfig read_benchmark_strategy(const Value& node);

struct BenchmarkParamsConfig {
    Identifier token = Identifier::known("_");
    friend bool operator==(const BenchmarkParamsConfig&, const BenchmarkParamsConfig&) = default;
    static BenchmarkParamsConfig from_value(const Value& node);
};

struct BenchmarkConfig {
    BenchmarkStrategyConfig strategy_name = BenchmarkStrategyConfig::Hodl;
    std::optional<BenchmarkParamsConfig> params;
    friend bool operator==(const BenchmarkConfig&, const BenchmarkConfig&) = default;
    static BenchmarkConfig from_value(const Value& node);
};

struct ActorConfig {
    Identifier name = Identifier::known("_");
    // Token to initial balance, in document order; a token given twice keeps its first position
    // and its last value.
    std::vector<std::pair<TokenSymbol, WalletBalanceConfig>> wallet;
    StrategyConfig strategy;
    std::vector<BenchmarkConfig> benchmarks;
    friend bool operator==(const ActorConfig&, const ActorConfig&) = default;
    static ActorConfig from_value(const Value& node);
};

}  // namespace kelvara::config
