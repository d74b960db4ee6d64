/*
 * Reads document nodes into configuration values: each reader switches on the node's kind,
 * converts the kinds it accepts and otherwise calls fail with a ReadError placed at the node. A
 * case that calls fail has no return after it, so the code relies on fail throwing rather than
 * falling into the next case. JSON integers wider than 64 bits arrive as floats that keep their
 * text, and written_number and record::json_wide_integer recover the written integer so both input
 * formats read or report it alike. to_json_value copies a whole subtree and carries a key path for
 * its messages.
 */
#include "simulator_config/document/wrappers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/number_text.hpp"
#include "record/read_error.hpp"
#include "simulator_config/document/read_helpers.hpp"
#include "instant/instant.hpp"
#include "simulator/wallet/persistence.hpp"
#include "simulator/wallet/typed_decimal.hpp"

namespace kelvara::config {

namespace {

using read_helpers::fail;
using record::Kind;
using record::ReadError;
using record::Unexpected;

constexpr std::string_view kU64Expected = "an unsigned 64-bit integer";

// A float as the document wrote it: JSON reads an integer wider than 64 bits as a float that keeps
// its text, which names it ("integer `18446744073709551616`", as YAML reads it).
Unexpected written_number(const Value& node) {
    // Only an optional minus followed by at least one digit and nothing else counts as written:
    // "18446744073709551616" is named as integer `18446744073709551616`, while "1.5e3" or "-" fall
    // back to the generic description.
    std::string_view raw = node.raw_text();
    std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        return Unexpected::other("integer `" + std::string(raw) + "`");
    }
    return Unexpected::of(node);
}

}  // namespace

std::string UInt64Config::debug() const { return fmt::format("UInt64Config(UInt64({}))", value); }

UInt64Config UInt64Config::from_value(const Value& node) {
    switch (node.kind()) {
        case Kind::U64: return {node.as_u64()};
        // Signed and 128-bit integers have the right type but fall outside this range, so they
        // fail as an invalid value, not an invalid type.
        case Kind::I64:
        case Kind::U128:
        case Kind::I128: fail(ReadError::invalid_value(Unexpected::of(node), kU64Expected), node);
        case Kind::Float: {
            const double x = node.as_double();
            // 2^64 itself is a float but not a 64-bit number.
            if (std::isfinite(x) && x >= 0.0 && x < 18446744073709551616.0 && std::trunc(x) == x) {
                // The cast is reached only inside the range, since converting a double at or
                // beyond 2^64 to uint64 is undefined. 1e19 passes as 10000000000000000000, 2.5
                // fails the trunc test and -1 fails x >= 0.
                return {static_cast<std::uint64_t>(x)};
            }
            fail(ReadError::invalid_value(written_number(node), kU64Expected), node);
        }
        case Kind::String: {
            // A text parse_u64_text rejects is an invalid value, whereas kinds such as booleans
            // reach default and fail as an invalid type.
            if (auto v = sim::parse_u64_text(node.as_string())) return {*v};
            fail(ReadError::invalid_value(Unexpected::of(node), kU64Expected), node);
        }
        default: fail(ReadError::invalid_type(Unexpected::of(node), kU64Expected), node);
    }
}

std::string TimestampConfig::debug() const { return fmt::format("TimestampConfig({})", instant().rfc3339()); }

TimestampConfig TimestampConfig::from_value(const Value& node) {
    std::int64_t seconds = 0;
    switch (node.kind()) {
        case Kind::U64:
            // Checked before the cast, because a count above the int64 maximum would wrap to
            // negative seconds.
            if (node.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fail(ReadError::custom(fmt::format("value is not a legal timestamp: {}", node.as_u64())), node);
            }
            seconds = static_cast<std::int64_t>(node.as_u64());
            break;
        case Kind::I64: seconds = node.as_i64(); break;
        case Kind::U128:
        case Kind::I128:
            // 128-bit integers are refused outright with the legal-timestamp message, naming the
            // number as written.
            fail(ReadError::custom(fmt::format("value is not a legal timestamp: {}", Unexpected::of(node).text())), node);
        // Floats and texts are not timestamps: 1.5 or "100" fail as an invalid type.
        default: fail(ReadError::invalid_type(Unexpected::of(node), kTimestampExpected), node);
    }
    // Even a count that fits int64 is refused outside the instant's earliest and latest dates.
    if (seconds < instant::Instant::min_date().unix_seconds() || seconds > instant::Instant::max_date().unix_seconds()) {
        fail(ReadError::custom(fmt::format("value is not a legal timestamp: {}", seconds)), node);
    }
    return {seconds};
}

