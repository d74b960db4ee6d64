// The debug texts of the spot oracle and of everything it holds: each record as its type name with
// its fields in declaration order, each enumeration variant as its name with its content in
// parentheses. Used in trace output only.
#include <fmt/format.h>

#include "record/number_text.hpp"
#include "simulator/spot/oracle.hpp"
#include "simulator/spot/spot_error.hpp"
#include "support/debug_join.hpp"

namespace kelvara::spot {

namespace {

// Every float in these texts passes through this one formatter, so changing it changes all of them
// at once.
std::string float_debug(double x) { return record::format_debug_float(x); }

// Shared by the three process configs, which carry the same four fields; only the type name
// differs, e.g. "OUProcessConfig { pair: …, s0: …, mean: …, vol: … }".
std::string config_debug(std::string_view name, const ProcessConfig& c) {
    return fmt::format("{} {{ pair: {}, s0: {}, mean: {}, vol: {} }}", name, pair_debug(c.pair), float_debug(c.s0),
                       float_debug(c.mean), float_debug(c.vol));
}

// One overload per alternative of StochasticProcess, so std::visit will not compile if an
// alternative lacks one; Wgn and Gbm print their rng first, while the OU text has no rng field.
std::string process_debug(const StochasticProcess& process) {
    struct Visitor {
        std::string operator()(const WGNProcess& p) const {
            return fmt::format("Wgn(WGNProcess {{ rng: {}, config: {}, current_timestamp: {} }})", p.rng.debug(),
                               config_debug("WGNProcessConfigCalibrated", p.config), p.current_timestamp);
        }
        std::string operator()(const GBMProcess& p) const {
            return fmt::format("Gbm(GBMProcess {{ rng: {}, config: {}, current_timestamp: {} }})", p.rng.debug(),
                               config_debug("GBMProcessConfigCalibrated", p.config), p.current_timestamp);
        }
        std::string operator()(const OUProcess& p) const {
            return fmt::format("OU(OUProcess {{ config: {}, current_timestamp: {} }})",
                               config_debug("OUProcessConfig", p.config), p.current_timestamp);
        }
    };
    return std::visit(Visitor{}, process);
}

// Used both for the oracle's token list and for every path, each symbol shown by its own debug
// text.
std::string symbols_debug(const std::vector<TokenSymbol>& symbols) {
    return fmt::format("[{}]", debug_join(symbols, [](const TokenSymbol& s) { return s.debug(); }));
}

}  // namespace

// calibration_param is printed as the fixed text MaxTvl, the only name the reader in
// kCalibrationParamNames accepts.
std::string HistoricalPoolInfo::debug() const {
    return fmt::format(
        "HistoricalPoolInfo {{ tokens: {}, token_addresses: [{}, {}], token_decimals: [{}, {}], pool_address: {}, "
        "fee_tier: {}, tvl: {}, calibration_param: MaxTvl, reversed: {} }}",
        pair_debug(tokens), token_addresses[0].debug(), token_addresses[1].debug(), token_decimals[0],
        token_decimals[1], pool_address.debug(), fee_tier, float_debug(tvl), reversed);
}

std::string CustomPoolInfo::debug() const {
    return fmt::format("CustomPoolInfo {{ tokens: {}, tokens_decimals: [{}, {}] }}", pair_debug(tokens),
                       tokens_decimals[0], tokens_decimals[1]);
}

// Anything that is not historical is printed as custom, so this relies on the info holding one of
// the two.
std::string SpotPairInfo::debug() const {
    if (const auto* h = historical()) return "Historical(" + h->debug() + ")";
    return "Custom(" + custom()->debug() + ")";
}

// Built by appending because the point list has any length; points print as (seconds, value)
// tuples in stored order, and a NaN value goes through float_debug like any other.
std::string CustomSpotOracle::debug() const {
    std::string out = "CustomSpotOracle { tokens: " + pair_debug(tokens_) + ", spots_data: [";
    append_debug_join(out, spots_data_,
                      [](const SpotPoint& p) { return fmt::format("({}, {})", p.time, float_debug(p.value)); });
    out += "] }";
    return out;
}

std::string StochasticSpotOracle::debug() const {
    return fmt::format("StochasticSpotOracle {{ info: {}, runtime: {}, process: {}, normal_process: {} }}", info_.debug(),
                       runtime_.debug(), process_debug(process_), normal_process_.debug());
}

// Custom and Historical return inside the switch; Stochastic breaks out to the final return, so
// every path the compiler sees ends in a return.
std::string SpotProcess::debug() const {
    switch (kind()) {
        case Kind::Custom: return "Custom(" + custom()->debug() + ")";
        case Kind::Historical: return "Historical(" + historical()->debug() + ")";
        case Kind::Stochastic: break;
    }
    return "Stochastic(" + stochastic()->debug() + ")";
}

// Any mode other than Simulation prints as Backtest; processes and paths follow their maps' order,
// each entry as "pair: value" inside braces.
std::string SpotOracle::debug() const {
    std::string out = "SpotOracle { numeraire: " + numeraire_.debug() + ", execution_mode: " +
                      (execution_mode_ == ExecutionMode::Simulation ? "Simulation" : "Backtest") +
                      ", tokens: " + symbols_debug(tokens_) + ", processes: {";
    append_debug_join(out, processes_, [](const auto& entry) { return pair_debug(entry.first) + ": " + entry.second.debug(); });
    out += "}, paths: {";
    append_debug_join(out, paths_,
                      [](const auto& entry) { return pair_debug(entry.first) + ": " + symbols_debug(entry.second); });
    out += "} }";
    return out;
}

}  // namespace kelvara::spot
