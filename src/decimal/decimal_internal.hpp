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

}  // namespace detail
}  // namespace kelvara::decimal
