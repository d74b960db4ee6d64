#include "market_data/endpoint/key_mask.hpp"
#include "support/hex_digit.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kelvara::market_data::endpoint {

namespace {

// Whether the byte `b` of a text spells the key's byte `k`: itself, or a '+' for a blank (as a
// query reads it).
bool spells(char k, char b) { return b == k || (k == ' ' && b == '+'); }

// A set of the key's byte positions, one bit each; the words at and above `used` are zero.
struct KeyBits {
    std::vector<std::uint64_t> words;
    std::size_t used = 0;

    void trim() {
        while (used > 0 && words[used - 1] == 0) --used;
    }
    bool has(std::size_t bit) const { return bit / 64 < used && ((words[bit / 64] >> (bit % 64)) & 1) != 0; }
    // The highest position held, plus one (0 for the empty set).
    std::size_t end() const {
        return used == 0 ? 0 : (used - 1) * 64 + 64 - static_cast<std::size_t>(std::countl_zero(words[used - 1]));
    }
    void clear() {
        std::fill_n(words.begin(), used, 0);
        used = 0;
    }
};

// The key's bytes as bit masks, one for each byte value that spells one of them (Shift-And).
class KeyMasks {
public:
    explicit KeyMasks(std::string_view key) : size_(key.size()), words_((key.size() + 63) / 64) {
        slot_.fill(0);
        std::array<bool, 256> present{};
        for (const char k : key) present[static_cast<unsigned char>(k)] = true;
        if (present[static_cast<unsigned char>(' ')]) present[static_cast<unsigned char>('+')] = true;
        std::size_t slots = 1;  // slot 0: a byte that spells none of the key's bytes
        for (std::size_t b = 0; b < 256; ++b) {
            if (present[b]) slot_[b] = static_cast<std::uint16_t>(slots++);
        }
        masks_.assign(slots * words_, 0);
        used_.assign(slots, 0);
        for (std::size_t j = 0; j < key.size(); ++j) {
            for (const char b : {key[j], '+'}) {
                if (!spells(key[j], b)) continue;
                const std::size_t s = slot_[static_cast<unsigned char>(b)];
                masks_[s * words_ + j / 64] |= std::uint64_t{1} << (j % 64);
                used_[s] = std::max(used_[s], j / 64 + 1);
            }
        }
    }

    std::size_t size() const { return size_; }
    KeyBits empty_set() const { return {std::vector<std::uint64_t>(words_, 0), 0}; }

    // The positions of the key's bytes that `b` spells.
    void positions_of(char b, KeyBits& out) const {
        out.clear();
        const std::size_t s = slot_[static_cast<unsigned char>(b)];
        std::copy_n(masks_.begin() + static_cast<std::ptrdiff_t>(s * words_), used_[s], out.words.begin());
        out.used = used_[s];
    }

    // After one more byte `b` of a text read forward: bit j of `state` means that the last j + 1
    // bytes read spell the key's first j + 1 bytes. Returns whether they spell the whole key.
    bool step_forward(KeyBits& state, char b) const {
        const std::uint64_t* mask = &masks_[slot_[static_cast<unsigned char>(b)] * words_];
        const std::size_t n = std::min(state.used + 1, words_);
        for (std::size_t i = n; i-- > 0;) {
            const std::uint64_t carry = i == 0 ? 1 : state.words[i - 1] >> 63;
            state.words[i] = ((state.words[i] << 1) | carry) & mask[i];
        }
        state.used = n;
        state.trim();
        return state.has(size_ - 1);
    }

    // After one more byte `b` of a text read backward: each bit j of `state` moves to j - 1 and
    // stays where `b` spells the key's byte j - 1 (bit 0 leaves the set).
    void step_backward(KeyBits& state, char b) const {
        const std::uint64_t* mask = &masks_[slot_[static_cast<unsigned char>(b)] * words_];
        for (std::size_t i = 0; i < state.used; ++i) {
            const std::uint64_t carry = i + 1 < state.used ? state.words[i + 1] << 63 : 0;
            state.words[i] = ((state.words[i] >> 1) | carry) & mask[i];
        }
        state.trim();
    }

private:
    std::size_t size_;
    std::size_t words_;
    std::array<std::uint16_t, 256> slot_{};
    std::vector<std::uint64_t> masks_;  // slot × words
    std::vector<std::size_t> used_;     // per slot: the words up to its highest bit
};

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;  // of the text, [from, to)

// Finds the key in every level of a text's percent-decoding. A level is the one before with each
// "%XX" (three units: a '%', two hexadecimal digits) read as one unit, the byte it encodes; a unit
// is named by the offset of the text it begins at, and covers the text up to `to_`. Level k + 1's
// new escapes hold at least one unit made at level k (any other "%XX" would have been read at level
// k already), and its new spellings of the key at least one made at level k + 1 (any other would
// have been one at level k, over the same text): each level is searched only around the units it
// made, so that the whole search costs about as much as the text is long, however deep its escapes
// are nested.
template <typename Index>
class NestedSearch {
public:
    static constexpr Index kNone = std::numeric_limits<Index>::max();

