// Helpers of the market-data row tests: hex texts of bytes, compact JSON from a pretty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace market_test {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

// The hex of a text's bytes.
inline std::string hex_of_text(std::string_view text) {
    return hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A pretty text without its line breaks and indentation (texts of the examples hold no blanks
// inside strings).
inline std::string squeeze(std::string_view pretty) {
    std::string out;
    bool in_string = false;
    for (char c : pretty) {
        if (c == '"') in_string = !in_string;
        if (!in_string && (c == ' ' || c == '\n')) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace market_test
