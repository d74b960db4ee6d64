// Token amounts whose unit is part of their type.
//
//   Unscaled   the token's raw integer units (1.5 of a 6-decimal token is 1500000)
//   Scaled     token units as a person reads them (the same amount is 1.5)
//
// Wallet balances are always Unscaled; initial balances are Scaled and converted once; amounts
// become doubles in token units only to be reported. Amounts of the two units cannot be combined
// without an explicit conversion. NaN is an ordinary amount: every failed computation (an overflow,
// a power of ten that does not exist, an operand that is already NaN) gives NaN and NaN propagates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "decimal/decimal.hpp"

namespace kelvara::sim {

namespace holdings_decimals {

struct Unscaled {
    static constexpr std::string_view name = "Unscaled";
};
struct Scaled {
    static constexpr std::string_view name = "Scaled";
};

}  // namespace holdings_decimals

using holdings_decimals::Scaled;
using holdings_decimals::Unscaled;

// 10^d as an exact whole Decimal, for d from 0 to 28; none from 29 on (10^29 needs more than 96 bits).
std::optional<decimal::Decimal> power_of_ten(std::uint8_t d) noexcept;

// `checked_div(a, 10^d)` (none when 10^d does not exist): a raw amount in whole tokens. When the
// quotient is exact at a scale of at most 28 (every amount of at most 28 − d fraction digits) it is
// the same number, scale and sign as the division gives, made without dividing.
std::optional<decimal::Decimal> divide_by_power_of_ten(const decimal::Decimal& a, std::uint8_t d) noexcept;

template <class Unit>
class TypedDecimal {
    static_assert(std::is_same_v<Unit, Unscaled> || std::is_same_v<Unit, Scaled>);

public:
    using unit = Unit;

    constexpr TypedDecimal() noexcept = default;  // 0, scale 0
    constexpr explicit TypedDecimal(decimal::Decimal inner) noexcept : inner_(inner) {}
    static constexpr TypedDecimal nan() noexcept { return TypedDecimal(decimal::Decimal::nan()); }
    static constexpr TypedDecimal from_u64(std::uint64_t v) noexcept {
        return TypedDecimal(decimal::Decimal::from_u64(v));
    }
    static constexpr TypedDecimal from_i64(std::int64_t v) noexcept {
        return TypedDecimal(decimal::Decimal::from_i64(v));
    }
    // The decimal reading of a text ("nan" in any case, plain and scientific forms, underscores).
    static std::optional<TypedDecimal> from_text(std::string_view text) {
        auto d = decimal::Decimal::from_text(text);
        if (!d) return std::nullopt;
        return TypedDecimal(*d);
    }

    constexpr const decimal::Decimal& inner() const noexcept { return inner_; }
    constexpr bool is_nan() const noexcept { return inner_.is_nan(); }
    constexpr bool is_number() const noexcept { return inner_.is_number(); }
    // A number equal to zero at any scale (0, 0.00, −0); false for NaN.
    constexpr bool is_zero() const noexcept { return inner_.is_zero(); }
    // A number below zero (negative zero is not).
    constexpr bool is_negative() const noexcept { return inner_.is_sign_negative() && !inner_.is_zero(); }

    // Scaled to Unscaled: the amount times 10^decimals, keeping the amount's scale (1.50 with 6
    // decimals is 1500000.00). NaN when the amount is NaN, 10^decimals does not exist or the
    // product does not fit.
    TypedDecimal<Unscaled> to_unscaled(std::uint8_t decimals) const noexcept
        requires std::is_same_v<Unit, Scaled>
    {
        auto p = power_of_ten(decimals);
        if (inner_.is_nan() || !p) return TypedDecimal<Unscaled>::nan();
        auto product = decimal::checked_mul(inner_, *p);
        return product ? TypedDecimal<Unscaled>(*product) : TypedDecimal<Unscaled>::nan();
    }

    // The amount in token units as the nearest double. Unscaled: amount / 10^decimals (NaN when the
    // amount is NaN, the power does not exist or the division fails). Scaled: the amount itself;
    // `decimals` is not used.
    double to_token_float(std::uint8_t decimals) const noexcept {
        if constexpr (std::is_same_v<Unit, Scaled>) {
            (void)decimals;
            return inner_.to_f64();
        } else {
            if (inner_.is_nan()) return decimal::Decimal::nan().to_f64();
            auto q = divide_by_power_of_ten(inner_, decimals);
            return q ? q->to_f64() : decimal::Decimal::nan().to_f64();
        }
    }

    // The whole amount as an unsigned 128-bit integer; checks NaN, negative (negative zero
    // included), non-integer, too large, in that order.
    std::expected<decimal::U128, decimal::U128ConversionError> to_u128() const noexcept
        requires std::is_same_v<Unit, Unscaled>
    {
        return inner_.to_u128();
    }

    // "1500000.0(unscaled)", "NaN(unscaled)": the decimal's text and the unit suffix.
    std::string to_string() const
        requires std::is_same_v<Unit, Unscaled>
    {
        return inner_.to_string() + "(unscaled)";
    }

    // Sum and difference in Decimal arithmetic; NaN when either operand is NaN or the result does
    // not fit. No sign check: a difference may be negative.
    friend TypedDecimal operator+(const TypedDecimal& a, const TypedDecimal& b) noexcept {
        auto r = decimal::checked_add(a.inner_, b.inner_);
        return r ? TypedDecimal(*r) : nan();
    }
    friend TypedDecimal operator-(const TypedDecimal& a, const TypedDecimal& b) noexcept {
        auto r = decimal::checked_sub(a.inner_, b.inner_);
        return r ? TypedDecimal(*r) : nan();
    }
    // Numeric order whatever the scales (1.0 and 1 are equal); false when either is NaN, so callers
    // decide what a NaN operand means before comparing.
    friend bool operator<(const TypedDecimal& a, const TypedDecimal& b) noexcept { return a.inner_ < b.inner_; }
    // Same representation: same value and scale, or both NaN (1.50 and 1.5 differ). This is the
    // equality of stored amounts (a wallet read back equals the wallet written); numeric
    // comparisons use `numerically_equal`.
    friend constexpr bool operator==(const TypedDecimal& a, const TypedDecimal& b) noexcept {
        return identical(a.inner_, b.inner_);
    }
    friend bool numerically_equal(const TypedDecimal& a, const TypedDecimal& b) noexcept {
        return a.inner_ == b.inner_;
    }

private:
    decimal::Decimal inner_;
};

using UnscaledAmount = TypedDecimal<Unscaled>;
using ScaledAmount = TypedDecimal<Scaled>;

// Amounts are plain revertible values (their change record is the previous amount).
template <class Unit>
void kelvara_revertible_plain(const TypedDecimal<Unit>*);

// A whole number written as text, for unsigned 64-bit settings: every "_" is removed; then digits,
// optionally followed by "e" or "E" and exponent digits (mantissa × 10^exponent). None for any other
// text, an overflow, or an exponent above 19 (even with a zero mantissa).
std::optional<std::uint64_t> parse_u64_text(std::string_view text) noexcept;

}  // namespace kelvara::sim

// "{}" prints an Unscaled amount in its text form ("1500000(unscaled)").
template <>
struct fmt::formatter<kelvara::sim::UnscaledAmount> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kelvara::sim::UnscaledAmount& a, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = a.to_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
