/*
 * Reads protocol description documents into checked configs and turns those configs into field
 * parsers. Each record level is decoded by a from_value built on RecordReader, and the components
 * list admits only the text "Whitelist<Token>". check() requires unique symbols within
 * protocol_metrics and, separately, within actor_metrics. JSON reading runs the check itself,
 * while YAML reading leaves it to the caller; embedded() reads and checks the built-in YAML texts
 * and treats any failure as a broken invariant. from_config builds the whitelists from params and
 * gives each of the two parsers its own copy of the components.
 */
#include "simulator_fields/config/description.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"
#include "simulator_fields/observable_registration.hpp"
#include "simulator_types/forms.hpp"
#include "support/invariant.hpp"

namespace kelvara::fields {

namespace {

using record::RecordReader;
using record::Value;

// YAML records are mappings only; JSON records may be arrays of their values.
RecordReader reader(const Value& node, std::string expecting) {
    // The expecting text names the struct being read, so errors can say what was wanted.
    RecordReader r(node, std::move(expecting));
    // map_only is applied to YAML only, so a JSON node may still be an array of the values in
    // declared order, while a YAML array is refused.
    if (node.source() == record::Source::Yaml) r.map_only();
    return r;
}

// An explicit null reads the same as an absent key and gives nullopt; any other value goes to
// read_string with the expecting text "a string".
std::optional<SharedText> optional_text(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return SharedText(record::read_string(v, "a string"));
}

// The built-in UniswapV3 description. The symbols liquidity and total_fees appear in both
// protocol_metrics and actor_metrics, which passes check() because duplicates are sought within
// one list only.
constexpr std::string_view kUniswapV3 = R"(name: UniswapV3
components:
  - Whitelist<Token>
protocol_metrics:
  - name: DEX Spot
    doc: Price of token0 in units of token1
    symbol: dex_spot
  - name: Current Tick Liquidity
    doc: Liquidity parameter in the pool for the current tick
    symbol: liquidity
  - name: Total Volume
    doc: Total volume of swaps in the pool in units of the user numéraire
    symbol: total_volume_numeraire
  - name: Total Token Volume
    doc: Total volume of swaps in the pool for the token0 or token1
    symbol: total_volume
    parameters:
      - {name: token, type: Token, optional_name: true}
  - name: Total Token Holdings
    doc: Total holdings of token0 or token1 in the pool
    symbol: total_holdings
    parameters:
      - {name: token, type: Token, optional_name: true}
  - name: Total Token Fees
    doc: >-
      Total fees of token0, token1 or numeraire
      (if omitted) in the pool
    symbol: total_fees
    parameters:
      - {name: token, type: Option<Token>, optional_name: true}
  - name: Total Value Locked
    doc: Total value locked in the pool in units of the user numéraire
    symbol: total_value_locked
  - name: Current Tick
    doc: Current tick of the pool
    symbol: current_tick
actor_metrics:
  - name: Position Active Liquidity
    doc: Position active liquidity in the pool for the current tick
    symbol: active_liquidity
    parameters:
      - {name: position, type: Option<String>}
  - name: Position Liquidity
    doc: Position liquidity in the pool
    symbol: liquidity
    parameters:
      - {name: position, type: Option<String>}
  - name: User Token Amount
    doc: >-
      User actual amount of token0 or token1 in the pool
      (on the position if provided)
    symbol: token_amount
    parameters:
      - {name: token, type: Token, optional_name: true}
      - {name: position, type: Option<String>}
  - name: User Position Value
    doc: Shows the value of the actor's position in the pool, in units of numeraire.
    symbol: net_position
    parameters:
      - {name: position, type: Option<String>}
  - name: Total fees
    doc: >-
      Total fees collected or not by the position or the portfolio
      in units of the user numéraire
    symbol: total_fees
    parameters:
      - {name: position, type: Option<String>}
  - name: Total fees not collected
    doc: Total fees not collected
    symbol: fees_not_collected
    parameters:
      - {name: token, type: Option<Token>, optional_name: true}
      - {name: position, type: Option<String>}
  - name: total fees collected
    doc: Total fees collected
    symbol: fees_collected
    parameters:
      - {name: token, type: Option<Token>, optional_name: true}
      - {name: position, type: Option<String>}
  - name: Absolute Impermanent Loss
    doc: Impermanent loss in units of the user numéraire for the position or the total portfolio
    symbol: abs_impermanent_loss
    parameters:
      - {name: position, type: Option<String>}
  - name: Relative Impermanent Loss
    doc: Impermanent loss in percentage points for the position or the total portfolio
    symbol: perc_impermanent_loss
    parameters:
      - {name: position, type: Option<String>}
  - name: Static Portfolio Value
    doc: >-
      Value of the static portfolio in units of the user numéraire
      for the position or the total portfolio
    symbol: static_ptf_value
    parameters:
      - {name: position, type: Option<String>}
  - name: Permanent/Realized Loss
    doc: Permanent/Realized loss in units of the user numéraire for the position
    symbol: permanent_loss
    parameters:
      - {name: position, type: Option<String>}
  - name: Loss Versus Rebalancing
    doc: Loss versus rebalancing in units of the user numéraire for the position or the portfolio
    symbol: loss_versus_rebalancing
    parameters:
      - {name: position, type: Option<String>}
  - name: Position Lower Bound
    doc: Lower bound of the position
    symbol: lower_bound_price
    parameters:
      - {name: position, type: String}
  - name: Position Relative Upper Bound pct
    doc: Upper bound of the position
    symbol: upper_bound_price
    parameters:
      - {name: position, type: String}
)";

// The built-in CompoundV2 description, written with flow-style records. It also sets singleton,
// and several actor metrics have no parameters, so their parsers hold no options for them.
constexpr std::string_view kCompoundV2 = R"(name: CompoundV2
singleton: compound_v2
components:
  - Whitelist<Token>
protocol_metrics:
  - {name: Borrow APR, doc: The Borrow APR prevailing in the Market, symbol: borrow_rate_apr,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Supply APR, doc: The Supply APR prevailing in the Market, symbol: supply_rate_apr,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Utilisation Ratio, doc: The underlying utilisation ratio, symbol: utilisation_ratio,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Total Cash, doc: Total cash amount in the cToken contract, symbol: total_cash,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Total Borrow, doc: The total amount of token borrowed in the market, symbol: total_borrow,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Total Reserves, doc: The total amount of token in the protocol reserves, symbol: total_reserves,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Total Supply, doc: The total cToken supply, symbol: total_supply,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Borrow Amounts, doc: Amount of borrowed tokens in the block during borrow transactions, symbol: borrowed,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Repaid Amounts, doc: Amount of repaid tokens in the block during repay transactions, symbol: repaid,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Minted Amounts, doc: Amount of deposited tokens in the block (by mint transactions), symbol: deposited,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Redeemed Amounts, doc: Amount of redeemed tokens in the block (by redeem transactions), symbol: redeemed,
     parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Seized Amounts, doc: Amount of seized tokens in the block, symbol: seized,
     parameters: [{name: token, type: Token, optional_name: true}]}
actor_metrics:
  - {name: Current Debt, doc: "Current value, in token units, of the actor debt in the specific market",
     symbol: current_debt, parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Current Collateral, doc: "Current value, in token units, of the actor collateral in the specific market",
     symbol: current_collateral, parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Cumulated Collateral Interests,
     doc: The cumulated amount of collateral interests generated in the specific market,
     symbol: cumulated_collateral_interests, parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Cumulated Debt Interests, doc: The cumulated amount of debt interests generated in the specific market,
     symbol: cumulated_debt_interests, parameters: [{name: token, type: Token, optional_name: true}]}
  - {name: Debt Collateral Ratio,
     doc: The ratio between the total debt value of the actor and her total collateral value,
     symbol: debt_collateral_ratio}
  - {name: Liquidation Threshold,
     doc: The largest allowed value for debt_collateral_ratio before the position becomes liquidatable,
     symbol: liquidation_threshold}
  - {name: Total Debt, doc: "Total value, in numeraire units, of the actor debt in Compound V2", symbol: total_debt}
  - {name: Total Collateral, doc: "Total value, in numeraire units, of the actor collateral in Compound V2",
     symbol: total_collateral}
  - {name: Total Cumulated Collateral Interests,
     doc: "The total amount, in numeraire units, of the collateral interests generated by the actor strategy",
     symbol: total_cumulated_collateral_interests}
  - {name: Total Cumulated Debt Interests,
     doc: "The total amount, in numeraire units, of the debt interests generated by the actor strategy",
     symbol: total_cumulated_debt_interests}
  - {name: Position value, doc: "Shows the net value of the actor's position in units of numeraire.", symbol: net_position}
  - {name: Total Fees,
     doc: The result of (Total Cumulated collateral interests - Total Cumulated debt interests),
     symbol: total_fees}
)";

