// The readers' one UTF-8 check against a decoder written from the definition, over every
// sequence of up to three bytes and every code point; and the three readers refusing the same
// texts with their own messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "record/utf8.hpp"
#include "record/yaml.hpp"

namespace {

using kelvara::record::first_invalid_utf8;
using kelvara::record::is_utf8;
using kelvara::record::find_utf8_fault;

// The code point of the one sequence that is exactly `s`, read bit by bit: none when a byte has
// the wrong form, the form is overlong, or the value is a surrogate or beyond U+10FFFF.
std::optional<std::uint32_t> decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((b0 & 0x80) == 0) len = 1, cp = b0;
    else if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else return std::nullopt;
    if (s.size() != len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

std::string encode(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

TEST(RecordUtf8, EveryShortSequenceAsTheDefinitionReadsIt) {
    // Every one- and two-byte text and every three-byte one not starting in ASCII: valid exactly
    // when it is made of well-formed sequences.
    auto valid_by_definition = [](std::string_view s) {
        for (std::size_t start = 0; start < s.size();) {
            bool found = false;
            for (std::size_t len = 1; len <= s.size() - start && !found; ++len) {
                if (decode_one(s.substr(start, len))) {
                    start += len;
                    found = true;
                }
            }
            if (!found) return false;
        }
        return true;
    };
    std::string s;
    auto check = [&](std::uint32_t bits, int n) {
        s.assign(static_cast<std::size_t>(n), '\0');
        for (int k = 0; k < n; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>(bits >> (8 * k));
        return is_utf8(s) == valid_by_definition(s);
    };
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        ASSERT_TRUE(check(bits & 0xFF, 1)) << std::hex << (bits & 0xFF);
        ASSERT_TRUE(check(bits, 2)) << std::hex << bits;
        for (std::uint32_t first = 0x80; first <= 0xFF; ++first) {
            ASSERT_TRUE(check(bits << 8 | first, 3)) << std::hex << (bits << 8 | first);
        }
    }
    // Every code point, with a trailing ASCII byte and cut short by one byte.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string text = encode(cp);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        ASSERT_EQ(is_utf8(text + "a"), !surrogate) << std::hex << cp;
        if (text.size() > 1 && !surrogate) {
            const auto fault = find_utf8_fault("a" + text.substr(0, text.size() - 1));
            ASSERT_TRUE(fault && !fault->length && fault->index == 1) << std::hex << cp;
        }
    }
}

TEST(RecordUtf8, FaultsNameTheFirstBrokenSequence) {
    struct Case {
        std::string text;
        std::optional<std::size_t> index;
        bool incomplete;
    };
    const Case cases[] = {
        {"plain", std::nullopt, false},
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt, false},
        {"ab\xff", 2, false},
        {"a\xc0\xaf", 1, false},           // overlong '/'
        {"\xe0\x80\xaf", 0, false},        // overlong in three bytes
        {"x\xed\xa0\x80", 1, false},       // surrogate
        {"\xf4\x90\x80\x80", 0, false},    // beyond U+10FFFF
        {"ok\xe2\x82", 2, true},           // ends inside a sequence
        {"\xe2\x82(", 0, false},           // a sequence broken before the end
        {"\x80", 0, false},                // a continuation byte alone
    };
    for (const Case& c : cases) {
        const auto fault = find_utf8_fault(c.text);
        EXPECT_EQ(first_invalid_utf8(c.text), c.index) << c.text;
        EXPECT_EQ(fault.has_value() && !fault->length, c.incomplete) << c.text;
    }
}

// JSON, YAML and MessagePack strings go through the same check; each reader keeps its message.
TEST(RecordUtf8, TheReadersRefuseTheSameTexts) {
    for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
        SCOPED_TRACE(bad);
        auto json = kelvara::record::parse_json("\"" + bad + "\"");
        ASSERT_FALSE(json);
        EXPECT_EQ(json.error().message().rfind("invalid unicode code point", 0), 0u) << json.error().message();
        auto yaml = kelvara::record::parse_yaml("a: \"" + bad + "\"");
        ASSERT_FALSE(yaml);
        EXPECT_EQ(yaml.error().message().rfind("invalid unicode code point", 0), 0u) << yaml.error().message();
        std::vector<std::uint8_t> packed{static_cast<std::uint8_t>(0xa0 | bad.size())};
        packed.insert(packed.end(), bad.begin(), bad.end());
        auto msgpack = kelvara::record::parse_msgpack(packed);
        ASSERT_FALSE(msgpack);
        EXPECT_EQ(msgpack.error().message().rfind("string found to be invalid utf8: ", 0), 0u)
            << msgpack.error().message();
    }
}

}  // namespace
