/*
 * Implements the named registries declared in the header. Each registry hides a table behind a
 * pointer: an ordered map from name to reader, guarded by a shared mutex, so adds take it
 * exclusively while `names` and `read` share it. `read` checks the tagged form in a fixed order (a
 * map, one entry, a string key, a known name, a unique name) and only then calls the reader. The
 * file also builds the seven process-wide registries, registers the engine's own components once,
 * and writes and reads the map of protocol states.
 */
#include "simulator/engine/registries.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator/engine/fee_models.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/spot/oracle.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::sim {

using record::ReadError;
using record::Unexpected;
using record::Value;

// The mutex is mutable so the const `names` and `read` can lock it. The map is ordered, so
// registered names always come out sorted.
template <class Interface>
struct NamedRegistry<Interface>::Table {
    struct Entry {
        Reader reader;
        // Cleared by a second `add` of the same name. The first reader stays stored, but `read`
        // then refuses the name.
        bool unique = true;
    };
    std::string interface_name;
    mutable std::shared_mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
};

template <class Interface>
NamedRegistry<Interface>::NamedRegistry(std::string interface_name) : table_(std::make_unique<Table>()) {
    table_->interface_name = std::move(interface_name);
}

template <class Interface>
NamedRegistry<Interface>::~NamedRegistry() = default;

template <class Interface>
const std::string& NamedRegistry<Interface>::interface_name() const {
    return table_->interface_name;
}

template <class Interface>
void NamedRegistry<Interface>::add(std::string name, Reader reader) {
    std::unique_lock lock(table_->mutex);
    // A repeated name never replaces the first reader. For example, add("X", r1) then add("X", r2)
    // keeps r1, sets `unique` to false, and any read of {X: …} fails as not unique.
    auto [it, inserted] = table_->entries.try_emplace(std::move(name));
    if (inserted) {
        it->second.reader = std::move(reader);
    } else {
        it->second.unique = false;
    }
}

template <class Interface>
std::vector<std::string> NamedRegistry<Interface>::names() const {
    std::shared_lock lock(table_->mutex);
    std::vector<std::string> out;
    for (const auto& [name, entry] : table_->entries) out.push_back(name);
    return out;
}

template <class Interface>
std::unique_ptr<Interface> NamedRegistry<Interface>::read(const Value& node) const {
    // One shape text serves both the not-a-map error and the wrong-length error.
    const std::string shape = "a map with a single key naming an implementation of " + table_->interface_name;
    if (!node.is_map()) throw std::move(ReadError::invalid_type(Unexpected::of(node), shape).at(node));
    const auto& entries = node.entries();
    if (entries.size() != 1) {
        ReadError e = ReadError::invalid_length(entries.size(), shape);
        throw std::move(record::place_at_extra_entry(e, node));
    }
    const auto& [key, content] = entries.front();
    if (!key.is_string()) {
        throw std::move(
            ReadError::invalid_type(Unexpected::of(key), "the registered name of " + table_->interface_name).at(key));
    }
    const std::string& name = key.as_string();
    // The reader is copied out under the shared lock and called only after the lock is released. A
    // reader that reads nested tagged forms, or that registers names, therefore never runs while
    // this lock is held.
    Reader reader;
    {
        std::shared_lock lock(table_->mutex);
        auto it = table_->entries.find(name);
        if (it == table_->entries.end()) {
            std::vector<std::string_view> known;
            // The known names come from the sorted map, so the "expected one of" list is in name
            // order.
            for (const auto& [n, entry] : table_->entries) known.push_back(n);
            throw std::move(ReadError::unknown_variant(name, known).at(key));
        }
        if (!it->second.unique) {
            throw std::move(ReadError::custom(fmt::format("the name `{}` is registered more than once for {}: it is "
                                                          "not unique",
                                                          name, table_->interface_name))
                                .at(key));
        }
        reader = it->second.reader;
    }
    return reader(content);
}

// The header declares these instantiations `extern`, so this file must instantiate every interface
// it lists.
template class NamedRegistry<Protocol>;
template class NamedRegistry<ProtocolState>;
template class NamedRegistry<TxGenerator>;
template class NamedRegistry<TxRequestPayload>;
template class NamedRegistry<FeeModel>;
template class NamedRegistry<DeviationEstimator>;
template class NamedRegistry<TxTransformer>;

NamedRegistry<Protocol>& protocol_registry() {
    // A function-local static, built on the first call; its initialisation is thread-safe.
    static NamedRegistry<Protocol> registry("Protocol");
    return registry;
}

NamedRegistry<ProtocolState>& protocol_state_registry() {
    static NamedRegistry<ProtocolState> registry("ProtocolState");
    return registry;
}

NamedRegistry<TxGenerator>& generator_registry() {
    static NamedRegistry<TxGenerator> registry("TxGenerator");
    return registry;
}

NamedRegistry<TxRequestPayload>& payload_registry() {
    static NamedRegistry<TxRequestPayload> registry("TxRequestPayload");
    return registry;
}

NamedRegistry<FeeModel>& fee_model_registry() {
    static NamedRegistry<FeeModel> registry("FeeModel");
    return registry;
}

NamedRegistry<DeviationEstimator>& estimator_registry() {
    static NamedRegistry<DeviationEstimator> registry("DeviationEstimator");
    return registry;
}

NamedRegistry<TxTransformer>& tx_transformer_registry() {
    static NamedRegistry<TxTransformer> registry("TxTransformer");
    return registry;
}

Value write_tagged(std::string_view name, Value content) {
    Value out = Value::map();
    out.insert(std::string(name), std::move(content));
    return out;
}

void register_engine_components() {
    static std::once_flag once;
    // Registration must run only once. A second `add` of these names would mark them as not unique
    // and make them unreadable.
    std::call_once(once, [] {
        register_protocol_state<revertible::EmptyState>();
        payload_registry().add(std::string(GenericPayload::kRegisteredName), [](const Value& node) {
            return std::unique_ptr<TxRequestPayload>(std::make_unique<GenericPayload>(GenericPayload::from_value(node)));
        });
        register_fee_models();
    });
}

Value write_protocol_states(const ProtocolStates& states) {
    Value out = Value::map();
    const auto by_text = [](const types::IdentifierOrAddr& id) { return id.view(); };
    // Entries are taken in the order of their id text, so the written map does not depend on the
    // revertible map's own order.
    for (const auto* e : entries_in_key_order(states, by_text)) out.insert(e->first.str(), write_registered(e->second.get()));
    return out;
}

ProtocolStates read_protocol_states(const Value& node) {
    ProtocolStates states;
    for (const auto& entry : record::read_map(node, "a map of protocol states")) {
        auto id = record::decode<types::IdentifierOrAddr>(entry.key);
        // Any error thrown here leaves the function, so no partial map is returned. With
        // insert_or_assign, a repeated id keeps the later state.
        ProtocolStateBox state(protocol_state_registry().read(entry.value));
        states.insert_or_assign(std::move(id), std::move(state));
    }
    return states;
}

// ---- helpers of the interfaces -----------------------------------------------------------------

std::string_view execution_mode_name(ExecutionMode mode) {
    return mode == ExecutionMode::Backtest ? "Backtest" : "Simulation";
}

revertible::EmptyState StateForm<revertible::EmptyState>::from_value(const Value& node) {
    // Throws a ReadError unless the node is null. The unit value carries no data.
    record::read_unit(node, "unit struct EmptyState");
    return {};
}

}  // namespace kelvara::sim
