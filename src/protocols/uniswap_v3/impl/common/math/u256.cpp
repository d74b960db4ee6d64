/*
 * Parses unsigned and signed 256-bit integers from text, returning an empty optional for malformed
 * or out-of-range input.
 */
#include "protocols/uniswap_v3/impl/common/math/u256.hpp"

namespace kelvara::univ3 {

std::optional<U256> parse_u256(std::string_view text) {
    unsigned base = 10;
    // At least one character must follow the prefix. "0x" alone stays base 10 and then fails on
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    U512 value = 0;  // wide enough to see one digit past 2^256 before giving up
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checked after each digit, so overflow fails at once. A 512-bit accumulator cannot wrap
        // within one step.
        if (!(value >> 256).is_zero()) return std::nullopt;
    }
    return static_cast<U256>(value);
}

std::optional<I256> parse_i256(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Signed text is decimal only.
    if (text.starts_with("0x") || text.starts_with("0X")) return std::nullopt;
    auto magnitude = parse_u256(text);
    if (!magnitude) return std::nullopt;
    I256 value(*magnitude);
    if (negative) value = -value;
    // −2^255 is accepted; 2^255 is rejected.
    if (!fits_i256(value)) return std::nullopt;
    return value;
}

}  // namespace kelvara::univ3
