#include "protocols/uniswap_v3/math/tick_math.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace kelvara::univ3 {

namespace {

// Bit i of |tick| multiplies the ratio by 2^128 / sqrt(1.0001)^(2^i) (Q128.128), as published.
constexpr std::array<U128, 20> kTickMultipliers = {
    low_u128(U256("0xfffcb933bd6fad37aa2d162d1a594001")),
    low_u128(U256("0xfff97272373d413259a46990580e213a")),
    low_u128(U256("0xfff2e50f5f656932ef12357cf3c7fdcc")),
    low_u128(U256("0xffe5caca7e10e4e61c3624eaa0941cd0")),
    low_u128(U256("0xffcb9843d60f6159c9db58835c926644")),
    low_u128(U256("0xff973b41fa98c081472e6896dfb254c0")),
    low_u128(U256("0xff2ea16466c96a3843ec78b326b52861")),
    low_u128(U256("0xfe5dee046a99a2a811c461f1969c3053")),
    low_u128(U256("0xfcbe86c7900a88aedcffc83b479aa3a4")),
    low_u128(U256("0xf987a7253ac413176f2b074cf7815e54")),
    low_u128(U256("0xf3392b0822b70005940c7a398e4b70f3")),
    low_u128(U256("0xe7159475a2c29b7443b29c7fa6e889d9")),
    low_u128(U256("0xd097f3bdfd2022b8845ad8f792aa5825")),
    low_u128(U256("0xa9f746462d870fdf8a65dc1f90e061e5")),
    low_u128(U256("0x70d869a156d2a1b890bb3df62baf32f7")),
    low_u128(U256("0x31be135f97d08fd981231505542fcfa6")),
    low_u128(U256("0x9aa508b5b7a84e1c677de54f3e99bc9")),
    low_u128(U256("0x5d6af8dedb81196699c329225ee604")),
    low_u128(U256("0x2216e584f5fa1ea926041bedfe98")),
    low_u128(U256("0x48a170391f7dc42444e8fa2")),
};

// log2 → log_sqrt(1.0001) multiplier, and the offsets that bracket the tick (Q128.128).
// 255738958999603826347141, 3402992956809132418596140100660247210, 291339464771989622907027621153398088495.
constexpr I256 kLogSqrt10001 = I256(U256("0x3627a301d71055774c85"));
constexpr I256 kTickLowOffset = I256(U256("0x28f6481ab7f045a5af012a19d003aaa"));
constexpr I256 kTickHighOffset = I256(U256("0xdb2df09e81959a81455e260799a0632f"));

// The high and low halves of the 256-bit product a × b.
struct Product128 {
    U128 high;
    U128 low;
};
constexpr Product128 mul_128(U128 a, U128 b) {
    const auto a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const auto b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    const U128 p00 = static_cast<U128>(a0) * b0;
    const U128 p01 = static_cast<U128>(a0) * b1;
    const U128 p10 = static_cast<U128>(a1) * b0;
    const U128 p11 = static_cast<U128>(a1) * b1;
    // The middle column: at most 3 × (2^64 − 1), so 66 bits.
    const U128 middle = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    return {p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64), (middle << 64) | static_cast<std::uint64_t>(p00)};
}

// ⌊v / 2^128⌋ for a signed v: the arithmetic right shift.
I24 floor_shr128(const I256& v) { return static_cast<I24>(static_cast<std::int64_t>(v >> 128)); }

// The tick of a price from its logarithm in double precision, when that settles it.
//
// get_sqrt_ratio_at_tick(t) is 2^96 × 1.0001^(t/2) within a relative error below 2.4e-10: the
// multipliers and the ≤ 19 truncated products carry at most about 2^-59 relative, the reciprocal
// 2^-128, and the final rounding up to an integer at most 1 / 4295128739 (the smallest result).
// In tick units (2 / ln 1.0001 ≈ 20001 ticks per unit of ln) that is below 5e-6 of a tick. The
// estimate below differs from the exact 2·log_1.0001(x / 2^96) by less than 1e-9 of a tick (x
// rounded to 53 bits, log2 within an ulp of a result below 160, two roundings of the product).
// So when the estimate lies more than kMargin from an integer, the greatest t with
// get_sqrt_ratio_at_tick(t) ≤ x — the tick — is its floor. Otherwise, with n the nearest integer,
// x lies within kMargin + 1e-9 of tick n while every price of tick n ± 1 lies more than 1 − 5e-6
// ticks away, so the tick is n − 1 or n: n exactly when get_sqrt_ratio_at_tick(n) ≤ x.
constexpr double kMargin = 1e-3;
constexpr double kTicksPerLog2 = 13863.636746829117;  // 2 / log2(1.0001)

// The estimate's verdict: the tick itself, or (near an integer) the one tick whose price decides.
struct TickEstimate {
    I24 tick = 0;
    bool settled = false;
};

