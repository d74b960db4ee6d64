// EventBasedTxGenerator: the transaction generator of one actor of a configuration document. It
// holds the actor's scheduled events; at every processed block it fires the events that have
// fallen due and sends their actions as requests from the actor's wallet (order 0.0, source
// "actor.event.action"). An action may carry a condition of the expression language; it is sent
// only at firings where the condition holds.
//
// Schedule order: `events` is sorted by `execute_at` descending, equal blocks by name ascending
// (byte-wise), equal in both by insertion (stable). The soonest events stand at the end, so a
// block at which nothing is due costs one comparison.
//
// A repeating event that fires is re-entered `repeat` blocks later (saturating at 2^64 − 1)
// whatever its actions do. One failing action loses nothing else: a condition that cannot be
// evaluated skips its action only, the other actions and events due at that block are still
// sent, and the step reports the failure ("actor {actor}, event {event}, action {action}: …",
// one-shot events included). The step then returns the error; the engine asks again at the same
// block, and the generator hands over the requests it kept from the failed step.
//
// Observed history: for every field that its conditions read, the generator keeps the
// (block, value) entries it was handed since the start, in block order, and evaluates each
// condition over that history (the window functions see every kept entry). Only those fields are
// kept. A field read by a window function is asked for at every block the engine processes (the
// observation blocks and the blocks where an event is due), so that its window holds each of
// them; the others at the blocks of the events that read them. A windowed field stays asked for
// after the events that read it have left, but once no remaining event reads a field its history is
// dropped. The history is part of the saved form and of a copy, so a resumed or copied generator
// evaluates and asks exactly as the original would.
//
// Conditions are compiled on first need (at `initialize`, or at the first evaluation of a
// restored generator) against a copy of the metric registry and the start block's instant; the
// compiled form is shared by every copy of the action (filled once, under a lock), so the firings
// of a repeating event and clones of the generator never compile again.
//
// Written form (record "EventBasedTxGenerator", registered under that name):
//   {"name", "wallet", "events": [{"name", "execute_at", "repeat" (null: one-shot), "actions":
//     [{"name", "has_condition", "condition" (the text, only with a condition), "request"}],
//     "expected_data": [field, …]}, …] in schedule order,
//    "history": [{"field", "windowed", "entries": [[block, "decimal"], …]}, …] (every read field,
//      then each windowed field no remaining event reads, without entries; optional, absent: empty),
//    "pending": {"block", "requests": [request, …]} (only after a failed step)}.
// A restored action compiles its condition text on first use. An action record that says it had a
// condition but carries no text reads without one (a WARN event says so).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/observed_values.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/dyn_error.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {
class SimulatorRegistry;
}

namespace kelvara::sim {
class SeriesCache;
}

namespace kelvara::config {

inline constexpr std::string_view kEventTxGeneratorTarget = "simulator_config::event_tx_generator";

// The guard of an action: the condition text and its compiled form, filled at most once and
// shared by every copy.
class ConfigCondition {
public:
    explicit ConfigCondition(SharedText raw);
    // A copy shares the compiled form.

    const SharedText& raw() const { return raw_; }
    bool is_compiled() const;

    // Compiles the text against `registry` with `start_time` unless it is compiled already; the
    // compiled form keeps a copy of the registry, which shares its tables (every condition of a
    // simulator holds the one registry). A failure leaves it uncompiled (the next call tries again).
    std::expected<void, DynError> ensure_initialized(const fields::SimulatorRegistry& registry,
                                                     const instant::Instant& start_time) const;
    // The fields the compiled condition reads, each once, in the order the condition reads them;
    // empty while uncompiled.
    std::vector<fields::SimulationField> fields() const;
    // Those of them that a window function reads (their history matters, not only the last value).
    std::vector<fields::SimulationField> windowed_fields() const;
    // Compiles when needed (with the start block's instant of the clock's time), then evaluates at
    // the clock's block over `history` (each field's entries in block order); `cache` (optional)
    // keeps the timestamped series between evaluations.
    std::expected<bool, DynError> eval(sim::SimulationClock clock, const fields::SimulatorRegistry& registry,
                                       const sim::ObserverOutputs& history, sim::SeriesCache* cache) const;

