// Number texts shared by the writers and the error messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/value.hpp"

namespace kelvara::record {

// The JSON writer's form of a finite double: the shortest digits that read back to the same value,
// laid out by the decimal exponent kk (10^(kk-1) <= |x| < 10^kk):
//   integral and kk <= 16     digits, zeros, ".0"           1.0, 12340000000.0
//   0 < kk <= 16              digits with a decimal point    12.34
//   -5 < kk <= 0              "0.", zeros, digits            0.001234
//   otherwise                 d[.ddd]e[-]exp                 1e16, 1.5e-7
std::string format_json_float(double x);

// The form error messages use: plain decimal notation (never an exponent) with the shortest
// round-trip digits, ".0" added when there is no fractional part; "inf", "-inf", "NaN".
std::string format_display_float(double x);

// The debug form: the shortest round-trip digits, laid out plainly ("1.0", "0.0001", "123.5") for
// 1e-4 <= |x| < 1e16 and for zero, in exponent form ("1e-7", "6.207547915016832e-5", "1e16")
// otherwise; "inf", "-inf", "NaN".
std::string format_debug_float(double x);

std::string to_decimal(U128 n);
std::string to_decimal(I128 n);

// Exact readings of an integer literal ([-]digits, nothing else); none when the text is not such a
// literal or does not fit.
std::optional<U128> parse_u128(std::string_view text);
std::optional<I128> parse_i128(std::string_view text);

// A float holding the text of a bare integer, as the JSON reader keeps an integer too wide for 64
// bits: the integer exactly, in the 128-bit kind the YAML reader gives it (a value of its own, without
// place), when it fits 128 bits; none for any other node.
std::optional<Value> json_wide_integer(const Value& node);

}  // namespace kelvara::record