    NestedSearch(std::string_view text, const KeyMasks& key, std::vector<Index> escapes)
        : key_(key), n_(static_cast<Index>(text.size())), bytes_(text), to_(text.size()), prev_(text.size()),
          ring_(key.size()), state_(key.empty_set()), back_(key.empty_set()) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            to_[i] = static_cast<Index>(i + 1);
            prev_[i] = i == 0 ? kNone : static_cast<Index>(i - 1);
        }
        made_ = std::move(escapes);
    }

    void run(Spans& spans) {
        std::vector<Index> next;
        while (!made_.empty()) {
            for (const Index at : made_) read_escape(at);
            search_around_made(spans);
            next.clear();
            Index seen = kNone;  // the highest unit looked at (units are looked at in rising order)
            for (const Index unit : made_) {
                const Index before = prev_[unit];
                const Index before_that = before == kNone ? kNone : prev_[before];
                for (const Index at : {before_that, before, unit}) {
                    if (at == kNone || (seen != kNone && at <= seen)) continue;
                    seen = at;
                    if (escape_at(at)) next.push_back(at);
                }
            }
            std::swap(made_, next);
        }
    }

    // Widens each of `spans` (sorted, disjoint) to whole units of the last level: a span ending
    // inside one of its units would leave the rest of that unit's text to be decoded on its own,
    // otherwise than within the whole text, and so spell the key anew. A position that no unit of
    // the last level straddles straddles no unit of any level (a unit is made of whole units of the
    // level before): the text on either side of a mask then decodes, at every level, exactly as it
    // did within the whole text, where no spelling of the key is left outside the masks.
    void widen(Spans& spans) const {
        Index unit = 0;  // a unit of the last level (the units of a level are chained from offset 0)
        for (auto& [from, to] : spans) {  // disjoint: each `from` is at or after the unit reached
            while (to_[unit] <= from) unit = to_[unit];
            from = unit;
            while (to_[unit] < to) unit = to_[unit];
            to = to_[unit];
        }
    }

private:
    bool escape_at(Index at) const {
        if (bytes_[at] != '%') return false;
        const Index hi = to_[at];
        if (hi >= n_ || hex_digit(bytes_[hi]) < 0) return false;
        const Index lo = to_[hi];
        return lo < n_ && hex_digit(bytes_[lo]) >= 0;
    }

    void read_escape(Index at) {
        const Index hi = to_[at];
        const Index lo = to_[hi];
        bytes_[at] = static_cast<char>(hex_digit(bytes_[hi]) * 16 + hex_digit(bytes_[lo]));
        to_[at] = to_[lo];
        if (to_[at] < n_) prev_[to_[at]] = at;
    }

    // The leftmost unit at which a spelling of the key through `unit` may begin, or kNone.
    Index leftmost_start(Index unit) {
        key_.positions_of(bytes_[unit], back_);  // bit j: `unit` may stand for the key's byte j
        Index best = kNone;
        for (Index at = unit;;) {
            // Bit j: the units from `at` to `unit` spell the key from its byte j on.
            if (back_.has(0)) best = at;
            const Index before = prev_[at];
            if (before == kNone) break;
            key_.step_backward(back_, bytes_[before]);
            if (back_.used == 0) break;
            at = before;
        }
        return best;
    }

    // The spellings of the key that hold a unit of `made_` (in rising order).
    void search_around_made(Spans& spans) {
        const std::size_t m = key_.size();
        for (std::size_t i = 0; i < made_.size();) {
            const Index start = leftmost_start(made_[i]);
            if (start == kNone) {
                ++i;
                continue;
            }
            // Read forward from there for as long as a spelling may still hold the last unit made.
            state_.clear();
            std::size_t count = 0;      // units read
            std::size_t since = 0;      // units read since the last unit made, that one included
            bool passed = false;        // whether a unit made has been read
            for (Index at = start; at < n_; at = to_[at]) {
                if (i < made_.size() && made_[i] == at) {
                    passed = true;
                    since = 0;
                    ++i;
                }
                ring_[count % m] = at;
                ++count;
                ++since;
                if (key_.step_forward(state_, bytes_[at]) && passed && since <= m) {
                    spans.emplace_back(ring_[(count - m) % m], to_[at]);
                }
                if (passed && state_.end() < since) break;  // nothing read so far reaches the unit made
            }
        }
    }

    const KeyMasks& key_;
    Index n_;
    std::string bytes_;         // each unit's byte, at the offset it begins at
    std::vector<Index> to_;     // each unit's end
    std::vector<Index> prev_;   // the unit before each unit
    std::vector<Index> made_;   // the units the last level made, in rising order
    std::vector<Index> ring_;   // the last units read forward
    KeyBits state_;
    KeyBits back_;
};

