// Differential test of the pool math's fixed-width integers against Boost.Multiprecision:
// every operation on boundary operands (0, 1, 2^64 ± 1, 2^128 ± 1, 2^160 − 1, 2^255, 2^256 − 1,
// the I256 extremes, …) crossed with each other, then on many random operands of random widths.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "wide_int/u256.hpp"

using namespace kelvara::univ3;
namespace mp = boost::multiprecision;

namespace {

// The reference kinds: Boost's unchecked fixed-width integers, the signed one sign-magnitude.
template <unsigned Bits>
using BU = mp::number<mp::cpp_int_backend<Bits, Bits, mp::unsigned_magnitude, mp::unchecked, void>, mp::et_off>;
using B160 = BU<160>;
using B256 = BU<256>;
using B512 = BU<512>;
using BI256 = mp::number<mp::cpp_int_backend<256, 256, mp::signed_magnitude, mp::unchecked, void>, mp::et_off>;
using Big = mp::cpp_int;

// Checks the pool math's 160-, 256- and 512-bit unsigned integers and its 256-bit signed integer
// against Boost.Multiprecision. Values move between the two through their 64-bit limbs, with
// signed values going through their two's-complement bits. Boost's fixed-width unchecked types
// wrap the way the types under test should, while unbounded integers give exact results for
// carries, range checks and rounding. Operands are a fixed boundary list plus seeded random
// values, crossed pairwise. The multiply-divide, fee-growth and tick conversions are also compared
// with reference versions computed in Boost.
const Big kTwo256 = Big(1) << 256;

// Builds the Boost value from the most significant limb down, shifting by 64, since limb 0 is the
// lowest.
template <unsigned Bits>
BU<Bits> to_boost(const UInt<Bits>& v) {
    BU<Bits> out = 0;
    for (unsigned i = UInt<Bits>::kLimbs; i-- > 0;) out = (out << 64) | BU<Bits>(v.limb(i));
    return out;
}

template <unsigned Bits>
UInt<Bits> from_boost(const BU<Bits>& v) {
    // Each limb is the value shifted down by 64 × i and masked to 64 bits.
    std::uint64_t limbs[UInt<Bits>::kLimbs] = {};
    for (unsigned i = 0; i < UInt<Bits>::kLimbs; ++i) limbs[i] = static_cast<std::uint64_t>((v >> (64 * i)) & BU<Bits>(~std::uint64_t{0}));
    return UInt<Bits>::from_limbs(limbs);
}

// A signed value of the I256 range held by Boost, from and to its two's-complement bits.
BI256 signed_of(const U256& bits) {
    // A 256-bit value with bit 255 set stands for itself minus 2^256, e.g. U256_MAX is -1.
    const Big b(to_boost(bits));
    return BI256(b >= (Big(1) << 255) ? b - kTwo256 : b);
}
U256 twos_of(const Big& exact) {
    // Boost's % keeps the dividend's sign, so a negative remainder is moved up by 2^256; e.g. -1
    // becomes 2^256 − 1.
    Big m = exact % kTwo256;
    if (m < 0) m += kTwo256;
    return from_boost(B256(m));
}

// Boundary operands of 256 bits, then random ones of random widths and bit patterns.
std::vector<U256> operands(std::size_t random_count, std::uint64_t seed) {
    // A random_count of 0 returns only the boundary values, which the tests cross with each other.
    const U256 one(1U);
    std::vector<U256> v = {U256(0U),
                           one,
                           U256(2U),
                           U256(3U),
                           U256(10U),
                           U256(~std::uint64_t{0}) - 1U,
                           U256(~std::uint64_t{0}),
                           one << 64,
                           (one << 64) + 1U,
                           (one << 96),
                           (one << 127),
                           (one << 128) - 1U,
                           one << 128,
                           (one << 128) + 1U,
                           (one << 160) - 1U,
                           one << 160,
                           (one << 192) - 1U,
                           one << 192,
                           (one << 255) - 1U,
                           one << 255,
                           (one << 255) + 1U,
                           U256_MAX - 1U,
                           U256_MAX,
                           U256_MAX / 3U,
                           U256_MAX / 7U};
    // The seed fixes the random operands, so a failure can be reproduced.
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < random_count; ++i) {
        std::uint64_t limbs[4];
        for (auto& limb : limbs) {
            // Each limb is independently zero, all ones, a random value with its top bits cleared,
            // or (half the time) fully random, so runs of zero and full limbs appear often.
            switch (rng() % 6) {
                case 0: limb = 0; break;
                case 1: limb = ~std::uint64_t{0}; break;
                case 2: limb = rng() >> (rng() % 64); break;
                default: limb = rng(); break;
            }
        }
        // A width from 0 to 256 masks the value to that many low bits; width 0 gives zero.
        const unsigned width = static_cast<unsigned>(rng() % 257);
        U256 x = U256::from_limbs(limbs);
        v.push_back(width == 256 ? x : x & ((one << width) - 1U));
    }
    return v;
}

