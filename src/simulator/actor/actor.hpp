// Actor: a participant of the simulation driven from Python. Python submits transaction requests
// through an ActorHandle at any time between steps; the actor hands everything queued so far to the
// engine at the next block it is asked for. It also carries the metrics the actor wants observed,
// given as metric texts and resolved against the metric registry when the simulator is built.
//
// An Actor is a TxGenerator (registered as "Actor") and an ObservableConsumer, not an Observable.
// The simulator builder places every actor inside one CoreObservables generator
// (core_observables.hpp), which drains the queues and initialises the metrics.
//
// Sharing: copies of an actor share its queue (and an unresolved metric list); every ActorHandle of
// it shares the same queue. An independent copy (a copied simulator's) has a queue of its own.
//
// Written form (record "Actor"): {"name": identifier, "wallet": "0x…", "metrics": …,
// "pending_txs": […]}: the queue's requests and the metric list are kept, so a read simulator goes
// on as the written one would; the read actor's queue is a new one.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/value.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "simulator_types/identifier.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::fields {
class SimulatorRegistry;
}

namespace kelvara::sim {

// The requests submitted to one actor and not yet taken. Every operation holds the lock for its
// whole duration and calls nothing outside while holding it. An operation that fails while holding
// it (an allocation failure) leaves the list as it was, so the queue never becomes unusable.
class PendingTxQueue {
public:
    void push(TxRequest request);
    // Appends all, in order, under one lock.
    void push_all(std::vector<TxRequest> requests);
    std::size_t size() const;
    // Copies of the queued requests, in submission order; the queue keeps them.
    std::vector<TxRequest> copy_requests() const;
    // Empties the queue; the requests in submission order.
    std::vector<TxRequest> take();
    // Debug texts of the queued requests, "[…, …]".
    std::string debug() const;
    // Calls `f` with each queued request, in submission order, under the lock, and returns true;
    // returns false at once, calling nothing, when the lock is taken (the cyclic garbage collector
    // may visit a queue from inside one of its operations on the same thread).
    template <class F>
    bool try_for_each_request(F&& f) const {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        for (const TxRequest& request : requests_) f(request);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TxRequest> requests_;
};

// The state of an actor's metric list.
class MetricsInitializer {
public:
    struct Empty {};
    // Metric texts given and not resolved yet; shared between copies.
    struct Uninitialized {
        std::shared_ptr<const std::vector<std::string>> metric_texts;
    };
    struct Initialized {
        std::vector<fields::SimulationField> fields;
    };

    MetricsInitializer() = default;
    // Uninitialized when at least one text is given, else Empty.
    static MetricsInitializer from_texts(std::vector<std::string> metric_texts);

    bool is_empty() const { return std::holds_alternative<Empty>(state_); }
    const Uninitialized* uninitialized() const { return std::get_if<Uninitialized>(&state_); }
    const Initialized* initialized() const { return std::get_if<Initialized>(&state_); }

    // Resolves the texts against the registry (Uninitialized becomes Initialized, the others
    // become Empty); on failure the state is Empty.
    std::expected<void, DynError> initialize(const fields::SimulatorRegistry& registry);

    // "Empty", "Uninitialized(MetricsInitializer(..))" or "Initialized([…])".
    std::string debug() const;

    // Written form: "Empty", {"Uninitialized": [text, …]} or {"Initialized": [field, …]} (the
    // fields in their readable form).
    record::Value to_value() const;
    // Throws record::ReadError ("enum MetricsInitializer").
    static MetricsInitializer from_value(const record::Value& node);

private:
    std::variant<Empty, Uninitialized, Initialized> state_;
};

// Parses each text in order with the registry; the first failure is "Failed to parse metric
// '{text}': {parser's message}".
std::expected<std::vector<fields::SimulationField>, DynError> resolve_required_metrics(
    std::span<const std::string> metric_texts, const fields::SimulatorRegistry& registry);

class Actor final : public TxGenerator, public ObservableConsumer {
public:
    static constexpr std::string_view kRegisteredName = "Actor";

    // A new actor with an empty queue; its metrics are Uninitialized when texts are given.
    Actor(types::Identifier name, EthAddr wallet, std::vector<std::string> metric_texts = {});

    const types::Identifier& name() const { return name_; }
    const EthAddr& wallet() const { return wallet_; }
    const MetricsInitializer& metrics() const { return metrics_; }
    const std::shared_ptr<PendingTxQueue>& queue() const { return pending_txs_; }

    void push_tx(TxRequest request) { pending_txs_->push(std::move(request)); }
    void push_txs(std::vector<TxRequest> requests) { pending_txs_->push_all(std::move(requests)); }
    std::size_t pending_tx_count() const { return pending_txs_->size(); }
    std::vector<TxRequest> take_pending_txs() { return pending_txs_->take(); }

    // A copy that shares nothing with this actor: its own queue holding copies of the queued
    // requests (a copy made with the copy constructor shares the queue).
    Actor independent_copy() const;

    // ---- TxGenerator ----
    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<Actor>(*this); }
    std::unique_ptr<TxGenerator> clone_independent() const override {
        return std::make_unique<Actor>(independent_copy());
    }
    const ObservableConsumer* as_observable_consumer() const override { return this; }
    ObservableConsumer* as_observable_consumer_mut() override { return this; }
    // "Actor { name: …, wallet: …, metrics: …, pending_txs: […] }".
    std::string debug_text() const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    const SharedText& id() const override { return name_.text(); }
    // Everything queued, in submission order; next block b + 1 (saturating). Never fails.
    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        SimulationClock clock, SharedState& state, std::span<const TxRequest> pending,
        const ObserverOutputs& observed) override;

    // ---- ObservableConsumer ----
    std::expected<void, DynError> initialize(const fields::MetricRegistry& registry,
                                             const Instant& start_time) override;
    // The resolved fields and Block(b + 1) when there are any; otherwise nothing and Never.
    std::expected<WithNextBlock<FieldSet>, DynError> consume(const fields::MetricRegistry& registry,
                                                             SimulationClock clock) const override;

    // Written form {"name", "wallet", "metrics", "pending_txs": [request, …]}; a form without
    // "metrics" or "pending_txs" reads as Empty metrics and an empty queue. A read actor has a new
    // queue holding the written requests, which no existing handle reaches.
    // Throws record::ReadError ("struct Actor").
    static Actor from_value(const record::Value& node);

private:
    MetricsInitializer metrics_;
    types::Identifier name_;
    std::shared_ptr<PendingTxQueue> pending_txs_;
    EthAddr wallet_;
};

// What Python holds of an actor: its name, its wallet's address and a share of its queue.
class ActorHandle {
public:
    ActorHandle(types::Identifier name, EthAddr wallet, std::shared_ptr<PendingTxQueue> queue)
        : name_(std::move(name)), wallet_(wallet), queue_(std::move(queue)) {}

    const types::Identifier& get_name() const { return name_; }
    // The address every request submitted for this actor must be sent from.
    const EthAddr& wallet() const { return wallet_; }
    const std::shared_ptr<PendingTxQueue>& queue() const { return queue_; }
    void submit_tx(TxRequest request) { queue_->push(std::move(request)); }
    void submit_txs(std::vector<TxRequest> requests) { queue_->push_all(std::move(requests)); }
    std::size_t pending_tx_count() const { return queue_->size(); }

private:
    types::Identifier name_;
    EthAddr wallet_;
    std::shared_ptr<PendingTxQueue> queue_;
};

}  // namespace kelvara::sim
