// Remembered results of the conversions of wallet amounts a full observation repeats for every
// actor at every block (a raw amount over 10^decimals, its float): a wallet nobody touched keeps
// its amounts from one observation to the next, and a conversion costs more than a lookup.
//
// A small direct-mapped table per thread and use, keyed by every bit of the input: a hit returns
// what the conversion gave for exactly that input, so results are those of the conversion itself.
// (Decimal::from_f64 keeps its own such table.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "decimal/decimal.hpp"

namespace kelvara::sim {

namespace memo_detail {

inline constexpr std::size_t kSlots = 256;

inline std::size_t slot_of(std::uint64_t key) noexcept {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 56) & (kSlots - 1);
}

// Every bit of a decimal's state: mantissa, scale, sign and NaN flags.
struct DecimalKey {
    decimal::U128 mantissa = 0;
    std::uint32_t scale = 0;
    std::uint8_t flags = 0;  // bit 0 sign, bit 1 NaN, bit 2 slot in use
    std::uint8_t extra = 0;  // what else the result depends on (a number of decimals)

    static DecimalKey of(const decimal::Decimal& d, std::uint8_t extra) noexcept {
        const std::uint8_t flags = static_cast<std::uint8_t>((d.is_sign_negative() ? 1 : 0) | (d.is_nan() ? 2 : 0) | 4);
        return DecimalKey{d.mantissa(), d.scale(), flags, extra};
    }
    std::uint64_t hash() const noexcept {
        return static_cast<std::uint64_t>(mantissa) ^ (static_cast<std::uint64_t>(mantissa >> 64) * 31) ^
               (std::uint64_t{scale} << 40) ^ (std::uint64_t{flags} << 48) ^ (std::uint64_t{extra} << 56);
    }
    friend bool operator==(const DecimalKey&, const DecimalKey&) = default;
};

}  // namespace memo_detail

// `divide(amount, decimals)` for a pure function `divide` (a raw amount in whole tokens), remembered
// under `tag` (one table per tag type).
template <class Tag, class Divide>
auto memo_scaled(const decimal::Decimal& amount, std::uint8_t decimals, Divide divide) noexcept {
    using Result = decltype(divide(amount, decimals));
    struct Slot {
        memo_detail::DecimalKey key;
        Result value{};
    };
    thread_local std::array<Slot, memo_detail::kSlots> slots{};
    const auto key = memo_detail::DecimalKey::of(amount, decimals);
    Slot& slot = slots[memo_detail::slot_of(key.hash())];
    if (slot.key == key) return slot.value;
    slot = Slot{key, divide(amount, decimals)};
    return slot.value;
}

}  // namespace kelvara::sim
