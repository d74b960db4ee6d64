#include "record/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelvara::record {

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) noexcept {
    std::size_t i = 0;
    // ASCII eight bytes at a time, up to the first word holding a byte of 0x80 or more.
    for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the length and the range of the second byte, which rules out
        // overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return Utf8Fault{i, 1};
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= s.size()) return Utf8Fault{i, std::nullopt};
            const auto b = static_cast<unsigned char>(s[i + k]);
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) return Utf8Fault{i, k};
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace kelvara::record