// Shifts at and past each width (256, 257, 511) must give zero, as Boost's do.
const unsigned kShifts[] = {0, 1, 31, 32, 63, 64, 65, 96, 127, 128, 129, 159, 160, 191, 192, 255, 256, 257, 511};

// Every unsigned 256-bit operation against the reference on one pair.
void check_u256_pair(const U256& a, const U256& b) {
    // The B256 operations wrap modulo 2^256, which is the expected result for every wrapping
    // operation.
    const B256 ba = to_boost(a);
    const B256 bb = to_boost(b);
    SCOPED_TRACE(a.str() + ", " + b.str());
    // ASSERT stops the pair at its first mismatch, so the trace shows one failing operation.
    ASSERT_EQ(to_boost(a + b), B256(ba + bb));
    ASSERT_EQ(to_boost(a - b), B256(ba - bb));
    ASSERT_EQ(to_boost(a * b), B256(ba * bb));
    ASSERT_EQ(to_boost(a & b), B256(ba & bb));
    ASSERT_EQ(to_boost(a | b), B256(ba | bb));
    ASSERT_EQ(to_boost(a ^ b), B256(ba ^ bb));
    ASSERT_EQ(a == b, ba == bb);
    ASSERT_EQ(a < b, ba < bb);
    ASSERT_EQ(a <= b, ba <= bb);
    ASSERT_EQ(a > b, ba > bb);
    // The full 512-bit product, compared with the exact product in 512-bit Boost.
    ASSERT_EQ(to_boost(mul_wide(a, b)), B512(B512(ba) * B512(bb)));
    // The carry and borrow out of the limb chains.
    U256 sum = a;
    // The carry is judged in unbounded arithmetic, while the wrapped sum must still be left in
    // place.
    ASSERT_EQ(sum.add_overflows(b), (Big(ba) + Big(bb)) >= kTwo256);
    ASSERT_EQ(to_boost(sum), B256(ba + bb));
    U256 difference = a;
    // A borrow happens exactly when a < b.
    ASSERT_EQ(difference.sub_underflows(b), ba < bb);
    ASSERT_EQ(to_boost(difference), B256(ba - bb));
    U256 in_place = a;
    in_place += b;
    ASSERT_EQ(to_boost(in_place), B256(ba + bb));
    in_place = a;
    in_place -= b;
    ASSERT_EQ(to_boost(in_place), B256(ba - bb));
    // Division by zero is tested apart, so it is skipped here.
    if (!b.is_zero()) {
        U256 q;
        U256 r;
        // The long division must give the same quotient and remainder as the / and % operators.
        U256::divide_qr(a, b, q, r);
        ASSERT_EQ(to_boost(q), B256(ba / bb));
        ASSERT_EQ(to_boost(r), B256(ba % bb));
        ASSERT_EQ(to_boost(a / b), B256(ba / bb));
        ASSERT_EQ(to_boost(a % b), B256(ba % bb));
    }
}

void check_u256_single(const U256& a) {
    const B256 ba = to_boost(a);
    SCOPED_TRACE(a.str());
    // Decimal and lowercase hex without a prefix are compared with Boost's output.
    ASSERT_EQ(a.str(), ba.str());
    // Boost prints hex without a 0x prefix, which to_hex must match.
    ASSERT_EQ(a.to_hex(), ba.str(0, std::ios_base::hex));
    ASSERT_EQ(parse_u256(ba.str()), a);
    ASSERT_EQ(parse_u256("0x" + ba.str(0, std::ios_base::hex)), a);
    ASSERT_EQ(U256(ba.str()), a);
    ASSERT_EQ(to_boost(~a), B256(~ba));
    // Negation is 0 − a modulo 2^256, so −0 is 0 and −1 is U256_MAX.
    ASSERT_EQ(to_boost(-a), B256(B256(0) - ba));
    U256 inc = a;
    ++inc;
    ASSERT_EQ(to_boost(inc), B256(ba + 1));
    U256 dec = a;
    // Decrementing zero wraps to U256_MAX.
    --dec;
    ASSERT_EQ(to_boost(dec), B256(ba - 1));
    // Every shift in kShifts, both ways, including the shifts that clear the whole value.
    for (unsigned s : kShifts) {
        ASSERT_EQ(to_boost(a << s), B256(ba << s)) << "<< " << s;
        ASSERT_EQ(to_boost(a >> s), B256(ba >> s)) << ">> " << s;
    }
    // msb and lsb are compared only for nonzero a, where a set bit exists.
    if (!a.is_zero()) {
        ASSERT_EQ(msb(a), mp::msb(ba));
        ASSERT_EQ(lsb(a), mp::lsb(ba));
    }
    for (unsigned bit : {0U, 1U, 63U, 64U, 127U, 128U, 159U, 160U, 255U}) ASSERT_EQ(bit_test(a, bit), mp::bit_test(ba, bit));
    ASSERT_EQ(a.is_zero(), ba.is_zero());
    // low_u128 keeps only the lower 128 bits.
    ASSERT_EQ(to_boost(U256(low_u128(a))), B256(ba & ((B256(1) << 128) - 1)));
    // Converting to 64 bits keeps the lowest limb.
    ASSERT_EQ(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(ba & B256(~std::uint64_t{0})));
    // A value fits 160 bits when nothing is set above bit 159.
    ASSERT_EQ(fits_u160(a), (ba >> 160).is_zero());
    // Narrowing to 160 bits keeps the low bits; widening to 512 keeps the value.
    ASSERT_EQ(to_boost(static_cast<U160>(a)), static_cast<B160>(ba));
    // Widening to 512 bits zero-extends.
    ASSERT_EQ(to_boost(U512(a)), B512(ba));
}