// Reading and checking use one failure text, so a broken embedded text is reported the same way
// whether the YAML or the symbol check fails. The text is parsed again on every call, and nothing
// is cached.
ProtocolParserConfig embedded(std::string_view text, std::string_view failure) {
    auto read = read_yaml_description(text);
    if (!read) invariant_failure(std::string(failure));
    auto checked = std::move(*read).check();
    if (!checked) invariant_failure(std::string(failure));
    return *std::move(checked);
}

}  // namespace

// name and type must be present, and type must be one of the twelve texts read_parameter_type
// accepts. optional_name keeps its default false when absent, so a parameter is positional only
// when it says so.
ProtocolParserFieldParameterConfig ProtocolParserFieldParameterConfig::from_value(const Value& node) {
    ProtocolParserFieldParameterConfig p;
    reader(node, "struct ProtocolParserFieldParameterConfig")
        .required("name", p.name)
        .field("type", [&](const Value& v) { p.type = read_parameter_type(v); }, RecordReader::Presence::Required)
        .defaulted("optional_name", p.optional_name)
        .read();
    return p;
}

// name and doc are human-facing and may be absent or null. symbol is required, and parameters
// defaults to empty, as for current_tick, which yields a metric with no options.
ProtocolParserFieldConfig ProtocolParserFieldConfig::from_value(const Value& node) {
    ProtocolParserFieldConfig f;
    reader(node, "struct ProtocolParserFieldConfig")
        .field("name", [&](const Value& v) { f.name = optional_text(v); }, RecordReader::Presence::Defaulted)
        .field("doc", [&](const Value& v) { f.doc = optional_text(v); }, RecordReader::Presence::Defaulted)
        .required("symbol", f.symbol)
        .defaulted("parameters", f.parameters)
        .read();
    return f;
}

