// Shared by the fuzz targets: views of the input and the round-trip check.
//
// Every target reads its input; when reading succeeds it writes what it read, reads that written
// form again (which must succeed) and writes once more: the two written forms must be equal.
// Anything else (a crash, a sanitizer report, a failed check) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

inline std::string printable(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out.push_back(static_cast<char>(b));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        }
    }
    return out;
}
inline std::string printable(std::string_view text) {
    return printable(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline std::string printable(const std::vector<std::uint8_t>& bytes) { return printable(std::span(bytes)); }

// A finding: the message goes to stderr and the process aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The written form of what was read back must be the first written form.
template <class Form>
void same_form(const Form& first, const Form& second, std::string_view what) {
    if (first == second) return;
    fail(what, "first:  " + printable(first) + "\nsecond: " + printable(second));
}

}  // namespace fuzz
