// CoreObservables: the engine's built-in generator over actors (identifier "__core__", registered
// as "CoreObservables"). It plays three roles:
//   - TxGenerator: at every processed block, hands over every request its actors have queued
//     (actor by actor, each in submission order);
//   - ObservableConsumer: resolves its actors' metric texts at build and asks for the fields they
//     want at every block;
//   - Observable: answers the wallet fields of the reserved protocol "all" (wallet_holdings,
//     net_position) and the market spot of "common", and declares the aggregations that make each
//     actor's total_fees and total_holding.
//
// A value that cannot be computed (a price or balance without decimal form, an overflow) is NaN,
// never an error. Written form (record "CoreObservables"): {"actors": [actor, …]}.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator/actor/actor.hpp"
#include "simulator/engine/interfaces.hpp"

namespace kelvara::sim {

class CoreObservables final : public TxGenerator, public ObservableConsumer, public Observable {
public:
    static constexpr std::string_view kRegisteredName = "CoreObservables";
    static constexpr std::string_view kId = "__core__";

    CoreObservables() = default;
    explicit CoreObservables(std::vector<Actor> actors) : actors(std::move(actors)) {}

    // In the order they were added; copies share the actors' queues (independent copies do not).
    std::vector<Actor> actors;

    // ---- TxGenerator ----
    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<CoreObservables>(*this); }
    std::unique_ptr<TxGenerator> clone_independent() const override {
        auto copy = std::make_unique<CoreObservables>();
        copy->actors.reserve(actors.size());
        for (const Actor& actor : actors) copy->actors.push_back(actor.independent_copy());
        return copy;
    }
    const Observable* as_observable() const override { return this; }
    Observable* as_observable_mut() override { return this; }
    const ObservableConsumer* as_observable_consumer() const override { return this; }
    ObservableConsumer* as_observable_consumer_mut() override { return this; }
    // "CoreObservables { actors: [Actor { … }, …] }".
    std::string debug_text() const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    const SharedText& id() const override;
    // Every actor's queue, taken; next block b + 1 (saturating) with actors, Never without.
    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        SimulationClock clock, SharedState& state, std::span<const TxRequest> pending,
        const ObserverOutputs& observed) override;

    // ---- ObservableConsumer ----
    // Resolves every actor's metric texts in order; the first failure is returned.
    std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                             const Instant& start_time) override;
    // The union of the actors' resolved fields; Block(b + 1) (saturating) when not empty, else Never.
    std::expected<WithNextBlock<FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                             SimulationClock clock) const override;

    // ---- Observable ----
    // The actors' names as agent ids.
    std::expected<fields::ObservableRegistration, DynError> registration() const override;
    // protocol ids "all", "common", "variables"; targets "*.all.total_fees", "*.all.total_holding";
    // output "*.all.net_position -> *.all.total_holding".
    std::expected<fields::ObservableDescription, DynError> describe(
        const fields::MetricRegistry& registry) const override;
    // The requested fields it answers, or with `requested` null every actor's net position and
    // whitelisted wallet holdings and the market spot of every two whitelisted oracle tokens.
    std::expected<MetricValues, DynError> observe(const FieldSet* requested, SimulationClock clock,
                                                  const SharedStateRef& state) const override;
    // The same values handed to `sink`, without a map.
    std::expected<void, DynError> observe_into(const FieldSet* requested, SimulationClock clock,
                                               const SharedStateRef& state, MetricSink& sink) const override;
    std::expected<MetricValues, DynError> observe_recorded(const FieldSet* requested, SimulationClock clock,
                                                           const SharedStateRef& state,
                                                           MetricSink& order) const override;

    // Throws record::ReadError ("struct CoreObservables").
    static CoreObservables from_value(const record::Value& node);
};

// The value of an actor's wallet in the oracle's numeraire at the clock's block: the sum over the
// holdings of amount / 10^decimals × spot. A held token without metadata fails, priced or not, with
// "Token {token} metadata not initialized in actor {actor} wallet [cf issue #555]"; a token the
// oracle cannot price is left out; any term or sum that cannot be computed makes the result NaN. An
// actor without address or wallet is worth 0.
std::expected<decimal::Decimal, DynError> net_position_sum(const SharedStateRef& state, const types::Identifier& actor,
                                                           SimulationClock clock);

// Registers "Actor" and "CoreObservables" in the registry "TxGenerator". Further calls do nothing.
void register_core_generators();

}  // namespace kelvara::sim
