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

std::vector<TxRequest> PendingTxQueue::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
}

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
    MetricsInitializer m;
    if (!metric_texts.empty()) {
        m.state_ = Uninitialized{std::make_shared<const std::vector<std::string>>(std::move(metric_texts))};
    }
    return m;
}

std::expected<std::vector<fields::SimulationField>, DynError> resolve_required_metrics(
    std::span<const std::string> metric_texts, const fields::SimulatorRegistry& registry) {
    std::vector<fields::SimulationField> out;
    out.reserve(metric_texts.size());
    for (const std::string& text : metric_texts) {
        auto field = registry.parse_field(text);
        if (!field) {
            return std::unexpected(DynError::fmt("Failed to parse metric '{}': {}", text, field.error().message()));
        }
        out.push_back(std::move(*field));
    }
    return out;
}

std::expected<void, DynError> MetricsInitializer::initialize(const fields::SimulatorRegistry& registry) {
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

// ---- actor ----------------------------------------------------------------------------------------

Actor::Actor(types::Identifier name, EthAddr wallet, std::vector<std::string> metric_texts)
    : metrics_(MetricsInitializer::from_texts(std::move(metric_texts))),
      name_(std::move(name)),
      pending_txs_(std::make_shared<PendingTxQueue>()),
      wallet_(wallet) {}

std::string Actor::debug_text() const {
    return fmt::format("Actor {{ name: {}, wallet: {}, metrics: {}, pending_txs: {} }}", name_.debug(),
                       wallet_.lower_hex(), metrics_.debug(), pending_txs_->debug());
}

record::Value Actor::to_value() const {
    record::Value out = record::Value::map();
    out.insert("name", types::to_value(name_));
    out.insert("wallet", sim::to_value(wallet_));
    return out;
}

Actor Actor::from_value(const record::Value& node) {
    std::optional<types::Identifier> name;
    EthAddr wallet;
    record::RecordReader(node, "struct Actor")
        .field("name", [&](const record::Value& v) { name = record::decode<types::Identifier>(v); },
               record::RecordReader::Presence::Required)
        .required("wallet", wallet)
        .read();
    return Actor(std::move(*name), wallet);
}

std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> Actor::next(SimulationClock clock, SharedState&,
                                                                                 std::span<const TxRequest>,
                                                                                 const ObserverOutputs&) {
    return WithNextBlock<std::vector<TxRequest>>{take_pending_txs(), NextBlock::after(clock.current_block())};
}

std::expected<void, DynError> Actor::initialize(const fields::MetricRegistry& registry, const Instant&) {
    return metrics_.initialize(registry.registry);
}

std::expected<WithNextBlock<FieldSet>, DynError> Actor::consume(const fields::MetricRegistry&,
                                                                SimulationClock clock) const {
    const auto* resolved = metrics_.initialized();
    if (!resolved || resolved->fields.empty()) return WithNextBlock<FieldSet>{};
    return WithNextBlock<FieldSet>{FieldSet(resolved->fields.begin(), resolved->fields.end()),
                                   NextBlock::after(clock.current_block())};
}

}  // namespace kelvara::sim