TEST(U256AgainstBoost, UnsignedOperationsOnBoundaryAndRandomOperands) {
    // Each pair of the 25 boundary values is checked, in both orders.
    const std::vector<U256> edge = operands(0, 0);
    for (const U256& a : edge) {
        for (const U256& b : edge) check_u256_pair(a, b);
    }
    // Long-division cases where the first quotient-digit estimate is one too large and the
    // divisor must be added back.
    const std::uint64_t top = std::uint64_t{1} << 63;
    // Each divisor has its top bit in the third limb, the shape where the digit estimate of long
    // division can come out one too large.
    const std::pair<U256, U256> add_back[] = {
        {U256::from_limbs({3, 0, top, 0}), U256::from_limbs({1, 0, top >> 2, 0})},
        {U256::from_limbs({0, ~std::uint64_t{0} - 1, top, 0}), U256::from_limbs({~std::uint64_t{0}, top, 0, 0})},
        {U256::from_limbs({3, 0, top, top - 1}), U256::from_limbs({1, 0, top, 0})},
        {U256::from_limbs({0, 0, top, top}), U256::from_limbs({1, 0, top, 0})},
    };
    // Each pair goes through the full check, whose divide_qr part exercises the add-back step.
    for (const auto& [a, b] : add_back) check_u256_pair(a, b);
    // 20000 random values, each checked alone and in three pairings.
    const std::vector<U256> random = operands(20000, 1);
    // The index (i × 7919 + 13) mod size pairs each value with one far from it in the list; the
    // edge pairings run in both argument orders.
    for (std::size_t i = 0; i < random.size(); ++i) {
        check_u256_single(random[i]);
        check_u256_pair(random[i], random[(i * 7919 + 13) % random.size()]);
        check_u256_pair(random[i], edge[i % edge.size()]);
        check_u256_pair(edge[i % edge.size()], random[i]);
    }
}

// Parsing accepts up to 2^256 − 1 and reports anything larger, while the text constructor throws.
TEST(U256AgainstBoost, ParsingRejectsWhatDoesNotFit) {
    // 2^256 in decimal is one past the range.
    EXPECT_FALSE(parse_u256(Big(kTwo256).str()));
    // 65 hex digits with a leading 1 is 2^256.
    EXPECT_FALSE(parse_u256("0x1" + std::string(64, '0')));
    EXPECT_EQ(parse_u256("0x" + std::string(64, 'f')), U256_MAX);
    // Leading zeros do not count against the range.
    EXPECT_EQ(parse_u256("000" + Big(kTwo256 - 1).str()), U256_MAX);
    // The constructor throws invalid_argument for out-of-range or non-digit text.
    EXPECT_THROW(U256(Big(kTwo256).str()), std::invalid_argument);
    EXPECT_THROW(U256("12x"), std::invalid_argument);
    // Division by zero throws domain_error rather than returning a value.
    EXPECT_THROW(U256(1U) / U256(0U), std::domain_error);
}

