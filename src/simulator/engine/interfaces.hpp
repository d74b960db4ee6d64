// The engine's extension interfaces: how it holds and calls protocols, protocol states,
// transaction generators, observables, metric consumers, fee models and execution-cost models
// that other components supply. The engine owns every object through a unique_ptr.
//
// Calling context (the step loop and the builder rely on it):
//   Protocol::execute_tx        inside a transaction (execution.hpp): every change to wallets,
//                               actor addresses and protocol states goes through the context's
//                               handles so that a failure can undo it; failures are returned
//   TxGenerator::next           once per processed block, generators in ascending id order; may
//                               change the shared state directly (never undone)
//   ObservableConsumer::consume every processed block before the generators; `initialize` once at
//                               build, in generator order
//   Observable::observe         with the fields wanted, or all it offers (requested = null)
//
// The views `as_observable` and `as_observable_consumer` (and their `_mut` forms) are null when the
// object has no such side; the engine asks for them on every object it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/engine/downcast.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/observed_values.hpp"
#include "simulator/engine/protocol_state.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "simulator/simulation_clock/next_block.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "support/det_hash.hpp"
#include "support/dyn_error.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {
struct MetricRegistry;
struct ObservableDescription;   // simulator_fields/aggregation.hpp
struct ObservableRegistration;  // simulator_fields/observable_registration.hpp
}  // namespace kelvara::fields

namespace kelvara::random {
class Pcg64;
}

namespace kelvara::spot {
class SpotOracle;
enum class ExecutionMode;
}  // namespace kelvara::spot

namespace kelvara::sim {

struct SharedState;
class SharedStateCtx;
class SharedStateRef;

// A generator's position in the simulator's generator list, from 0 in the order of addition.
struct GeneratorId {
    std::uint64_t value = 0;
    // "GeneratorId(3)".
    std::string debug() const { return "GeneratorId(" + std::to_string(value) + ")"; }
    friend bool operator==(const GeneratorId&, const GeneratorId&) = default;
};

// Held by the spot oracle; "Simulation" or "Backtest" (debug text and written form).
using spot::ExecutionMode;
std::string_view execution_mode_name(ExecutionMode mode);

// ---- observation ----------------------------------------------------------------------------------

// Receives the values of an observation one by one; a value put again for the same field replaces
// the earlier one.
class MetricSink {
public:
    virtual void put(const fields::SimulationField& field, const decimal::Decimal& value) = 0;

protected:
    ~MetricSink() = default;
};

class Observable {
public:
    virtual ~Observable() = default;
    // What the observable registers in the metric registry at build; an error aborts the build.
    virtual std::expected<fields::ObservableRegistration, DynError> registration() const = 0;
    // The protocol ids it answers for and the aggregations it defines; an error aborts the build.
    virtual std::expected<fields::ObservableDescription, DynError> describe(
        const fields::MetricRegistry& registry) const = 0;
    // The values of the requested fields, or of every field it offers when `requested` is null.
    virtual std::expected<MetricValues, DynError> observe(const FieldSet* requested, SimulationClock clock,
                                                          const SharedStateRef& state) const = 0;
    // The values `observe` gives, handed to `sink` in any order (the step loop's values for the
    // generators, which need no map of their own). The default calls `observe`; on an error some
    // values may have been handed over already.
    virtual std::expected<void, DynError> observe_into(const FieldSet* requested, SimulationClock clock,
                                                       const SharedStateRef& state, MetricSink& sink) const {
        auto values = observe(requested, clock, state);
        if (!values) return std::unexpected(std::move(values.error()));
        for (const auto& [field, value] : *values) sink.put(field, value);
        return {};
    }
    // The values `observe` gives, with the names in the order `observe_into` would hand them over
    // handed to `order` (values and all). The default hands over the map's own order, which is what
    // the default `observe_into` does; an observable with an `observe_into` of its own overrides
    // both together.
    virtual std::expected<MetricValues, DynError> observe_recorded(const FieldSet* requested, SimulationClock clock,
                                                                   const SharedStateRef& state,
                                                                   MetricSink& order) const {
        auto values = observe(requested, clock, state);
        if (!values) return values;
        for (const auto& [field, value] : *values) order.put(field, value);
        return values;
    }
};

class ObservableConsumer {
public:
    virtual ~ObservableConsumer() = default;
    // Once, at build, with the instant of the start block; an error aborts the build.
    virtual std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                                     const Instant& start_time) = 0;
    // The fields whose values the consumer wants at this block, and the next block it needs.
    virtual std::expected<WithNextBlock<FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                                     SimulationClock clock) const = 0;

    // What `consume_into` reports besides the fields.
    struct Consumed {
        NextBlock next_block = NextBlock::never();
        // Whether `wanted` now holds other fields, or the same in another iteration order.
        bool changed = false;
    };
    // `consume` for the step loop, which keeps one set per consumer across blocks: `wanted` holds
    // what this consumer left there at its previous call (empty at the first) and receives the
    // fields of this block. A consumer whose fields rarely change overrides it to leave `wanted` as
    // it is (no set built per block); the default calls `consume` and keeps the old set when the
    // new one iterates the same fields in the same order. An error leaves `wanted` as it was.
    virtual std::expected<Consumed, DynError> consume_into(const fields::MetricRegistry& registry,
                                                           SimulationClock clock, FieldSet& wanted) const {
        auto result = consume(registry, clock);
        if (!result) return std::unexpected(std::move(result.error()));
        const bool changed = !same_iteration(wanted, result->now);
        if (changed) wanted = std::move(result->now);
        return Consumed{result->next_block, changed};
    }

    // Whether two sets iterate the same fields in the same order.
    static bool same_iteration(const FieldSet& a, const FieldSet& b) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (!(*x == *y)) return false;
        }
        return true;
    }
};

