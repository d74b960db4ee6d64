/*
 * Turns doubles into decimal text in three styles, and converts 128-bit integers to and from
 * decimal. Each float formatter starts from shortest_digits, which takes the shortest round-trip
 * scientific text from std::to_chars and splits it into a digit string and an exponent kk. Each
 * formatter then places the decimal point by comparing kk with the number of digits. Integer
 * parsing refuses any text that is not an optional '-' followed by digits, and any value that
 * overflows.
 */
#include "record/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace kelvara::record {

namespace {

// Shortest round-trip digits of |x| (x finite, non-zero or zero) and the decimal exponent kk with
// |x| = 0.d1d2...dn * 10^kk.
struct Digits {
    std::string digits;
    int kk = 0;
};

Digits shortest_digits(double x) {
    char buf[64];
    // Without a precision, to_chars gives the shortest round-trip digits: 1234.5 becomes
    // "1.2345e+03", so digits "12345" and kk 4; zero becomes "0e+00", so digits "0" and kk 1.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // text is "d[.ddd]e[+-]XX"
    std::size_t e = text.find('e');
    Digits out;
    for (char c : text.substr(0, e)) {
        if (c != '.') out.digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    out.kk = exp10 + 1;
    return out;
}

// "d[.ddd]e[-]exp" of the digits, sign excluded.
void append_exponent_form(std::string& out, const Digits& d) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    // kk − 1 is the exponent for one digit before the point: digits "1" with kk 17 give "1e16".
    out += std::to_string(d.kk - 1);
}

}  // namespace

std::string format_json_float(double x) {
    Digits d = shortest_digits(x);
    const int n = static_cast<int>(d.digits.size());
    const int kk = d.kk;
    std::string out;
    if (std::signbit(x)) out.push_back('-');
    // 1e15 (digits "1", kk 16) gives "1", fifteen zeros and ".0"; 1234.5 (n 5, kk 4) takes the
    // next branch, giving "1234.5"; 0.001 (kk −2) gives "0.001"; 1e16 (kk 17) and 1e-6 (kk −5)
    // fall to the exponent form.
    if (n <= kk && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        append_exponent_form(out, d);
    }
    return out;
}

std::string format_display_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // No exponent form is used here, however large or small the value: 1e20 gives "1", twenty
    // zeros and ".0".
    Digits d = shortest_digits(x);
    const int n = static_cast<int>(d.digits.size());
    const int kk = d.kk;
    std::string out;
    if (std::signbit(x)) out.push_back('-');
    if (n <= kk) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    }
    return out;
}

std::string format_debug_float(double x) {
    const double magnitude = std::fabs(x);
    // 1e-5 is below 1e-4: digits "1" with kk −4 give "1e-5".
    if (!std::isfinite(x) || magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) return format_display_float(x);
    std::string out;
    if (std::signbit(x)) out.push_back('-');
    append_exponent_form(out, shortest_digits(x));
    return out;
}

std::string to_decimal(U128 n) {
    if (n == 0) return "0";
    std::string out;
    while (n != 0) {
        // Digits come out lowest first and are reversed at the end.
        out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    }
    return std::string(out.rbegin(), out.rend());
}

std::string to_decimal(I128 n) {
    if (n >= 0) return to_decimal(static_cast<U128>(n));
    // Negating in unsigned arithmetic also covers the smallest I128, whose magnitude 2^127 fits in
    // U128.
    std::string out = to_decimal(static_cast<U128>(0) - static_cast<U128>(n));
    out.insert(out.begin(), '-');
    return out;
}

namespace {

std::optional<U128> parse_magnitude(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr U128 kMax = ~static_cast<U128>(0);
    U128 n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // n * 10 + d would exceed kMax exactly when n > (kMax − d) / 10, so this test runs before
        // any overflow can happen.
        if (n > (kMax - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::optional<U128> parse_u128(std::string_view text) {
    if (!text.empty() && text.front() == '-') {
        auto m = parse_magnitude(text.substr(1));
        // "-0" and "-000" are accepted as zero; any other negative text is refused.
        if (m && *m == 0) return U128{0};
        return std::nullopt;
    }
    return parse_magnitude(text);
}

std::optional<I128> parse_i128(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    auto m = parse_magnitude(negative ? text.substr(1) : text);
    if (!m) return std::nullopt;
    constexpr U128 kMaxPositive = (~static_cast<U128>(0)) >> 1;
    if (negative) {
        // A negative magnitude may reach kMaxPositive + 1, which is 2^127, one more than the
        // positive side allows.
        if (*m > kMaxPositive + 1) return std::nullopt;
        return static_cast<I128>(static_cast<U128>(0) - *m);
    }
    if (*m > kMaxPositive) return std::nullopt;
    return static_cast<I128>(*m);
}

std::optional<Value> json_wide_integer(const Value& node) {
    // Only non-zero Float nodes are considered; the raw text is parsed again, so a value comes
    // back only when that text is an optional '-' followed by digits that fit 128 bits.
    if (node.kind() != Kind::Float || node.as_double() == 0.0) return std::nullopt;
    const std::string_view raw = node.raw_text();
    if (raw.starts_with('-')) {
        if (auto n = parse_i128(raw)) return Value::from_i128(*n);
    } else if (auto n = parse_u128(raw)) {
        return Value::from_u128(*n);
    }
    return std::nullopt;
}

}  // namespace kelvara::record