// Only name is required. singleton, components and both metric lists fall back to their member
// defaults (nullopt or empty) when absent.
ProtocolParserConfigUnchecked ProtocolParserConfigUnchecked::from_value(const Value& node) {
    ProtocolParserConfigUnchecked c;
    reader(node, "struct ProtocolParserConfigUnchecked")
        .required("name", c.name)
        .field("singleton", [&](const Value& v) { c.singleton = record::decode<std::optional<types::IdentifierOrAddr>>(v); },
               RecordReader::Presence::Defaulted)
        .field(
            "components",
            [&](const Value& v) {
                // The list is rebuilt from scratch each time the callback runs, so entries are
                // never appended to an earlier fill.
                c.components.clear();
                for (const Value& item : record::read_seq(v)) {
                    static constexpr std::string_view kComponents[] = {"Whitelist<Token>"};
                    // The index returned by variant_index is discarded, since kComponents has one
                    // entry and every accepted text maps to TokenWhitelist; the call checks the
                    // item's text against kComponents.
                    record::variant_index(record::read_string(item, "a string"), kComponents, item);
                    c.components.push_back(ConfigFieldComponentType::TokenWhitelist);
                }
            },
            RecordReader::Presence::Defaulted)
        .defaulted("protocol_metrics", c.protocol_metrics)
        .defaulted("actor_metrics", c.actor_metrics)
        .read();
    return c;
}

// The symbol is the first repeat that check() met, formatted by its text view.
std::string DuplicateSymbolError::message() const {
    return fmt::format("Encounter metric symbol `{}` multiple times, should be unique", symbol_.view());
}

