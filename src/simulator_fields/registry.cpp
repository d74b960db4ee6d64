/*
 * Keeps the actors and protocol parsers a simulation knows, and turns metric texts into
 * SimulationFields and back. The tables sit behind a shared_ptr, so copies of a registry share
 * them until one copy changes something. own() then clones the tables or, if they are held alone,
 * gives them a fresh revision. The cached actor order is rebuilt only when that revision has
 * moved. Every insertion checks for a duplicate before calling own(), so a rejected insertion
 * leaves shared tables untouched.
 */
#include "simulator_fields/registry.hpp"

#include <atomic>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::fields {

using record::Value;

// ---- ProtocolRegistryEntry ----

ProtocolRegistryEntry::ProtocolRegistryEntry(const ProtocolRegistryEntry& other)
    : actor(other.actor->clone()), protocol(other.protocol->clone()) {}

// The copy is made before assignment, so a clone that throws leaves this entry as it was. The self
// check avoids cloning its own parsers.
ProtocolRegistryEntry& ProtocolRegistryEntry::operator=(const ProtocolRegistryEntry& other) {
    if (this != &other) *this = ProtocolRegistryEntry(other);
    return *this;
}

// Writes the actor parser's debug text first, then the protocol parser's.
std::string ProtocolRegistryEntry::debug() const {
    return fmt::format("ProtocolRegistryEntry {{ actor: {}, protocol: {} }}", actor->debug(), protocol->debug());
}

// ---- SimulatorRegistry ----

SimulatorRegistry::Tables::Tables(const Tables& other)
    : base_parser(other.base_parser->clone()), actors(other.actors), parsers(other.parsers) {}

// Starts with no actors and no protocols; only the base parser is set.
SimulatorRegistry::SimulatorRegistry(std::unique_ptr<FieldParser> base_parser)
    : tables_(std::make_shared<Tables>(std::move(base_parser), Actors{}, Parsers{})) {}

// The cache is refreshed under the mutex when its revision differs from the tables' revision. The
// span stays valid until the next refresh.
std::span<const Identifier> SimulatorRegistry::actors_in_order() const {
    const Tables& tables = *tables_;
    std::lock_guard lock(tables.order_mutex);
    if (tables.order_revision != tables.revision) {
        tables.actor_order.assign(tables.actors.begin(), tables.actors.end());
        tables.order_revision = tables.revision;
    }
    return tables.actor_order;
}

SimulatorRegistry::Tables& SimulatorRegistry::own() {
    // Shared tables are cloned, so other registries keep their view; alone-held tables are changed
    // in place under a new revision.
    if (tables_.use_count() != 1) {
        tables_ = std::make_shared<Tables>(*tables_);
    } else {
        // The last other holder may just have let go on another thread: its reads come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        tables_->revision = next_revision();
    }
    return *tables_;
}

// Each call returns a value one above the previous: 1, 2, 3 and so on. A revision number is thus
// not reused by this counter.
std::uint64_t SimulatorRegistry::next_revision() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Identifier syntax errors and resolution errors are both returned as a FieldError.
std::expected<SimulationField, FieldError> SimulatorRegistry::parse_field(std::string_view text) const {
    auto id = cid::parse_composed_identifier(text);
    if (!id) return std::unexpected(FieldError(std::move(id.error())));
    auto field = resolve_identifier(*id);
    if (!field) return std::unexpected(FieldError(std::move(field.error())));
    return *std::move(field);
}

