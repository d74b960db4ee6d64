/*
 * Implements the BigUint conversions and the orderings of BigUint and BigInt. Every constructor
 * leaves the digit list trimmed, with no zero digit at the top, and the comparisons rely on that.
 * Decimal parsing multiplies the digits by ten and adds each character; printing divides by 10^9
 * repeatedly.
 */
#include "wide_int/big_uint.hpp"

#include <algorithm>

namespace kelvara::wide_int {

BigUint BigUint::from_digits(std::vector<std::uint32_t> digits) {
    while (!digits.empty() && digits.back() == 0) digits.pop_back();
    BigUint out;
    out.digits_ = std::move(digits);
    return out;
}

BigUint BigUint::from_u128(U128 value) {
    BigUint out;
    while (value != 0) {
        out.digits_.push_back(static_cast<std::uint32_t>(value));
        value >>= 32;
    }
    return out;
}

std::optional<BigUint> BigUint::from_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<std::uint32_t> digits;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // digits = digits * 10 + (c - '0')
        std::uint64_t carry = static_cast<std::uint64_t>(c - '0');
        for (std::uint32_t& d : digits) {
            // The carry out is at most 9, since d·10 + 9 < 10·2^32; e.g. d = 2^32 − 1 with carry 0
            // gives v = 10·2^32 − 10, carry 9.
            const std::uint64_t v = static_cast<std::uint64_t>(d) * 10 + carry;
            d = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        // Leading '0' characters push nothing, so "007" yields the single digit 7.
        if (carry != 0) digits.push_back(static_cast<std::uint32_t>(carry));
    }
    return from_digits(std::move(digits));
}

std::optional<U128> BigUint::to_u128() const noexcept {
    if (digits_.size() > 4) return std::nullopt;
    U128 v = 0;
    // Shifts digits in from the most significant down; at most four 32-bit digits fill 128 bits.
    for (std::size_t i = digits_.size(); i-- > 0;) v = (v << 32) | digits_[i];
    return v;
}

std::string BigUint::to_decimal() const {
    if (digits_.empty()) return "0";
    // Repeated division by 10^9, collecting groups of nine decimal digits, least significant first.
    std::vector<std::uint32_t> rest = digits_;
    std::vector<std::uint32_t> groups;
    while (!rest.empty()) {
        std::uint64_t rem = 0;
        for (std::size_t i = rest.size(); i-- > 0;) {
            const std::uint64_t cur = (rem << 32) | rest[i];
            // rem < 10^9 keeps cur below 10^9·2^32, so cur fits 64 bits and each quotient digit
            // fits 32 bits.
            rest[i] = static_cast<std::uint32_t>(cur / 1'000'000'000u);
            rem = cur % 1'000'000'000u;
        }
        groups.push_back(static_cast<std::uint32_t>(rem));
        while (!rest.empty() && rest.back() == 0) rest.pop_back();
    }
    // Only the top group is unpadded; 10^9 gives groups [0, 1], printed as "1" then "000000000".
    std::string out = std::to_string(groups.back());
    for (std::size_t i = groups.size() - 1; i-- > 0;) {
        std::string g = std::to_string(groups[i]);
        out.append(9 - g.size(), '0');
        out += g;
    }
    return out;
}

std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) noexcept {
    // With trimmed digits, a longer list is always the larger value.
    if (a.digits_.size() != b.digits_.size()) return a.digits_.size() <=> b.digits_.size();
    for (std::size_t i = a.digits_.size(); i-- > 0;) {
        if (a.digits_[i] != b.digits_[i]) return a.digits_[i] <=> b.digits_[i];
    }
    return std::strong_ordering::equal;
}

BigInt BigInt::from_i64(std::int64_t value) {
    const bool neg = value < 0;
    // Negating in unsigned arithmetic handles the minimum: −2^63 gives magnitude 2^63 without
    // signed overflow.
    const std::uint64_t mag = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return BigInt(neg, BigUint::from_u64(mag));
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    const auto m = a.magnitude_ <=> b.magnitude_;
    if (!a.negative_) return m;
    // Writing 0 <=> m reverses the magnitude order.
    return 0 <=> m;  // both negative: the larger magnitude is the smaller number
}

}  // namespace kelvara::wide_int
