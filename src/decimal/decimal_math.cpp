// Power with a decimal exponent, logarithms, exponential, square root, error function and the
// standard normal distribution function. Each is evaluated with about 50 significant digits and the
// result rounded, half to even, at the largest scale up to 28 whose mantissa fits 96 bits, then
// normalized; a result beyond the range gives NaN.
#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <optional>
#include <string>

#include <boost/math/special_functions/erf.hpp>
#include <boost/multiprecision/cpp_dec_float.hpp>

#include "decimal/decimal.hpp"
#include "decimal/decimal_internal.hpp"

namespace kelvara::decimal {

namespace {

using Real = boost::multiprecision::cpp_dec_float_50;

// Beyond these arguments exp overflows the range or rounds to zero at 28 fraction digits
// (ln(2^96) ≈ 66.54, e^-66 < 10^-28).
constexpr int kExpOverflow = 67;
constexpr int kExpUnderflow = -70;

Real to_real(const Decimal& d) { return Real(d.to_string()); }

// The rounding of the extended-precision functions; empty for a value beyond the range.
std::optional<Decimal> from_real(const Real& v) {
    if (!boost::multiprecision::isfinite(v)) return std::nullopt;
    static const Real limit = Real("79228162514264337593543950336");
    if (boost::multiprecision::abs(v) >= limit) return std::nullopt;
    // Forty fraction digits are enough for the rounding at 28 to see the digits that matter.
    auto d = Decimal::parse_plain(v.str(40, std::ios_base::fixed));
    if (!d) return std::nullopt;
    return d->normalized();
}

template <class F>
Decimal guarded(F&& compute) noexcept {
    try {
        return compute().value_or(Decimal::nan());
    } catch (...) {
        return Decimal::nan();
    }
}

bool is_negative_number(const Decimal& x) { return x.is_sign_negative() && !x.is_zero(); }

}  // namespace

namespace detail {

std::optional<Decimal> pow_extended(const Decimal& base, const Decimal& exponent, bool negate) noexcept {
    try {
        const Real z = to_real(exponent) * boost::multiprecision::log(to_real(base));
        if (z > kExpOverflow) return std::nullopt;
        if (z < kExpUnderflow) return Decimal();
        auto r = from_real(boost::multiprecision::exp(z));
        if (r && negate) r = -*r;
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace detail

Decimal pow(const Decimal& base, const Decimal& exponent) noexcept {
    if (base.is_nan() || exponent.is_nan()) return Decimal::nan();
    const Decimal e = exponent.normalized();
    if (e.scale() == 0) {
        const U128 m = e.mantissa();
        constexpr U128 kI64Max = static_cast<U128>(std::numeric_limits<std::int64_t>::max());
        if (m <= kI64Max) {
            const auto n = static_cast<std::int64_t>(m);
            return checked_powi(base, e.is_sign_negative() ? -n : n).value_or(Decimal::nan());
        }
        // An integer exponent beyond 64 bits.
        if (base.is_zero()) return e.is_sign_negative() ? Decimal::nan() : Decimal();
        const bool odd = (m & 1) != 0;
        return detail::pow_extended(base.abs(), e, base.is_sign_negative() && odd).value_or(Decimal::nan());
    }
    if (base.is_zero()) return e.is_sign_negative() ? Decimal::nan() : Decimal();
    if (base.is_sign_negative()) return Decimal::nan();
    return detail::pow_extended(base, e, false).value_or(Decimal::nan());
}

Decimal ln(const Decimal& x) noexcept {
    if (x.is_nan() || x.is_zero() || x.is_sign_negative()) return Decimal::nan();
    return guarded([&] { return from_real(boost::multiprecision::log(to_real(x))); });
}

Decimal log10(const Decimal& x) noexcept {
    if (x.is_nan() || x.is_zero() || x.is_sign_negative()) return Decimal::nan();
    return guarded([&] { return from_real(boost::multiprecision::log10(to_real(x))); });
}

Decimal exp(const Decimal& x) noexcept {
    if (x.is_nan()) return x;
    if (x > Decimal::from_i64(kExpOverflow)) return Decimal::nan();
    if (x < Decimal::from_i64(kExpUnderflow)) return Decimal();
    return guarded([&] { return from_real(boost::multiprecision::exp(to_real(x))); });
}

Decimal sqrt(const Decimal& x) noexcept {
    if (x.is_nan() || is_negative_number(x)) return Decimal::nan();
    if (x.is_zero()) return Decimal();
    return guarded([&] { return from_real(boost::multiprecision::sqrt(to_real(x))); });
}

Decimal erf(const Decimal& x) noexcept {
    if (x.is_nan()) return x;
    // erfc(12) < 10^-63: the result is ±1 to far more than 28 digits.
    if (x.abs() > Decimal::from_i64(12)) return x.is_sign_negative() ? Decimal::from_i64(-1) : Decimal::from_i64(1);
    return guarded([&] { return from_real(boost::math::erf(to_real(x))); });
}

Decimal normal_cdf(const Decimal& x) noexcept {
    if (x.is_nan()) return x;
    // Φ(−15) < 10^-50: zero, and one on the other side, at 28 fraction digits.
    if (x < Decimal::from_i64(-15)) return Decimal();
    if (x > Decimal::from_i64(15)) return Decimal::from_i64(1);
    return guarded([&] {
        const Real arg = -to_real(x) / boost::multiprecision::sqrt(Real(2));
        return from_real(Real(boost::math::erfc(arg) / 2));
    });
}

}  // namespace kelvara::decimal