std::expected<SimulationField, RegistryError> SimulatorRegistry::resolve_identifier(
    const cid::ComposedIdentifier& id) const {
    const auto& c = id.components;
    // The number of components picks the parser. One component, such as current_time, goes to the
    // base parser. Two, such as pool_a.total_volume, go to that protocol's parser. Three, such as
    // alice.pool_a.net_position, go to the protocol's actor parser.
    switch (c.size()) {
        case 1: {
            auto field = tables_->base_parser->parse(c[0], id);
            if (!field) return std::unexpected(RegistryError::parse_error(std::move(field.error())));
            return SimulationField::base(*std::move(field));
        }
        case 2: {
            auto found = find_protocol(c[0]);
            if (!found) return std::unexpected(std::move(found.error()));
            auto field = found->entry.protocol->parse(c[1], id);
            if (!field) return std::unexpected(RegistryError::parse_error(std::move(field.error())));
            return SimulationField::protocol_field(*std::move(field), found->key);
        }
        case 3: {
            // The actor is looked up before the protocol, so an unknown actor is reported first.
            auto actor = find_actor(c[0]);
            if (!actor) return std::unexpected(std::move(actor.error()));
            auto found = find_protocol(c[1]);
            if (!found) return std::unexpected(std::move(found.error()));
            auto field = found->entry.actor->parse(c[2], id);
            if (!field) return std::unexpected(RegistryError::parse_error(std::move(field.error())));
            return SimulationField::actor_protocol_field(*std::move(field), found->key, *std::move(actor));
        }
        // Any other component count is rejected.
        default: return std::unexpected(RegistryError::invalid_identifier(id.to_string()));
    }
}

std::expected<Identifier, RegistryError> SimulatorRegistry::find_actor(std::string_view text) const {
    // A text that is not a valid identifier is reported the same way as an unknown actor.
    if (auto name = Identifier::create(text)) {
        if (auto it = tables_->actors.find(*name); it != tables_->actors.end()) return *it;
    }
    return std::unexpected(RegistryError::unknown_actor(text));
}

std::expected<SimulatorRegistry::FoundProtocol, RegistryError> SimulatorRegistry::find_protocol(
    std::string_view text) const {
    // The protocol key may be an identifier or an address; a text that is neither counts as
    // unknown.
    if (auto key = IdentifierOrAddr::from_str(text)) {
        if (auto it = tables_->parsers.find(*key); it != tables_->parsers.end()) return FoundProtocol{it->first, it->second};
    }
    return std::unexpected(RegistryError::unknown_protocol(text));
}

std::expected<std::string, FieldError> SimulatorRegistry::field_to_string(const SimulationField& field) const {
    // A base field is written by the base parser alone, with no prefix.
    if (field.variant() == SimulationField::Variant::BaseField) return tables_->base_parser->field_to_string(field.field());
    const IdentifierOrAddr& protocol = *field.protocol();
    auto it = tables_->parsers.find(protocol);
    if (it == tables_->parsers.end()) return std::unexpected(FieldError(RegistryError::unknown_protocol(protocol.view())));
    std::string out;
    const FieldParser* parser = it->second.protocol.get();
    // An actor field gets the actor name as prefix and uses the protocol's actor parser; for
    // example it is written as alice.pool_a. followed by the field text.
    if (const Identifier* actor = field.actor()) {
        out += actor->view();
        out += '.';
        parser = it->second.actor.get();
    }
    out += protocol.view();
    out += '.';
    if (auto written = parser->fmt_field(out, field.field()); !written) return std::unexpected(std::move(written.error()));
    return out;
}

std::expected<void, FieldError> SimulatorRegistry::insert_protocol(std::string_view name,
                                                                   std::unique_ptr<FieldParser> protocol_parser,
                                                                   std::unique_ptr<FieldParser> agent_parser) {
    auto key = IdentifierOrAddr::from_str(name);
    if (!key) return std::unexpected(FieldError(key.error()));
    // The duplicate is checked on the shared tables, so a rejected insertion neither clones nor
    // bumps the revision.
    if (tables_->parsers.contains(*key)) {
        return std::unexpected(
            FieldError(RegistryInsertError(RegistryInsertError::Kind::ProtocolAlreadyExists, SharedText(name))));
    }
    // The agent parser goes into the entry's actor slot and the protocol parser into its protocol
    // slot.
    own().parsers.emplace(*std::move(key), ProtocolRegistryEntry(std::move(agent_parser), std::move(protocol_parser)));
    return {};
}

std::expected<void, FieldError> SimulatorRegistry::insert_actor(std::string_view name) {
    auto actor = Identifier::create(name);
    if (!actor) return std::unexpected(FieldError(actor.error()));
    if (tables_->actors.contains(*actor)) {
        return std::unexpected(
            FieldError(RegistryInsertError(RegistryInsertError::Kind::ActorAlreadyExists, SharedText(name))));
    }
    own().actors.insert(*std::move(actor));
    return {};
}

