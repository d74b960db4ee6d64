// ActionError: the refusals of the Uniswap V3 actions' conversion into pool units and of the
// checks a raw call passes before execution. Functions return them wrapped in an DynError (the
// error value of the pool), beside the tick-math ("T") and arithmetic errors they pass on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/dyn_error.hpp"

namespace kelvara::univ3 {

class ActionError {
public:
    enum class Kind : std::uint8_t {
        InvalidAmount,        // "Invalid amount": a not-a-number token amount or liquidity
        DecimalOverflow,      // "Amount with decimal overflow"
        NegativeAmount,       // "Negative amount"
        InvalidAmountRatio,   // "Invalid amount ratio": a not-a-number burn ratio
        InvalidCollectRatio,  // "Invalid amount_ratio": a not-a-number collect ratio
        InvalidPrice,         // "Invalid price: not a number"
        TickSpacing,          // "TICK_SPACING": a spacing outside 1..8388607 where a price becomes a tick
        OddDecimals,          // "not implemented: Odd decimals is not supported yet"
        DecimalsTooLarge,     // "Token decimals {} exceed the largest decimal scale 28"
        TickOutOfRange,       // "Tick {} is outside the signed 24-bit range"
        LiquidityTooLarge,    // "Liquidity {} does not fit 128 bits"
        TickOrder,            // "TLU": lower tick not below upper tick
        LowerTickTooLow,      // "TLM"
        UpperTickTooHigh,     // "TUM"
        ZeroLiquidityMint,    // "Mint of zero liquidity"
        WalletAmountTooLarge, // "Amount {} is too large for a wallet (2^96 raw units or more)"
    };

    explicit ActionError(Kind kind, std::string value = {}) : kind_(kind), value_(std::move(value)) {}

    Kind kind() const noexcept { return kind_; }
    // The value the message names (a tick, a liquidity, decimals, an amount), as text; may be empty.
    const std::string& value() const noexcept { return value_; }
    std::string message() const;

    friend bool operator==(const ActionError&, const ActionError&) = default;

private:
    Kind kind_;
    std::string value_;
};

inline DynError action_error(ActionError::Kind kind, std::string value = {}) {
    return DynError::wrap(ActionError(kind, std::move(value)));
}

}  // namespace kelvara::univ3