// 160- and 512-bit kinds: wrapping at their own width, conversions between widths.
TEST(U256AgainstBoost, OtherWidthsWrapAtTheirOwnWidth) {
    // The 256-bit random values, narrowed to 160 bits, give operands for U160; the same values
    // feed the 512-bit checks.
    const std::vector<U256> values = operands(3000, 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Narrowing keeps the low 160 bits, as checked in check_u256_single.
        const U160 a = static_cast<U160>(values[i]);
        const U160 b = static_cast<U160>(values[(i * 31 + 5) % values.size()]);
        const B160 ba = to_boost(a);
        const B160 bb = to_boost(b);
        SCOPED_TRACE(a.str() + ", " + b.str());
        ASSERT_EQ(to_boost(a + b), B160(ba + bb));
        ASSERT_EQ(to_boost(a - b), B160(ba - bb));
        U160 sum = a;
        // The carry out of 160 bits is judged against 2^160 in unbounded arithmetic.
        ASSERT_EQ(sum.add_overflows(b), (Big(ba) + Big(bb)) >= (Big(1) << 160));
        ASSERT_EQ(to_boost(sum), B160(ba + bb));
        U160 difference = a;
        ASSERT_EQ(difference.sub_underflows(b), ba < bb);
        ASSERT_EQ(to_boost(difference), B160(ba - bb));
        ASSERT_EQ(to_boost(a * b), B160(ba * bb));
        ASSERT_EQ(to_boost(~a), B160(~ba));
        ASSERT_EQ(a < b, ba < bb);
        ASSERT_EQ(a.str(), ba.str());
        ASSERT_EQ(a.to_hex(), ba.str(0, std::ios_base::hex));
        ASSERT_EQ(to_boost(U256(a)), B256(ba));
        for (unsigned s : kShifts) {
            ASSERT_EQ(to_boost(a << s), B160(ba << s));
            ASSERT_EQ(to_boost(a >> s), B160(ba >> s));
        }
        if (!b.is_zero()) {
            ASSERT_EQ(to_boost(a / b), B160(ba / bb));
            ASSERT_EQ(to_boost(a % b), B160(ba % bb));
        }

        // A full product plus a third value gives 512-bit operands with their high half in use.
        const U512 wa = mul_wide(values[i], values[(i * 17 + 3) % values.size()]) + U512(values[(i + 1) % values.size()]);
        // Shifts of up to 299 bits move set bits across the limb boundaries of the 512-bit value.
        const U512 wb = U512(values[(i * 13 + 1) % values.size()]) << static_cast<unsigned>(i % 300);
        const B512 bwa = to_boost(wa);
        const B512 bwb = to_boost(wb);
        ASSERT_EQ(to_boost(wa * wb), B512(bwa * bwb));
        ASSERT_EQ(to_boost(wa + wb), B512(bwa + bwb));
        ASSERT_EQ(to_boost(wa - wb), B512(bwa - bwb));
        // Narrowing from 512 bits keeps the low 256.
        ASSERT_EQ(to_boost(static_cast<U256>(wa)), static_cast<B256>(bwa));
        ASSERT_EQ(wa.str(), bwa.str());
        for (unsigned s : kShifts) ASSERT_EQ(to_boost(wa >> s), B512(bwa >> s));
        if (!wb.is_zero()) {
            ASSERT_EQ(to_boost(wa / wb), B512(bwa / bwb));
            ASSERT_EQ(to_boost(wa % wb), B512(bwa % bwb));
        }
    }
}

