// SimulatorRegistry: turns metric texts into SimulationField values and back.
//
// It holds the parser of one-component names (the base parser), the set of actor names and, for
// every protocol name, the parser of its protocol-level metrics (two components: protocol.symbol)
// and that of its actor-level metrics (three components: actor.protocol.symbol). The registry
// itself never interprets a symbol or its options: it checks the actor and protocol names and hands
// the symbol with the whole parsed text to the responsible parser.
//
// Copies share one set of tables: a copy costs a reference count, so every compiled condition of a
// simulator may keep the registry it was checked with. A change (only while a registry is assembled)
// first takes tables of its own when they are shared, so a change never shows in another copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "composed_identifier/parser.hpp"
#include "record/value.hpp"
#include "simulator_fields/errors.hpp"
#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/observable_registration.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/det_hash.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::fields {

struct ProtocolRegistryEntry {
    std::unique_ptr<FieldParser> actor;     // actor.protocol.symbol
    std::unique_ptr<FieldParser> protocol;  // protocol.symbol

    ProtocolRegistryEntry(std::unique_ptr<FieldParser> actor_parser, std::unique_ptr<FieldParser> protocol_parser)
        : actor(std::move(actor_parser)), protocol(std::move(protocol_parser)) {}
    ProtocolRegistryEntry(const ProtocolRegistryEntry& other);
    ProtocolRegistryEntry& operator=(const ProtocolRegistryEntry& other);
    ProtocolRegistryEntry(ProtocolRegistryEntry&&) noexcept = default;
    ProtocolRegistryEntry& operator=(ProtocolRegistryEntry&&) noexcept = default;

    // "ProtocolRegistryEntry { actor: .., protocol: .. }".
    std::string debug() const;
};

// What one observable registers, asked for one observable at a time while the registry is built.
using RegistrationStep = std::function<std::expected<ObservableRegistration, DynError>()>;

class SimulatorRegistry {
public:
    using Actors = DetHashSet<Identifier>;
    using Parsers = DetHashMap<IdentifierOrAddr, ProtocolRegistryEntry>;

    // An empty registry around a base parser (see default_protocol_parsers in metric_registry.hpp
    // for the starting registry of a simulator).
    explicit SimulatorRegistry(std::unique_ptr<FieldParser> base_parser);
    SimulatorRegistry(const SimulatorRegistry& other) = default;
    SimulatorRegistry& operator=(const SimulatorRegistry& other) = default;
    SimulatorRegistry(SimulatorRegistry&&) noexcept = default;
    SimulatorRegistry& operator=(SimulatorRegistry&&) noexcept = default;

    // ---- resolution ----

    // Metric text to field: the composed-identifier parse (its error kept as is), then
    // resolve_identifier.
    std::expected<SimulationField, FieldError> parse_field(std::string_view text) const;
    // One component: the base parser; two: protocol and symbol; three: actor, protocol and symbol
    // (the actor is checked first); more: InvalidIdentifier with the identifier's text form.
    std::expected<SimulationField, RegistryError> resolve_identifier(const cid::ComposedIdentifier& id) const;
    // The stored actor name equal to the text (exact bytes), or UnknownActor.
    std::expected<Identifier, RegistryError> find_actor(std::string_view text) const;

    struct FoundProtocol {
        const IdentifierOrAddr& key;  // the stored key, not the text looked for
        const ProtocolRegistryEntry& entry;
    };
    // The entry whose key equals the text as a protocol name (addresses by their 20 bytes), or
    // UnknownProtocol with the text (also when the text is no valid name).
    std::expected<FoundProtocol, RegistryError> find_protocol(std::string_view text) const;

    // ---- rendering ----

    // The metric text of a field: the base parser's text; protocol "." text; actor "." protocol "."
    // text. Only fields this registry resolved are sure to render: a field whose protocol is not
    // registered fails with UnknownProtocol, one whose kind the responsible parser does not make
    // with "Parser was switched during runtime".
    std::expected<std::string, FieldError> field_to_string(const SimulationField& field) const;

    // ---- assembly ----

    // Adds a protocol entry; the name must be a valid protocol name that is not present yet
    // (ProtocolAlreadyExists, addresses compared by their 20 bytes).
    std::expected<void, FieldError> insert_protocol(std::string_view name, std::unique_ptr<FieldParser> protocol_parser,
                                                    std::unique_ptr<FieldParser> agent_parser);
    // Adds an actor name; it must be a valid identifier not present yet (ActorAlreadyExists).
    std::expected<void, FieldError> insert_actor(std::string_view name);

    // The starting registry (default_protocol_parsers) merged with the registration of every
    // observable, in order: the actors, then the common tokens (into both reserved parsers), then
    // the protocol entries. The first failure ends the build; nothing of the assembly survives it.
    // Defined with the starting registry in metric_registry.cpp.
    static std::expected<SimulatorRegistry, FieldError> build(std::span<const RegistrationStep> observables);

    // The first parser of the given concrete kind, walking the protocol entries in table order and
    // testing each entry's protocol parser before its actor parser.
    const FieldParser* find_parser_of_kind(const std::type_info& kind) const;
    FieldParser* find_parser_of_kind(const std::type_info& kind);
    template <class P>
    const P* find_reserved_parser() const {
        const FieldParser* p = find_parser_of_kind(typeid(P));
        return p ? p->as<P>() : nullptr;
    }
    template <class P>
    P* find_reserved_parser() {
        FieldParser* p = find_parser_of_kind(typeid(P));
        return p ? p->as<P>() : nullptr;
    }

    const FieldParser& base_parser() const { return *tables_->base_parser; }
    const Actors& actors() const { return tables_->actors; }
    // The same actors in the same order as one array: reading them in turn does not walk the set's
    // nodes (one cache miss each once there are many). Made on first use after a change; holds
    // until the registry changes.
    std::span<const Identifier> actors_in_order() const;
    const Parsers& parsers() const { return tables_->parsers; }
    // Whether the two registries share their tables (one is a copy of the other, neither changed since).
    bool shares_tables_with(const SimulatorRegistry& other) const { return tables_ == other.tables_; }
    // A number no other tables have had, renewed by every change: while it stays the same, so do
    // the actors and the parsers (and where the actors stand in memory).
    std::uint64_t revision() const { return tables_->revision; }

    // "SimulatorRegistry { base_parser: .., actors: {..}, parsers: {..} }".
    std::string debug() const;

    // {"base_parser": B, "actors": [...], "parsers": {"<protocol>": {"actor": Q, "protocol": R}}}.
    record::Value to_value() const;
    // Reads the map form or the sequence [base_parser, actors, parsers]; throws record::ReadError.
    static SimulatorRegistry from_value(const record::Value& node);

private:
    struct Tables {
        std::unique_ptr<FieldParser> base_parser;
        Actors actors;
        Parsers parsers;
        std::uint64_t revision = next_revision();
        // actors_in_order's array, and the revision it was made for (0: none).
        mutable std::mutex order_mutex;
        mutable std::vector<Identifier> actor_order;
        mutable std::uint64_t order_revision = 0;

        Tables(std::unique_ptr<FieldParser> base, Actors a, Parsers p)
            : base_parser(std::move(base)), actors(std::move(a)), parsers(std::move(p)) {}
        // A deep copy: every parser cloned.
        Tables(const Tables& other);
    };

    // The tables for a change: copied first when another registry shares them; a new revision.
    Tables& own();
    static std::uint64_t next_revision();

    std::shared_ptr<Tables> tables_;
};

}  // namespace kelvara::fields