// Callable only on an rvalue, because on success the unchecked config is moved into the
// ProtocolParserConfig, whose constructor only this struct can reach.
std::expected<ProtocolParserConfig, DuplicateSymbolError> ProtocolParserConfigUnchecked::check() && {
    // Each list gets a fresh set, so a repeat counts only within one list. protocol_metrics is
    // scanned first, so its first repeat is reported even if actor_metrics also has one.
    for (const auto* list : {&protocol_metrics, &actor_metrics}) {
        std::unordered_set<std::string_view> seen;
        for (const ProtocolParserFieldConfig& f : *list) {
            // The set holds views into f.symbol. They stay valid because *this is not moved until
            // after both loops.
            if (!seen.insert(f.symbol.view()).second) return std::unexpected(DuplicateSymbolError(f.symbol));
        }
    }
    return ProtocolParserConfig(std::move(*this));
}

// Parse, decode and check run in that order, and the first failure is returned. A JSON syntax
// error or decode error passes through unchanged.
std::expected<ProtocolParserConfig, record::ReadError> read_json_description(std::string_view text) {
    auto tree = record::parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto read = record::try_decode<ProtocolParserConfigUnchecked>(*tree);
    if (!read) return std::unexpected(std::move(read.error()));
    auto checked = std::move(*read).check();
    // A duplicate symbol has no place in the text, so it becomes a custom ReadError carrying only
    // the message and marked unplaced.
    if (!checked) return std::unexpected(record::ReadError::custom(checked.error().message()).unplaced());
    return *std::move(checked);
}

// Unlike the JSON path, no uniqueness check runs here. The decoded root is handed through the
// document's after(), and callers such as embedded() must call check() themselves.
std::expected<ProtocolParserConfigUnchecked, record::ReadError> read_yaml_description(std::string_view text) {
    auto document = record::parse_yaml_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return std::move(*document).after(record::try_decode<ProtocolParserConfigUnchecked>(document->root));
}

// The views point at static constexpr texts, so they stay valid for the whole run.
std::string_view uniswap_v3_description_text() { return kUniswapV3; }
std::string_view compound_v2_description_text() { return kCompoundV2; }

// Returns a fresh checked copy on every call. A failure ends the run through invariant_failure and
// is never returned.
ProtocolParserConfig uniswap_v3_description() {
    return embedded(kUniswapV3, "Failed to parse uniswap_v3 metric name config");
}

ProtocolParserConfig compound_v2_description() {
    return embedded(kCompoundV2, "Failed to parse compound_v2 metric name config");
}

// Each metric's position in metrics becomes its entry's position in the parser, and its options
// keep the order of its parameters. name and doc are dropped. For example, token_amount gives the
// options token (positional) and position (named).
ConfigFieldParser config_field_parser(const std::vector<ProtocolParserFieldConfig>& metrics,
                                      std::vector<ConfigFieldComponent> components) {
    std::vector<ConfigFieldParser::Entry> fields;
    fields.reserve(metrics.size());
    for (const ProtocolParserFieldConfig& m : metrics) {
        std::vector<ConfigFieldParserOption> options;
        // optional_name carries over as positional, so a parameter marked optional_name: true
        // becomes a positional option.
        for (const auto& p : m.parameters) options.push_back({p.type, p.name, p.optional_name});
        fields.emplace_back(m.symbol, std::move(options));
    }
    return ConfigFieldParser(std::move(components), std::move(fields));
}

// The component count from the description decides how many whitelists token_whitelist_components
// builds from params. Its error is returned as it is, before any parser is made.
std::expected<std::pair<ConfigFieldParser, ConfigFieldParser>, FieldError> ConfigFieldParser::from_config(
    const ProtocolParserConfig& config, std::span<const record::Value> params) {
    auto whitelists = token_whitelist_components(config->components.size(), params);
    if (!whitelists) return std::unexpected(std::move(whitelists.error()));
    std::vector<ConfigFieldComponent> components;
    components.reserve(whitelists->size());
    for (Whitelist& w : *whitelists) components.push_back(ConfigFieldComponent{std::move(w)});
    // components is passed as an lvalue here, so the protocol-level parser gets a copy. This line
    // must run before the next one moves the original into the actor-level parser; swapping them
    // would leave the protocol-level parser with moved-from components. For UniswapV3, with one
    // component, each parser ends up holding one whitelist.
    ConfigFieldParser protocol_level = config_field_parser(config->protocol_metrics, components);
    ConfigFieldParser actor_level = config_field_parser(config->actor_metrics, std::move(components));
    return std::pair{std::move(protocol_level), std::move(actor_level)};
}

}  // namespace kelvara::fields