// The signed kind: two's complement, compared with Boost's sign-magnitude values reduced
// modulo 2^256 the way the pool wraps them.
TEST(U256AgainstBoost, SignedOperationsMatchBoostReducedModulo256Bits) {
    // The random values are read as two's-complement bits, so about half of them are negative.
    std::vector<U256> bits = operands(4000, 3);
    // Appends −v for each boundary value, giving the negatives of 2^64, 2^128 and so on; −2^255
    // wraps to itself, the most negative value.
    for (const U256& v : operands(0, 0)) bits.push_back(-v);  // the negatives of the boundary values
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // from_twos reads the bits as a signed value; signed_of gives the same value in Boost.
        const I256 a = from_twos(bits[i]);
        const I256 b = from_twos(bits[(i * 7 + 11) % bits.size()]);
        // The Boost values are kept in sign-magnitude form, so each check compares exact values.
        const BI256 ba = signed_of(bits[i]);
        const BI256 bb = signed_of(bits[(i * 7 + 11) % bits.size()]);
        SCOPED_TRACE(a.str() + ", " + b.str());
        ASSERT_EQ(a.str(), ba.str());
        ASSERT_EQ(parse_i256(ba.str()), a);
        ASSERT_EQ(I256(ba.str()), a);
        // sign() follows Boost's convention: −1, 0 or 1.
        ASSERT_EQ(a.sign(), ba.sign());
        ASSERT_EQ(a.is_zero(), ba.is_zero());
        ASSERT_EQ(a < b, ba < bb);
        ASSERT_EQ(a == b, ba == bb);
        ASSERT_EQ(a > 0, ba > 0);
        // The sum, difference and product are exact in unbounded Boost and then wrapped to 256
        // bits, so overflowing results must wrap in the same way.
        ASSERT_EQ(to_twos(a + b), twos_of(Big(ba) + Big(bb)));
        ASSERT_EQ(to_twos(a - b), twos_of(Big(ba) - Big(bb)));
        ASSERT_EQ(to_twos(a * b), twos_of(Big(ba) * Big(bb)));
        ASSERT_EQ(to_twos(-a), twos_of(-Big(ba)));
        // |a| as the unsigned magnitude (2^255 for the most negative value).
        ASSERT_EQ(to_boost(static_cast<U256>(abs(a))), static_cast<B256>(abs(ba)));
        // Division truncates toward zero and the remainder takes the dividend's sign, as in C++
        // and Boost; e.g. −7 / 2 is −3, remainder −1.
        if (!b.is_zero()) {
            ASSERT_EQ(to_twos(a / b), twos_of(Big(ba / bb)));
            ASSERT_EQ(to_twos(a % b), twos_of(Big(ba % bb)));
        }
        // A negative value is shifted by hand, and Boost's >> is used only for non-negative
        // values.
        for (unsigned s : {0U, 1U, 64U, 127U, 128U, 200U, 255U}) {
            // The arithmetic shift is floor division by 2^s.
            Big q = Big(ba) >> s;
            // When low bits of |a| are lost, the floor lies one further down; e.g. −5 >> 1 is −(2
            // + 1) = −3.
            if (ba < 0 && (Big(-Big(ba)) & ((Big(1) << s) - 1)) != 0) {
                q = -((Big(-Big(ba)) >> s) + 1);
            } else if (ba < 0) {
                q = -(Big(-Big(ba)) >> s);
            }
            // An exact negative shift, such as −4 >> 1 = −2, simply negates the shifted magnitude.
            ASSERT_EQ(to_twos(a >> s), twos_of(q)) << ">> " << s;
        }
        // Mixed with an unsigned amount, exactly or not at all.
        const U256 u = bits[(i * 3 + 1) % bits.size()] >> static_cast<unsigned>(i % 257);
        // The exact results, computed in unbounded arithmetic, decide whether the checked forms
        // may return a value.
        const Big sum = Big(ba) + Big(to_boost(u));
        const Big difference = Big(ba) - Big(to_boost(u));
        const Big lo = -(Big(1) << 255);
        const Big hi = (Big(1) << 255) - 1;
        // Outside [−2^255, 2^255 − 1] no value is expected; inside, the exact result itself.
        const auto expect = [&](const Big& exact) { return exact < lo || exact > hi ? std::optional<I256>() : from_twos(twos_of(exact)); };
        // u is masked by a random right shift of 0 to 256 bits, so both small and huge unsigned
        // amounts occur.
        ASSERT_EQ(checked_add_i256(a, u), expect(sum)) << u.str();
        ASSERT_EQ(checked_sub_i256(a, u), expect(difference)) << u.str();
        ASSERT_EQ(checked_add_i256(a, U256(0U)), a);
        ASSERT_EQ(checked_sub_i256(a, U256(0U)), a);
        // The in-place forms of the swap loop: the same verdict, and the sum or difference
        // modulo 2^256 left in place either way.
        I256 added = a;
        // The return value is the fits verdict; the value left in place is the wrapped result
        // either way.
        ASSERT_EQ(checked_add_in_place(added, u), expect(sum).has_value()) << u.str();
        ASSERT_EQ(to_twos(added), twos_of(sum)) << u.str();
        I256 subtracted = a;
        ASSERT_EQ(checked_sub_in_place(subtracted, u), expect(difference).has_value()) << u.str();
        ASSERT_EQ(to_twos(subtracted), twos_of(difference)) << u.str();
    }
    // Conversions from built-in integers sign-extend, to the unsigned kinds as two's complement.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-5}, INT64_MIN, INT64_MAX}) {
        // A negative int64 becomes its two's complement at each width, e.g. −1 is all ones.
        EXPECT_EQ(to_boost(U256(v)), B256(v)) << v;
        EXPECT_EQ(to_boost(U160(v)), B160(v)) << v;
    }
    // Each built-in value keeps its value when it becomes an I256.
    const std::int64_t small[] = {0, 1, -1, INT64_MIN, INT64_MAX};
    for (std::int64_t v : small) EXPECT_EQ(I256(v).str(), BI256(v).str());
    // I128_MIN is −2^127, which must be sign-extended to 256 bits.
    EXPECT_EQ(I256(I128_MIN).str(), BI256(-(BI256(1) << 127)).str());
    EXPECT_EQ(I256_MAX.str(), BI256((BI256(1) << 255) - 1).str());
    EXPECT_EQ(I256_MIN.str(), BI256(-(BI256(1) << 255)).str());
    // One past each end of the range has no value.
    EXPECT_EQ(checked_add_i256(I256_MAX, U256(1U)), std::nullopt);
    EXPECT_EQ(checked_sub_i256(I256_MIN, U256(1U)), std::nullopt);
    // −2^255 + (2^256 − 1) = 2^255 − 1, which fits, so a U256 amount larger than the signed range
    // can still give a result.
    EXPECT_EQ(checked_add_i256(I256_MIN, U256_MAX), I256_MAX);
    // 2^255 − 1 − (2^256 − 1) = −2^255, exactly the minimum.
    EXPECT_EQ(checked_sub_i256(I256_MAX, U256_MAX), I256_MIN);
    // −1 + 2^255 = 2^255 − 1 fits, while 0 + 2^255 is one past the maximum.
    for (const auto& [start, amount, fits] : {std::tuple{I256_MAX, U256(1U), false}, std::tuple{I256_MIN, U256_MAX, true},
                                                std::tuple{I256(-1), (U256(1U) << 255), true},
                                                std::tuple{I256(0), (U256(1U) << 255), false}}) {
        I256 v = start;
        EXPECT_EQ(checked_add_in_place(v, amount), fits) << start.str() << " + " << amount.str();
    }
    // 0 − 2^255 is exactly the minimum, while −1 − 2^255 is one below it.
    for (const auto& [start, amount, fits] : {std::tuple{I256_MIN, U256(1U), false}, std::tuple{I256_MAX, U256_MAX, true},
                                                std::tuple{I256(0), (U256(1U) << 255), true},
                                                std::tuple{I256(-1), (U256(1U) << 255), false}}) {
        I256 v = start;
        EXPECT_EQ(checked_sub_in_place(v, amount), fits) << start.str() << " - " << amount.str();
    }
    // The text for 2^255 and for −(2^255 + 1) lies just outside the range on each side and is
    // rejected.
    EXPECT_FALSE(parse_i256(Big(Big(1) << 255).str()));
    EXPECT_FALSE(parse_i256("-" + Big((Big(1) << 255) + 1).str()));
}

