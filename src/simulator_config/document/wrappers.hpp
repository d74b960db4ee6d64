// Value wrappers of the configuration document: unsigned 64-bit numbers, UTC instants, decimal
// amounts and the generic JSON values carried unexamined (protocol configurations, action calls,
// custom variables). Each reader throws record::ReadError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decimal/decimal.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"
#include "instant/instant.hpp"

namespace kelvara::config {

using decimal::Decimal;
using record::Value;

// An unsigned 64-bit number: an unsigned integer, a float equal to a whole number below 2^64, or a
// text of digits ("_" removed) with an optional exponent ("25e4").
struct UInt64Config {
    std::uint64_t value = 0;

    friend bool operator==(const UInt64Config&, const UInt64Config&) = default;
    std::string debug() const;  // "UInt64Config(UInt64(18))"
    static UInt64Config from_value(const Value& node);
};

// A UTC instant with whole seconds, read from an integer count of seconds since the Unix epoch
// (negative counts lie before it); the year must lie within -262143 to 262142.
struct TimestampConfig {
    std::int64_t seconds = 0;

    instant::Instant instant() const { return instant::Instant::from_unix(seconds); }
    friend bool operator==(const TimestampConfig&, const TimestampConfig&) = default;
    std::string debug() const;  // "TimestampConfig(2023-11-14T22:13:20Z)"
    static TimestampConfig from_value(const Value& node);
};

// The expectation of a timestamp: "a unix timestamp in seconds".
inline constexpr std::string_view kTimestampExpected = "a unix timestamp in seconds";

// A decimal: an integer (exact), a float (non-finite or out of range: NaN) or a decimal text
// ("nan" in any case, plain or scientific, "_" dropped when needed).
Decimal read_decimal(const Value& node);

// Records compare their amounts by content: NaN equals NaN, 1.50 differs from 1.5.
struct AmountConfig {
    Decimal value;
    friend bool operator==(const AmountConfig& a, const AmountConfig& b) { return identical(a.value, b.value); }
    std::string debug() const;  // "AmountConfig(Normal(1.5))", "AmountConfig(NaN)"
    static AmountConfig from_value(const Value& node) { return AmountConfig{read_decimal(node)}; }
};

struct AmountRatioConfig {
    Decimal value;
    friend bool operator==(const AmountRatioConfig& a, const AmountRatioConfig& b) {
        return identical(a.value, b.value);
    }
    std::string debug() const;
    static AmountRatioConfig from_value(const Value& node) { return AmountRatioConfig{read_decimal(node)}; }
};

struct WalletBalanceConfig {
    AmountConfig amount;
    friend bool operator==(const WalletBalanceConfig&, const WalletBalanceConfig&) = default;
    std::string debug() const;  // "WalletBalanceConfig(AmountConfig(Normal(100)))"
    // A finite number no decimal holds is refused naming it (it would read as NaN).
    static WalletBalanceConfig from_value(const Value& node);
};

// The array form of a record of `count` fields holds at most that many elements (record's rule).
using record::at_most_elements;

// A custom price path: instants (whole seconds) and values (NaN: no price at that point), read from
// {"timestamps": [...], "path": [...]} (both keys required, no other) or [timestamps, path]. Each
// timestamp reads as a TimestampConfig, each value with read_decimal. The two lists are not
// compared here: the custom process compares their lengths when it is built.
struct CustomSpot {
    std::vector<instant::Instant> timestamps;
    std::vector<Decimal> path;

    static CustomSpot from_value(const Value& node);
};

// A generic JSON value made from a node of the document: null, booleans, integers (up to 128 bits
// kept exact, on both roads), finite floats, texts, arrays and objects with text keys (a key given
// twice keeps its first position and its last value). A non-finite float fails naming `where` (the
// key path of the value), a byte string with "invalid type: {}, expected any valid JSON value", a
// non-text object key with "invalid type: {}, expected a string key".
Value to_json_value(const Value& node, std::string_view where);

}  // namespace kelvara::config
