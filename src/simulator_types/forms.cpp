/*
 * Converts the foundation types to and from the record layer's value tree. Readers take the node's
 * text from a string or UTF-8 bytes, run the type's own parser and turn a refusal into a ReadError
 * placed at the node. Addresses are read by read_eth_addr, which accepts hex text, raw bytes or a
 * byte list and reports each failure through the given Reading.
 */
#include "simulator_types/forms.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/utf8.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::types {

namespace {

using record::ReadError;
using record::Unexpected;
using record::Value;

// The text of a string node, or of a bytes node that holds valid UTF-8.
std::string text_of(const Value& node) {
    // A bytes node counts as text only when it is valid UTF-8, and the error gives the byte index
    // of the first invalid sequence.
    if (node.kind() == record::Kind::Bytes) {
        const auto& b = node.as_bytes();
        std::string s(b.begin(), b.end());
        if (auto bad = record::first_invalid_utf8(s)) {
            throw ReadError::custom(fmt::format("invalid utf-8 sequence from index {}", *bad)).at(node);
        }
        return s;
    }
    return record::read_string(node, "a string");
}

[[noreturn]] void reject(const Value& node, std::string text) { throw ReadError::custom(std::move(text)).at(node); }

// The refusal of `given` by its type's pattern (`text`, the rule's own message): the error shows the
// refused text.
[[noreturn]] void reject_text(const Value& node, std::string text, std::string given) {
    throw std::move(ReadError::custom(std::move(text)).refusing(std::move(given)).at(node));
}

}  // namespace

record::Value to_value(const Identifier& v) { return Value::string(v.str()); }
record::Value to_value(const TokenSymbol& v) { return Value::string(v.str()); }
record::Value to_value(const IdentifierOrAddr& v) { return Value::string(v.str()); }
record::Value to_value(const TokenSymbolPair& v) { return Value::string(v.str()); }
record::Value to_value(const BlockNumber& v) { return Value::integer(v.value); }

Identifier from_value(const record::Value& node, record::Tag<Identifier>) {
    std::string text = text_of(node);
    auto r = Identifier::create(text);
    // The report's text without the refused input is used because reject_text attaches the input
    // itself.
    if (!r) reject_text(node, r.error().text_without_found(), std::move(text));
    return *std::move(r);
}

TokenSymbol from_value(const record::Value& node, record::Tag<TokenSymbol>) {
    std::string text = text_of(node);
    auto r = TokenSymbol::create(text);
    if (!r) reject_text(node, r.error().text_without_found(), std::move(text));
    return *std::move(r);
}

IdentifierOrAddr from_value(const record::Value& node, record::Tag<IdentifierOrAddr>) {
    std::string text = text_of(node);
    auto r = IdentifierOrAddr::from_str(text);
    // An identifier refusal goes through reject_text, while an address refusal is thrown whole
    // below, since its message already quotes the text.
    if (!r && r.error().kind() == IdentifierOrAddrError::Kind::InvalidIdentifier) {
        reject_text(node, r.error().message_without_found(), std::move(text));
    }
    if (!r) reject(node, r.error().message());  // the address's own text names it
    return *std::move(r);
}

TokenSymbolPair from_value(const record::Value& node, record::Tag<TokenSymbolPair>) {
    std::string text = text_of(node);
    auto r = TokenSymbolPair::from_str(text);
    if (!r) {
        // A side refused by the token symbol's pattern shows the pair's text; the other faults name it.
        const TokenSymbolPairError& e = r.error();
        // Comparing the two messages tells whether the error's text includes the refused input,
        // and if so the bare message is paired with the input instead.
        if (e.message() != e.message_without_found()) reject_text(node, e.message_without_found(), std::move(text));
        reject(node, e.message());
    }
    return *std::move(r);
}

BlockNumber from_value(const record::Value& node, record::Tag<BlockNumber>) {
    constexpr std::string_view kExpected = "tuple struct BlockNumber";
    try {
        return BlockNumber{record::newtype<std::uint64_t>(node, kExpected)};
    } catch (const record::ReadError& e) {
        // A value out of range (a negative block) names the type as a value of another kind does.
        if (e.category() != record::ReadError::Category::InvalidValue || !e.is_about(node)) throw;
        throw std::move(record::ReadError::invalid_value(record::Unexpected::of(node), kExpected).at(node));
    }
}

}  // namespace kelvara::types