Decimal read_decimal(const Value& node) {
    const std::string_view expected = Decimal::kExpectedText;
    // refuse is typed to return a Decimal so it can stand in a conditional expression; fail
    // throws, so it never actually returns.
    auto refuse = [&]() -> Decimal { fail(ReadError::invalid_value(Unexpected::of(node), expected), node); };
    switch (node.kind()) {
        case Kind::String: {
            auto d = Decimal::from_text(node.as_string());
            return d ? *d : refuse();
        }
        case Kind::U64: return Decimal::from_u64(node.as_u64());
        case Kind::I64: return Decimal::from_i64(node.as_i64());
        case Kind::U128: {
            auto d = Decimal::from_u128(node.as_u128());
            // A 128-bit integer too large for a decimal reads as NaN instead of failing, unlike an
            // unparsable text.
            return d ? *d : Decimal::nan();
        }
        case Kind::I128: {
            auto d = Decimal::from_i128(node.as_i128());
            return d ? *d : Decimal::nan();
        }
        case Kind::Float: {
            // A JSON integer too wide for 64 bits is taken exactly, as YAML reads it.
            if (auto exact = record::json_wide_integer(node)) return read_decimal(*exact);
            // Any other float goes through from_f64_or_nan, so an infinity reads as NaN here;
            // WalletBalanceConfig refuses infinities before calling this.
            return Decimal::from_f64_or_nan(node.as_double());
        }
        default: fail(ReadError::invalid_type(Unexpected::of(node), expected), node);
    }
}

CustomSpot CustomSpot::from_value(const Value& node) {
    // The array form [timestamps, path] may hold at most these two elements.
    at_most_elements(node, 2);
    CustomSpot out;
    record::RecordReader(node, "struct CustomSpot")
        .deny_unknown()
        .field(
            "timestamps",
            [&](const Value& v) {
                out.timestamps.clear();
                for (const Value& item : record::read_seq(v)) {
                    // Each timestamp passes TimestampConfig's range checks before it is stored as
                    // an instant.
                    out.timestamps.push_back(TimestampConfig::from_value(item).instant());
                }
            },
            record::RecordReader::Presence::Required)
        .field(
            "path",
            [&](const Value& v) {
                out.path.clear();
                // Values are read one by one with read_decimal, so texts, integers and floats may
                // be mixed in one path.
                for (const Value& item : record::read_seq(v)) out.path.push_back(read_decimal(item));
            },
            record::RecordReader::Presence::Required)
        .read();
    return out;
}

std::string AmountConfig::debug() const { return fmt::format("AmountConfig({})", value.debug_string()); }
std::string AmountRatioConfig::debug() const { return fmt::format("AmountRatioConfig({})", value.debug_string()); }
WalletBalanceConfig WalletBalanceConfig::from_value(const Value& node) {
    // Runs first on the raw node, so a finite number no decimal holds is named as written instead
    // of quietly becoming NaN in read_decimal.
    if (auto error = sim::decimal_out_of_range(node)) throw std::move(error->at(node));
    // An infinity (YAML's .inf, or a number beyond the float range such as 1e400) is refused as not
    // finite, as the other amounts of a document are; a NaN stays NaN, which the wallet refuses.
    if (node.kind() == Kind::Float && std::isinf(node.as_double())) {
        fail(ReadError::invalid_value(Unexpected::of(node), "a finite number"), node);
    }
    return WalletBalanceConfig{AmountConfig::from_value(node)};
}

std::string WalletBalanceConfig::debug() const { return fmt::format("WalletBalanceConfig({})", amount.debug()); }

Value to_json_value(const Value& node, std::string_view where) {
    switch (node.kind()) {
        case Kind::Null: return Value::null();
        case Kind::Bool: return Value::boolean(node.as_bool());
        case Kind::U64: return Value::integer(node.as_u64());
        case Kind::I64: return Value::integer(node.as_i64());
        // Integers wider than 64 bits (YAML) stay exact, as a JSON text keeps a bare wide integer.
        case Kind::U128: return Value::from_u128(node.as_u128());
        case Kind::I128: return Value::from_i128(node.as_i128());
        case Kind::Float: {
            const double x = node.as_double();
            if (!std::isfinite(x)) {
                fail(ReadError::invalid_value(Unexpected::of(node), fmt::format("a finite number at `{}`", where)),
                     node);
            }
            // An integer written with more digits than 64 bits hold is a float that keeps its text
            // (JSON); it is taken exactly when it fits 128 bits, as the YAML reader does.
            if (auto exact = record::json_wide_integer(node)) return *std::move(exact);
            // Other finite floats keep their raw text beside the double.
            return Value::floating(x, std::string(node.raw_text()));
        }
        case Kind::String: return Value::string(node.as_string());
        case Kind::Seq: {
            Value out = Value::sequence();
            std::size_t i = 0;
            // Element paths append [i] counting from 0; with where "call", the third element is
            // reported as call[2].
            for (const Value& item : node.items()) out.push(to_json_value(item, fmt::format("{}[{}]", where, i++)));
            return out;
        }
        case Kind::Map: {
            Value out = Value::map();
            for (const record::MapEntry& e : node.entries()) {
                // Object keys must be texts, and a non-text key fails before its value is
                // converted.
                if (!e.key.is_string()) fail(ReadError::invalid_type(Unexpected::of(e.key), "a string key"), e.key);
                Value v = to_json_value(e.value, fmt::format("{}.{}", where, e.key.as_string()));
                bool replaced = false;
                // A key seen before is found by a linear scan of the copied keys and its value is
                // replaced in place, keeping the first position and the last value; each key costs
                // one pass over those already copied.
                for (record::MapEntry& have : out.entries()) {
                    if (have.key.as_string() == e.key.as_string()) {
                        have.value = std::move(v);
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) out.insert(e.key.as_string(), std::move(v));
            }
            return out;
        }
        default: fail(ReadError::invalid_type(Unexpected::of(node), "any valid JSON value"), node);
    }
}

}  // namespace kelvara::config
