/*
 * Names the two global fields, current_time and last_update, and parses and writes them as
 * one-component metric texts. A GlobalField holds only its kind. The parser maps the symbol to a
 * kind, refuses any option, and writes the field back as its symbol. Serialization writes the
 * variant name as a plain string and reads it back as a unit variant.
 */
#include "simulator_fields/protocols/global.hpp"

#include "record/decode.hpp"
#include "simulator_fields/field_options.hpp"

namespace kelvara::fields {

std::string_view GlobalField::text() const { return kind_ == Kind::CurrentTime ? "current_time" : "last_update"; }

std::string GlobalField::debug() const { return kind_ == Kind::CurrentTime ? "CurrentTime" : "LastUpdate"; }

record::Value GlobalField::to_value(Form) const { return record::Value::string(debug()); }

GlobalField GlobalField::from_value(const record::Value& node) {
    // The variant index follows the order of this name list, and the cast to Kind below relies on
    // CurrentTime=0 and LastUpdate=1 matching that order.
    record::Variant v = record::read_variant(node, "enum GlobalField", {"CurrentTime", "LastUpdate"});
    // Both variants carry no content, so the node must be a unit variant.
    v.unit();
    return GlobalField(static_cast<Kind>(v.index));
}

std::expected<DynField, FieldError> GlobalFieldParser::parse(std::string_view symbol,
                                                             const cid::ComposedIdentifier& id) const {
    GlobalField::Kind kind;
    if (symbol == "current_time") {
        kind = GlobalField::Kind::CurrentTime;
    } else if (symbol == "last_update") {
        kind = GlobalField::Kind::LastUpdate;
    } else {
        // An unknown symbol is reported before options are looked at.
        return std::unexpected(FieldError(UnknownField{SharedText(symbol)}));
    }
    // A global field takes no option, so any option on the identifier turns into this error.
    if (auto refused = refuse_options(id); !refused) return std::unexpected(FieldError(std::move(refused.error())));
    return DynField::make(GlobalField(kind));
}

std::expected<void, FieldError> GlobalFieldParser::fmt_field(std::string& out, const DynField& field) const {
    const auto* global = field.as<GlobalField>();
    // The field was made by another parser's kind and cannot be written here.
    if (!global) return std::unexpected(FieldError::message_only(std::string(kParserSwitched)));
    out += global->text();
    return {};
}

record::Value GlobalFieldParser::to_value() const { return record::Value::map(); }

GlobalFieldParser GlobalFieldParser::from_value(const record::Value& node) {
    // The record has no keys to read. The parser holds no state, so a default one is returned.
    record::RecordReader(node, "struct GlobalFieldParser").read();
    return {};
}

}  // namespace kelvara::fields
