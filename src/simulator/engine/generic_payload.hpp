// GenericPayload: an action name with named, untyped (JSON) arguments, registered as the payload
// kind "GenericPayload". A protocol reads it into its own typed action through its JSON view
// {"name": name, "args": {...}} (typed_payload_from_json).
//
// Written form (record "GenericPayload"): {"name": identifier, "args": {identifier: value, ...}},
// arguments in insertion order; read from an object (keys in any order, both required, none given
// twice) or an array [name, args].
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "record/value.hpp"
#include "simulator/engine/tx_request.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::sim {

// Arguments in insertion order; putting a name again replaces its value in place. They are held as
// the map value of the written form (identifier texts as string keys), which a protocol reads
// without building it again.
class GenericArgs {
public:
    // Arguments whose keys are strings, each an identifier's text, all distinct (a Python dict's
    // keys once checked), kept in their order as they are.
    static GenericArgs of_distinct(record::Value::Map entries) {
        GenericArgs out;
        out.map_.entries() = std::move(entries);  // the map's own list: no value moved
        return out;
    }

    void insert(types::Identifier name, record::Value value);
    const record::Value* find(std::string_view name) const;
    std::size_t size() const { return map_.entries().size(); }
    bool empty() const { return map_.entries().empty(); }
    // Each entry's key is the string of an identifier.
    const record::Value::Map& entries() const { return map_.entries(); }
    // The arguments as one map value: {identifier: value, ...} in insertion order.
    const record::Value& value() const noexcept { return map_; }

    friend bool operator==(const GenericArgs&, const GenericArgs&) = default;

private:
    record::Value map_ = record::Value::map();
};

class GenericPayload final : public TxRequestPayload {
public:
    static constexpr std::string_view kRegisteredName = "GenericPayload";

    GenericPayload(types::Identifier name, GenericArgs args) : name(std::move(name)), args(std::move(args)) {}

    types::Identifier name;
    GenericArgs args;

    // "GenericPayload { name: Identifier(…), args: {Identifier(…): 1, …} }", values as compact JSON.
    std::string debug_text() const override;
    std::unique_ptr<TxRequestPayload> clone_box() const override { return std::make_unique<GenericPayload>(*this); }
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }

    // Throws record::ReadError.
    static GenericPayload from_value(const record::Value& node);

    friend bool operator==(const GenericPayload& a, const GenericPayload& b) {
        return a.name == b.name && a.args == b.args;
    }
};

}  // namespace kelvara::sim
