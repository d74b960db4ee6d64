// The two registries of named implementations: field kinds ("Field") and field parsers
// ("FieldParser"). Each implementation registers {name, reader} once, by an explicit call at
// module start (register_field_components in register.hpp for the kinds of this component); a
// reader builds the object from the implementation's own written form and throws
// record::ReadError when it cannot.
//
// A name registered twice stays in its table but disabled: reading that name fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "simulator_fields/field_parser.hpp"

namespace kelvara::fields {

using FieldReader = std::function<DynField(const record::Value&)>;
using ParserReader = std::function<std::unique_ptr<FieldParser>(const record::Value&)>;

void register_field_kind(std::string name, FieldReader reader);
void register_field_parser(std::string name, ParserReader reader);

// The usable registered names, in name order.
std::vector<std::string> field_kind_names();
std::vector<std::string> field_parser_names();

// Reads a field in its kind form (a one-entry map from the kind name to the kind's form).
// Unknown names fail with the unknown-variant message listing the registered kind names.
DynField read_dyn_field(const record::Value& node);
// Reads a parser in its parser form.
std::unique_ptr<FieldParser> read_field_parser(const record::Value& node);

}  // namespace kelvara::fields
