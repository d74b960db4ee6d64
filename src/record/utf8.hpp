// The one UTF-8 check of the readers: UTF-8 as RFC 3629 has it (no overlong forms, no surrogate
// code points, nothing beyond U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvara::record {

// A UTF-8 fault in a text: the index of the sequence that breaks it, the number of its bytes that
// were read before the fault (1 to 3), or none when the text merely ends inside the sequence.
struct Utf8Fault {
    std::size_t index = 0;
    std::optional<std::size_t> length;
};

// The first fault of `text`, or none when all of it is UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept;

// Whether `text` is valid UTF-8.
inline bool is_utf8(std::string_view text) noexcept { return !find_utf8_fault(text); }
// The index of the first byte that does not start a valid UTF-8 sequence, or none.
inline std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
    if (auto fault = find_utf8_fault(text)) return fault->index;
    return std::nullopt;
}

}  // namespace kelvara::record
