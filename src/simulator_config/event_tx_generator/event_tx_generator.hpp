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
// whatever its actions do, also when a condition fails to evaluate: the step then returns the
// error and sends nothing, but the strategy goes on at the next firing. A one-shot event leaves
// the schedule when it fires.
//
// Conditions are compiled on first need (at `initialize`, or at the first evaluation of a
// restored generator) against a copy of the metric registry and the start block's instant; the
// compiled form is shared by every copy of the action, so the firings of a repeating event and
// clones of the generator never compile again.
//
// Written form (record "EventBasedTxGenerator", registered under that name):
//   {"name", "wallet", "events": [{"name", "execute_at", "repeat" (null: one-shot), "actions":
//     [{"name", "has_condition", "condition" (the text, only with a condition), "request"}],
//     "expected_data": [field, …]}, …]} in schedule order.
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
#include "simulator/engine/tx_request.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/dyn_error.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {
class SimulatorRegistry;
}

namespace kelvara::micro {
class SeriesCache;
}

namespace kelvara::config {

inline constexpr std::string_view kEventTxGeneratorTarget = "simulator_config::event_tx_generator";

// The guard of an action: the condition text and its compiled form, filled at most once and
// shared by every copy.
class ConfigCondition {
public:
    explicit ConfigCondition(SharedText raw);
    // A copy shares the compiled form and starts its own series cache.
    ConfigCondition(const ConfigCondition& other);
    ConfigCondition& operator=(const ConfigCondition& other);
    ConfigCondition(ConfigCondition&&) noexcept;
    ConfigCondition& operator=(ConfigCondition&&) noexcept;
    ~ConfigCondition();

    const SharedText& raw() const { return raw_; }
    bool is_compiled() const;

    // Compiles the text against a copy of `registry` with `start_time` unless it is compiled
    // already. A failure leaves it uncompiled (the next call tries again).
    std::expected<void, DynError> ensure_initialized(const fields::SimulatorRegistry& registry,
                                                     const sim::Instant& start_time) const;
    // The fields the compiled condition reads, each once, in the order the condition reads them;
    // empty while uncompiled.
    std::vector<fields::SimulationField> fields() const;
    // Compiles when needed (with the start block's instant of the clock's time), then evaluates at
    // the clock's block over the observed values.
    std::expected<bool, DynError> eval(sim::SimulationClock clock, const fields::SimulatorRegistry& registry,
                                       const sim::ObserverOutputs& observed) const;

    // "ConfigCondition { raw: \"…\", initialized: OnceCell(<compiled>) }" or "… OnceCell(<uninit>) }".
    std::string debug() const;

private:
    struct Cell;
    SharedText raw_;
    std::shared_ptr<Cell> cell_;
    // The timestamped histories of window functions, kept between the firings of this action.
    mutable std::unique_ptr<micro::SeriesCache> cache_;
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
    EventBasedTxGenerator(SharedText name, sim::EthAddr wallet, std::vector<ActorEvent> events);

    const SharedText& name() const { return name_; }
    const sim::EthAddr& wallet() const { return wallet_; }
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
                                             const sim::Instant& start_time) override;
    // The expected_data of the events due at the block, and the next block as `next` gives it.
    std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                                       sim::SimulationClock clock) const override;

    // Throws record::ReadError ("struct EventBasedTxGenerator").
    static EventBasedTxGenerator from_value(const record::Value& node);

private:
    // The number of events at the end of the list due at `block`.
    std::size_t due_count(std::uint64_t block) const;
    sim::NextBlock next_after(std::uint64_t block) const;

    SharedText name_;
    sim::EthAddr wallet_;
    std::vector<ActorEvent> events_;
};

// Registers "EventBasedTxGenerator" in the registry "TxGenerator". Further calls do nothing.
void register_event_tx_generator();

}  // namespace kelvara::config
