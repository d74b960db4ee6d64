// The market sections of a configuration document: `common` (time span and general parameters),
// the environment (`simulation_environment` or `backtest_environment`) and `spot`.
//
// Readers take nodes of the document's value tree and throw record::ReadError with the standard
// texts. Reading checks form only; the range rules run in the document validation.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_config/document/wrappers.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"

namespace kelvara::config {

using types::Identifier;
using types::TokenSymbol;
using types::TokenSymbolPair;

// ---- common ----------------------------------------------------------------------------------

struct CommonConfigParams {
    TokenSymbol numeraire = TokenSymbol::known("_");  // a read section always sets it
    std::optional<UInt64Config> block_step_metrics;
    std::optional<bool> collect_all_observables;
    bool use_arbitrageur = false;
    UInt64Config arbitrage_block_frequency;
    std::vector<TokenSymbol> mandatory_tokens;
    bool plot_output = false;
    bool save_metrics = false;
    std::optional<TokenSymbol> gas_fee_ccy;
    AmountConfig gas_fee;

    friend bool operator==(const CommonConfigParams&, const CommonConfigParams&) = default;
};

// The two forms, told apart by their range keys (no tag): timestamps first, then block numbers.
struct CommonTimestamp {
    TimestampConfig timestamp_start;
    TimestampConfig timestamp_end;
    CommonConfigParams common;
    friend bool operator==(const CommonTimestamp&, const CommonTimestamp&) = default;
};
struct CommonBlockNumber {
    UInt64Config block_number_start;
    UInt64Config block_number_end;
    CommonConfigParams common;
    friend bool operator==(const CommonBlockNumber&, const CommonBlockNumber&) = default;
};

struct CommonConfig {
    std::variant<CommonTimestamp, CommonBlockNumber> form;

    const CommonConfigParams& params() const;
    const CommonTimestamp* timestamp() const { return std::get_if<CommonTimestamp>(&form); }
    const CommonBlockNumber* block_number() const { return std::get_if<CommonBlockNumber>(&form); }
    friend bool operator==(const CommonConfig&, const CommonConfig&) = default;

    // Any failure: "data did not match any variant of untagged enum CommonConfig"; when the section
    // has a form's start key, what stopped that form follows in parentheses ("(duplicate field
    // `numeraire` at line 3)", "(block_step_metrics: invalid value: …)").
    static CommonConfig from_value(const Value& node);
};

// ---- environments ----------------------------------------------------------------------------

struct TokenDetail {
    UInt64Config decimals;
    friend bool operator==(const TokenDetail&, const TokenDetail&) = default;
    static TokenDetail from_value(const Value& node);
};

// Protocol kind to its configuration, a JSON value (to_json_value) handed to the kind's factory
// unexamined.
using ProtocolMap = std::vector<std::pair<Identifier, Value>>;

struct SimulationEnv {
    std::uint64_t seed = 0;
    std::vector<std::pair<std::string, TokenDetail>> tokens_info;
    ProtocolMap protocols_to_simulate;
    friend bool operator==(const SimulationEnv&, const SimulationEnv&) = default;
    static SimulationEnv from_value(const Value& node);
};

struct BackTestEnv {
    std::vector<std::pair<TokenSymbol, types::EthAddr>> token_addresses;
    ProtocolMap protocols_to_replay;
    friend bool operator==(const BackTestEnv&, const BackTestEnv&) = default;
    static BackTestEnv from_value(const Value& node);
};

struct SimulationOrBacktestEnvironment {
    std::variant<SimulationEnv, BackTestEnv> env;

    const SimulationEnv* simulation() const { return std::get_if<SimulationEnv>(&env); }
    const BackTestEnv* backtest() const { return std::get_if<BackTestEnv>(&env); }
    friend bool operator==(const SimulationOrBacktestEnvironment&, const SimulationOrBacktestEnvironment&) = default;

    // `key` is "simulation_environment" or "backtest_environment".
    static SimulationOrBacktestEnvironment deserialize(std::string_view key, const Value& node);
};

// ---- spot ------------------------------------------------------------------------------------

struct SpotMuProps {
    AmountConfig s0, mu, vol;
    friend bool operator==(const SpotMuProps&, const SpotMuProps&) = default;
    static SpotMuProps from_value(const Value& node);
};
struct SpotMeanProps {
    AmountConfig s0, mean, vol;
    friend bool operator==(const SpotMeanProps&, const SpotMeanProps&) = default;
    static SpotMeanProps from_value(const Value& node);
};
// Calibrated {calibrate} or the parameter form.
struct WhiteGaussianNoise {
    std::variant<bool, SpotMeanProps> value;
    const bool* calibrate() const { return std::get_if<bool>(&value); }
    const SpotMeanProps* props() const { return std::get_if<SpotMeanProps>(&value); }
    friend bool operator==(const WhiteGaussianNoise&, const WhiteGaussianNoise&) = default;
    static WhiteGaussianNoise from_value(const Value& node);
};
struct HistoricalSpot {
    std::optional<TimestampConfig> process_start_timestamp;
    friend bool operator==(const HistoricalSpot&, const HistoricalSpot&) = default;
    static HistoricalSpot from_value(const Value& node);
};
struct CustomSpotConfig {
    std::vector<TimestampConfig> timestamps;
    std::vector<AmountConfig> path;
    friend bool operator==(const CustomSpotConfig&, const CustomSpotConfig&) = default;
    static CustomSpotConfig from_value(const Value& node);
};

// One spot process: a token pair and exactly one kind. The kind is the one whose key the entry
// holds (`wgn`/`WGN`, `gbm`/`GBM`, `ou`/`OU`, `custom`, `historical`; with several, the first in
// that order), and its parameters must read: a kind whose parameters do not read reports its own
// error and never falls back to another kind. An entry naming no kind is historical without
// parameters. Keys given as field positions (YAML integer keys): 0 is `name`, 1 the key of the
// first kind, in the order above, whose parameters read its value ("(1: no kind's parameters read
// (…))" when none does); a kind key given by name beside position 1 is given twice. Every fault of
// an entry fails with "data did not match any variant of untagged enum Spot", followed in
// parentheses by the kind's error or the field given twice ("(gbm: duplicate field `s0`)",
// "(duplicate field `name`)"); a missing or malformed name has none.
struct Spot {
    enum class Kind : std::uint8_t { Wgn, Gbm, Ou, Custom, Historical };
    TokenSymbolPair name;
    std::variant<WhiteGaussianNoise, SpotMuProps, SpotMeanProps, CustomSpotConfig, std::optional<HistoricalSpot>> params;

    Kind kind() const { return static_cast<Kind>(params.index()); }
    friend bool operator==(const Spot&, const Spot&) = default;
    static Spot from_value(const Value& node);
};

// One cell of the correlation matrix: a decimal.
struct CorrelationConfig {
    Decimal value;
    friend bool operator==(const CorrelationConfig& a, const CorrelationConfig& b) { return identical(a.value, b.value); }
    std::string debug() const { return "CorrelationConfig(" + value.debug_string() + ")"; }
    static CorrelationConfig from_value(const Value& node) { return CorrelationConfig{read_decimal(node)}; }
};

using CorrelationMatrixConfig = std::vector<std::vector<CorrelationConfig>>;

struct SpotList {
    std::vector<Spot> spot_list;
    std::optional<CorrelationMatrixConfig> correlation;
    friend bool operator==(const SpotList&, const SpotList&) = default;
    static SpotList from_value(const Value& node);
};

}  // namespace kelvara::config
