/*
 * Helpers for decimal amounts and settings: exact powers of ten, division of an amount by a power
 * of ten that builds an exact quotient from the mantissa instead of dividing when it can, and a
 * reader of whole numbers written as text with underscores and an optional exponent. The division
 * helper uses `power_of_ten` both to refuse a missing power and as the divisor of its fallback.
 */
#include "simulator/wallet/typed_decimal.hpp"

#include <limits>

namespace kelvara::sim {

std::optional<decimal::Decimal> power_of_ten(std::uint8_t d) noexcept {
    // Scales above the decimal's largest have no power of ten; below it the loop's product stays
    // within 128 bits.
    if (d > decimal::Decimal::kMaxScale) return std::nullopt;
    decimal::U128 p = 1;
    for (std::uint8_t i = 0; i < d; ++i) p *= 10;
    return decimal::Decimal::from_u128(p);
}

std::optional<decimal::Decimal> divide_by_power_of_ten(const decimal::Decimal& a, std::uint8_t d) noexcept {
    auto power = power_of_ten(d);
    if (!power) return std::nullopt;
    const std::uint32_t scale = a.scale();
    // NaN, zero and quotients whose scale would pass the maximum are left to `checked_div`, which
    // decides rounding or failure.
    if (a.is_nan() || a.is_zero() || scale + d > decimal::Decimal::kMaxScale) return decimal::checked_div(a, *power);
    // The division's exact quotient: the mantissa at scale + d, its trailing zeros removed down to
    // the dividend's own scale.
    decimal::U128 m = a.mantissa();
    std::uint32_t s = scale + d;
    while (s > scale && m % 10 == 0) {
        m /= 10;
        --s;
    }
    return decimal::Decimal::from_parts(m, s, a.is_sign_negative());
}

namespace {

// Non-empty ASCII digits read as an integer no larger than `max`.
std::optional<std::uint64_t> read_digits(std::string_view text, std::uint64_t max) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying: v * 10 + digit fits under `max` exactly when v ≤ (max −
        // digit) / 10, so no step can wrap.
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace

std::optional<std::uint64_t> parse_u64_text(std::string_view text) noexcept {
    std::string cleaned;
    try {
        // `reserve` can throw on allocation failure, which this noexcept function turns into none;
        // after it, the `push_back` calls below never need to grow the string.
        cleaned.reserve(text.size());
    } catch (...) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c != '_') cleaned.push_back(c);
    }
    const std::string_view s = cleaned;
    // Only the first "e" or "E" splits the text; any later one lands in the exponent and fails its
    // digit check.
    const std::size_t e = s.find_first_of("eE");
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // An empty mantissa ("e5") or any non-digit makes the whole text fail.
    auto mantissa = read_digits(s.substr(0, e), kMax);
    if (!mantissa) return std::nullopt;
    if (e == std::string_view::npos) return mantissa;
    auto exponent = read_digits(s.substr(e + 1), std::numeric_limits<std::uint32_t>::max());
    // 10^19 is the largest power of ten an unsigned 64-bit value holds; the exponent is read with
    // a 32-bit bound so a very long exponent fails instead of wrapping.
    if (!exponent || *exponent > 19) return std::nullopt;
    std::uint64_t factor = 1;
    for (std::uint64_t i = 0; i < *exponent; ++i) factor *= 10;
    // Example: "18e18" passes because 18 ≤ max / 10^18 = 18 and gives 18000000000000000000;
    // "19e18" fails. A zero mantissa skips the check and gives 0.
    if (*mantissa != 0 && *mantissa > kMax / factor) return std::nullopt;
    return *mantissa * factor;
}

}  // namespace kelvara::sim
