/*
 * Gives SimulationField its equality, hash and written forms, and ObservableSource its debug and
 * written forms. The hash is the SipHash-1-3 of hash_into's feed, taken once in the constructor,
 * so equality can reject most unequal pairs on the stored hash before touching any text. to_value
 * writes one outer map, keyed by the variant name, around the fields: a sequence in the compact
 * form and a map otherwise. from_value reads either layout and also accepts the variant index as
 * the key, and the MessagePack helpers wrap the compact form.
 */
#include "simulator_fields/simulation_field.hpp"

#include <array>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/msgpack.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::fields {

using record::ReadError;
using record::Value;

namespace {

// Ordered as the Variant enum's values 0, 1, 2, so a variant's numeric value indexes its name
// here, both when writing and when reading the index form.
constexpr std::array<std::string_view, 3> kVariantNames = {"BaseField", "ProtocolField", "ActorProtocolField"};

}  // namespace

bool operator==(const SimulationField& a, const SimulationField& b) {
    // Equal names feed equal bytes, so a different hash settles most unequal pairs at once.
    if (a.hash_ != b.hash_ || a.variant() != b.variant()) return false;
    if (!(a.field_ == b.field_)) return false;
    // Equal variants mean b holds a protocol exactly when a does, so dereferencing b's protocol is
    // covered by a's check; the same holds for the actor below.
    if (a.protocol_ && !(*a.protocol_ == *b.protocol_)) return false;
    if (a.actor_ && !(*a.actor_ == *b.actor_)) return false;
    return true;
}

void hash_protocol(SipHasher13& h, const IdentifierOrAddr& protocol) {
    if (const auto* address = protocol.address()) {
        // The tag 0 or 1 keeps an address feed apart from an identifier feed; an address then
        // writes its length 20 and its 20 bytes.
        h.write_u64(0);
        h.write_u64(20);
        const types::EthAddr bytes = address->to_eth_addr();
        h.write(bytes.bytes().data(), bytes.bytes().size());
    } else {
        h.write_u64(1);
        h.write_str(protocol.identifier()->view());
    }
}

void SimulationField::hash_into(SipHasher13& h) const {
    // The variant value comes first, so a BaseField and a ProtocolField over the same field feed
    // different bytes.
    h.write_u64(static_cast<std::uint64_t>(variant()));
    field_.hash_into(h);
    if (protocol_) hash_protocol(h, *protocol_);
    if (actor_) h.write_str(actor_->view());
}

std::uint64_t SimulationField::feed_hash() const {
    SipHasher13 h;
    hash_into(h);
    return h.finish();
}

std::int64_t SimulationField::python_hash() const {
    // CPython reserves -1 as a hash's error value, so a hash that would read -1 is reported as -2,
    // as Python itself does.
    auto value = static_cast<std::int64_t>(hash());
    return value == -1 ? -2 : value;
}

std::string protocol_debug(const IdentifierOrAddr& protocol) { return protocol.debug(); }

std::string SimulationField::debug() const {
    switch (variant()) {
        case Variant::BaseField: return fmt::format("BaseField {{ field: {} }}", field_.debug());
        case Variant::ProtocolField:
            return fmt::format("ProtocolField {{ field: {}, protocol: {} }}", field_.debug(), protocol_debug(*protocol_));
        case Variant::ActorProtocolField:
            return fmt::format("ActorProtocolField {{ field: {}, protocol: {}, actor: {} }}", field_.debug(),
                               protocol_debug(*protocol_), actor_->debug());
    }
    return {};
}

Value SimulationField::to_value(Form form) const {
    const auto index = static_cast<std::size_t>(variant());
    // Compact form pushes the fields in the order field, protocol, actor; otherwise they go into a
    // map keyed by name. Example: a ProtocolField gives {"ProtocolField": [F, P]} or
    // {"ProtocolField": {"field": F, "protocol": P}}.
    Value body = form == Form::Compact ? Value::sequence() : Value::map();
    auto add = [&](std::string_view name, Value v) {
        if (form == Form::Compact) {
            body.push(std::move(v));
        } else {
            body.insert(std::string(name), std::move(v));
        }
    };
    add("field", field_.to_value(form));
    if (protocol_) add("protocol", types::to_value(*protocol_));
    if (actor_) add("actor", types::to_value(*actor_));
    Value out = Value::map();
    out.insert(std::string(kVariantNames[index]), std::move(body));
    return out;
}

