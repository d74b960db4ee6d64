// Config-described metric fields: the metrics of a protocol that a description document declares
// (description.hpp) are served by one generic parser, `ConfigFieldParser`, which knows each
// metric's options and their types. Parsing a metric text gives a `ConfigField`: the metric's
// position in the parser's list and one typed value per declared option.
//
// Written forms: ConfigField {"index", "options"} (compact: [index, options]); option values as
// one-key records {"Token": "USDC"}, {"TokenId": [0, null]}, ... or the bare text "None";
// ConfigFieldParser {"components": [{"TokenWhitelist": [...]}], "fields": [[symbol, [options]]]}
// ("fields" left out when empty); an option {"type", "name", "positional"}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "simulator_fields/field_parser.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {

class ProtocolParserConfig;  // description.hpp

// The type of one declared option; the order is the index of the type.
enum class ConfigFieldParameterType : std::uint8_t {
    Token,
    OptionalToken,
    TokenPair,
    OptionalTokenPair,
    Identifier,
    OptionalIdentifier,
    IdentifierOrAddress,
    OptionalIdentifierOrAddress,
    Address,
    OptionalAddress,
    String,
    OptionalString,
};

// "Token", "Option<Token>", ..., "Option<String>".
std::string_view parameter_type_text(ConfigFieldParameterType type);
// The six types whose text does not begin "Option<".
bool parameter_type_required(ConfigFieldParameterType type);
// One of the twelve texts, exactly; else "unknown variant `{}`, expected one of ..." (throws
// record::ReadError).
ConfigFieldParameterType read_parameter_type(const record::Value& node);

struct ConfigFieldNone {
    friend bool operator==(const ConfigFieldNone&, const ConfigFieldNone&) = default;
};

// One parsed option value. Addresses compare by their 20 bytes.
class ConfigFieldParameterValue {
public:
    using Storage = std::variant<types::TokenSymbol, WhitelistIndex, types::TokenSymbolPair, TokenIdPair,
                                 types::Identifier, types::IdentifierOrAddr, types::EthAddress, SharedText,
                                 ConfigFieldNone>;

    ConfigFieldParameterValue() : value_(ConfigFieldNone{}) {}
    template <class T>
        requires std::is_constructible_v<Storage, T&&>
    explicit ConfigFieldParameterValue(T&& v) : value_(std::forward<T>(v)) {}

    // Converts one option's text (or its absence) by the type's rule, with the parser's whitelist
    // when it has one. Errors are returned as they are, with no prefix naming the option.
    static std::expected<ConfigFieldParameterValue, FieldError> parse_value(ConfigFieldParameterType type,
                                                                            std::optional<std::string_view> text,
                                                                            const Whitelist* whitelist);

    const Storage& get() const { return value_; }
    bool is_none() const { return std::holds_alternative<ConfigFieldNone>(value_); }
    // The variant's position (its number for hashing).
    std::size_t variant_index() const { return value_.index(); }

    // The text written in a metric text: none for None and, without a whitelist, for TokenId and
    // TokenIdPair. A whitelist position beyond the whitelist (altered stored data) is an error.
    std::expected<std::optional<std::string>, FieldError> text(const Whitelist* whitelist) const;

    friend bool operator==(const ConfigFieldParameterValue&, const ConfigFieldParameterValue&) = default;
    void hash_into(SipHasher13& h) const;
    std::string debug() const;

    record::Value to_value(Form form) const;
    // Texts holding a double quote are refused: a field's text form could not be read back.
    static ConfigFieldParameterValue from_value(const record::Value& node);

private:
    Storage value_;
};

struct ConfigFieldParserOption {
    ConfigFieldParameterType type = ConfigFieldParameterType::String;
    types::Identifier name = types::Identifier::known("_");
    bool positional = false;

    friend bool operator==(const ConfigFieldParserOption&, const ConfigFieldParserOption&) = default;
    record::Value to_value() const;
    static ConfigFieldParserOption from_value(const record::Value& node);
};

// A component of a described protocol; the one kind is a token whitelist.
struct ConfigFieldComponent {
    Whitelist whitelist;

    friend bool operator==(const ConfigFieldComponent&, const ConfigFieldComponent&) = default;
    record::Value to_value() const;
    static ConfigFieldComponent from_value(const record::Value& node);
};

class ConfigField final : public FieldKind<ConfigField> {
public:
    static constexpr std::string_view kKindName = "ConfigField";

    ConfigField(std::uint64_t index, std::vector<ConfigFieldParameterValue> options)
        : index_(index), options_(std::move(options)) {}

    std::uint64_t index() const { return index_; }
    const std::vector<ConfigFieldParameterValue>& options() const { return options_; }

    friend bool operator==(const ConfigField& a, const ConfigField& b) {
        return a.index_ == b.index_ && a.options_ == b.options_;
    }
    void hash_into(SipHasher13& h) const override;
    std::string debug() const override;
    record::Value to_value(Form form) const override;
    static ConfigField from_value(const record::Value& node);

private:
    std::uint64_t index_;
    std::vector<ConfigFieldParameterValue> options_;
};

class ConfigFieldParser final : public FieldParserKind<ConfigFieldParser> {
public:
    static constexpr std::string_view kKindName = "ConfigFieldParser";
    using Entry = std::pair<types::Identifier, std::vector<ConfigFieldParserOption>>;

    ConfigFieldParser(std::vector<ConfigFieldComponent> components, std::vector<Entry> fields)
        : components_(std::move(components)), fields_(std::move(fields)) {}

    // The two parsers of a description: the protocol-level one (the description's protocol metrics)
    // and the actor-level one (its actor metrics), each with its own copy of the components built
    // from `params` (token_whitelist_components). A metric's parameters become its options
    // (optional_name: positional); its display name and doc are not kept. Fails with the first
    // component that does not convert.
    static std::expected<std::pair<ConfigFieldParser, ConfigFieldParser>, FieldError> from_config(
        const ProtocolParserConfig& config, std::span<const record::Value> params);

    const std::vector<ConfigFieldComponent>& components() const { return components_; }
    const std::vector<Entry>& fields() const { return fields_; }
    // The whitelist of the first component; none without components.
    const Whitelist* whitelist() const { return components_.empty() ? nullptr : &components_.front().whitelist; }

    std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const override;
    // The symbol, then ":{" name="text" entries of the present options in declared order joined
    // by "," and "}" (nothing after the symbol when no option has a text).
    std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const override;
    std::string debug() const override;
    record::Value to_value() const override;
    static ConfigFieldParser from_value(const record::Value& node);

    friend bool operator==(const ConfigFieldParser& a, const ConfigFieldParser& b) {
        return a.components_ == b.components_ && a.fields_ == b.fields_;
    }

private:
    std::vector<ConfigFieldComponent> components_;
    std::vector<Entry> fields_;
};

// The invariant text of a ConfigFieldParser handed a field of another kind.
inline constexpr std::string_view kConfigParserSwapped = "Parser swapped during runtime: expected ConfigField";

}  // namespace kelvara::fields
