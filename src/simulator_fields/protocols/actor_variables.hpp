// Actor variables: named values of one actor, reached as actor.variables.name. The parser knows
// each actor's variable names; it exists only when a stored registry is read back.
//
// Written forms: ActorVariable as the variable's name (read also from a one-element sequence);
// ActorVariableParser as {"variables": {actor: [names]}} (actors and names in name order).
#pragma once

#include <map>
#include <set>
#include <string_view>

#include "simulator_fields/field_parser.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::fields {

class ActorVariable final : public FieldKind<ActorVariable> {
public:
    static constexpr std::string_view kKindName = "ActorVariable";

    explicit ActorVariable(types::Identifier name) : name_(std::move(name)) {}
    const types::Identifier& name() const { return name_; }

    friend bool operator==(const ActorVariable& a, const ActorVariable& b) { return a.name_ == b.name_; }
    void hash_into(SipHasher13& h) const override { h.write_str(name_.view()); }
    std::string debug() const override;
    record::Value to_value(Form form) const override;
    static ActorVariable from_value(const record::Value& node);

private:
    types::Identifier name_;
};

class ActorVariableParser final : public FieldParserKind<ActorVariableParser> {
public:
    static constexpr std::string_view kKindName = "ActorVariableParser";
    using Variables = std::map<types::Identifier, std::set<types::Identifier>>;

    explicit ActorVariableParser(Variables variables = {}) : variables_(std::move(variables)) {}
    const Variables& variables() const { return variables_; }

    // Reads the whole identifier: no options, exactly actor.variables.name, a variable the actor has.
    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    // The variable's name.
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
    std::string debug() const override;
    record::Value to_value() const override;
    static ActorVariableParser from_value(const record::Value& node);

private:
    Variables variables_;
};

inline constexpr std::string_view kActorVariableParserChanged = "Parser has been changed during runtime";

}  // namespace kelvara::fields
