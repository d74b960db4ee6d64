// Field parsers over a token whitelist: the parser keeps the whitelist that its fields' token
// positions refer to, is written as {"whitelist": [...]} and shown as
// "{kind} { whitelist: Whitelist([...]) }".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "record/value.hpp"
#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/token_whitelist.hpp"

namespace kelvara::fields {

// "{kind} { whitelist: {whitelist} }".
std::string whitelist_parser_debug(std::string_view kind, const Whitelist& whitelist);
// {"whitelist": [...]}.
record::Value whitelist_parser_value(const Whitelist& whitelist);
// The whitelist of {"whitelist": [...]}, read as "struct {kind}"; throws record::ReadError.
Whitelist read_parser_whitelist(const record::Value& node, std::string_view kind);

// The base of a parser `Derived` (with its kKindName) whose only state is its whitelist.
template <class Derived>
class WhitelistParserKind : public FieldParserKind<Derived> {
public:
    WhitelistParserKind() = default;
    explicit WhitelistParserKind(Whitelist whitelist) : whitelist_(std::move(whitelist)) {}

    const Whitelist& whitelist() const { return whitelist_; }
    Whitelist& whitelist() { return whitelist_; }

    std::string debug() const override { return whitelist_parser_debug(Derived::kKindName, whitelist_); }
    record::Value to_value() const override { return whitelist_parser_value(whitelist_); }
    static Derived from_value(const record::Value& node) {
        return Derived(read_parser_whitelist(node, Derived::kKindName));
    }

protected:
    Whitelist whitelist_;
};

}  // namespace kelvara::fields
