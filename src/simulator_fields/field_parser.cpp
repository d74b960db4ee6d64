/*
 * Holds the out-of-line parts of DynField and FieldParser: the non-null check and the debug and
 * written forms of a DynField, a parser's field text returned as a new string, and a parser's
 * written form keyed by its kind name.
 */
#include "simulator_fields/field_parser.hpp"

#include "support/invariant.hpp"

namespace kelvara::fields {

DynField::DynField(std::shared_ptr<const Field> field) : field_(std::move(field)) {
    // The other members dereference field_ without checking, so a null is refused here.
    if (!field_) invariant_failure("DynField made without a field");
}

std::string DynField::debug() const { return "DynField(" + field_->debug() + ")"; }

record::Value DynField::to_value(Form form) const {
    record::Value out = record::Value::map();
    // The kind name is used as the key so that read_dyn_field can choose the reader registered
    // under it.
    out.insert(std::string(field_->kind_name()), field_->to_value(form));
    return out;
}

std::expected<std::string, FieldError> FieldParser::field_to_string(const DynField& field) const {
    std::string out;
    auto written = fmt_field(out, field);
    if (!written) return std::unexpected(std::move(written.error()));
    return out;
}

record::Value parser_to_value(const FieldParser& parser) {
    record::Value out = record::Value::map();
    out.insert(std::string(parser.kind_name()), parser.to_value());
    return out;
}

}  // namespace kelvara::fields
