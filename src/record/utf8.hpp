// The one UTF-8 check of the readers: UTF-8 as RFC 3629 has it (no overlong forms, no surrogate
// code points, nothing beyond U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvara::record {

// Where a text stops being UTF-8: the index of the first byte of the sequence that breaks it, and
// whether the text merely ends inside that sequence (which is valid up to there).
struct Utf8Fault {
    std::size_t index = 0;
    bool incomplete = false;
};

// The first fault of `text`, or none when all of it is UTF-8.
std::optional<Utf8Fault> utf8_fault(std::string_view text) noexcept;

// Whether `text` is valid UTF-8.
inline bool is_utf8(std::string_view text) noexcept { return !utf8_fault(text); }
// The index of the first byte that does not start a valid UTF-8 sequence, or none.
inline std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
    if (auto fault = utf8_fault(text)) return fault->index;
    return std::nullopt;
}

}  // namespace kelvara::record