// The 512-bit multiply-divide of the pool against Boost's product and division.
TEST(U256AgainstBoost, MulDivMatchesBoostOnEveryPath) {
    // Random values are mixed with the boundary ones so that both appear as the multiplied operand
    // a.
    const std::vector<U256> edge = operands(0, 0);
    std::vector<U256> values = operands(6000, 4);
    values.insert(values.end(), edge.begin(), edge.end());
    std::mt19937_64 rng(5);
    // The quotient is taken from the full 512-bit product and raised by one on a remainder when
    // rounding up; if it needs more than 256 bits, there is no result.
    const auto reference = [](const U256& a, const U256& b, const U256& d, bool up) -> std::optional<U256> {
        const B512 product = B512(to_boost(a)) * B512(to_boost(b));
        B512 q;
        B512 r;
        mp::divide_qr(product, B512(to_boost(d)), q, r);
        // Rounding up only when something was lost, so exact quotients are never raised.
        if (!r.is_zero()) {
            if (up) ++q;
        }
        // Rounding up can itself push the quotient to 2^256, which then counts as overflow as
        // well.
        if (!(q >> 256).is_zero()) return std::nullopt;
        return from_boost(static_cast<B256>(q));
    };
    // b is drawn at random from the values, so a and b are not paired in any fixed pattern.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const U256& a = values[i];
        const U256& b = values[rng() % values.size()];
        // Divisors of every size, powers of two, 1, and above the product.
        U256 candidates[] = {values[rng() % values.size()],
                             values[rng() % values.size()] >> static_cast<unsigned>(rng() % 256),
                             U256(1U) << static_cast<unsigned>(rng() % 256),
                             U256(1U),
                             Q96,
                             Q128,
                             U256(static_cast<std::uint64_t>(rng() | 1)),
                             U256_MAX};
        // The same a and b are divided by each candidate, including 1 and U256_MAX, covering a
        // quotient wider than 256 bits and one that is zero or one.
        for (const U256& d : candidates) {
            // A random candidate can be zero; division by zero is checked apart below.
            if (d.is_zero()) continue;
            SCOPED_TRACE(a.str() + " * " + b.str() + " / " + d.str());
            // The floor and ceiling forms are checked against separate reference quotients, since
            // one can fit while the other does not.
            const auto down = full_mul_div(a, b, d);
            const auto up = mul_div_rounding_up(a, b, d);
            const auto expect_down = reference(a, b, d, false);
            const auto expect_up = reference(a, b, d, true);
            // Where the floor form has no value, the error must be overflow.
            ASSERT_EQ(down.has_value(), expect_down.has_value());
            if (down) {
                ASSERT_EQ(*down, *expect_down);
            } else {
                ASSERT_EQ(down.error(), MathError::overflow());
            }
            ASSERT_EQ(up.has_value(), expect_up.has_value());
            if (up) {
                ASSERT_EQ(*up, *expect_up);
            }
            // div_rounding_up divides a alone, without a product, so it always has a value for a
            // nonzero divisor.
            const auto ceil = div_rounding_up(a, d);
            B256 q;
            B256 r;
            mp::divide_qr(to_boost(a), to_boost(d), q, r);
            // The ceiling adds one only when the remainder is nonzero.
            ASSERT_EQ(to_boost(*ceil), B256(r.is_zero() ? q : q + 1));
            ASSERT_EQ(to_boost(div_floor(a, d)), q);
        }
        // The fee growth of a swap step, fee × 2^128 / liquidity, by its own division: the same
        // quotient as the general multiply-divide, and no quotient where that overflows (or
        // divides by zero). Liquidities of one and two limbs, with and without a shift.
        const U256 wide_liquidity = values[rng() % values.size()];
        // The liquidities include one limb, two limbs, 1, 2^64 − 1, 2^64 and U128_MAX, taken from
        // random values where possible.
        for (const U128 liquidity : {low_u128(wide_liquidity), low_u128(wide_liquidity >> 64), low_u128(b) >> static_cast<unsigned>(rng() % 128),
                                     U128{1}, U128_MAX, U128{1} << 64, (U128{1} << 64) - 1}) {
            // Fees below and above the liquidity × 2^128 bound.
            for (const U256& fee : {a, a >> 128, a >> static_cast<unsigned>(rng() % 256)}) {
                // Written only when the quotient fits; compared only in that case.
                U256 growth;
                // The verdict must match whether fee × 2^128 / liquidity fits in 256 bits.
                const bool fits = fee_growth_quotient(fee, liquidity, growth);
                // A zero liquidity gives no quotient, like a division by zero.
                const auto expected =
                    liquidity == 0 ? std::nullopt : reference(fee, Q128, U256(liquidity), false);
                ASSERT_EQ(fits, expected.has_value()) << fee.str() << " / " << U256(liquidity).str();
                if (fits) {
                    ASSERT_EQ(growth, *expected) << fee.str() << " / " << U256(liquidity).str();
                }
            }
        }
        // By 2^128 with a 128-bit factor, as a shift: fees from fee growth and liquidity.
        const U128 narrow = low_u128(b >> static_cast<unsigned>(rng() % 256));
        // narrow is below 2^128, so a × narrow / 2^128 is below 2^256 and the reference always has
        // a value.
        ASSERT_EQ(mul_shift_128(a, narrow), *reference(a, U256(narrow), Q128, false));
        // A zero divisor is an error of its own kind, distinct from overflow.
        ASSERT_EQ(full_mul_div(a, b, U256(0U)).error(), MathError::division_by_zero());
        ASSERT_EQ(mul_div_rounding_up(a, b, U256(0U)).error(), MathError::division_by_zero());
    }
}

