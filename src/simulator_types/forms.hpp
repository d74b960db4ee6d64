// Written and read forms of the foundation types, through the record layer's value tree.
// Texts are written as strings; an address as "0x" and 40 lower-case digits; a block number as an
// unsigned integer.
#pragma once

#include "record/reading.hpp"
#include "record/value.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::types {

record::Value to_value(const Identifier& v);
record::Value to_value(const TokenSymbol& v);
record::Value to_value(const IdentifierOrAddr& v);
record::Value to_value(const TokenSymbolPair& v);
record::Value to_value(const BlockNumber& v);

// Readers (found by the record layer's decode<T>): a string, or bytes holding UTF-8, checked by the
// type's parser; a rejection is a custom error carrying the parser's text.
Identifier from_value(const record::Value& node, record::Tag<Identifier>);
TokenSymbol from_value(const record::Value& node, record::Tag<TokenSymbol>);
IdentifierOrAddr from_value(const record::Value& node, record::Tag<IdentifierOrAddr>);
TokenSymbolPair from_value(const record::Value& node, record::Tag<TokenSymbolPair>);
// The newtype "BlockNumber" around an unsigned 64-bit integer.
BlockNumber from_value(const record::Value& node, record::Tag<BlockNumber>);

}  // namespace kelvara::types

namespace kelvara::types {
// The newtype "EthAddr": written as "0x" and 40 lower-case digits, which MessagePack writes as the
// 20 bytes (a bin); read from that text (either
// case, "0x" optional), from 20 bytes, or from a list of 20 byte values.
record::Value to_value(const EthAddr& v);
EthAddr from_value(const record::Value& node, record::Tag<EthAddr>);
// The same reading, reporting a failure as `r` says (record/reading.hpp).
bool read_eth_addr(const record::Reading& r, const record::Value& node, EthAddr& out);
// The character starting at byte `i` of `text` (the whole UTF-8 sequence), as a quoted character
// literal: 'g', 'é', '\n', '\'', '\u{7f}'. The texts of a refused hex digit name it so.
std::string char_literal(std::string_view text, std::size_t i);
}  // namespace kelvara::types
