// Global fields: the values that belong to no protocol and no actor, named by one-component metric
// texts (current_time, last_update). Their values are computed where metrics are evaluated.
#pragma once

#include <cstdint>
#include <string_view>

#include "simulator_fields/field_parser.hpp"

namespace kelvara::fields {

class GlobalField final : public FieldKind<GlobalField> {
public:
    static constexpr std::string_view kKindName = "GlobalField";
    enum class Kind : std::uint8_t { CurrentTime = 0, LastUpdate = 1 };

    explicit GlobalField(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // "current_time" or "last_update".
    std::string_view text() const;

    friend bool operator==(const GlobalField& a, const GlobalField& b) { return a.kind_ == b.kind_; }
    void hash_into(SipHasher13& h) const override { h.write_i64(static_cast<std::int64_t>(kind_)); }
    std::string debug() const override;
    // "CurrentTime" or "LastUpdate".
    record::Value to_value(Form form) const override;
    static GlobalField from_value(const record::Value& node);

private:
    Kind kind_;
};

// The base parser of every registry: knows current_time and last_update, takes no option.
class GlobalFieldParser final : public FieldParserKind<GlobalFieldParser> {
public:
    static constexpr std::string_view kKindName = "GlobalFieldParser";

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
    std::string debug() const override { return "GlobalFieldParser"; }
    // A record without keys: {}.
    record::Value to_value() const override;
    static GlobalFieldParser from_value(const record::Value& node);
};

}  // namespace kelvara::fields
