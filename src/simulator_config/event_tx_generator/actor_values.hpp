// The typed values an actor of a configuration document is built from, and the building itself.
//
// `ActorValue` (with its `Strategy` and `Benchmark`s) holds the same content as the actor's
// configuration record; the strategy is copied field by field, which keeps every event, action,
// condition text, call entry and user variable in its order, and each benchmark is written as JSON
// and read back. Benchmarks and user variables are carried and never influence a simulation.
//
// build_config_actors turns a document's actors into wallets (entered into the shared-state
// builder's address book at the address derived from each name) and generators: one
// CoreObservables over all actors, then one EventBasedTxGenerator per actor with at least one
// event, in document order, each aligned to the start block. No actor: no generator at all.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "simulator/engine/interfaces.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "record/decode.hpp"
#include "simulator_config/document/actors.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {
class TokenInfoSource;
}

namespace kelvara::config {

struct CustomVariable {
    std::string name;
    Value value;
    friend bool operator==(const CustomVariable&, const CustomVariable&) = default;
};

struct Action {
    Identifier action_name = Identifier::known("_");
    std::optional<SharedText> condition;
    IdentifierOrAddr protocol_id{Identifier::known("_")};
    std::vector<CustomVariable> custom_variables;
    // Every other key of the action record, in order: the request payload's "name" and "args".
    std::vector<std::pair<std::string, Value>> call;
    friend bool operator==(const Action&, const Action&) = default;
};

struct Timed {
    SharedText name;
    std::vector<Action> actions;
    friend bool operator==(const Timed&, const Timed&) = default;
};

struct Continuous {
    SharedText name;
    std::uint64_t frequency = 0;  // the repeat interval in blocks
    std::vector<Action> actions;
    friend bool operator==(const Continuous&, const Continuous&) = default;
};

// An event's first block, given as an instant (whole seconds) or a block number.
using EventStart = std::variant<instant::Instant, std::uint64_t>;

template <class Body>
struct Event {
    EventStart start;
    Body body;
    friend bool operator==(const Event&, const Event&) = default;
};

struct Strategy {
    std::vector<Event<Timed>> timed_events;
    std::vector<Event<Continuous>> continuous_events;
    std::vector<CustomVariable> custom_variables;
    friend bool operator==(const Strategy&, const Strategy&) = default;

    static Strategy from_config(const StrategyConfig& config);
};

// The typed benchmark values. Each has a JSON reader (throwing record::ReadError) with the texts of
// the configuration's own readers; a benchmark record becomes its typed value by being written as
// JSON and read back.
enum class BenchmarkStrategy : std::uint8_t { Hodl, LongToken };

// "hodl" or "long_token" (exact case), or a map with that one key and a null value.
BenchmarkStrategy from_value(const Value& node, record::Tag<BenchmarkStrategy>);

struct BenchmarkParams {
    Identifier token = Identifier::known("_");
    friend bool operator==(const BenchmarkParams&, const BenchmarkParams&) = default;

    // {"token": identifier} (no other key) or [token].
    static BenchmarkParams from_value(const Value& node);
};

struct Benchmark {
    BenchmarkStrategy strategy_name = BenchmarkStrategy::Hodl;
    std::optional<BenchmarkParams> params;
    friend bool operator==(const Benchmark&, const Benchmark&) = default;

    // {"strategy_name": …, "params": …} ("params" absent or null: none; no other key) or
    // [strategy] / [strategy, params].
    static Benchmark from_value(const Value& node);
    // The record written as {"strategy_name": …[, "params": {"token": …}]} and read back; both sides
    // admit the same values, so a failure is a broken invariant ("Benchmark should deserialize").
    static Benchmark from_config(const BenchmarkConfig& config);
};

// The JSON form of a benchmark record: "strategy_name", then "params" only when it has some.
Value benchmark_config_to_value(const BenchmarkConfig& config);

struct ActorValue {
    Identifier name = Identifier::known("_");
    std::vector<std::pair<TokenSymbol, Decimal>> wallet;  // document order
    Strategy strategy;
    std::vector<Benchmark> benchmarks;

    static ActorValue from_config(const ActorConfig& config);
};

// One action as a prepared request: source "{actor}.{event}.{action}", sender `wallet`, order 0.0,
// the payload read from the action's call entries as a GenericPayload ("Generic request payload
// could not be parsed", caused by the reading error, when they do not read); the condition text
// uncompiled.
std::expected<ActorAction, DynError> parse_generic_payload(std::string_view actor, std::string_view event,
                                                           const Action& action, const types::EthAddr& wallet);

// A scheduled event: the block of its start (an instant placed by the time's block provider, the
// provider's first block when it lies before it), the continuous event's frequency as repeat.
std::expected<ActorEvent, DynError> actor_event_from_timed(std::string_view actor, const Event<Timed>& event,
                                                           const sim::SimulationTime& time,
                                                           const types::EthAddr& wallet);
std::expected<ActorEvent, DynError> actor_event_from_continuous(std::string_view actor,
                                                                const Event<Continuous>& event,
                                                                const sim::SimulationTime& time,
                                                                const types::EthAddr& wallet);

// Token metadata comes from `token_info` (null: the known defaults only); the first token without
// metadata fails the whole operation. When `protocols` is given (the protocols the document
// builds), what the document alone shows to be wrong is refused too: an event without actions
// ("actor a, event e: the event has no actions") and, naming actor, event and action, a protocol
// id that is none of them ("no protocol zz in the document") or a payload that protocol does not
// take (its own error: an unknown name, an argument that does not read). On failure the wallets
// already entered stay in `builder`, which the caller then drops.
std::expected<std::vector<std::unique_ptr<sim::TxGenerator>>, DynError> build_config_actors(
    const std::vector<ActorConfig>& actors, sim::SharedStateBuilder& builder, const sim::SimulationTime& time,
    const sim::TokenInfoSource* token_info = nullptr,
    const std::vector<std::unique_ptr<sim::Protocol>>* protocols = nullptr);

}  // namespace kelvara::config
