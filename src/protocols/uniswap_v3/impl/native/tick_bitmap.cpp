/*
 * Keeps a bitmap of initialized ticks, where each tick divided by the spacing (the compressed
 * tick) is one bit: its high bits pick a 256-bit word kept under a 16-bit position, and its low 8
 * bits pick the bit within it. flip_tick toggles a bit through a revertible handle.
 * next_initialized_tick_within_one_word searches only the word holding the start, looking for the
 * nearest set bit at or below it or strictly above it. Absent words read as zero, and the form and
 * debug text list words in ascending position.
 */
#include "protocols/uniswap_v3/impl/native/tick_bitmap.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/impl/common/math/math_error.hpp"
#include "protocols/uniswap_v3/impl/native/int_form.hpp"
#include "record/decode.hpp"

namespace kelvara::univ3 {

using record::Value;
using revertible::Revertible;

namespace {

// Returned by reference for absent words, so it must outlive any caller.
const U256 kZeroWord{};

struct WordBit {
    std::int16_t word;
    unsigned bit;
};

// Word and bit of a compressed tick (an I24 value).
WordBit position_of(I24 compressed) {
    // The shift is arithmetic: -1 gives word -1, bit 255, and 300 gives word 1, bit 44.
    return {static_cast<std::int16_t>(compressed >> 8), static_cast<unsigned>(compressed & 0xff)};
}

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
    // Looking a word up never adds it to the map.
    return it == map.end() ? kZeroWord : it->second;
}

std::expected<void, ErrorReport> TickBitmap::flip_tick(Revertible<TickBitmap>& bitmap, I24 tick, I24 tick_spacing) {
    if (tick_spacing == 0) return std::unexpected(wrap_math_error(MathError::division_by_zero()));
    // Divided in 64 bits, so that no quotient overflows; the one quotient outside I24 (the most
    // negative tick over -1) then wraps as in I24.
    if (std::int64_t{tick} % tick_spacing != 0) {
        return std::unexpected(ErrorReport("Condition failed: `tick % tick_spacing == Signed::ZERO`"));
    }
    const WordBit at = position_of(wrap_i24(std::int64_t{tick} / tick_spacing));
    auto words = bitmap.map();
    // A missing word is added at zero before the flip, and flipping a bit back leaves a zero word
    // in the map rather than removing it.
    if (!words->contains(at.word)) words.insert(at.word, U256(0));
    auto word = words.get_mut(at.word);
    word->set(word->get() ^ (U256(1) << at.bit));
    return {};
}

std::expected<NextTick, ErrorReport> TickBitmap::next_initialized_tick_within_one_word(const TickBitmap& bitmap,
                                                                                      I24 tick, I24 tick_spacing,
                                                                                      bool lte, LastWord* last) {
    if (tick_spacing == 0) return std::unexpected(wrap_math_error(MathError::division_by_zero()));
    auto word_at = [&](std::int16_t position) -> const U256& {
        if (last == nullptr) return bitmap.word(position);
        // When the caller passes a LastWord, the word found last is reused while the position
        // matches. The cached pointer is valid only while the bitmap is unchanged.
        if (last->word == nullptr || last->position != position) *last = LastWord{position, &bitmap.word(position)};
        return *last->word;
    };
    I24 compressed = wrap_i24(std::int64_t{tick} / tick_spacing);
    // Rounds toward negative infinity: tick -5 with spacing 10 gives 0 from the division, then -1.
    if (tick < 0 && std::int64_t{tick} % tick_spacing != 0) compressed = wrap_i24(std::int64_t{compressed} - 1);
    const std::int64_t spacing = tick_spacing;

    if (lte) {
        const WordBit at = position_of(compressed);
        // Sets bits 0 through `bit` inclusive, built without shifting by 256 when bit is 255; bit
        // 3 gives 0b1111.
        const U256 mask = (U256(1) << at.bit) - 1 + (U256(1) << at.bit);
        const U256 masked = word_at(at.word) & mask;
        if (!masked.is_zero()) {
            const auto msb = static_cast<std::int64_t>(univ3::msb(masked));
            // The highest set bit at or below the start gives the tick: compressed 10 is bit 10,
            // and msb 7 gives 7 × spacing.
            return NextTick{wrap_i24((compressed - (static_cast<std::int64_t>(at.bit) - msb)) * spacing), true};
        }
        // With no bit set, the lowest tick of the word is returned, marked uninitialized.
        return NextTick{wrap_i24((compressed - static_cast<std::int64_t>(at.bit)) * spacing), false};
    }
    // Searching up starts strictly after the current compressed tick.
    const I24 next_compressed = wrap_i24(std::int64_t{compressed} + 1);
    const WordBit at = position_of(next_compressed);
    const U256 mask = ~((U256(1) << at.bit) - 1);
    const U256 masked = word_at(at.word) & mask;
    if (!masked.is_zero()) {
        const auto lsb = static_cast<std::int64_t>(univ3::lsb(masked));
        return NextTick{wrap_i24((next_compressed + (lsb - static_cast<std::int64_t>(at.bit))) * spacing), true};
    }
    // With no bit set, the word's last tick (bit 255) is returned, marked uninitialized.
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
        // Word positions are read from the keys, bounded to the i16 range.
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
