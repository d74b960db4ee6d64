// Recorded pool calls: the input as call data through decode_pool_call (what decodes must read as a
// typed call that writes back the same object), and as JSON text through UniswapV3PoolCall::read_json
// (what reads is written, read again equal and written once more the same). The input as a decimal
// integer text must accumulate as a digit-by-digit reading does (the same value, or the same fault at
// the same character) against three limits.
#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "wide_int/wide_int.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/pool_calls.hpp"

namespace io = kelvara::tarvix::io;
namespace wide_int = kelvara::wide_int;
using kelvara::record::Value;

namespace {

// The reading of a decimal text one digit at a time: the reference of the runs of digits that
// accumulate_digits takes at once.
std::expected<wide_int::U256, wide_int::DigitFault> digit_by_digit(std::string_view digits, const wide_int::U256& limit) {
    wide_int::U256 value = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c == '_') continue;
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            digit = static_cast<unsigned>((c | 0x20) - 'a') + 10;
        } else {
            return std::unexpected(wide_int::DigitFault{wide_int::DigitFault::Kind::InvalidDigit, digits.substr(i, 1), 0});
        }
        if (digit >= 10) return std::unexpected(wide_int::DigitFault{wide_int::DigitFault::Kind::DigitOutOfRange, {}, digit});
        if (value > (limit - wide_int::U256(digit)) / wide_int::U256(10U) || wide_int::U256(digit) > limit) {
            return std::unexpected(wide_int::DigitFault{wide_int::DigitFault::Kind::TooLarge, {}, 0});
        }
        value = value * wide_int::U256(10U) + wide_int::U256(digit);
    }
    return value;
}

void same_decimal_reading(std::string_view text) {
    const wide_int::U256 limits[] = {wide_int::U256_MAX, wide_int::U256(wide_int::U128_MAX), wide_int::U256(1U) << 255};
    for (const wide_int::U256& limit : limits) {
        const auto fast = wide_int::accumulate_digits(text, 10, limit);
        const auto slow = digit_by_digit(text, limit);
        if (fast.has_value() != slow.has_value()) fuzz::fail("decimal texts: read on one road only", fuzz::printable(text));
        if (fast) {
            if (!(*fast == *slow)) fuzz::fail("decimal texts: other values", fuzz::printable(text));
            continue;
        }
        const auto& a = fast.error();
        const auto& b = slow.error();
        // An invalid character is named by its first byte here (accumulate_digits names its whole
        // UTF-8 sequence).
        if (a.kind != b.kind || a.digit != b.digit ||
            (a.kind == wide_int::DigitFault::Kind::InvalidDigit && (a.character.empty() || a.character[0] != b.character[0]))) {
            fuzz::fail("decimal texts: other faults", fuzz::printable(text));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    same_decimal_reading(fuzz::text_of(data, size));
    const auto decoded = io::decode_pool_call(fuzz::bytes_of(data, size));
    if (decoded) {
        Value object = Value::map();
        object.insert(std::string("name"), Value::string(std::string(io::to_text(decoded->kind))));
        object.insert(std::string("data"), decoded->arguments);
        const auto call = io::UniswapV3PoolCall::read_json(object);
        if (!call) fuzz::fail("decoded arguments do not read as a typed call", call.error().message());
        if (!(call->to_value() == object)) {
            fuzz::fail("a decoded call writes back otherwise", kelvara::record::to_json_string(call->to_value()));
        }
    }
    const auto tree = kelvara::record::parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    const auto call = io::UniswapV3PoolCall::read_json(*tree);
    if (!call) return 0;
    const std::string first = kelvara::record::to_json_string(call->to_value());
    const auto again = io::UniswapV3PoolCall::read_json(call->to_value());
    if (!again) fuzz::fail("a written call does not read", first);
    if (!(*again == *call)) fuzz::fail("a written call reads as another call", first);
    fuzz::same_form(first, kelvara::record::to_json_string(again->to_value()), "pool call JSON");
    return 0;
}
