/*
 * Keeps a sparse map from signed 16-bit word positions to 256-bit words, one bit per compressed
 * tick. `flip_tick` writes through the revertible handle, and the search only reads through
 * `word`, which never inserts. Both divide the tick by the spacing and split the quotient into
 * word and bit, then scan the word limb by limb. The persisted and debug forms list words by
 * ascending position.
 */
#include "protocols/uniswap_v3/records/tick_bitmap.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/int_form.hpp"
#include "record/decode.hpp"

namespace kelvara::univ3 {

using record::Value;
using revertible::Revertible;

namespace {

// Returned by `word` for absent positions, so that a read never inserts into the map.
const U256 kZeroWord{};

struct WordBit {
    std::int16_t word;
    unsigned bit;
};

// Word and bit of a compressed tick (an I24 value).
WordBit position_of(I24 compressed) {
    // Arithmetic shift and low byte: compressed 300 gives word 1, bit 44, and compressed −1 gives
    // word −1, bit 255.
    return {static_cast<std::int16_t>(compressed >> 8), static_cast<unsigned>(compressed & 0xff)};
}

// The highest set bit of `word` at or below `bit`, or −1.
int highest_at_or_below(const U256& word, unsigned bit) {
    unsigned i = bit / 64;
    const unsigned b = bit % 64;
    // Keeps bits 0..b of limb i, and b == 63 takes the whole limb because shifting 1 by 64 is
    // undefined. For bit 70, i = 1, b = 6 and the mask is 0x7f; empty limbs below are then scanned
    // down to limb 0.
    std::uint64_t limb = word.limb(i) & (b == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (b + 1)) - 1);
    while (limb == 0) {
        if (i == 0) return -1;
        limb = word.limb(--i);
    }
    return static_cast<int>(i * 64 + 63 - static_cast<unsigned>(std::countl_zero(limb)));
}

// The lowest set bit of `word` at or above `bit`, or −1.
int lowest_at_or_above(const U256& word, unsigned bit) {
    unsigned i = bit / 64;
    // Clears the bits below `bit` within its limb (the shift is at most 63), then scans empty
    // limbs upward to limb 3.
    std::uint64_t limb = word.limb(i) & (~std::uint64_t{0} << (bit % 64));
    while (limb == 0) {
        if (i == 3) return -1;
        limb = word.limb(++i);
    }
    return static_cast<int>(i * 64 + static_cast<unsigned>(std::countr_zero(limb)));
}

// Sorting by word position keeps the persisted and debug forms independent of the map's iteration
// order.
std::vector<const std::pair<const std::int16_t, U256>*> ascending(const TickBitmap& bitmap) {
    std::vector<const std::pair<const std::int16_t, U256>*> entries;
    entries.reserve(bitmap.map.size());
    for (const auto& entry : bitmap.map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

}  // namespace

const U256& TickBitmap::word(std::int16_t position) const {
    auto it = map.find(position);
    return it == map.end() ? kZeroWord : it->second;
}

std::expected<void, DynError> TickBitmap::flip_tick(Revertible<TickBitmap>& bitmap, I24 tick, I24 tick_spacing) {
    if (tick_spacing == 0) return std::unexpected(wrap_math_error(MathError::division_by_zero()));
    // Divided in 64 bits, so that no quotient overflows; the one quotient outside I24 (the most
    // negative tick over -1) then wraps as in I24.
    if (std::int64_t{tick} % tick_spacing != 0) {
        return std::unexpected(DynError("Condition failed: `tick % tick_spacing == Signed::ZERO`"));
    }
    const WordBit at = position_of(wrap_i24(std::int64_t{tick} / tick_spacing));
    auto words = bitmap.map();
    // An absent word is inserted as zero first, so its insertion and the toggle below are separate
    // records that undo reverses in turn.
    if (!words->contains(at.word)) words.insert(at.word, U256(0));
    auto word = words.get_mut(at.word);
    // XOR toggles only this tick's bit; a word that drops to zero is kept.
    word->set(word->get() ^ (U256(1) << at.bit));
    return {};
}

std::expected<NextTick, DynError> TickBitmap::next_initialized_tick_within_one_word(const TickBitmap& bitmap,
                                                                                      I24 tick, I24 tick_spacing,
                                                                                      bool lte, LastWord* last) {
    if (tick_spacing == 0) return std::unexpected(wrap_math_error(MathError::division_by_zero()));
    // The cached pointer is reused while the position matches and refreshed otherwise. It points
    // into the map or at the shared zero, so it holds only while the bitmap is unchanged.
    auto word_at = [&](std::int16_t position) -> const U256& {
        if (last == nullptr) return bitmap.word(position);
        if (last->word == nullptr || last->position != position) *last = LastWord{position, &bitmap.word(position)};
        return *last->word;
    };
    // A positive spacing (every pool's) divides in 32 bits: no quotient of a tick held in 32 bits
    // overflows then.
    std::int64_t quotient = 0;
    bool exact = false;
    if (tick_spacing > 0) {
        quotient = tick / tick_spacing;
        exact = tick % tick_spacing == 0;
    } else {
        quotient = std::int64_t{tick} / tick_spacing;
        exact = std::int64_t{tick} % tick_spacing == 0;
    }
    I24 compressed = wrap_i24(quotient);
    // Rounds toward minus infinity. Tick −5 with spacing 10 truncates to 0 and becomes −1, while
    // tick −10 divides exactly to −1 and is kept.
    if (tick < 0 && !exact) compressed = wrap_i24(std::int64_t{compressed} - 1);
    const std::int64_t spacing = tick_spacing;

    // The bits at or below the tick's (lte), or at or above the next tick's.
    if (lte) {
        const WordBit at = position_of(compressed);
        const int msb = highest_at_or_below(word_at(at.word), at.bit);
        if (msb >= 0) {
            // Steps down from the tick's bit to the set bit: compressed 300 (bit 44) with bit 40
            // set gives 296 × spacing.
            return NextTick{wrap_i24((compressed - (static_cast<std::int64_t>(at.bit) - msb)) * spacing), true};
        }
        // No set bit gives the word's lowest tick, (300 − 44) × spacing = 256 × spacing for
        // compressed 300.
        return NextTick{wrap_i24((compressed - static_cast<std::int64_t>(at.bit)) * spacing), false};
    }
    // Starting one compressed tick above means the upward search never returns the current tick
    // itself.
    const I24 next_compressed = wrap_i24(std::int64_t{compressed} + 1);
    const WordBit at = position_of(next_compressed);
    const int lsb = lowest_at_or_above(word_at(at.word), at.bit);
    if (lsb >= 0) {
        return NextTick{wrap_i24((next_compressed + (std::int64_t{lsb} - static_cast<std::int64_t>(at.bit))) * spacing),
                        true};
    }
    // No set bit gives the word's highest tick. From compressed 300, the next value 301 at bit 45
    // gives (301 + 210) × spacing = 511 × spacing.
    return NextTick{wrap_i24((next_compressed + (255 - static_cast<std::int64_t>(at.bit))) * spacing), false};
}

Value TickBitmap::to_value() const {
    Value out = Value::map();
    for (const auto* entry : ascending(*this)) out.insert(fmt::format("{}", entry->first), unsigned_form(entry->second));
    return out;
}

TickBitmap TickBitmap::from_value(const Value& node) {
    TickBitmap bitmap;
    for (const record::MapEntry& entry : record::read_map(node)) {
        // Keys must be decimal integers in the signed 16-bit range; a repeated key keeps its last
        // word.
        const auto position = static_cast<std::int16_t>(read_integer_key(
            entry.key, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(), "i16"));
        bitmap.map.insert_or_assign(position, read_u256_form(entry.value));
    }
    return bitmap;
}

std::string TickBitmap::debug_text() const {
    std::string out = "TickBitmap({";
    bool first = true;
    for (const auto* entry : ascending(*this)) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", entry->first, decimal_text(entry->second));
        first = false;
    }
    return out + "})";
}

}  // namespace kelvara::univ3
