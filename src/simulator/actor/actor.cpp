/*
 * Holds a simulated actor: its name, wallet, a mutex-guarded queue of pending transaction requests
 * and the metrics it reports, with conversion to and from record values. Metrics start as raw
 * texts (Uninitialized); initialize parses them against the registry into fields (Initialized),
 * and consume then hands those fields out. Each call to next drains the queue and asks to run
 * again after the current block. The queue is held through a shared pointer, so a plain copy of an
 * Actor shares it, while independent_copy gives the copy a queue of its own.
 */
#include "simulator/actor/actor.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::sim {

// ---- queue ----------------------------------------------------------------------------------------

void PendingTxQueue::push(TxRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

void PendingTxQueue::push_all(std::vector<TxRequest> requests) {
    std::lock_guard lock(mutex_);
    requests_.reserve(requests_.size() + requests.size());  // the appends below cannot fail midway
    for (TxRequest& request : requests) requests_.push_back(std::move(request));
}

std::size_t PendingTxQueue::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Copies under the lock for readers that must not drain the queue, such as to_value and
// independent_copy.
std::vector<TxRequest> PendingTxQueue::copy_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Swaps in an empty vector under the lock, so requests pushed afterwards wait for the next take.
std::vector<TxRequest> PendingTxQueue::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
}

// Produces e.g. "[a, b]" from each request's debug text, or "[]" for an empty queue.
std::string PendingTxQueue::debug() const {
    std::lock_guard lock(mutex_);
    std::string out = "[";
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        if (i) out += ", ";
        out += requests_[i].debug_text();
    }
    return out + "]";
}

// ---- metrics --------------------------------------------------------------------------------------

MetricsInitializer MetricsInitializer::from_texts(std::vector<std::string> metric_texts) {
    // An empty text list stays Empty rather than becoming Uninitialized with no texts.
    MetricsInitializer m;
    if (!metric_texts.empty()) {
        m.state_ = Uninitialized{std::make_shared<const std::vector<std::string>>(std::move(metric_texts))};
    }
    return m;
}

// Parses the texts in order; the first failure ends the whole resolution, so either every text
// yields a field or no fields are returned.
std::expected<std::vector<fields::SimulationField>, DynError> resolve_required_metrics(
    std::span<const std::string> metric_texts, const fields::SimulatorRegistry& registry) {
    std::vector<fields::SimulationField> out;
    out.reserve(metric_texts.size());
    for (const std::string& text : metric_texts) {
        auto field = registry.parse_field(text);
        if (!field) {
            // The whole chain: an option's error keeps its reason ("Error in option token:: Symbol …").
            return std::unexpected(DynError::fmt("Failed to parse metric '{}': {}", text, field.error().chain()));
        }
        out.push_back(std::move(*field));
    }
    return out;
}

std::expected<void, DynError> MetricsInitializer::initialize(const fields::SimulatorRegistry& registry) {
    // The state is taken out first, so a failed parse leaves it Empty and its texts are dropped;
    // only an Uninitialized state is parsed.
    auto taken = std::exchange(state_, Empty{});
    const auto* pending = std::get_if<Uninitialized>(&taken);
    if (!pending) return {};
    auto fields = resolve_required_metrics(*pending->metric_texts, registry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    state_ = Initialized{std::move(*fields)};
    return {};
}

std::string MetricsInitializer::debug() const {
    if (std::holds_alternative<Empty>(state_)) return "Empty";
    if (std::holds_alternative<Uninitialized>(state_)) return "Uninitialized(MetricsInitializer(..))";
    std::string out = "Initialized([";
    const auto& fields = std::get<Initialized>(state_).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i].debug();
    }
    return out + "])";
}

// Writes Empty as the string "Empty" and the other states as a one-key map, e.g. {"Uninitialized":
// ["a", "b"]}, or "Initialized" with each field in its readable form.
record::Value MetricsInitializer::to_value() const {
    if (std::holds_alternative<Empty>(state_)) return record::Value::string("Empty");
    record::Value list = record::Value::sequence();
    if (const auto* pending = std::get_if<Uninitialized>(&state_)) {
        for (const std::string& text : *pending->metric_texts) list.push(record::Value::string(text));
        record::Value out = record::Value::map();
        out.insert("Uninitialized", std::move(list));
        return out;
    }
    for (const auto& field : std::get<Initialized>(state_).fields) list.push(field.to_value(fields::Form::Readable));
    record::Value out = record::Value::map();
    out.insert("Initialized", std::move(list));
    return out;
}

