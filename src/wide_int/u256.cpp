/*
 * Produces decimal and hexadecimal text for the wide unsigned integers and decimal text for the
 * signed 256-bit integer. It also parses decimal or 0x-prefixed hexadecimal text into them. The
 * member templates are instantiated explicitly for 160, 256 and 512 bits, so their definitions
 * link from this one translation unit.
 */
#include "wide_int/u256.hpp"

#include <algorithm>
#include <ostream>

namespace kelvara::wide_int {

template <unsigned Bits>
std::string UInt<Bits>::str() const {
    // Nineteen decimal digits at a time, least significant group first.
    constexpr wide::u64 kGroup = 10'000'000'000'000'000'000ULL;
    // A copy is divided in place, so the value itself stays untouched.
    wide::u64 rest[kLimbs];
    for (unsigned i = 0; i < kLimbs; ++i) rest[i] = limbs_[i];
    unsigned n = wide::significant(rest, kLimbs);
    std::string out;
    while (n > 0) {
        wide::u64 group = wide::divmod_1(rest, n, kGroup, rest);
        n = wide::significant(rest, n);
        // Every group except the most significant is padded to 19 digits. For 10^19, the first
        // pass yields group 0 with 1 remaining and writes nineteen '0's. The last pass writes '1',
        // and the reversal gives 1 followed by 19 zeros.
        for (int d = 0; d < 19 && (n > 0 || group != 0); ++d) {
            out.push_back(static_cast<char>('0' + group % 10));
            group /= 10;
        }
    }
    // A zero value has no significant limbs and produces "0".
    if (out.empty()) out.push_back('0');
    std::reverse(out.begin(), out.end());
    return out;
}

template <unsigned Bits>
std::string UInt<Bits>::to_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = kLimbs; i-- > 0;) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            const auto digit = static_cast<unsigned>((limbs_[i] >> shift) & 0xF);
            // Leading zero nibbles are skipped, working from the highest limb down.
            if (digit != 0 || !out.empty()) out.push_back(kDigits[digit]);
        }
    }
    if (out.empty()) out.push_back('0');
    return out;
}

template <unsigned Bits>
std::ostream& operator<<(std::ostream& os, const UInt<Bits>& v) {
    return os << v.str();
}

template class UInt<160>;
template class UInt<256>;
template class UInt<512>;
template std::ostream& operator<<(std::ostream&, const UInt<160>&);
template std::ostream& operator<<(std::ostream&, const UInt<256>&);
template std::ostream& operator<<(std::ostream&, const UInt<512>&);

std::string Int256::str() const {
    const std::string digits = magnitude().str();
    return is_negative() ? "-" + digits : digits;
}

std::ostream& operator<<(std::ostream& os, const Int256& v) { return os << v.str(); }

std::optional<U256> parse_u256(std::string_view text) {
    unsigned base = 10;
    // Requires a digit after 0x, so "0x" alone stays decimal and fails at 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    U256 value;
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
        // A false result from mul_add_small ends the parse with nothing.
        if (!value.mul_add_small(base, digit)) return std::nullopt;
    }
    return value;
}

std::optional<I256> parse_i256(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Signed text is read only as decimal.
    if (text.starts_with("0x") || text.starts_with("0X")) return std::nullopt;
    auto magnitude = parse_u256(text);
    if (!magnitude) return std::nullopt;
    // The most negative value has the magnitude 2^255, one more than the largest.
    const U256 limit = U256(1U) << 255;
    // Negative magnitudes may reach 2^255 itself, and negating that modulo 2^256 gives the pattern
    // of I256_MIN. For "-1" the magnitude 1 negates to all ones.
    if (negative ? *magnitude > limit : *magnitude >= limit) return std::nullopt;
    return I256(negative ? -*magnitude : *magnitude);
}

}  // namespace kelvara::wide_int