// The tick conversions, computed in Boost's 256-bit arithmetic the way the published library
// writes them: every tick, and prices around every thousandth tick and at random.
B256 reference_sqrt_ratio_at_tick(std::int32_t tick) {
    // Fixed factors copied as text; entry k is multiplied in when bit k of |tick| is set.
    static const char* const multipliers[] = {
        "0xfffcb933bd6fad37aa2d162d1a594001", "0xfff97272373d413259a46990580e213a", "0xfff2e50f5f656932ef12357cf3c7fdcc",
        "0xffe5caca7e10e4e61c3624eaa0941cd0", "0xffcb9843d60f6159c9db58835c926644", "0xff973b41fa98c081472e6896dfb254c0",
        "0xff2ea16466c96a3843ec78b326b52861", "0xfe5dee046a99a2a811c461f1969c3053", "0xfcbe86c7900a88aedcffc83b479aa3a4",
        "0xf987a7253ac413176f2b074cf7815e54", "0xf3392b0822b70005940c7a398e4b70f3", "0xe7159475a2c29b7443b29c7fa6e889d9",
        "0xd097f3bdfd2022b8845ad8f792aa5825", "0xa9f746462d870fdf8a65dc1f90e061e5", "0x70d869a156d2a1b890bb3df62baf32f7",
        "0x31be135f97d08fd981231505542fcfa6", "0x9aa508b5b7a84e1c677de54f3e99bc9", "0x5d6af8dedb81196699c329225ee604",
        "0x2216e584f5fa1ea926041bedfe98", "0x48a170391f7dc42444e8fa2"};
    // Parsed once and kept for every later call.
    static const std::vector<B256> m = [] {
        std::vector<B256> out;
        for (const char* text : multipliers) out.emplace_back(text);
        return out;
    }();
    // Only the magnitude selects factors; the sign is applied afterward by inverting.
    const auto abs_tick = static_cast<std::uint32_t>(tick < 0 ? -tick : tick);
    // An odd tick starts from the first entry; otherwise from 2^128, which stands for 1 in this
    // product.
    B256 ratio = (abs_tick & 1U) != 0 ? m[0] : B256(1) << 128;
    // Bits 1 to 19 of |tick| are read, so the magnitude is assumed below 2^20.
    for (unsigned bit = 1; bit < 20; ++bit) {
        if ((abs_tick >> bit) & 1U) ratio = (ratio * m[bit]) >> 128;
    }
    // A positive tick inverts the ratio by dividing 2^256 − 1 by it.
    if (tick > 0) ratio = B256(~B256(0)) / ratio;
    // Drops 32 bits while rounding up: any nonzero low 32 bits add one.
    return (ratio >> 32) + ((ratio & 0xffffffffU).is_zero() ? 0 : 1);
}

