/*
 * Holds the process-wide slot for the market-data context, the protocol-state lookups of the
 * shared state and its transaction view, the builder that gathers a shared state before the
 * simulator exists, and the debug, written and read forms of the state. The context getter is
 * guarded by a mutex but called outside it. Reading goes through a field reader that fills one
 * optional per member. It then checks that every protocol sits under its own id with a state of
 * its kind before the state is assembled. from_json turns a thrown ReadError into an error result,
 * and to_value writes protocols in key order so that equal states give equal text.
 */
#include "simulator/shared_state/shared_state.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/spot/forms.hpp"
#include "simulator_types/forms.hpp"
#include "support/debug_join.hpp"

namespace kelvara::sim {

using record::ReadError;
using record::Value;

// ---- market-data context ------------------------------------------------------------------------

namespace {
// Guards only g_context_getter; the getter itself runs without it.
std::mutex g_context_mutex;
// Empty until install_market_data_context is called, which makes market_data_context fail.
MarketDataContextGetter g_context_getter;
}  // namespace

// Replaces any earlier getter; calls already past their copy of the old getter keep using it.
void install_market_data_context(MarketDataContextGetter getter) {
    std::lock_guard lock(g_context_mutex);
    g_context_getter = std::move(getter);
}

std::expected<std::shared_ptr<MarketDataContext>, DynError> market_data_context() {
    // Copied under the lock and called after it is released, so a slow getter does not block
    // installs and a getter that asks for the context again does not deadlock.
    MarketDataContextGetter getter;
    {
        std::lock_guard lock(g_context_mutex);
        getter = g_context_getter;
    }
    // An empty std::function means nothing was installed; the getter's own failure is passed on
    // unchanged below.
    if (!getter) return std::unexpected(DynError("the market-data context is not available"));
    return getter();
}

// ---- lookups ------------------------------------------------------------------------------------

DynError detail::missing_protocol_state() { return DynError(std::string(kMissingProtocolState)); }

std::expected<const ProtocolState*, DynError> SharedState::protocol_state(const Protocol& protocol) const {
    // Keyed by the protocol's own id, so a protocol that is not in the simulator gets the
    // kMissingProtocolState error rather than another protocol's state.
    auto it = protocol_states.find(protocol.id());
    if (it == protocol_states.end()) return std::unexpected(detail::missing_protocol_state());
    // Points into protocol_states; it is only good while that entry stays in the map.
    return &it->second.get();
}

std::expected<revertible::Revertible<ProtocolStateBox>, DynError> SharedStateCtx::protocol_state_mut(
    const Protocol& protocol) {
    // The handle comes from the transaction's recording view, so writes through it can be undone
    // with the rest of the transaction.
    auto handle = protocol_states.get_mut(protocol.id());
    if (!handle) return std::unexpected(detail::missing_protocol_state());
    return std::move(*handle);
}

// ---- builder ------------------------------------------------------------------------------------

std::expected<SharedStateBuilder, DynError> SharedStateBuilder::create(spot::SpotOracleBuilder&& spot_oracle_builder) {
    // A runtime failure is fatal here, but a missing context is not: the builder just gets a null
    // tarvix_client. Returning before the construction leaves the caller's spot-oracle builder
    // unmoved.
    auto runtime = runtime::global_runtime();
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto context = market_data_context();
    return SharedStateBuilder{std::move(spot_oracle_builder), AddressBook{}, std::move(*runtime), ProtocolStates{},
                              Protocols{}, context ? std::move(*context) : nullptr};
}

SharedStateBuilder SharedStateBuilder::clone() const {
    Protocols copied;
    // Protocols are owned boxes, so each one is cloned; the other members are copied by value,
    // which shares the context pointer.
    for (const auto& [id, protocol] : protocols) copied.emplace(id, protocol->clone_box());
    return SharedStateBuilder{spot_oracle_builder, address_book, runtime, protocol_states, std::move(copied), tarvix_client};
}

// Called on an rvalue; if the oracle fails to build, the other members are still in the builder,
// but its spot-oracle builder has been moved from.
std::expected<SharedState, spot::SpotValidationError> SharedStateBuilder::build(fields::MetricRegistry registry) && {
    auto oracle = std::move(spot_oracle_builder).build();
    if (!oracle) return std::unexpected(std::move(oracle.error()));
    // The state starts with empty journals of its own.
    return SharedState{std::move(address_book), std::move(protocol_states), std::move(protocols),
                       std::move(runtime),      std::move(tarvix_client),   std::move(registry),
                       std::move(*oracle),      TxJournals{}};
}

// ---- written form -------------------------------------------------------------------------------

namespace {

// "{name} { address_book: .., protocol_states: {..}, protocols: {..}, runtime: .., tarvix_client:
// Some(TarvixDataSource\n) or None, registry: .., spot_oracle: SpotOracle { .. } }" of a state or of a
// view of one; the market-data context shows its name and a line break, none of its content.
std::string state_debug(std::string_view name, const AddressBook& address_book, const ProtocolStates& protocol_states,
                        const Protocols& protocols, const StateRuntime& runtime,
                        const std::shared_ptr<MarketDataContext>& tarvix_client, const fields::MetricRegistry& registry,
                        const spot::SpotOracle& spot_oracle) {
    // Serves both maps: the key goes through protocol_debug and the value is reached through its
    // box or owning pointer.
    const auto entry_debug = [](const auto& entry) {
        return fields::protocol_debug(entry.first) + ": " + entry.second->debug_text();
    };
    std::string out = fmt::format("{} {{ address_book: {}, protocol_states: {{", name, address_book.debug());
    append_debug_join(out, protocol_states, entry_debug);
    out += "}, protocols: {";
    append_debug_join(out, protocols, entry_debug);
    out += "}, runtime: " + runtime.debug();
    // Only whether a context is held is shown, never its content.
    out += tarvix_client ? ", tarvix_client: Some(TarvixDataSource\n)" : ", tarvix_client: None";
    out += ", registry: " + registry.debug() + ", spot_oracle: " + spot_oracle.debug() + " }";
    return out;
}

}  // namespace

std::string SharedState::debug() const {
    return state_debug("SharedState", address_book, protocol_states, protocols, runtime, tarvix_client, registry,
                       spot_oracle);
}

std::string SharedStateRef::debug() const {
    return state_debug("SharedStateRef", address_book, protocol_states, protocols, runtime, tarvix_client, registry,
                       spot_oracle);
}

// The recording handles are read through get(), so the text shows the address book and states as
// the transaction has left them so far.
std::string SharedStateCtx::debug() const {
    return state_debug("SharedStateCtx", address_book.get(), protocol_states.get(), protocols, runtime, tarvix_client,
                       registry, spot_oracle);
}

Value SharedState::to_value() const {
    // In id order, as the protocol states: the same state is written as the same text.
    Value protocols_value = Value::map();
    // Sorted by view(); the protocol states are written in id order by write_protocol_states.
    const auto by_text = [](const types::IdentifierOrAddr& id) { return id.view(); };
    for (const auto* e : entries_in_key_order(protocols, by_text)) {
        // Each protocol is written in its registered form, so reading can find its kind again
        // through protocol_registry.
        protocols_value.insert(e->first.str(), write_registered(*e->second));
    }
    Value out = Value::map();
    out.insert("address_book", sim::to_value(address_book));
    out.insert("protocol_states", write_protocol_states(protocol_states));
    out.insert("protocols", std::move(protocols_value));
    // A fixed marker only; from_value ignores the text and takes the reading process's runtime.
    out.insert("runtime", Value::string("StateRuntime"));
    out.insert("tarvix_client", tarvix_client ? Value::string("TarvixDataSource") : Value::null());
    out.insert("registry", registry.to_value());
    out.insert("spot_oracle", spot::to_value(spot_oracle));
    return out;
}

std::string SharedState::to_json() const { return record::to_json_string(to_value()); }

namespace {

// Every protocol read is stored under its own id and has a state of the kind it creates, as the
// builder makes them; a text that breaks this is refused here rather than failing every later step.
// Checked in key order, so that the first fault named is the same for every reading.
void check_protocols_have_their_states(const Protocols& protocols, const ProtocolStates& states,
                                       const std::vector<std::pair<types::IdentifierOrAddr, const Value*>>& nodes) {
    // This is a linear scan. Since the reading below keeps the last duplicate key through
    // insert_or_assign, the node picked here is the one whose protocol was actually kept, and the
    // error points at it.
    auto node_of = [&nodes](const types::IdentifierOrAddr& key) -> const Value* {
        const Value* found = nullptr;
        for (const auto& [id, node] : nodes) {
            if (id == key) found = node;  // the last entry of a key is the one kept
        }
        return found;
    };
    // Always throws. The node's position is attached when one was recorded for the key.
    auto fail = [&](const types::IdentifierOrAddr& key, std::string text) {
        ReadError error = ReadError::custom(std::move(text));
        if (const Value* node = node_of(key)) error.at(*node);
        throw std::move(error);
    };
    const auto by_text = [](const types::IdentifierOrAddr& id) { return id.str(); };
    // Sorted by str(); with faults under "a" and "b", the error always names "a".
    for (const auto* entry : entries_in_key_order(protocols, by_text)) {
        const types::IdentifierOrAddr& key = entry->first;
        const Protocol& protocol = *entry->second;
        // For example, a protocol stored under key `x` whose id() is `y` is refused with "the
        // protocol stored under `x` has the id `y`".
        if (!(protocol.id() == key)) {
            fail(key, fmt::format("the protocol stored under `{}` has the id `{}`", key.str(), protocol.id().str()));
        }
        auto state = states.find(key);
        // fail throws, so the state is dereferenced below only when the entry exists.
        if (state == states.end()) fail(key, fmt::format("protocol `{}` has no state", key.str()));
        // A fresh initial state is built only to compare its kind with the stored one.
        const auto expected = protocol.initial_state();
        if (state->second.get().type() != expected->type()) {
            fail(key, fmt::format("the state of protocol `{}` is of the kind {}, the protocol keeps {}", key.str(),
                                  state->second.get().registered_name(), expected->registered_name()));
        }
    }
}

}  // namespace

SharedState SharedState::from_value(const Value& node) {
    // These stay empty until their field is read; the dereferences at the end rely on the reader
    // refusing a record that lacks a Required field.
    std::optional<AddressBook> address_book;
    ProtocolStates states;
    Protocols protocols;
    std::optional<StateRuntime> runtime;
    std::shared_ptr<MarketDataContext> tarvix_client;
    std::optional<fields::MetricRegistry> registry;
    std::optional<spot::SpotOracle> oracle;
    // These point into `node`, so they are only used before this function returns.
    std::vector<std::pair<types::IdentifierOrAddr, const Value*>> protocol_nodes;  // where each was read
    using Presence = record::RecordReader::Presence;
    record::RecordReader(node, "struct SharedState")
        .field("address_book", [&](const Value& v) { address_book = record::decode<AddressBook>(v); },
               Presence::Required)
        .field("protocol_states", [&](const Value& v) { states = read_protocol_states(v); }, Presence::Required)
        .field(
            "protocols",
            [&](const Value& v) {
                // Cleared so that the map and the node list hold exactly the entries of the value
                // read.
                protocols.clear();
                protocol_nodes.clear();
                for (const auto& entry : record::read_map(v, "a map of protocols")) {
                    auto id = record::decode<types::IdentifierOrAddr>(entry.key);
                    protocol_nodes.emplace_back(id, &entry.value);
                    // A repeated id overwrites the earlier protocol, and both nodes stay listed.
                    protocols.insert_or_assign(std::move(id), protocol_registry().read(entry.value));
                }
            },
            Presence::Required)
        .field(
            "runtime",
            [&](const Value& v) {
                // The value must still be a string even though its text is discarded.
                record::read_string(v);  // the text itself is not used
                auto handle = runtime::global_runtime();
                // The runtime's failure is reported as a read error at this field's position.
                if (!handle) throw std::move(ReadError::custom(handle.error().message()).at(v));
                runtime = std::move(*handle);
            },
            Presence::Required)
        .field(
            "tarvix_client",
            [&](const Value& v) {
                // Null means no context. Any string asks this process for its context, and its
                // absence fails the read, unlike SharedStateBuilder::create, which tolerates it.
                if (v.is_null()) {
                    tarvix_client = nullptr;
                    return;
                }
                record::read_string(v, "a string or null");
                auto context = market_data_context();
                if (!context) throw std::move(ReadError::custom(context.error().message()).at(v));
                tarvix_client = std::move(*context);
            },
            Presence::Optional)
        .field("registry", [&](const Value& v) { registry = fields::MetricRegistry::from_value(v); },
               Presence::Required)
        .field("spot_oracle", [&](const Value& v) { oracle = record::decode<spot::SpotOracle>(v); }, Presence::Required)
        .read();
    // Run after all fields, because members may come in any order and both maps must be complete
    // first.
    check_protocols_have_their_states(protocols, states, protocol_nodes);
    // The journals start empty, as in build.
    return SharedState{std::move(*address_book), std::move(states),    std::move(protocols), std::move(*runtime),
                       std::move(tarvix_client), std::move(*registry), std::move(*oracle),
                       TxJournals{}};
}

std::expected<SharedState, ReadError> SharedState::from_json(std::string_view text) {
    // A parse error is returned as it is, without going through from_value.
    auto tree = record::parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    try {
        return from_value(*tree);
    } catch (const ReadError& e) {
        return std::unexpected(e);
    }
}

}  // namespace kelvara::sim
