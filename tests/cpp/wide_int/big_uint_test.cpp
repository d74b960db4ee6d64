// Unbounded integers of position tokens, checked against Boost.Multiprecision.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "wide_int/big_uint.hpp"

using namespace kelvara::wide_int;
using boost::multiprecision::cpp_int;

namespace {

// Tests an unbounded unsigned integer stored as little-endian 32-bit digits, with its signed
// sign-and-magnitude counterpart, by checking fixed digit forms and then 500 random decimal pairs
// against Boost's cpp_int. The oracle rebuilds each value from its digits so that parsing, decimal
// output, ordering, the 128-bit narrowing and the signed comparison can be checked independently
// of the type under test.
cpp_int oracle(const BigUint& v) {
    cpp_int out = 0;
    // Walks from the highest digit down, shifting by 32 each time, because digit 0 is the least
    // significant.
    for (std::size_t i = v.digits().size(); i-- > 0;) out = (out << 32) | v.digits()[i];
    return out;
}

std::string random_decimal(std::mt19937_64& rng) {
    // Between 1 and 60 digits; leading zeros can occur, so parsing must accept them.
    const std::size_t length = 1 + rng() % 60;
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
}

}  // namespace

TEST(WalletBigUint, DigitForm) {
    EXPECT_TRUE(BigUint().digits().empty());
    // The digits are little-endian 32-bit words, with 2^32 appearing as {0, 1}.
    EXPECT_EQ(BigUint::from_u64(5).digits(), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(BigUint::from_u128(U128{1} << 32).digits(), (std::vector<std::uint32_t>{0, 1}));
    // 10^18 = 232830643 × 2^32 + 2808348672.
    EXPECT_EQ(BigUint::from_u64(1000000000000000000ULL).digits(), (std::vector<std::uint32_t>{2808348672u, 232830643u}));
    // High zero digits are dropped, so a value has one digit form.
    EXPECT_EQ(BigUint::from_digits({7, 0, 0}).digits(), (std::vector<std::uint32_t>{7}));
    EXPECT_TRUE(BigUint::from_digits({0, 0}).is_zero());
    // The top digit sits at bits 128–159, so the value does not fit 128 bits.
    EXPECT_EQ(BigUint::from_digits({1, 2, 3, 4, 5}).to_u128(), std::nullopt);
    // Only plain decimal digits parse: no sign, no empty text, no separators.
    EXPECT_EQ(BigUint::from_decimal("-1"), std::nullopt);
    EXPECT_EQ(BigUint::from_decimal(""), std::nullopt);
    EXPECT_EQ(BigUint::from_decimal("1_0"), std::nullopt);
}

TEST(WalletBigUint, AgreesWithBoost) {
    std::mt19937_64 rng(7);
    // Random lengths go past 128 bits, so both branches of the to_u128 check are taken.
    for (int i = 0; i < 500; ++i) {
        const std::string a_text = random_decimal(rng);
        const std::string b_text = random_decimal(rng);
        const auto a = BigUint::from_decimal(a_text);
        const auto b = BigUint::from_decimal(b_text);
        ASSERT_TRUE(a && b);
        // Boost reads a leading 0 as octal: give it the digits without leading zeros.
        auto trimmed = [](const std::string& t) {
            // An all-zero text trims to "0", since substr would otherwise leave it empty.
            const auto first = t.find_first_not_of('0');
            return first == std::string::npos ? std::string("0") : t.substr(first);
        };
        const cpp_int ea(trimmed(a_text)), eb(trimmed(b_text));
        ASSERT_EQ(oracle(*a), ea) << a_text;
        EXPECT_EQ(a->to_decimal(), ea.str()) << a_text;
        EXPECT_EQ(*a < *b, ea < eb);
        EXPECT_EQ(*a == *b, ea == eb);
        // The narrowing succeeds exactly when the value is below 2^128.
        if (ea < (cpp_int(1) << 128)) {
            ASSERT_TRUE(a->to_u128());
            EXPECT_EQ(cpp_int(*a->to_u128()), ea);
        } else {
            EXPECT_FALSE(a->to_u128());
        }
        // Signed comparison with the liquidity rule: a negative amount is below every liquidity.
        EXPECT_EQ(BigInt(true, *b) <= *a, true);
        // With a positive sign, the comparison is plain magnitude order.
        EXPECT_EQ(BigInt(false, *b) <= *a, eb <= ea);
    }
}

TEST(WalletBigUint, SignedOrder) {
    const BigInt minus_two = BigInt::from_i64(-2), minus_one = BigInt::from_i64(-1), zero, one = BigInt::from_i64(1);
    EXPECT_TRUE(minus_two < minus_one && minus_one < zero && zero < one);
    // A negative sign on a zero magnitude still equals zero, which is why the negative case above
    // also holds when b is zero.
    EXPECT_EQ(BigInt(true, BigUint()), zero);  // no negative zero
    // INT64_MIN's magnitude, 2^63, is one above INT64_MAX, so it must be taken without negating in
    // 64 bits.
    EXPECT_EQ(BigInt::from_i64(INT64_MIN).magnitude().to_decimal(), "9223372036854775808");
}