std::int32_t reference_tick_at_sqrt_ratio(const B256& price) {
    // The price is a Q96 value, so shifting it by 32 gives a Q128 ratio.
    const B256 ratio = price << 32;
    // top is the position of the highest set bit; top − 128 is the integer part of log2, e.g. 0
    // for price 2^96.
    const unsigned top = mp::msb(ratio);
    // Normalises r so that its top bit is bit 127, i.e. 1 ≤ r < 2 in Q127.
    B256 r = top >= 128 ? B256(ratio >> (top - 127)) : B256(ratio << (127 - top));
    // The integer part of log2 goes into the bits above 64.
    BI256 log_2 = (BI256(static_cast<std::int64_t>(top)) - 128) << 64;
    // Fourteen fraction bits of log2, from bit 63 down to bit 50.
    for (int bit = 63; bit >= 50; --bit) {
        // Squaring r doubles its logarithm; when the square reaches 2 (bit 128 set), that fraction
        // bit is 1 and r is halved.
        r = (r * r) >> 127;
        const unsigned f = static_cast<unsigned>(r >> 128);
        log_2 |= BI256(f) << bit;
        r >>= f;
    }
    // Scales the base-2 logarithm by a fixed constant before the two tick candidates are formed.
    const Big log_sqrt10001 = Big(log_2) * Big("255738958999603826347141");
    // Floor division by 2^128 of possibly negative values.
    const auto floor_shr128 = [](const Big& v) {
        // Boost's >> on a negative value is not floor division, so negatives are floored by hand:
        // −((−v − 1) >> 128) − 1.
        return static_cast<std::int32_t>(v >= 0 ? Big(v >> 128) : Big(-((-v - 1) >> 128) - 1));
    };
    // The two candidates come from the scaled logarithm with a lower and an upper offset; often
    // they agree.
    const std::int32_t low = floor_shr128(log_sqrt10001 - Big("3402992956809132418596140100660247210"));
    const std::int32_t high = floor_shr128(log_sqrt10001 + Big("291339464771989622907027621153398088495"));
    // When the candidates agree, that tick is the answer.
    if (low == high) return low;
    // Otherwise the higher tick is chosen if its price does not exceed the given price.
    return reference_sqrt_ratio_at_tick(high) <= price ? high : low;
}

// Every tick is converted to a price, and many prices back to a tick, each compared with the Boost
// reference.
TEST(U256AgainstBoost, TickConversionsMatchTheBoostComputation) {
    // Checks the whole tick range exhaustively, with no sampling.
    for (std::int32_t tick = MIN_TICK; tick <= MAX_TICK; ++tick) {
        ASSERT_EQ(to_boost(U256(get_sqrt_ratio_at_tick(tick).value())), reference_sqrt_ratio_at_tick(tick)) << tick;
    }
    // The prices start at MIN_SQRT_RATIO and at one below MAX_SQRT_RATIO, the top of the range
    // used here.
    std::vector<B256> prices = {to_boost(U256(MIN_SQRT_RATIO)), to_boost(U256(MAX_SQRT_RATIO)) - 1};
    // Every 997th tick contributes its exact price and the prices one below and one above it,
    // where a rounding mistake would move the tick by one.
    for (std::int32_t tick = MIN_TICK + 1; tick < MAX_TICK; tick += 997) {
        const B256 at = reference_sqrt_ratio_at_tick(tick);
        prices.insert(prices.end(), {at - 1, at, at + 1});
    }
    // A fixed seed for the random prices.
    std::mt19937_64 rng(6);
    const B256 lo = to_boost(U256(MIN_SQRT_RATIO));
    const B256 span = to_boost(U256(MAX_SQRT_RATIO)) - lo;
    // Reuses the random operand generator, reducing each value into the price range.
    for (const U256& bits : operands(20000, 7)) {
        // lo + x mod (span >> k) stays below MAX_SQRT_RATIO; larger k packs the prices near the
        // low end, so small prices are well covered.
        prices.push_back(lo + to_boost(bits) % (span >> static_cast<unsigned>(rng() % 150)));
    }
    // The conversion is dereferenced with value(), so a price rejected by it fails the test.
    for (const B256& price : prices) {
        // Every price here is below 2^160, so the narrowing keeps its value.
        const U160 p = static_cast<U160>(from_boost(price));
        ASSERT_EQ(get_tick_at_sqrt_ratio(p).value(), reference_tick_at_sqrt_ratio(price)) << price;
    }
}

}  // namespace