// Within an entry the protocol parser is checked before the actor parser. The first match in the
// table's iteration order is returned, or null.
const FieldParser* SimulatorRegistry::find_parser_of_kind(const std::type_info& kind) const {
    for (const auto& [key, entry] : tables_->parsers) {
        const FieldParser& protocol = *entry.protocol;
        const FieldParser& actor = *entry.actor;
        if (typeid(protocol) == kind) return entry.protocol.get();
        if (typeid(actor) == kind) return entry.actor.get();
    }
    return nullptr;
}

FieldParser* SimulatorRegistry::find_parser_of_kind(const std::type_info& kind) {
    // The caller may change the parser found: the tables become this registry's own first.
    own();
    return const_cast<FieldParser*>(std::as_const(*this).find_parser_of_kind(kind));
}

std::string SimulatorRegistry::debug() const {
    std::string actors;
    for (const Identifier& a : tables_->actors) {
        if (!actors.empty()) actors += ", ";
        actors += a.debug();
    }
    std::string parsers;
    for (const auto& [key, entry] : tables_->parsers) {
        if (!parsers.empty()) parsers += ", ";
        parsers += protocol_debug(key) + ": " + entry.debug();
    }
    return fmt::format("SimulatorRegistry {{ base_parser: {}, actors: {{{}}}, parsers: {{{}}} }}", tables_->base_parser->debug(),
                       actors, parsers);
}

Value SimulatorRegistry::to_value() const {
    Value actors = Value::sequence();
    // Actors and protocols are written in key order, so equal registries give equal records.
    // Protocols are ordered by their key's text.
    for (const auto* a : entries_in_key_order(tables_->actors)) actors.push(types::to_value(*a));
    Value parsers = Value::map();
    for (const auto* p : entries_in_key_order(tables_->parsers, [](const IdentifierOrAddr& k) { return k.view(); })) {
        Value e = Value::map();
        e.insert("actor", parser_to_value(*p->second.actor));
        e.insert("protocol", parser_to_value(*p->second.protocol));
        parsers.insert(p->first.str(), std::move(e));
    }
    Value out = Value::map();
    out.insert("base_parser", parser_to_value(*tables_->base_parser));
    out.insert("actors", std::move(actors));
    out.insert("parsers", std::move(parsers));
    return out;
}

// All three keys are required.
SimulatorRegistry SimulatorRegistry::from_value(const Value& node) {
    using Presence = record::RecordReader::Presence;
    std::unique_ptr<FieldParser> base;
    Actors actors;
    Parsers parsers;
    record::RecordReader(node, "struct SimulatorRegistry")
        .field("base_parser", [&](const Value& v) { base = read_field_parser(v); }, Presence::Required)
        .field(
            "actors",
            [&](const Value& v) {
                for (Identifier& a : record::decode<std::vector<Identifier>>(v)) actors.insert(std::move(a));
            },
            Presence::Required)
        .field(
            "parsers",
            [&](const Value& v) {
                for (const record::MapEntry& e : record::read_map(v)) {
                    auto key = record::decode<IdentifierOrAddr>(e.key);
                    std::unique_ptr<FieldParser> actor;
                    std::unique_ptr<FieldParser> protocol;
                    record::RecordReader(e.value, "struct ProtocolRegistryEntry")
                        .field("actor", [&](const Value& p) { actor = read_field_parser(p); }, Presence::Required)
                        .field("protocol", [&](const Value& p) { protocol = read_field_parser(p); }, Presence::Required)
                        .read();
                    // A protocol key that appears twice keeps its later entry.
                    parsers.insert_or_assign(std::move(key), ProtocolRegistryEntry(std::move(actor), std::move(protocol)));
                }
            },
            Presence::Required)
        .read();
    // A fresh registry holds its tables alone, so they are filled directly without own().
    SimulatorRegistry out(std::move(base));
    out.tables_->actors = std::move(actors);
    out.tables_->parsers = std::move(parsers);
    return out;
}

}  // namespace kelvara::fields
