// SharedState: the one body of state every protocol and generator of a simulation shares: the
// address book with every wallet, the protocols and their states, the process-wide runtime and
// market-data handles, the metric registry and the spot oracle.
//
// Lent out for single calls only: generators get the SharedState itself (changes not recorded),
// a protocol executing a transaction a SharedStateCtx (changes recorded for undo, execution.hpp),
// read-only callers a SharedStateRef.
//
// Invariant: `protocol_states` holds one state, of the kind the protocol creates, under every key
// of `protocols`. The builder establishes it; a state read from JSON may break it, and the
// lookups then fail with "protocols should always exist in shared state if they exist in the
// simulator".
//
// Written form (compact JSON, members in this order): {"address_book", "protocol_states" (id text
// to {registered name: state}), "protocols" (the same through the registry "Protocol"), "runtime":
// "StateRuntime", "tarvix_client": "TarvixDataSource" or null, "registry", "spot_oracle"}. Read
// from an object (members in any order, unknown ones skipped, "tarvix_client" may be left out) or
// an array of the seven values; the runtime and the market-data context are those of the reading
// process, whatever the text says.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "record/read_error.hpp"
#include "record/value.hpp"
#include "revertible/handle.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/protocol_state.hpp"
#include "runtime/runtime.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator/spot/oracle.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

using runtime::StateRuntime;

// ---- the process-wide market-data context -----------------------------------------------------------

// The market-data layer's process-wide context (query-cache settings and data source); the engine
// only keeps counted handles of it.
class MarketDataContext {
public:
    virtual ~MarketDataContext() = default;
};

using MarketDataContextGetter = std::function<std::expected<std::shared_ptr<MarketDataContext>, DynError>()>;

// Installed by the market-data layer at module start; the getter creates the context once and
// keeps a creation failure.
void install_market_data_context(MarketDataContextGetter getter);
// A new handle of the context; without an installed getter, the error "the market-data context is
// not available".
std::expected<std::shared_ptr<MarketDataContext>, DynError> market_data_context();

// ---- lookups ----------------------------------------------------------------------------------------

inline constexpr std::string_view kMissingProtocolState =
    "protocols should always exist in shared state if they exist in the simulator";

namespace detail {
DynError missing_protocol_state();
}  // namespace detail

// ---- the state and its views --------------------------------------------------------------------------

// The undo journals of the transaction being executed (execution.cpp), kept with the state so that
// their buffers serve every transaction. A copied or moved state starts with journals of its own.
struct TxJournals {
    revertible::Journal address_book;
    revertible::Journal protocol_states;
    bool in_use = false;  // a transaction is running on them

    TxJournals() = default;
    TxJournals(const TxJournals&) noexcept {}
    TxJournals(TxJournals&&) noexcept {}
    TxJournals& operator=(const TxJournals&) noexcept { return *this; }
    TxJournals& operator=(TxJournals&&) noexcept { return *this; }
};

struct SharedState {
    AddressBook address_book;
    ProtocolStates protocol_states;
    Protocols protocols;
    StateRuntime runtime;
    std::shared_ptr<MarketDataContext> tarvix_client;  // null when the context could not be created
    fields::MetricRegistry registry;
    spot::SpotOracle spot_oracle;
    TxJournals tx_journals;

    // The state of `protocol` (looked up by its id).
    std::expected<const ProtocolState*, DynError> protocol_state(const Protocol& protocol) const;
    // The state of `protocol` as kind T (see state_as).
    template <class T>
    std::expected<const T*, DynError> protocol_state_as(const Protocol& protocol) const;
    // The one protocol of kind P, null when there is none; "Too many elements are matching the
    // query" when there are several.
    template <class P>
    std::expected<const P*, DynError> single_protocol_state_of_type() const;

    // "SharedState { address_book: .., protocol_states: {..}, protocols: {..}, runtime: ..,
    // tarvix_client: Some(TarvixDataSource\n), registry: .., spot_oracle: SpotOracle { .. } }", the
    // market-data context as its name and a line break (trace output only).
    std::string debug() const;

    record::Value to_value() const;
    std::string to_json() const;
    // Throws record::ReadError.
    static SharedState from_value(const record::Value& node);
    static std::expected<SharedState, record::ReadError> from_json(std::string_view text);
};

// A read-only view of a shared state for one call.
class SharedStateRef {
public:
    explicit SharedStateRef(const SharedState& state)
        : address_book(state.address_book),
          protocol_states(state.protocol_states),
          protocols(state.protocols),
          runtime(state.runtime),
          tarvix_client(state.tarvix_client),
          registry(state.registry),
          spot_oracle(state.spot_oracle) {}

    const AddressBook& address_book;
    const ProtocolStates& protocol_states;
    const Protocols& protocols;
    const StateRuntime& runtime;
    const std::shared_ptr<MarketDataContext>& tarvix_client;
    const fields::MetricRegistry& registry;
    const spot::SpotOracle& spot_oracle;

