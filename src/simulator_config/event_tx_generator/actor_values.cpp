/*
 * Turns the actor records of a configuration into runtime values and then into transaction
 * generators. ActorValue::from_config copies an actor's wallet, strategy and benchmarks.
 * build_config_actors handles one actor at a time: it registers its wallet in the builder's
 * address book and makes each timed and continuous event into an ActorEvent, with actions parsed
 * into generic payloads and, when a protocol list is given, checked against the named protocol.
 * Conditions with the same raw text are shared across all actors. The result is one
 * CoreObservables over every actor, then one EventBasedTxGenerator per actor that has events, in
 * document order.
 */
#include "simulator_config/event_tx_generator/actor_values.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/wallet/persistence.hpp"
#include "simulator/wallet/token_info.hpp"
#include "simulator/wallet/wallet.hpp"
#include "simulator_config/document/wrappers.hpp"
#include "simulator_types/forms.hpp"
#include "support/det_hash.hpp"
#include "support/invariant.hpp"

namespace kelvara::config {

namespace {

using record::ReadError;
using record::RecordReader;
using record::Unexpected;

// Plain element-by-element copies from the read records into the strategy's types; order and
// duplicates are kept.
std::vector<CustomVariable> copy_variables(const std::vector<CustomVariableConfig>& config) {
    std::vector<CustomVariable> out;
    out.reserve(config.size());
    for (const CustomVariableConfig& c : config) out.push_back(CustomVariable{c.name, c.value});
    return out;
}

std::vector<Action> copy_actions(const std::vector<ActionConfig>& config) {
    std::vector<Action> out;
    out.reserve(config.size());
    for (const ActionConfig& a : config) {
        out.push_back(Action{a.action_name, a.condition, a.protocol_id, copy_variables(a.custom_variables), a.call});
    }
    return out;
}

template <class Config>
EventStart copy_start(const Config& event) {
    // A block number wins when present; otherwise the timestamp is dereferenced, so each event
    // record must carry one of the two.
    if (const auto* block = event.block_number()) return EventStart(block->value);
    return EventStart(event.timestamp()->instant());
}

std::uint64_t start_block_of(const EventStart& start, const sim::SimulationTime& time) {
    if (const auto* block = std::get_if<std::uint64_t>(&start)) return *block;
    // A block start is taken as written, and an instant start is mapped to a block by the
    // simulation's time through block_at_or_first.
    return time.block_at_or_first(std::get<instant::Instant>(start));
}

using Protocols = std::vector<std::unique_ptr<sim::Protocol>>;

// An argument the protocol reads as a decimal that holds a number no decimal holds (1e40,
// 2^100, the text "1e40"): it would read as NaN, or not at all, and every firing of the action
// would be skipped, so it is refused now, named as written with the limit. Every such argument is
// checked, whichever others stand beside it (a swap takes the first of its amounts).
std::optional<DynError> amount_out_of_range(const sim::Protocol& protocol, const sim::GenericPayload& payload) {
    for (const record::MapEntry& entry : payload.args.entries()) {
        // Non-text keys and arguments the protocol does not read as decimals are skipped. The
        // first overflowing argument in map order decides the error, written as "key: reason".
        if (!entry.key.is_string() || !protocol.is_decimal_argument(payload.name.view(), entry.key.as_string())) {
            continue;
        }
        if (const auto error = sim::decimal_out_of_range(entry.value)) {
            return DynError(entry.key.as_string() + ": " + error->text());
        }
    }
    return std::nullopt;
}

// Whether the protocol an action names takes its payload; none when it does.
std::optional<DynError> refused_by_protocol(const Action& action, const ActorAction& prepared,
                                            const Protocols& protocols) {
    // Protocols are matched by id with a linear search, and an action naming an unknown id is
    // refused with that id.
    const auto it = std::find_if(protocols.begin(), protocols.end(),
                                 [&](const auto& p) { return p->id() == action.protocol_id; });
    if (it == protocols.end()) return DynError::fmt("no protocol {} in the document", action.protocol_id.str());
    const auto* payload = prepared.request.payload->as<sim::GenericPayload>();
    // Only generic payloads are checked against the protocol; any other payload type passes
    // unchecked.
    if (!payload) return std::nullopt;
    // The amounts first: a number beyond the decimal is named with the limit, not as a payload
    // the protocol does not read.
    if (auto refused = amount_out_of_range(**it, *payload)) return refused;
    auto built = (*it)->build_tx_payload(*payload);
    // A build failure is wrapped with the protocol id and keeps the protocol's own error as its
    // cause.
    if (!built) return DynError(fmt::format("protocol {} does not take the payload", action.protocol_id.str()),
                                std::move(built.error()));
    return std::nullopt;
}

std::expected<std::vector<ActorAction>, DynError> prepare_actions(std::string_view actor, std::string_view event,
                                                                  const std::vector<Action>& actions,
                                                                  const types::EthAddr& wallet,
                                                                  const Protocols* protocols) {
    // An event with no actions is refused only when protocols are given, so the actor_event_from_*
    // entry points, which pass none, accept empty events.
    if (protocols && actions.empty()) {
        return std::unexpected(
            DynError(fmt::format("actor {}, event {}", actor, event), DynError("the event has no actions")));
    }
    std::vector<ActorAction> out;
    out.reserve(actions.size());
    for (const Action& action : actions) {
        // The location text is formatted only on failure. The first failing action stops the whole
        // event, with its error read as "actor A, event E, action X" over the cause.
        const auto where = [&] { return fmt::format("actor {}, event {}, action {}", actor, event, action.action_name.view()); };
        auto prepared = parse_generic_payload(actor, event, action, wallet);
        if (!prepared) return std::unexpected(DynError(where(), std::move(prepared.error())));
        if (protocols) {
            if (auto refused = refused_by_protocol(action, *prepared, *protocols)) {
                return std::unexpected(DynError(where(), std::move(*refused)));
            }
        }
        out.push_back(std::move(*prepared));
    }
    return out;
}

}  // namespace

Strategy Strategy::from_config(const StrategyConfig& config) {
    Strategy s;
    // Timed events are copied before continuous ones, each in document order, and
    // build_config_actors makes its ActorEvents in that same order.
    for (const TimedEventConfig& e : config.timed_events) {
        s.timed_events.push_back(Event<Timed>{copy_start(e), Timed{e.event.name, copy_actions(e.event.actions)}});
    }
    for (const ContinuousEventConfig& e : config.continuous_events) {
        s.continuous_events.push_back(Event<Continuous>{
            copy_start(e), Continuous{e.event.name, e.event.frequency.value, copy_actions(e.event.actions)}});
    }
    s.custom_variables = copy_variables(config.custom_variables);
    return s;
}

BenchmarkStrategy from_value(const Value& node, record::Tag<BenchmarkStrategy>) {
    static constexpr std::string_view kNames[] = {"hodl", "long_token"};
    // A bare text names the strategy directly. The cast relies on kNames listing the names in the
    // enum's order, so index 0 is hodl and 1 is long_token.
    if (node.is_string()) return static_cast<BenchmarkStrategy>(record::variant_index(node.as_string(), kNames, node));
    if (!node.is_map()) throw std::move(ReadError::invalid_type(Unexpected::of(node), "string or map").at(node));
    // The map form needs exactly one entry: {"hodl": null} reads as hodl, while an empty or
    // two-key map is refused, with the error placed at the extra entry.
    if (node.entries().size() != 1) {
        ReadError e = ReadError::invalid_value(Unexpected::map(), "map with a single key");
        throw std::move(record::place_at_extra_entry(e, node));
    }
    const record::MapEntry& entry = node.entries().front();
    if (!entry.key.is_string()) {
        throw std::move(ReadError::invalid_type(Unexpected::of(entry.key), "variant identifier").at(entry.key));
    }
    const auto strategy =
        static_cast<BenchmarkStrategy>(record::variant_index(entry.key.as_string(), kNames, entry.key));
    // The variant carries no data, so its entry's value must be null.
    if (!entry.value.is_null()) {
        throw std::move(ReadError::invalid_type(Unexpected::of(entry.value), "unit").at(entry.value));
    }
    return strategy;
}

BenchmarkParams BenchmarkParams::from_value(const Value& node) {
    at_most_elements(node, 1);
    std::optional<Identifier> token;
    RecordReader(node, "struct BenchmarkParams")
        .deny_unknown()
        .field("token", [&](const Value& v) { token = record::decode<Identifier>(v); },
               RecordReader::Presence::Required)
        .read();
    // The dereference needs the token callback to have run; the field is declared Required for
    // this.
    return BenchmarkParams{*std::move(token)};
}

Benchmark Benchmark::from_value(const Value& node) {
    // The array form may hold strategy_name and params; params is Defaulted, so an absent key
    // leaves it empty.
    at_most_elements(node, 2);
    Benchmark b;
    RecordReader(node, "struct Benchmark")
        .deny_unknown()
        .field("strategy_name", [&](const Value& v) { b.strategy_name = record::decode<BenchmarkStrategy>(v); },
               RecordReader::Presence::Required)
        .field("params", [&](const Value& v) { b.params = record::decode<std::optional<BenchmarkParams>>(v); },
               RecordReader::Presence::Defaulted)
        .read();
    return b;
}

Value benchmark_config_to_value(const BenchmarkConfig& config) {
    Value out = Value::map();
    out.insert("strategy_name",
               Value::string(config.strategy_name == BenchmarkStrategyConfig::Hodl ? "hodl" : "long_token"));
    if (config.params) {
        Value params = Value::map();
        params.insert("token", Value::string(config.params->token.str()));
        out.insert("params", std::move(params));
    }
    return out;
}

Benchmark Benchmark::from_config(const BenchmarkConfig& config) {
    try {
        // The config is written back as a Value and read through from_value, so both routes apply
        // the same rules. A ReadError here means a record that already read once no longer reads,
        // and it is treated as an invariant failure rather than a user error.
        return Benchmark::from_value(benchmark_config_to_value(config));
    } catch (const ReadError& e) {
        invariant_failure("Benchmark should deserialize: " + e.message());
    }
}

ActorValue ActorValue::from_config(const ActorConfig& config) {
    ActorValue v;
    // Wallet entries are copied as token and decimal pairs in the record's order.
    for (const auto& [token, balance] : config.wallet) v.wallet.emplace_back(token, balance.amount.value);
    v.strategy = Strategy::from_config(config.strategy);
    for (const BenchmarkConfig& b : config.benchmarks) v.benchmarks.push_back(Benchmark::from_config(b));
    v.name = config.name;
    return v;
}

std::expected<ActorAction, DynError> parse_generic_payload(std::string_view actor, std::string_view event,
                                                           const Action& action, const types::EthAddr& wallet) {
    // The source text joins actor, event and action names with dots, such as a.e.x.
    const std::string source = fmt::format("{}.{}.{}", actor, event, action.action_name.view());
    Value call = Value::map();
    // The call's pairs are copied into a fresh map for GenericPayload to read, and a read failure
    // becomes an error whose cause carries the reader's message.
    for (const auto& [key, value] : action.call) call.insert(key, value);
    std::unique_ptr<sim::GenericPayload> payload;
    try {
        payload = std::make_unique<sim::GenericPayload>(sim::GenericPayload::from_value(call));
    } catch (const record::ReadError& e) {
        return std::unexpected(DynError("Generic request payload could not be parsed",
                                        DynError(e.message())));
    }
    std::optional<ConfigCondition> condition;
    // build_config_actors may later replace this condition with the first one registered for the
    // same raw text.
    if (action.condition) condition.emplace(*action.condition);
    return ActorAction{action.action_name.text(), std::move(condition),
                       sim::TxRequest(action.protocol_id, SharedText(source), wallet, 0.0, std::move(payload))};
}

namespace {

std::expected<ActorEvent, DynError> timed_event(std::string_view actor, const Event<Timed>& event,
                                                const sim::SimulationTime& time, const types::EthAddr& wallet,
                                                const Protocols* protocols) {
    auto actions = prepare_actions(actor, event.body.name.view(), event.body.actions, wallet, protocols);
    if (!actions) return std::unexpected(std::move(actions.error()));
    // A timed event has no frequency, unlike a continuous one; both start at the block that
    // start_block_of derives.
    return ActorEvent{event.body.name, start_block_of(event.start, time), std::nullopt, std::move(*actions), {}};
}

std::expected<ActorEvent, DynError> continuous_event(std::string_view actor, const Event<Continuous>& event,
                                                     const sim::SimulationTime& time, const types::EthAddr& wallet,
                                                     const Protocols* protocols) {
    auto actions = prepare_actions(actor, event.body.name.view(), event.body.actions, wallet, protocols);
    if (!actions) return std::unexpected(std::move(actions.error()));
    return ActorEvent{event.body.name, start_block_of(event.start, time), event.body.frequency, std::move(*actions),
                      {}};
}

}  // namespace

std::expected<ActorEvent, DynError> actor_event_from_timed(std::string_view actor, const Event<Timed>& event,
                                                           const sim::SimulationTime& time,
                                                           const types::EthAddr& wallet) {
    // With no protocols, the protocol checks and the empty-event refusal are both skipped.
    return timed_event(actor, event, time, wallet, nullptr);
}

std::expected<ActorEvent, DynError> actor_event_from_continuous(std::string_view actor,
                                                                const Event<Continuous>& event,
                                                                const sim::SimulationTime& time,
                                                                const types::EthAddr& wallet) {
    return continuous_event(actor, event, time, wallet, nullptr);
}

std::expected<std::vector<std::unique_ptr<sim::TxGenerator>>, DynError> build_config_actors(
    const std::vector<ActorConfig>& actors, sim::SharedStateBuilder& builder, const sim::SimulationTime& time,
    const sim::TokenInfoSource* token_info, const Protocols* protocols) {
    std::vector<std::unique_ptr<sim::TxGenerator>> out;
    // With no actors nothing is built, not even the CoreObservables generator.
    if (actors.empty()) return out;

    std::vector<sim::Actor> observed;
    observed.reserve(actors.size());
    std::vector<std::unique_ptr<sim::TxGenerator>> event_generators;
    // Every actor gets an address and a wallet: room for all of them at once.
    builder.address_book.actor_addrs.reserve(builder.address_book.actor_addrs.size() + actors.size());
    builder.address_book.wallets.reserve(builder.address_book.wallets.size() + actors.size());
    // Actions guarded by one condition text share its compiled form: every condition of a
    // simulator compiles against the same registry and start, so the first compilation serves all.
    DetHashMap<SharedText, ConfigCondition> conditions;
    // Keyed by raw text: the first action with a given text registers its condition, and every
    // later action with that text is assigned the registered one.
    auto share_conditions = [&conditions](ActorEvent& event) {
        for (ActorAction& action : event.actions) {
            if (!action.condition) continue;
            auto [known, added] = conditions.try_emplace(action.condition->raw(), *action.condition);
            if (!added) action.condition = known->second;
        }
    };
    // One actor's values at a time, made and dropped in turn: the working set stays one actor's.
    for (const ActorConfig& config : actors) {
        const ActorValue value = ActorValue::from_config(config);
        sim::ScaledHoldings holdings;
        // insert_or_assign means a token listed twice in a wallet keeps its last amount.
        for (const auto& [token, amount] : value.wallet) holdings.insert_or_assign(token, sim::ScaledAmount(amount));
        const auto where = [&value] { return fmt::format("actor {}, wallet", value.name.view()); };
        auto metadata = sim::ensure_tokens_metadata(holdings, token_info);
        // Metadata, wallet and address failures are prefixed with the actor's name, and any
        // failure ends the whole build at that actor.
        if (!metadata) return std::unexpected(DynError(where(), std::move(metadata.error())));
        auto wallet = sim::Wallet::build(holdings, std::move(*metadata), {}, value.name);
        if (!wallet) return std::unexpected(DynError(where(), DynError(wallet.error().message())));
        auto address = builder.address_book.create_wallet(value.name, std::move(*wallet));
        if (!address) return std::unexpected(DynError(fmt::format("actor {}", value.name.view()), DynError(address.error().message())));
        // Every actor is recorded for the observables, including actors with no events.
        observed.emplace_back(value.name, *address);

        std::vector<ActorEvent> events;
        for (const auto& event : value.strategy.timed_events) {
            auto made = timed_event(value.name.view(), event, time, *address, protocols);
            if (!made) return std::unexpected(std::move(made.error()));
            // Conditions are shared right after each event is made, so registration follows actor
            // and event order.
            share_conditions(*made);
            events.push_back(std::move(*made));
        }
        for (const auto& event : value.strategy.continuous_events) {
            auto made = continuous_event(value.name.view(), event, time, *address, protocols);
            if (!made) return std::unexpected(std::move(made.error()));
            share_conditions(*made);
            events.push_back(std::move(*made));
        }
        // An actor without events keeps its wallet and observed entry but gets no generator.
        if (events.empty()) continue;
        auto generator = std::make_unique<EventBasedTxGenerator>(value.name.text(), *address, std::move(events));
        // Each generator is aligned to the simulation's start block before it is stored.
        generator->align_to_start_block(time.start_block());
        event_generators.push_back(std::move(generator));
    }

    // CoreObservables comes first, followed by the event generators in actor order.
    out.push_back(std::make_unique<sim::CoreObservables>(std::move(observed)));
    for (auto& generator : event_generators) out.push_back(std::move(generator));
    return out;
}

}  // namespace kelvara::config
