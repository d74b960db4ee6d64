// Value forms shared by the metric records: floats (which may be NaN when a metric could not be
// computed), UTC date-times as RFC 3339 text, and float comparison for record equality.
#pragma once

#include <chrono>
#include <cmath>
#include <string>

#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "record/value.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// A UTC instant with nanosecond resolution (the clock's time of a block).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Equal values, or both NaN: a metric that could not be computed equals itself.
inline bool same_f64(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
inline bool same_f64(const Pair<double>& a, const Pair<double>& b) {
    return same_f64(a.token0, b.token0) && same_f64(a.token1, b.token1);
}

// A float number. JSON text has no NaN and writes one as null, so null reads back as NaN; any
// number reads, integers included.
record::Value f64_form(double v);
double read_f64_form(const record::Value& node);

// "2024-01-02T03:04:05Z", with 3, 6 or 9 fraction digits when the fraction is not zero. Read
// from RFC 3339 text with any offset ("Z" or ±HH:MM) and 1 to 9 fraction digits.
record::Value utc_time_form(UtcTime t);
UtcTime read_utc_time_form(const record::Value& node);

// The debug text of a float (record::format_debug_float): "1.5", "1e-7", "NaN", "inf", "-inf".
std::string f64_text(double v);
inline std::string f64_pair_text(const Pair<double>& p) {
    return pair_text(p, [](double v) { return f64_text(v); });
}

}  // namespace kelvara::univ3
