// Errors of the 256-bit pool arithmetic (MathError) and of checked liquidity arithmetic
// (LiquidityMathError). Both are small values, cheap to return on hot paths; their
// `message()` is the fixed text the pool reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/dyn_error.hpp"

namespace kelvara::univ3 {

class MathError {
public:
    enum class Kind : std::uint8_t { DivisionByZero, Zero, Overflow, Custom };

    static constexpr MathError division_by_zero() { return MathError(Kind::DivisionByZero, {}); }
    static constexpr MathError zero() { return MathError(Kind::Zero, {}); }
    static constexpr MathError overflow() { return MathError(Kind::Overflow, {}); }
    // A failed precondition. The condition must be text with static storage (a literal).
    template <std::size_t N>
    static constexpr MathError custom(const char (&condition)[N]) {
        return MathError(Kind::Custom, std::string_view(condition, N - 1));
    }

    constexpr Kind kind() const { return kind_; }
    // The failed condition of a Custom error; empty otherwise.
    constexpr std::string_view condition() const { return condition_; }

    std::string message() const {
        switch (kind_) {
            case Kind::DivisionByZero: return "division by zero";
            case Kind::Zero: return "zero";
            case Kind::Overflow: return "ovewrflow";
            case Kind::Custom: break;
        }
        return "failed condition: " + std::string(condition_);
    }

    friend constexpr bool operator==(const MathError&, const MathError&) = default;

private:
    constexpr MathError(Kind kind, std::string_view condition) : kind_(kind), condition_(condition) {}
    Kind kind_;
    std::string_view condition_;
};

// The conditions whose failure the pool math reports as MathError::custom.
namespace condition {
inline constexpr char kLowerPricePositive[] = "sqrt_ratio_ax96 > U160::ZERO";
inline constexpr char kProductFits[] = "product / amount == sqrt_px96 && numerator1 > product";
inline constexpr char kPriceAboveQuotient[] = "sqrt_px96 > quotient";
inline constexpr char kPricePositive[] = "sqrt_px96 > Uint::ZERO";
inline constexpr char kLiquidityPositive[] = "liquidity > Uint::ZERO";
inline constexpr char kFeeAtMostOne[] = "fee_pips <= 1000000";
}  // namespace condition

class LiquidityMathError {
public:
    enum class Kind : std::uint8_t { LiquidityOverflow, LiquidityUnderflow };

    constexpr explicit LiquidityMathError(Kind kind) : kind_(kind) {}
    constexpr Kind kind() const { return kind_; }
    // The contract's revert codes: "LA" (overflow) and "LS" (underflow).
    std::string message() const { return kind_ == Kind::LiquidityOverflow ? "LA" : "LS"; }

    friend constexpr bool operator==(const LiquidityMathError&, const LiquidityMathError&) = default;

private:
    Kind kind_;
};

inline DynError wrap_math_error(MathError error) { return DynError::wrap(error); }
inline DynError wrap_liquidity_error(LiquidityMathError error) { return DynError::wrap(error); }

}  // namespace kelvara::univ3