// The spans of `text` that spell `key` at some level of its decoding, each widened to whole units
// of the last level, sorted and disjoint: the spans that overlap are joined, and with `touching`
// also those that touch.
Spans key_spans(std::string_view text, const KeyMasks& masks, bool touching) {
    Spans spans;
    // Level 0: the text as it is.
    KeyBits state = masks.empty_set();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (masks.step_forward(state, text[i])) spans.emplace_back(i + 1 - masks.size(), i + 1);
    }
    auto disjoint = [&] {
        std::ranges::sort(spans);
        std::size_t kept = 0;
        for (const auto& span : spans) {
            if (kept > 0 && (span.first < spans[kept - 1].second || (touching && span.first == spans[kept - 1].second))) {
                spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
            } else {
                spans[kept++] = span;
            }
        }
        spans.resize(kept);
    };
    // The escapes of the text: level 1 reads them.
    auto nested = [&]<typename Index>(std::vector<Index> found) {
        for (std::size_t i = 0; i + 2 < text.size(); ++i) {
            if (text[i] == '%' && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
                found.push_back(static_cast<Index>(i));
                i += 2;
            }
        }
        if (found.empty()) return disjoint();
        NestedSearch<Index> search(text, masks, std::move(found));
        search.run(spans);
        disjoint();
        search.widen(spans);
        disjoint();
    };
    if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
        nested(std::vector<std::uint32_t>());
    } else {
        nested(std::vector<std::size_t>());
    }
    return spans;
}

// The text with its letters A to Z in lower case, the form the hexadecimal masks compare.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

void hide_key_in_hex(std::string& text, std::string_view key) {
    if (key.empty()) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    // The forms the key's hexadecimal spellings take in lower case: its bytes' digits, and the key
    // itself when it is made of digits. Neither holds a blank, which the masks would also find as '+'.
    std::vector<std::string> forms;
    forms.emplace_back();
    for (const char c : key) {
        const auto b = static_cast<unsigned char>(c);
        forms.back() += kDigits[b >> 4];
        forms.back() += kDigits[b & 15];
    }
    if (std::ranges::all_of(key, [](char c) { return hex_digit(c) >= 0; })) forms.push_back(ascii_lower(key));
    Spans spans;
    const std::string folded = ascii_lower(text);
    for (const std::string& form : forms) {
        if (form.size() > folded.size()) continue;
        const KeyMasks masks(form);
        KeyBits state = masks.empty_set();
        for (std::size_t i = 0; i < folded.size(); ++i) {
            if (masks.step_forward(state, folded[i])) spans.emplace_back(i + 1 - form.size(), i + 1);
        }
    }
    if (!spans.empty()) {
        std::ranges::sort(spans);
        std::string out;
        std::size_t shown = 0;  // text[shown, ...) is not yet copied or hidden
        for (std::size_t i = 0; i < spans.size();) {
            const std::size_t from = spans[i].first;
            std::size_t to = spans[i].second;
            for (++i; i < spans.size() && spans[i].first < to; ++i) to = std::max(to, spans[i].second);
            out.append(text, shown, from - shown);
            out += "***";
            shown = to;
        }
        out.append(text, shown);
        text = std::move(out);
    }
    hide_key(text, key);
}

void hide_key(std::string& text, std::string_view key) {
    if (key.empty() || key.size() > text.size()) return;
    const KeyMasks masks(key);
    const bool starred = key.find('*') != std::string_view::npos;
    for (;;) {
        const Spans spans = key_spans(text, masks, starred);
        if (spans.empty()) return;
        std::string out;
        std::size_t shown = 0;  // text[shown, ...) is not yet copied or hidden
        for (const auto& [from, to] : spans) {
            out.append(text, shown, from - shown);
            out += "***";
            shown = to;
        }
        out.append(text, shown);
        if (!starred || out == text) {
            text = std::move(out);
            return;
        }
        text = std::move(out);
    }
}

}  // namespace kelvara::market_data::endpoint
