// The bitmap of initialized ticks (`TickBitmap`): one bit per usable tick, 256 ticks to a word,
// with the flip and the one-word search of the published TickBitmap library.
//
// For a tick spacing s, tick t has the compressed value c = t / s; its bit is bit c mod 256 (the
// low 8 bits of c) of word c >> 8 (an arithmetic shift, rounding toward minus infinity).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/handle.hpp"
#include "revertible/record.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

// The result of a one-word search: the next tick, and whether it is initialized (otherwise it is
// the last tick of the word searched).
struct NextTick {
    I24 tick = 0;
    bool initialized = false;
    bool operator==(const NextTick&) const = default;
};

// Word position (signed 16-bit) to 256-bit word. An absent word reads as zero; a word that
// becomes zero stays in the map.
struct TickBitmap {
    revertible::RevertibleMap<std::int16_t, U256> map;

    bool operator==(const TickBitmap&) const = default;

    // The word at `position`, zero when absent; never inserts.
    const U256& word(std::int16_t position) const;

    // The word read last by a series of searches over a bitmap that does not change meanwhile
    // (a swap's steps, which mostly stay within one word): read again without a lookup.
    struct LastWord {
        std::int16_t position = 0;
        const U256* word = nullptr;
    };

    // Toggles the bit of `tick`. Inserting an absent word records its insertion (as a zero word),
    // then the toggle records the previous word. Fails, changing nothing, with "Condition failed:
    // `tick % tick_spacing == Signed::ZERO`" when the tick is not a multiple of the spacing, and
    // with "division by zero" for a spacing of zero.
    static std::expected<void, DynError> flip_tick(revertible::Revertible<TickBitmap>& bitmap, I24 tick,
                                                      I24 tick_spacing);

    // The next initialized tick within the word of `tick` (lte: at or below it, searching down) or
    // of the tick one spacing above (otherwise, searching up); the word's last tick in the search
    // direction when none is initialized. Reads one word and changes nothing. Fails only with
    // "division by zero" for a spacing of zero.
    // `last`, when given, remembers the word read (see `LastWord`).
    static std::expected<NextTick, DynError> next_initialized_tick_within_one_word(const TickBitmap& bitmap,
                                                                                      I24 tick, I24 tick_spacing,
                                                                                      bool lte,
                                                                                      LastWord* last = nullptr);

    // The map itself: word position as decimal text to the word in the unsigned form, ascending.
    record::Value to_value() const;
    static TickBitmap from_value(const record::Value& node);
    // "TickBitmap({-1: 57896044618658097711785492504343953926634992332820282019728792003956564819968})".
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(TickBitmap, (map, Map));

}  // namespace kelvara::univ3