// ---- protocols ------------------------------------------------------------------------------------

class Protocol : public Downcast<Protocol> {
public:
    virtual ~Protocol() = default;

    virtual std::unique_ptr<Protocol> clone_box() const = 0;
    // A copy for another simulator: like clone_box, but sharing nothing with this protocol (a
    // protocol backed by an outside object copies that object). The default is clone_box.
    virtual std::unique_ptr<Protocol> clone_independent() const { return clone_box(); }
    virtual const Observable* as_observable() const { return nullptr; }
    virtual Observable* as_observable_mut() { return nullptr; }

    virtual std::string debug_text() const = 0;
    // The concrete type's own fields (without the registered name); may throw when they cannot be
    // written.
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;

    // The key of the protocol and of its state in the shared state; the same value every time.
    virtual const types::IdentifierOrAddr& id() const = 0;
    // A new state of the protocol's own kind.
    virtual std::unique_ptr<ProtocolState> initial_state() const = 0;
    // The protocol's own payload for an action name and its arguments.
    virtual std::expected<std::unique_ptr<TxRequestPayload>, DynError> build_tx_payload(
        const GenericPayload& payload) const = 0;
    // Whether argument `key` of the action named `action` is a decimal amount, price or ratio. A
    // document's action giving such an argument a number no decimal holds is refused when the
    // simulator is built, whichever arguments stand beside it. The default: no argument is.
    virtual bool is_decimal_argument(std::string_view action, std::string_view key) const {
        (void)action;
        (void)key;
        return false;
    }
    // Executes one request inside a transaction (see the calling context above).
    virtual std::expected<void, DynError> execute_tx(SimulationClock clock, SharedStateCtx& ctx,
                                                     TxRequest request) const = 0;
};

using Protocols = DetHashMap<types::IdentifierOrAddr, std::unique_ptr<Protocol>>;

// ---- generators -----------------------------------------------------------------------------------

class TxGenerator : public Downcast<TxGenerator> {
public:
    virtual ~TxGenerator() = default;

