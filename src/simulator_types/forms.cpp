#include "simulator_types/forms.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/msgpack.hpp"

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
        if (auto bad = record::first_invalid_utf8(s)) {
            throw ReadError::custom(fmt::format("invalid utf-8 sequence from index {}", *bad)).at(node);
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
