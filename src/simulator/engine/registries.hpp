// The registries of named implementations: "Protocol", "ProtocolState", "TxGenerator",
// "TxRequestPayload", "FeeModel", "DeviationEstimator" and "TxTransformer". Each maps an implementation's registered name to a reader of its own
// written form; implementations enter by explicit calls at module start (for the engine's own:
// register_engine_components), under the name their `registered_name` returns.
//
// Tagged form of a polymorphic object: a map with exactly one entry, {registered name: the
// object's own form}. Reading fails with the standard texts:
//   not a map                "invalid type: {found}, expected a map with a single key naming an implementation of {Interface}"
//   not exactly one entry    "invalid length {n}, expected a map with a single key naming an implementation of {Interface}"
//   a name nobody registered "unknown variant `{name}`, expected one of `A`, `B`, …" (the registered names)
//   a name registered twice  "the name `{name}` is registered more than once for {Interface}: it is not unique"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/protocol_state.hpp"
#include "simulator/engine/tx_request.hpp"

namespace kelvara::sim {

template <class Interface>
class NamedRegistry {
public:
    using Reader = std::function<std::unique_ptr<Interface>(const record::Value&)>;

    explicit NamedRegistry(std::string interface_name);
    ~NamedRegistry();
    NamedRegistry(const NamedRegistry&) = delete;
    NamedRegistry& operator=(const NamedRegistry&) = delete;

    const std::string& interface_name() const;
    // Registers a reader under `name`; a name registered a second time can no longer be read.
    void add(std::string name, Reader reader);
    // Every registered name, in name order.
    std::vector<std::string> names() const;
    // Reads a tagged form; throws record::ReadError.
    std::unique_ptr<Interface> read(const record::Value& node) const;

private:
    struct Table;
    std::unique_ptr<Table> table_;
};

extern template class NamedRegistry<Protocol>;
extern template class NamedRegistry<ProtocolState>;
extern template class NamedRegistry<TxGenerator>;
extern template class NamedRegistry<TxRequestPayload>;
extern template class NamedRegistry<FeeModel>;
extern template class NamedRegistry<DeviationEstimator>;
extern template class NamedRegistry<TxTransformer>;

// The registries, each built on first use and kept for the life of the process.
NamedRegistry<Protocol>& protocol_registry();
NamedRegistry<ProtocolState>& protocol_state_registry();
NamedRegistry<TxGenerator>& generator_registry();
NamedRegistry<TxRequestPayload>& payload_registry();
NamedRegistry<FeeModel>& fee_model_registry();
NamedRegistry<DeviationEstimator>& estimator_registry();
NamedRegistry<TxTransformer>& tx_transformer_registry();

// {name: content}.
record::Value write_tagged(std::string_view name, record::Value content);
// The tagged form of a registered object (a protocol, state, generator or payload).
template <class T>
record::Value write_registered(const T& object) {
    return write_tagged(object.registered_name(), object.to_value());
}

// Registers a value state type T (see ProtocolStateOf) under T::registered_name, read through
// StateForm<T>.
template <class T>
void register_protocol_state() {
    protocol_state_registry().add(std::string(T::registered_name), [](const record::Value& node) {
        return std::unique_ptr<ProtocolState>(std::make_unique<ProtocolStateOf<T>>(StateForm<T>::from_value(node)));
    });
}

// Registers the engine's own implementations: the protocol state "EmptyState", the payload
// "GenericPayload" and the fee models "GasFeeModel" and "ConstantFeeModel". Further calls do
// nothing.
void register_engine_components();

// The map of protocol states as written: {protocol id text: {registered name: state's form}, …}
// in map order.
record::Value write_protocol_states(const ProtocolStates& states);
// Reads that map: member names parsed as protocol ids, values through the registry
// "ProtocolState"; an id given twice keeps the later state. Any failure fails the whole read
// (record::ReadError).
ProtocolStates read_protocol_states(const record::Value& node);

}  // namespace kelvara::sim
