// BigUint and BigInt: unbounded integers for the liquidity and owed amounts of position tokens.
//
// A BigUint is a list of 32-bit digits, least significant first, with no zero digit at the end
// (zero is the empty list): the form in which position tokens are written. Only what position
// tokens need is offered: construction from digits, 128-bit values and decimal text, comparison,
// and conversion back.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::wide_int {

__extension__ using U128 = unsigned __int128;

class BigUint {
public:
    BigUint() = default;  // zero
    // Trailing zero digits are dropped.
    static BigUint from_digits(std::vector<std::uint32_t> digits);
    static BigUint from_u128(U128 value);
    static BigUint from_u64(std::uint64_t value) { return from_u128(value); }
    // ASCII digits only (no sign, no separator); none for any other text.
    static std::optional<BigUint> from_decimal(std::string_view text);

    const std::vector<std::uint32_t>& digits() const noexcept { return digits_; }
    bool is_zero() const noexcept { return digits_.empty(); }
    // None beyond 2^128 − 1.
    std::optional<U128> to_u128() const noexcept;
    std::string to_decimal() const;

    friend bool operator==(const BigUint&, const BigUint&) = default;
    friend std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) noexcept;

private:
    std::vector<std::uint32_t> digits_;
};

// A signed unbounded integer: a sign and a magnitude (zero is never negative).
class BigInt {
public:
    BigInt() = default;
    BigInt(bool negative, BigUint magnitude)
        : negative_(negative && !magnitude.is_zero()), magnitude_(std::move(magnitude)) {}
    static BigInt from_i64(std::int64_t value);

    bool is_negative() const noexcept { return negative_; }
    const BigUint& magnitude() const noexcept { return magnitude_; }

    friend bool operator==(const BigInt&, const BigInt&) = default;
    friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept;
    // Compares with an unsigned value.
    friend std::strong_ordering operator<=>(const BigInt& a, const BigUint& b) noexcept {
        if (a.negative_) return std::strong_ordering::less;
        return a.magnitude_ <=> b;
    }

private:
    bool negative_ = false;
    BigUint magnitude_;
};

}  // namespace kelvara::wide_int
