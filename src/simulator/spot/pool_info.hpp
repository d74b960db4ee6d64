// The pool description of a priced pair: the real Uniswap V3 pool chosen for it from the market
// data (HistoricalPoolInfo), or a pair that stands on its own (CustomPoolInfo).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "simulator_types/eth.hpp"
#include "simulator_types/token_symbol.hpp"

namespace kelvara::spot {

using types::TokenSymbolPair;

// How a pool was chosen; the only rule is the largest total value locked.
enum class CalibrationParam { MaxTvl };

struct HistoricalPoolInfo {
    TokenSymbolPair tokens;  // the pool's token0/token1 symbols, the pool's own order
    std::array<types::EthAddr, 2> token_addresses;
    std::array<std::uint8_t, 2> token_decimals{0, 0};
    types::EthAddr pool_address;
    std::uint32_t fee_tier = 0;
    double tvl = 0.0;
    CalibrationParam calibration_param = CalibrationParam::MaxTvl;
    bool reversed = false;  // the asked pair was not (token0, token1) in this order

    // "HistoricalPoolInfo { tokens: TokenSymbolPair { … }, token_addresses: [EthAddr(0x…), EthAddr(0x…)],
    // token_decimals: [18, 6], pool_address: EthAddr(0x…), fee_tier: 3000, tvl: 1.5, calibration_param: MaxTvl,
    // reversed: false }".
    std::string debug() const;

    friend bool operator==(const HistoricalPoolInfo&, const HistoricalPoolInfo&) = default;
};

struct CustomPoolInfo {
    TokenSymbolPair tokens;
    std::array<std::uint8_t, 2> tokens_decimals{0, 0};

    // "CustomPoolInfo { tokens: TokenSymbolPair { … }, tokens_decimals: [18, 6] }".
    std::string debug() const;

    friend bool operator==(const CustomPoolInfo&, const CustomPoolInfo&) = default;
};

// Variants in declaration order: Historical, Custom.
class SpotPairInfo {
public:
    SpotPairInfo(HistoricalPoolInfo info) : value_(std::move(info)) {}  // NOLINT: implicit on purpose
    SpotPairInfo(CustomPoolInfo info) : value_(std::move(info)) {}      // NOLINT: implicit on purpose

    // The pair under which the oracle files the process.
    const TokenSymbolPair& tokens() const {
        return std::visit([](const auto& v) -> const TokenSymbolPair& { return v.tokens; }, value_);
    }
    const HistoricalPoolInfo* historical() const noexcept { return std::get_if<HistoricalPoolInfo>(&value_); }
    const CustomPoolInfo* custom() const noexcept { return std::get_if<CustomPoolInfo>(&value_); }

    // "Historical(HistoricalPoolInfo { … })" or "Custom(CustomPoolInfo { … })".
    std::string debug() const;

    friend bool operator==(const SpotPairInfo&, const SpotPairInfo&) = default;

private:
    std::variant<HistoricalPoolInfo, CustomPoolInfo> value_;
};

}  // namespace kelvara::spot
