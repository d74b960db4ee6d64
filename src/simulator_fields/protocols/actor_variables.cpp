/*
 * Implements actor variables and their parser. The parser holds a map from each actor to its set
 * of variable names. parse checks the whole composed identifier against that map and yields an
 * ActorVariable carrying only the variable's name, not the actor; fmt_field writes that name back.
 * to_value and from_value write and read the parser's map, and debug renders it.
 */
#include "simulator_fields/protocols/actor_variables.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_fields/field_options.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::fields {

// Renders as ActorVariable followed by the quoted name in parentheses.
std::string ActorVariable::debug() const { return fmt::format("ActorVariable({})", record::debug_quote(name_.view())); }

record::Value ActorVariable::to_value(Form) const { return record::Value::string(name_.str()); }

ActorVariable ActorVariable::from_value(const record::Value& node) {
    // A sequence must hold the name as its one element; any other node is decoded directly as an
    // Identifier.
    if (node.is_seq()) {
        record::SeqReader seq(node, "tuple struct ActorVariable with 1 element", 1);
        ActorVariable v(seq.next<types::Identifier>());
        seq.finish();
        return v;
    }
    return ActorVariable(record::decode<types::Identifier>(node));
}

std::expected<DynField, FieldError> ActorVariableParser::parse(std::string_view,
                                                               const cid::ComposedIdentifier& id) const {
    if (auto refused = refuse_options(id); !refused) return std::unexpected(FieldError(std::move(refused.error())));
    // "alice.variables.x" passes, while "alice.x" or "alice.variables.x.y" fail with this message.
    if (id.components.size() != 3 || id.components[1] != "variables") {
        return std::unexpected(FieldError::message_only(
            "Actor variable parser only supports three-part identifiers: <actor>.variables.<name>"));
    }
    const std::string_view actor = id.components[0];
    const std::string_view name = id.components[2];
    // The map is scanned linearly and the scan stops at the first matching actor. An unknown actor
    // and an unknown name both end in the same message below.
    for (const auto& [who, names] : variables_) {
        if (who.view() != actor) continue;
        for (const types::Identifier& n : names) {
            // The field takes the stored Identifier n rather than building one from the identifier
            // text.
            if (n.view() == name) return DynField::make(ActorVariable(n));
        }
        break;
    }
    return std::unexpected(FieldError::message_only(fmt::format("Actor {} doesn't possess variable {}", actor, name)));
}

std::expected<void, FieldError> ActorVariableParser::fmt_field(std::string& out, const DynField& field) const {
    const ActorVariable* v = field.as<ActorVariable>();
    if (!v) return std::unexpected(FieldError::message_only(std::string(kActorVariableParserChanged)));
    // Only the name is written, without the actor: the field parsed from alice.variables.x renders
    // as "x".
    out += v->name().view();
    return {};
}

std::string ActorVariableParser::debug() const {
    std::string out = "ActorVariableParser { variables: {";
    bool first_actor = true;
    for (const auto& [actor, names] : variables_) {
        // With names quoted by record::debug_quote, this produces ActorVariableParser { variables:
        // {"alice": {"x", "y"}} }.
        out += fmt::format("{}{}: {{", first_actor ? "" : ", ", record::debug_quote(actor.view()));
        first_actor = false;
        bool first = true;
        for (const auto& n : names) {
            out += (first ? "" : ", ") + record::debug_quote(n.view());
            first = false;
        }
        out += "}";
    }
    return out + "} }";
}

record::Value ActorVariableParser::to_value() const {
    using record::Value;
    Value variables = Value::map();
    // std::map and std::set iterate in key order, so the output is {"variables": {"alice": ["x",
    // "y"]}} with actors and names sorted.
    for (const auto& [actor, names] : variables_) {
        Value list = Value::sequence();
        for (const auto& n : names) list.push(Value::string(n.str()));
        variables.insert(actor.str(), std::move(list));
    }
    Value out = Value::map();
    out.insert("variables", std::move(variables));
    return out;
}

ActorVariableParser ActorVariableParser::from_value(const record::Value& node) {
    Variables variables;
    record::RecordReader(node, "struct ActorVariableParser")
        .field(
            "variables",
            [&](const record::Value& v) {
                for (const record::MapEntry& e : record::read_map(v)) {
                    // operator[] merges two entries for the same actor, the set drops repeated
                    // names, and an actor with an empty list still gets an entry.
                    auto& names = variables[record::decode<types::Identifier>(e.key)];
                    for (const record::Value& n : record::read_seq(e.value)) names.insert(record::decode<types::Identifier>(n));
                }
            },
            record::RecordReader::Presence::Required)
        .read();
    return ActorVariableParser(std::move(variables));
}

}  // namespace kelvara::fields