    template <class T>
    std::expected<const T*, DynError> protocol_state_as(const Protocol& protocol) const;

    // "SharedStateRef { … }" with the members of SharedState::debug (trace output only).
    std::string debug() const;
};

// The view of one transaction: the address book and the protocol states through handles that
// record every change into the transaction's journals, the rest for reading.
class SharedStateCtx {
public:
    // `address_book_recorder` records changes of the address book, `protocol_states_recorder`
    // changes of the map of protocol states (root recorders of their journals).
    SharedStateCtx(SharedState& state, const revertible::Recorder& address_book_recorder,
                   const revertible::Recorder& protocol_states_recorder)
        : address_book(state.address_book, address_book_recorder),
          protocol_states(state.protocol_states, protocol_states_recorder),
          protocols(state.protocols),
          runtime(state.runtime),
          tarvix_client(state.tarvix_client),
          registry(state.registry),
          spot_oracle(state.spot_oracle) {}

    revertible::Revertible<AddressBook> address_book;
    revertible::Revertible<ProtocolStates> protocol_states;
    const Protocols& protocols;
    const StateRuntime& runtime;
    const std::shared_ptr<MarketDataContext>& tarvix_client;
    const fields::MetricRegistry& registry;
    const spot::SpotOracle& spot_oracle;

    // A handle of the protocol's state; its changes are recorded under the protocol's id.
    std::expected<revertible::Revertible<ProtocolStateBox>, DynError> protocol_state_mut(const Protocol& protocol);
    // The same handle with the state taken as kind T; undo finds T again through the box, and a
    // state of another kind there is a broken invariant naming T's change type.
    template <class T>
    std::expected<revertible::Revertible<T>, DynError> protocol_state_mut_as(const Protocol& protocol);

    // "SharedStateCtx { … }" with the members of SharedState::debug, the address book and the
    // protocol states as they are now (trace output only).
    std::string debug() const;
};

// ---- the builder ----------------------------------------------------------------------------------------

// What exists of a shared state before the simulator is built.
struct SharedStateBuilder {
    spot::SpotOracleBuilder spot_oracle_builder;
    AddressBook address_book;
    StateRuntime runtime;
    ProtocolStates protocol_states;
    Protocols protocols;
    std::shared_ptr<MarketDataContext> tarvix_client;

    // With the process-wide runtime (its creation failure is returned) and the market-data
    // context when it can be had (none otherwise). The spot-oracle builder is moved from only on
    // success: a failed call leaves it as it was.
    static std::expected<SharedStateBuilder, DynError> create(spot::SpotOracleBuilder&& spot_oracle_builder);
    // A deep copy: every protocol cloned, the runtime and market-data handles shared.
    SharedStateBuilder clone() const;
    // Builds the spot oracle and moves everything into the shared state.
    std::expected<SharedState, spot::SpotValidationError> build(fields::MetricRegistry registry) &&;
};

// ---- template definitions -------------------------------------------------------------------------------

namespace detail {
template <class T>
std::expected<const T*, DynError> state_of_kind(const ProtocolStates& states, const Protocol& protocol) {
    auto it = states.find(protocol.id());
    if (it == states.end()) return std::unexpected(missing_protocol_state());
    const T* typed = it->second.template as<T>();
    if (!typed) return std::unexpected(missing_protocol_state());
    return typed;
}
}  // namespace detail

template <class T>
std::expected<const T*, DynError> SharedState::protocol_state_as(const Protocol& protocol) const {
    return detail::state_of_kind<T>(protocol_states, protocol);
}

template <class P>
std::expected<const P*, DynError> SharedState::single_protocol_state_of_type() const {
    const P* found = nullptr;
    for (const auto& [id, protocol] : protocols) {
        const P* typed = protocol->template as<P>();
        if (!typed) continue;
        if (found) return std::unexpected(DynError("Too many elements are matching the query"));
        found = typed;
    }
    return found;
}

template <class T>
std::expected<const T*, DynError> SharedStateRef::protocol_state_as(const Protocol& protocol) const {
    return detail::state_of_kind<T>(protocol_states, protocol);
}

template <class T>
std::expected<revertible::Revertible<T>, DynError> SharedStateCtx::protocol_state_mut_as(const Protocol& protocol) {
    auto handle = protocol_state_mut(protocol);
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (!handle->get().template as<T>()) return std::unexpected(detail::missing_protocol_state());
    return handle->project([](ProtocolStateBox& box) -> T& {
        T* state = box.template as<T>();
        if (!state) revertible::detail::wrong_change_type(revertible::change_type_name<revertible::ChangeOf<T>>());
        return *state;
    });
}

}  // namespace kelvara::sim
