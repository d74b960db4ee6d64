// Protocol description documents: for one kind of protocol, the metrics the protocol as a whole
// and each actor in it expose, the options of each metric and the components (token whitelists)
// its parsers need. Read from YAML or JSON through the record layer; undeclared keys are skipped at
// every level, a declared key given twice is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/read_error.hpp"
#include "simulator_fields/config/config_field_parser.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {

// The one component kind, written "Whitelist<Token>".
enum class ConfigFieldComponentType : std::uint8_t { TokenWhitelist };

struct ProtocolParserFieldParameterConfig {
    types::Identifier name = types::Identifier::known("_");
    ConfigFieldParameterType type = ConfigFieldParameterType::String;
    bool optional_name = false;
    friend bool operator==(const ProtocolParserFieldParameterConfig&, const ProtocolParserFieldParameterConfig&) = default;
    static ProtocolParserFieldParameterConfig from_value(const record::Value& node);
};

struct ProtocolParserFieldConfig {
    std::optional<SharedText> name;
    std::optional<SharedText> doc;
    types::Identifier symbol = types::Identifier::known("_");
    std::vector<ProtocolParserFieldParameterConfig> parameters;
    friend bool operator==(const ProtocolParserFieldConfig&, const ProtocolParserFieldConfig&) = default;
    static ProtocolParserFieldConfig from_value(const record::Value& node);
};

class ProtocolParserConfig;

// A symbol given twice in one metric list.
class DuplicateSymbolError {
public:
    explicit DuplicateSymbolError(types::Identifier symbol) : symbol_(std::move(symbol)) {}
    const types::Identifier& symbol() const { return symbol_; }
    // "Encounter metric symbol `{symbol}` multiple times, should be unique".
    std::string message() const;

private:
    types::Identifier symbol_;
};

// A description as read, before the uniqueness check.
struct ProtocolParserConfigUnchecked {
    SharedText name;
    std::optional<types::IdentifierOrAddr> singleton;
    std::vector<ConfigFieldComponentType> components;
    std::vector<ProtocolParserFieldConfig> protocol_metrics;
    std::vector<ProtocolParserFieldConfig> actor_metrics;

    friend bool operator==(const ProtocolParserConfigUnchecked&, const ProtocolParserConfigUnchecked&) = default;
    // From YAML (a mapping) or JSON (a mapping or an array of the values in declared order).
    static ProtocolParserConfigUnchecked from_value(const record::Value& node);

    // The first repeated symbol of protocol_metrics, else of actor_metrics, fails.
    std::expected<ProtocolParserConfig, DuplicateSymbolError> check() &&;
};

// A description whose symbols are unique within each metric list.
class ProtocolParserConfig {
public:
    const ProtocolParserConfigUnchecked& get() const { return config_; }
    const ProtocolParserConfigUnchecked* operator->() const { return &config_; }
    friend bool operator==(const ProtocolParserConfig&, const ProtocolParserConfig&) = default;

private:
    friend struct ProtocolParserConfigUnchecked;
    explicit ProtocolParserConfig(ProtocolParserConfigUnchecked c) : config_(std::move(c)) {}
    ProtocolParserConfigUnchecked config_;
};

// Reading and the check in one step; the check's failure is an error with its message alone.
std::expected<ProtocolParserConfig, record::ReadError> read_json_description(std::string_view text);
// Reading only; the caller runs the check.
std::expected<ProtocolParserConfigUnchecked, record::ReadError> read_yaml_description(std::string_view text);

// The embedded descriptions' texts (YAML), and the descriptions read and checked anew on each call.
// They always read; a failure is a broken invariant ("Failed to parse uniswap_v3 metric name
// config", "Failed to parse compound_v2 metric name config").
std::string_view uniswap_v3_description_text();
std::string_view compound_v2_description_text();
ProtocolParserConfig uniswap_v3_description();
ProtocolParserConfig compound_v2_description();

// The parser serving one metric list of a description: each metric's parameters become its
// options (optional_name: positional), with the given components.
ConfigFieldParser config_field_parser(const std::vector<ProtocolParserFieldConfig>& metrics,
                                      std::vector<ConfigFieldComponent> components);

}  // namespace kelvara::fields
