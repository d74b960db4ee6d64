// Helpers shared by the decimal sources; not for other components.
#pragma once

#include <cstdint>
#include <optional>

#include "decimal/decimal.hpp"

namespace kelvara::decimal {

// Builds a number from parts the caller has already checked (mantissa <= 2^96 − 1, scale <= 28).
struct Access {
    static constexpr Decimal make(U128 mantissa, std::uint32_t scale, bool negative) noexcept {
        return Decimal(static_cast<std::uint64_t>(mantissa), static_cast<std::uint32_t>(mantissa >> 64), scale,
                       negative);
    }
};

namespace detail {

// |base|^exponent in extended precision (a positive base and an integer exponent too large for the
// exact computation), negated when `negate`; rounded by the rule of the extended-precision functions.
std::optional<Decimal> pow_extended(const Decimal& base, const Decimal& exponent, bool negate) noexcept;

// `Decimal::from_f64` without its memory of recent conversions: `from_f64_direct`, and when that
// is not sure, `from_f64_by_text`.
std::optional<Decimal> from_f64_uncached(double x) noexcept;
// The conversion through the double's shortest text (d.ddde±x) read back.
std::optional<Decimal> from_f64_by_text(double x) noexcept;
// The conversion of a double whose shortest text has few digits, without text: empty when not sure
// (every integer below 2^53 and every double of at most fourteen significant digits at a scale up
// to 22 is taken), a number otherwise.
std::optional<Decimal> from_f64_direct(double x) noexcept;

}  // namespace detail
}  // namespace kelvara::decimal