// Reads the three shapes written by to_value, with the default branch taking Initialized; an
// Uninitialized with an empty list stays Uninitialized here, unlike from_texts.
MetricsInitializer MetricsInitializer::from_value(const record::Value& node) {
    const record::Variant v =
        record::read_variant(node, "enum MetricsInitializer", {"Empty", "Uninitialized", "Initialized"});
    MetricsInitializer m;
    switch (v.index) {
        case 0: v.unit(); return m;
        case 1: {
            std::vector<std::string> texts;
            for (const record::Value& item : record::read_seq(v.content_for("newtype variant"))) {
                texts.push_back(record::read_string(item));
            }
            m.state_ = Uninitialized{std::make_shared<const std::vector<std::string>>(std::move(texts))};
            return m;
        }
        default: {
            Initialized resolved;
            for (const record::Value& item : record::read_seq(v.content_for("newtype variant"))) {
                resolved.fields.push_back(fields::SimulationField::from_value(item));
            }
            m.state_ = std::move(resolved);
            return m;
        }
    }
}

// ---- actor ----------------------------------------------------------------------------------------

Actor::Actor(types::Identifier name, EthAddr wallet, std::vector<std::string> metric_texts)
    : metrics_(MetricsInitializer::from_texts(std::move(metric_texts))),
      name_(std::move(name)),
      pending_txs_(std::make_shared<PendingTxQueue>()),
      wallet_(wallet) {}

std::string Actor::debug_text() const {
    return fmt::format("Actor {{ name: {}, wallet: {}, metrics: {}, pending_txs: {} }}", name_.debug(),
                       wallet_.debug(), metrics_.debug(), pending_txs_->debug());
}

// The copy constructor shares the queue pointer, so the copy gets a new queue filled with
// independent copies of each request, and later pushes to either actor stay apart.
Actor Actor::independent_copy() const {
    Actor copy(*this);
    copy.pending_txs_ = std::make_shared<PendingTxQueue>();
    std::vector<TxRequest> requests;
    for (const TxRequest& request : pending_txs_->copy_requests()) requests.push_back(request.independent_copy());
    copy.pending_txs_->push_all(std::move(requests));
    return copy;
}

record::Value Actor::to_value() const {
    record::Value out = record::Value::map();
    out.insert("name", types::to_value(name_));
    out.insert("wallet", types::to_value(wallet_));
    out.insert("metrics", metrics_.to_value());
    record::Value pending = record::Value::sequence();
    // pending_txs is a snapshot of the queue at the time of the call; the queue itself is left as
    // it was.
    for (const TxRequest& request : pending_txs_->copy_requests()) pending.push(request.to_value());
    out.insert("pending_txs", std::move(pending));
    return out;
}

Actor Actor::from_value(const record::Value& node) {
    using Presence = record::RecordReader::Presence;
    // Filled from a callback, hence the optional; it is dereferenced below, relying on the field
    // being Required.
    std::optional<types::Identifier> name;
    EthAddr wallet;
    MetricsInitializer metrics;
    std::vector<TxRequest> pending;
    record::RecordReader(node, "struct Actor")
        .field("name", [&](const record::Value& v) { name = record::decode<types::Identifier>(v); },
               Presence::Required)
        .required("wallet", wallet)
        .field("metrics", [&](const record::Value& v) { metrics = MetricsInitializer::from_value(v); },
               Presence::Defaulted)
        .field(
            "pending_txs",
            [&](const record::Value& v) {
                // Starts from an empty list each time this callback runs.
                pending.clear();
                for (const record::Value& item : record::read_seq(v)) pending.push_back(TxRequest::from_value(item));
            },
            Presence::Defaulted)
        // The metrics and the queue joined the saved form later: a short array counts name and wallet.
        .counted_fields(2)
        .read();
    // Built without metric texts, so the metrics start Empty with a new queue; both are then
    // replaced by what was read.
    Actor actor(std::move(*name), wallet);
    actor.metrics_ = std::move(metrics);
    actor.pending_txs_->push_all(std::move(pending));
    return actor;
}

// Hands over every queued request and asks to be called again after the current block; the shared
// state, incoming requests and observer outputs are not used.
std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> Actor::next(SimulationClock clock, SharedState&,
                                                                                 std::span<const TxRequest>,
                                                                                 const ObserverOutputs&) {
    return WithNextBlock<std::vector<TxRequest>>{take_pending_txs(), NextBlock::after(clock.current_block())};
}

// Resolves the metric texts against the registry's inner simulator registry.
std::expected<void, DynError> Actor::initialize(const fields::MetricRegistry& registry, const Instant&) {
    return metrics_.initialize(registry.registry);
}

// With no resolved fields (not initialized, or none asked for) returns a default-built result with
// no fields; otherwise returns the fields and asks to be called again after the current block.
std::expected<WithNextBlock<FieldSet>, DynError> Actor::consume(const fields::MetricRegistry&,
                                                                SimulationClock clock) const {
    const auto* resolved = metrics_.initialized();
    if (!resolved || resolved->fields.empty()) return WithNextBlock<FieldSet>{};
    return WithNextBlock<FieldSet>{FieldSet(resolved->fields.begin(), resolved->fields.end()),
                                   NextBlock::after(clock.current_block())};
}

}  // namespace kelvara::sim