    // "ConfigCondition { raw: \"…\", initialized: OnceCell(InitializedCondition { … }) }" or "… OnceCell(<uninit>) }".
    std::string debug() const;

private:
    struct Cell;
    SharedText raw_;
    std::shared_ptr<Cell> cell_;
};

struct ActorAction {
    SharedText name;
    std::optional<ConfigCondition> condition;
    sim::TxRequest request;

    std::string debug() const;
};

struct ActorEvent {
    SharedText name;
    std::uint64_t execute_at = 0;
    std::optional<std::uint64_t> repeat;
    std::vector<ActorAction> actions;
    std::vector<fields::SimulationField> expected_data;

    std::string debug() const;
};

class EventBasedTxGenerator final : public sim::TxGenerator, public sim::ObservableConsumer {
public:
    static constexpr std::string_view kRegisteredName = "EventBasedTxGenerator";

    // `events` are taken as given; align_to_start_block puts them into schedule order.
    EventBasedTxGenerator(SharedText name, types::EthAddr wallet, std::vector<ActorEvent> events);
    // A deep copy: the events, the kept history and any kept requests; the series cache starts empty.
    EventBasedTxGenerator(const EventBasedTxGenerator& other);
    EventBasedTxGenerator(EventBasedTxGenerator&&) noexcept;
    ~EventBasedTxGenerator() override;

    // The kept history: per read field, its (block, value) entries in block order.
    const sim::ObserverOutputs& history() const { return history_; }

    const SharedText& name() const { return name_; }
    const types::EthAddr& wallet() const { return wallet_; }
    const std::vector<ActorEvent>& events() const { return events_; }

    // Sorts into schedule order, drops the one-shot events before `start` and moves each repeating
    // one to the first block of its sequence execute_at + k·repeat at or after `start`
    // (saturating); an event repeating every 0 blocks moves to `start`.
    void align_to_start_block(std::uint64_t start);
    // Appends the events and restores schedule order.
    void reschedule(std::vector<ActorEvent> events);

    // ---- TxGenerator ----
    std::unique_ptr<sim::TxGenerator> clone_box() const override;
    const sim::ObservableConsumer* as_observable_consumer() const override { return this; }
    sim::ObservableConsumer* as_observable_consumer_mut() override { return this; }
    // "EventBasedTxGenerator { name: \"…\", wallet: 0x…, events: [ActorEvent { … }, …] }".
    std::string debug_text() const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    const SharedText& id() const override { return name_; }
    // Fires the due events (see the header). Next block: the smallest `execute_at` above the
    // block, else Never.
    std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> next(
        sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest> pending,
        const sim::ObserverOutputs& observed) override;

    // ---- ObservableConsumer ----
    // Compiles every condition (the first failure is returned; those compiled before it stay
    // compiled), then sets each event's expected_data to the fields its conditions read.
    std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                             const instant::Instant& start_time) override;
    // The expected_data of the events due at the block, and the next block as `next` gives it.
    std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                                       sim::SimulationClock clock) const override;

    // Throws record::ReadError ("struct EventBasedTxGenerator").
    static EventBasedTxGenerator from_value(const record::Value& node);

private:
    // The number of events at the end of the list due at `block`.
    std::size_t due_count(std::uint64_t block) const;
    sim::NextBlock next_after(std::uint64_t block) const;
    // The fields read by the conditions: the union of the events' expected_data, in order.
    void collect_fields();
    // After events left: recollects the read fields and drops the history of those no remaining
    // event reads (the windowed fields are still asked for, so that the observations stay as they were).
    void forget_unread_fields();
    // Appends the entries of the read fields that are newer than the kept ones.
    void keep_history(const sim::ObserverOutputs& observed);

    // Requests of a step that also reported a failure, handed over when the engine asks again.
    struct Pending {
        std::uint64_t block = 0;
        std::vector<sim::TxRequest> requests;
    };

    SharedText name_;
    types::EthAddr wallet_;
    std::vector<ActorEvent> events_;
    std::vector<fields::SimulationField> collected_;
    std::vector<fields::SimulationField> windowed_;  // asked for at every block
    sim::ObserverOutputs history_;
    std::optional<Pending> pending_;
    std::unique_ptr<sim::SeriesCache> cache_;
};

// Registers "EventBasedTxGenerator" in the registry "TxGenerator". Further calls do nothing.
void register_event_tx_generator();

}  // namespace kelvara::config