namespace kelvara::types {

record::Value to_value(const EthAddr& v) {
    record::Value out = record::Value::string(v.lower_hex());
    out.mark_hex_bytes();  // MessagePack writes the 20 bytes
    return out;
}

namespace {

constexpr std::string_view kAddressExpected =
    "20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes";

}  // namespace

std::string char_literal(std::string_view text, std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 sequence length: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4,
    // while a continuation or invalid lead byte counts as 1.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The length is clipped so that a sequence cut off at the end of the text takes only the bytes
    // present.
    std::string ch(text.substr(i, std::min(len, text.size() - i)));
    if (ch == "'") ch = "\\'";
    else if (ch == "\\") ch = "\\\\";
    else if (ch == "\n") ch = "\\n";
    else if (ch == "\r") ch = "\\r";
    else if (ch == "\t") ch = "\\t";
    else if (c < 0x20 || c == 0x7f) ch = fmt::format("\\u{{{:x}}}", c);
    return "'" + ch + "'";
}

bool read_eth_addr(const record::Reading& r, const record::Value& node, EthAddr& out) {
    using record::Kind;
    using record::ReadError;
    using record::Unexpected;
    // Wraps a message as a custom ReadError located at the whole node and hands it to r.fail,
    // whose return value becomes the result.
    auto custom = [&](std::string text) { return r.fail([&] { return std::move(ReadError::custom(std::move(text)).at(node)); }); };
    switch (node.kind()) {
        case Kind::String: {
            std::string_view text = node.as_string();
            // Parity is checked before the prefix is removed, which gives the same answer either
            // way because "0x" is two characters, so a 41-digit text fails here as odd rather than
            // for its length.
            if (text.size() % 2 != 0) return custom("Odd number of digits");
            if (text.starts_with("0x")) text.remove_prefix(2);
            if (text.size() != 40) return custom("Invalid string length");
            EthAddr::Bytes bytes{};
            for (std::size_t i = 0; i < 40; ++i) {
                int d = hex_digit(text[i]);
                if (d < 0) {
                    return r.fail([&] {
                        return std::move(
                            ReadError::custom(fmt::format("Invalid character {} at position {}", char_literal(text, i), i))
                                .at(node));
                    });
                }
                // Two digits fill each byte, high digit first: "a5" gives 0*16+10 = 10, then
                // 10*16+5 = 165.
                bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] * 16 + d);
            }
            out = EthAddr(bytes);
            return true;
        }
        case Kind::Bytes: {
            const auto& b = node.as_bytes();
            if (b.size() != 20) return custom("could not convert slice to array");
            EthAddr::Bytes bytes{};
            std::copy(b.begin(), b.end(), bytes.begin());
            out = EthAddr(bytes);
            return true;
        }
        case Kind::Seq: {
            // The bytes in order: a list that ends early is refused at its end, a 21st element where
            // it stands, as reading stops there.
            const auto& items = node.items();
            EthAddr::Bytes bytes{};
            // At most 20 items are read, so the length errors below come only after every item
            // present, up to the 20th, has been accepted.
            for (std::size_t i = 0; i < std::min<std::size_t>(items.size(), 20); ++i) {
                const record::Value& item = items[i];
                // An unsigned value up to 255 is taken directly; anything else is refused, loudly
                // with decode's error or quietly by returning false without r.fail.
                if (item.kind() == Kind::U64 && item.as_u64() <= 0xff) {
                    bytes[i] = static_cast<std::uint8_t>(item.as_u64());
                } else if (r.is_loud()) {
                    bytes[i] = record::decode<std::uint8_t>(item);  // throws its own error
                } else {
                    return false;
                }
            }
            if (items.size() < 20) {
                return r.fail(
                    [&] { return std::move(ReadError::invalid_length(items.size(), "exactly 20 bytes").at_end_of(node)); });
            }
            if (items.size() > 20) {
                // The count is given as 21 whatever the real length, and the error sits at the
                // 21st item.
                return r.fail([&] { return std::move(ReadError::invalid_length(21, "exactly 20 bytes").at(items[20])); });
            }
            out = EthAddr(bytes);
            return true;
        }
        default:
            return r.fail([&] { return std::move(ReadError::invalid_type(Unexpected::of(node), kAddressExpected).at(node)); });
    }
}

EthAddr from_value(const record::Value& node, record::Tag<EthAddr>) {
    EthAddr out;
    // The boolean result is not checked, because reporting a failure is left to the loud Reading.
    read_eth_addr(record::Reading::loud(), node, out);
    return out;
}

}  // namespace kelvara::types
