#include "simulator_types/forms.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"

namespace kelvara::types {

namespace {

using record::ReadError;
using record::Unexpected;
using record::Value;

// The text of a string node, or of a bytes node that holds valid UTF-8.
std::string text_of(const Value& node) {
    if (node.kind() == record::Kind::Bytes) {
        const auto& b = node.as_bytes();
        std::string s(b.begin(), b.end());
        // Validate UTF-8: every lead byte followed by the right number of continuation bytes.
        std::size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            bool ok = len > 0 && i + len <= s.size();
            for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
            if (ok && len == 2) ok = c >= 0xC2;
            if (ok && len == 3) {
                auto c1 = static_cast<unsigned char>(s[i + 1]);
                ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            }
            if (ok && len == 4) {
                auto c1 = static_cast<unsigned char>(s[i + 1]);
                ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            }
            if (!ok) throw ReadError::custom(fmt::format("invalid UTF-8 sequence at byte {}", i)).at(node);
            i += len;
        }
        return s;
    }
    return record::read_string(node, "a string");
}

[[noreturn]] void reject(const Value& node, std::string text) { throw ReadError::custom(std::move(text)).at(node); }

}  // namespace

record::Value to_value(const Identifier& v) { return Value::string(v.str()); }
record::Value to_value(const TokenSymbol& v) { return Value::string(v.str()); }
record::Value to_value(const IdentifierOrAddr& v) { return Value::string(v.str()); }
record::Value to_value(const TokenSymbolPair& v) { return Value::string(v.str()); }
record::Value to_value(const BlockNumber& v) { return Value::integer(v.value); }

Identifier from_value(const record::Value& node, record::Tag<Identifier>) {
    auto r = Identifier::create(text_of(node));
    if (!r) reject(node, r.error().text());
    return *std::move(r);
}

TokenSymbol from_value(const record::Value& node, record::Tag<TokenSymbol>) {
    auto r = TokenSymbol::create(text_of(node));
    if (!r) reject(node, r.error().text());
    return *std::move(r);
}

IdentifierOrAddr from_value(const record::Value& node, record::Tag<IdentifierOrAddr>) {
    auto r = IdentifierOrAddr::from_str(text_of(node));
    if (!r) reject(node, r.error().message());
    return *std::move(r);
}

TokenSymbolPair from_value(const record::Value& node, record::Tag<TokenSymbolPair>) {
    auto r = TokenSymbolPair::from_str(text_of(node));
    if (!r) reject(node, r.error().message());
    return *std::move(r);
}

BlockNumber from_value(const record::Value& node, record::Tag<BlockNumber>) {
    return BlockNumber{record::newtype<std::uint64_t>(node, "tuple struct BlockNumber")};
}

}  // namespace kelvara::types

namespace kelvara::sim {

record::Value to_value(const EthAddr& v) { return record::Value::string(v.lower_hex()); }

EthAddr from_value(const record::Value& node, record::Tag<EthAddr>) {
    using record::Kind;
    using record::ReadError;
    using record::Unexpected;
    switch (node.kind()) {
        case Kind::String: {
            auto addr = EthAddr::from_hex(node.as_string());
            if (!addr) {
                throw ReadError::invalid_value(Unexpected::of(node), "a 20-byte address in hexadecimal").at(node);
            }
            return *addr;
        }
        case Kind::Bytes: {
            const auto& b = node.as_bytes();
            if (b.size() != 20) throw ReadError::invalid_length(b.size(), "20 bytes").at(node);
            EthAddr::Bytes bytes{};
            std::copy(b.begin(), b.end(), bytes.begin());
            return EthAddr(bytes);
        }
        case Kind::Seq: {
            auto bytes = record::decode<std::array<std::uint8_t, 20>>(node);
            return EthAddr(bytes);
        }
        default:
            throw ReadError::invalid_type(Unexpected::of(node), "tuple struct EthAddr").at(node);
    }
}

}  // namespace kelvara::sim