SimulationField SimulationField::from_value(const Value& node) {
    record::Variant v;
    // The compact form may name the variant by its index.
    if (node.is_map() && node.entries().size() == 1 && node.entries().front().key.kind() == record::Kind::U64) {
        const Value& key = node.entries().front().key;
        if (key.as_u64() >= kVariantNames.size()) {
            throw std::move(ReadError::invalid_value(record::Unexpected::integer(key.as_u64()), "variant index 0 <= i < 3")
                                .at(key));
        }
        v.node = &node;
        v.index = static_cast<std::size_t>(key.as_u64());
        v.name = kVariantNames[v.index];
        v.content = &node.entries().front().value;
    } else {
        v = record::read_variant(node, "enum SimulationField", kVariantNames);
    }
    const Value& body = v.content_for("struct variant");

    std::optional<DynField> field;
    std::optional<IdentifierOrAddr> protocol;
    std::optional<Identifier> actor;
    record::RecordReader reader(body, fmt::format("struct variant SimulationField::{}", v.name));
    using Presence = record::RecordReader::Presence;
    reader.field("field", [&](const Value& f) { field = read_dyn_field(f); }, Presence::Required);
    // Index 0 reads only "field", index 1 adds "protocol", and index 2 adds "actor"; each of these
    // is required.
    if (v.index >= 1) {
        reader.field("protocol", [&](const Value& p) { protocol = record::decode<IdentifierOrAddr>(p); },
                     Presence::Required);
    }
    if (v.index == 2) {
        reader.field("actor", [&](const Value& a) { actor = record::decode<Identifier>(a); }, Presence::Required);
    }
    reader.read();
    // Rebuilding through the constructor computes the hash afresh from the values read.
    return SimulationField(std::move(*field), std::move(protocol), std::move(actor));
}

std::vector<std::uint8_t> SimulationField::to_msgpack() const { return record::to_msgpack(to_value(Form::Compact)); }

std::expected<SimulationField, ReadError> SimulationField::from_msgpack(std::span<const std::uint8_t> bytes) {
    auto tree = record::parse_msgpack(bytes);
    // Bytes that are not valid MessagePack return the parser's error before any decoding; a tree
    // that decodes to no SimulationField returns try_decode's error.
    if (!tree) return std::unexpected(std::move(tree.error()));
    return record::try_decode<SimulationField>(*tree);
}

// ---- ObservableSource ----

std::string ObservableSource::debug() const {
    switch (variant_) {
        case Variant::Protocol: return fmt::format("Protocol({})", protocol_debug(*protocol_));
        case Variant::Generator: return fmt::format("Generator(GeneratorId({}))", generator_);
        case Variant::BaseField: return "BaseField";
    }
    return {};
}

Value ObservableSource::to_value() const {
    // BaseField carries nothing, so it is written as a bare string; the other two are written as a
    // one-entry map from the variant name to the protocol or the generator index.
    if (variant_ == Variant::BaseField) return Value::string("BaseField");
    Value out = Value::map();
    if (variant_ == Variant::Protocol) {
        out.insert("Protocol", types::to_value(*protocol_));
    } else {
        out.insert("Generator", Value::integer(generator_));
    }
    return out;
}

ObservableSource ObservableSource::from_value(const Value& node) {
    record::Variant v = record::read_variant(node, "enum ObservableSource", {"Protocol", "Generator", "BaseField"});
    switch (v.index) {
        case 0: return protocol(v.newtype<IdentifierOrAddr>());
        case 1: return generator(v.newtype<std::uint64_t>());
        // Any index other than 0 and 1 is BaseField, read as a unit variant.
        default: v.unit(); return base_field();
    }
}

}  // namespace kelvara::fields
