// SimulationField: the name of one observable value: a global value (BaseField), a protocol's value
// (ProtocolField) or an actor's value in a protocol (ActorProtocolField). Compared and hashed, never
// ordered; copies share the field value and the texts. The hash is computed once, when the name is
// made, and travels with its copies: hash maps keyed by names never feed the texts again.
//
// Written forms: the JSON form {"ProtocolField":{"field":F,"protocol":P}} (fields keyed by name),
// and the compact form of a pickled metric name {"ProtocolField":[F,P]} (fields in declaration
// order), F being the field's kind form. Both readers take either layout of the variant's fields,
// and the variant key may also be its index (0, 1, 2).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/read_error.hpp"
#include "record/value.hpp"
#include "simulator_fields/field_parser.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "support/det_hash.hpp"
#include "support/siphash.hpp"

namespace kelvara::fields {

using types::Identifier;
using types::IdentifierOrAddr;

class SimulationField {
public:
    enum class Variant : std::uint8_t { BaseField = 0, ProtocolField = 1, ActorProtocolField = 2 };

    static SimulationField base(DynField field) { return SimulationField(std::move(field), std::nullopt, std::nullopt); }
    static SimulationField protocol_field(DynField field, IdentifierOrAddr protocol) {
        return SimulationField(std::move(field), std::move(protocol), std::nullopt);
    }
    static SimulationField actor_protocol_field(DynField field, IdentifierOrAddr protocol, Identifier actor) {
        return SimulationField(std::move(field), std::move(protocol), std::move(actor));
    }

    Variant variant() const {
        return actor_ ? Variant::ActorProtocolField : protocol_ ? Variant::ProtocolField : Variant::BaseField;
    }
    const DynField& field() const { return field_; }
    // None for a BaseField.
    const IdentifierOrAddr* protocol() const { return protocol_ ? &*protocol_ : nullptr; }
    // None unless an ActorProtocolField.
    const Identifier* actor() const { return actor_ ? &*actor_ : nullptr; }

    // Variant, then field, then protocol (addresses by their 20 bytes), then actor.
    friend bool operator==(const SimulationField& a, const SimulationField& b);

    // The hash feed: the variant index (8 bytes), the field's own feed, the protocol (its variant
    // index, then the identifier's bytes and 0xFF, or the length 20 and the 20 address bytes) and
    // the actor's bytes and 0xFF.
    void hash_into(SipHasher13& h) const;
    // SipHash-1-3 with zero keys of the feed (computed when the name was made).
    std::uint64_t hash() const { return hash_; }
    // The hash as Python reports it for a metric name: signed, with -1 made -2.
    std::int64_t python_hash() const;
    void det_hash(DetHasher& h) const { h.write_u64(hash_); }

    // "ProtocolField { field: DynField(...), protocol: Identifier(...) }".
    std::string debug() const;

    record::Value to_value(Form form) const;
    // Reads either written form; throws record::ReadError.
    static SimulationField from_value(const record::Value& node);

    // The MessagePack bytes of the compact form (what a pickled metric name carries), and back.
    std::vector<std::uint8_t> to_msgpack() const;
    static std::expected<SimulationField, record::ReadError> from_msgpack(std::span<const std::uint8_t> bytes);

private:
    SimulationField(DynField field, std::optional<IdentifierOrAddr> protocol, std::optional<Identifier> actor)
        : field_(std::move(field)), protocol_(std::move(protocol)), actor_(std::move(actor)), hash_(feed_hash()) {}

    // SipHash-1-3 of hash_into's feed.
    std::uint64_t feed_hash() const;

    DynField field_;
    std::optional<IdentifierOrAddr> protocol_;
    std::optional<Identifier> actor_;
    std::uint64_t hash_;
};

// The debug form of a protocol name: "Identifier(...)" or "Address(...)" around the value's own.
std::string protocol_debug(const IdentifierOrAddr& protocol);
// The hash feed of a protocol name.
void hash_protocol(SipHasher13& h, const IdentifierOrAddr& protocol);

// Where observed values come from: a protocol, a transaction generator (its index among the
// simulator's generators) or the simulator's own global values.
class ObservableSource {
public:
    enum class Variant : std::uint8_t { Protocol, Generator, BaseField };

    static ObservableSource protocol(IdentifierOrAddr id) { return ObservableSource(std::move(id)); }
    static ObservableSource generator(std::uint64_t index) { return ObservableSource(index); }
    static ObservableSource base_field() { return ObservableSource(); }

    Variant variant() const { return variant_; }
    const IdentifierOrAddr* protocol_id() const { return protocol_ ? &*protocol_ : nullptr; }
    std::uint64_t generator_index() const { return generator_; }

    friend bool operator==(const ObservableSource&, const ObservableSource&) = default;
    // "Protocol(Identifier(...))", "Generator(GeneratorId(3))", "BaseField".
    std::string debug() const;
    // {"Protocol":P}, {"Generator":N} or "BaseField".
    record::Value to_value() const;
    static ObservableSource from_value(const record::Value& node);

private:
    ObservableSource() : variant_(Variant::BaseField) {}
    explicit ObservableSource(IdentifierOrAddr id) : variant_(Variant::Protocol), protocol_(std::move(id)) {}
    explicit ObservableSource(std::uint64_t index) : variant_(Variant::Generator), generator_(index) {}

    Variant variant_;
    std::optional<IdentifierOrAddr> protocol_;
    std::uint64_t generator_ = 0;
};

}  // namespace kelvara::fields