TickEstimate tick_from_estimate(const U160& x) {
    // The top 64 bits of x (< 2^160, > 2^32) as a double, and the power of two they stand for.
    const wide::u64 l0 = x.limb(0), l1 = x.limb(1), l2 = x.limb(2);
    unsigned shift;
    wide::u64 top;
    if (l2 != 0) {
        const int lead = std::countl_zero(l2);
        shift = 128 - static_cast<unsigned>(lead);
        top = lead == 0 ? l2 : (l2 << lead) | (l1 >> (64 - lead));
    } else if (l1 != 0) {
        const int lead = std::countl_zero(l1);
        shift = 64 - static_cast<unsigned>(lead);
        top = lead == 0 ? l1 : (l1 << lead) | (l0 >> (64 - lead));
    } else {
        shift = 0;
        top = l0;
    }
    const double estimate = (std::log2(static_cast<double>(top)) + (static_cast<double>(shift) - 96.0)) * kTicksPerLog2;
    const double floor = std::floor(estimate);
    const double fraction = estimate - floor;
    if (fraction > kMargin && fraction < 1.0 - kMargin) return {static_cast<I24>(static_cast<std::int64_t>(floor)), true};
    return {static_cast<I24>(static_cast<std::int64_t>(fraction < 0.5 ? floor : floor + 1.0)), false};
}

}  // namespace

std::expected<U160, DynError> get_sqrt_ratio_at_tick(I24 tick) {
    // A valid I24 tick has |tick| <= 2^23, and −2^23 itself is out of range, so the
    // 24-bit wrap of the magnitude never matters below.
    const std::int64_t wide = tick;
    const auto abs_tick = static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
    if (wide < -static_cast<std::int64_t>(MAX_TICK) || wide > MAX_TICK) return std::unexpected(DynError("T"));

    // The ratio (Q128.128) stays below 2^128 once one multiplier has been applied: until then
    // it is 2^128 itself, and the product with 2^128 shifted right by 128 is the multiplier.
    if (abs_tick == 0) return static_cast<U160>(Q128 >> 32);
    // Over the set bits of |tick|, lowest first.
    std::uint32_t bits = abs_tick;
    U128 ratio128 = kTickMultipliers[static_cast<unsigned>(std::countr_zero(bits))];
    bits &= bits - 1;
    while (bits != 0) {
        ratio128 = mul_128(ratio128, kTickMultipliers[static_cast<unsigned>(std::countr_zero(bits))]).high;
        bits &= bits - 1;
    }
    U256 ratio(ratio128);
    if (tick > 0) ratio = U256_MAX / ratio;

    // Q128.128 → Q64.96, rounding up.
    const bool low_bits = !(ratio & U256(0xffffffffULL)).is_zero();
    U256 result = ratio >> 32;
    if (low_bits) ++result;
    return static_cast<U160>(result);
}

std::expected<I24, DynError> get_tick_at_sqrt_ratio(const U160& sqrt_price_x96) {
    if (sqrt_price_x96 < MIN_SQRT_RATIO || sqrt_price_x96 >= MAX_SQRT_RATIO) return std::unexpected(DynError("R"));
    const TickEstimate estimate = tick_from_estimate(sqrt_price_x96);
    if (estimate.settled) return estimate.tick;
    // Within the valid prices the nearest integer lies in [MIN_TICK, MAX_TICK].
    const I24 n = estimate.tick;
    if (n < MIN_TICK || n > MAX_TICK) return get_tick_at_sqrt_ratio_exact(sqrt_price_x96);
    auto at_n = get_sqrt_ratio_at_tick(n);
    if (!at_n) return std::unexpected(at_n.error());
    return *at_n <= sqrt_price_x96 ? n : n - 1;
}

std::expected<I24, DynError> get_tick_at_sqrt_ratio_exact(const U160& sqrt_price_x96) {
    if (sqrt_price_x96 < MIN_SQRT_RATIO || sqrt_price_x96 >= MAX_SQRT_RATIO) return std::unexpected(DynError("R"));
    const U256 ratio = U256(sqrt_price_x96) << 32;

    // The index of the most significant set bit (ratio > 0 here).
    const unsigned top = msb(ratio);
    // The ratio normalised to [2^127, 2^128).
    U128 r = low_u128(top >= 128 ? U256(ratio >> (top - 127)) : U256(ratio << (127 - top)));

    // log2 in Q64.64: integer part top − 128, then 14 fraction bits by repeated squaring.
    // (r × r) >> 127 lies in [2^127, 2^129); when it reaches 2^128 the bit is set and the
    // value halved, which is (r × r) >> 128, the product's high half.
    std::uint64_t fraction = 0;
    for (int bit = 63; bit >= 50; --bit) {
        const Product128 square = mul_128(r, r);
        if ((square.high >> 127) != 0) {
            fraction |= std::uint64_t{1} << bit;
            r = square.high;
        } else {
            r = (square.high << 1) | (square.low >> 127);
        }
    }
    const I256 log_2 = I256(static_cast<std::int64_t>(top) - 128) * I256(U256(1) << 64) + I256(fraction);

    const I256 log_sqrt10001 = log_2 * kLogSqrt10001;
    const I24 tick_low = floor_shr128(log_sqrt10001 - kTickLowOffset);
    const I24 tick_high = floor_shr128(log_sqrt10001 + kTickHighOffset);
    if (tick_low == tick_high) return tick_low;

    auto high_price = get_sqrt_ratio_at_tick(tick_high);
    if (!high_price) return std::unexpected(high_price.error());
    return *high_price <= sqrt_price_x96 ? tick_high : tick_low;
}

}  // namespace kelvara::univ3