    virtual std::unique_ptr<TxGenerator> clone_box() const = 0;
    // A copy for another simulator: like clone_box, but keeping nothing that reaches back into
    // this generator's simulator (an actor's copy gets a queue of its own, holding copies of the
    // queued requests). The default is clone_box.
    virtual std::unique_ptr<TxGenerator> clone_independent() const { return clone_box(); }
    virtual const Observable* as_observable() const { return nullptr; }
    virtual Observable* as_observable_mut() { return nullptr; }
    virtual const ObservableConsumer* as_observable_consumer() const { return nullptr; }
    virtual ObservableConsumer* as_observable_consumer_mut() { return nullptr; }

    virtual std::string debug_text() const = 0;
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;

    // Orders the generator phase: ascending by the id's bytes.
    virtual const SharedText& id() const = 0;
    // The requests of this block and the next block the generator needs. `pending` is the queue's
    // current content; `observed` the values the consumers asked for.
    virtual std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        SimulationClock clock, SharedState& state, std::span<const TxRequest> pending,
        const ObserverOutputs& observed) = 0;
    // Whether `request` is one this generator makes as one of the system's own market generators
    // (the replay of recorded chain calls, the arbitrager), whose requests may act for other
    // addresses (TxRequest::system_origin). Every other generator keeps the default, false. The
    // engine marks each request a generator returns by its answer, and reading a snapshot marks
    // each queued request that one of the snapshot's generators claims: the mark never comes from
    // a document.
    virtual bool claims_system_request(const TxRequest& request) const {
        (void)request;
        return false;
    }
};

// ---- fees and execution cost ------------------------------------------------------------------------

// One fee owed by a request: an amount in whole token units.
struct Fee {
    types::TokenSymbol token;
    double amount = 0.0;
};

// Fee models, estimators and transformers are written into snapshots like the other polymorphic
// parts: their registered name and their own fields (registries.hpp).
class FeeModel {
public:
    virtual ~FeeModel() = default;
    virtual std::unique_ptr<FeeModel> clone_box() const = 0;
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;
    // What the request owes, computed before it runs and paid only if it succeeds.
    virtual std::vector<Fee> fees(const TxRequest& request, const SharedState& state) const = 0;
    std::string debug_text() const { return "FeeModel"; }
};

// What the execution-cost hook knows of a trade.
struct TradeDescription {
    std::optional<double> size;
    bool zero_for_one = false;
};

class DeviationEstimator {
public:
    virtual ~DeviationEstimator() = default;
    virtual std::unique_ptr<DeviationEstimator> clone_box() const = 0;
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;
    // The price deviation of the trade; draws from the simulator's own generator.
    virtual double estimate(const TradeDescription& trade, const spot::SpotOracle& oracle,
                            random::Pcg64& rng) const = 0;
};

class TxTransformer {
public:
    virtual ~TxTransformer() = default;
    virtual std::unique_ptr<TxTransformer> clone_box() const = 0;
    virtual record::Value to_value() const = 0;
    virtual std::string_view registered_name() const = 0;
    // None when the request is not affected.
    virtual std::optional<TradeDescription> applies(const TxRequest& request, const SharedStateRef& state) const = 0;
    // The request to execute in place of `request`.
    virtual TxRequest apply(TxRequest request, SimulationClock clock, const SharedStateRef& state,
                            double deviation) const = 0;
};

// The execution-cost hook of one protocol id.
struct ExecutionCostModel {
    std::unique_ptr<DeviationEstimator> estimator;
    std::unique_ptr<TxTransformer> transformer;

    ExecutionCostModel(std::unique_ptr<DeviationEstimator> e, std::unique_ptr<TxTransformer> t)
        : estimator(std::move(e)), transformer(std::move(t)) {}
    ExecutionCostModel(const ExecutionCostModel& other)
        : estimator(other.estimator->clone_box()), transformer(other.transformer->clone_box()) {}
    ExecutionCostModel& operator=(const ExecutionCostModel& other) {
        if (this != &other) *this = ExecutionCostModel(other);
        return *this;
    }
    ExecutionCostModel(ExecutionCostModel&&) noexcept = default;
    ExecutionCostModel& operator=(ExecutionCostModel&&) noexcept = default;

    std::string debug_text() const { return "ExecutionCostModel"; }
};

}  // namespace kelvara::sim
