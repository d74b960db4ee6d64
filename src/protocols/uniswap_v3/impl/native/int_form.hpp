// Persisted and diagnostic forms of the pool's integer kinds and of `Pair`.
//
// Unsigned kinds (U8 … U256) are written as "0x" and lowercase hexadecimal digits without
// leading zeros ("0x0" for zero). They are read from text with the prefix "0x"/"0X"
// (hexadecimal), "0o"/"0O" (octal), "0b"/"0B" (binary) or none (decimal), or from a JSON
// integer of 64 bits at most, and must fit their width; anything else fails expecting
// "a {bytes} byte hex string".
//
// Signed kinds (I24, I56, I128) are written as decimal text ("-887272", "60"). They are read
// from text with an optional "-" or "+" followed by anything the unsigned form reads, or from
// a JSON integer, and must fit their width; anything else fails expecting "a {bits} bit signed
// integer".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocols/uniswap_v3/impl/common/math/int_types.hpp"
#include "protocols/uniswap_v3/impl/common/math/u256.hpp"
#include "protocols/uniswap_v3/impl/native/pool_types.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"

namespace kelvara::univ3 {

// ---- writing -------------------------------------------------------------------------------

record::Value unsigned_form(std::uint64_t v);
record::Value unsigned_form(U128 v);
record::Value unsigned_form(const U160& v);
record::Value unsigned_form(const U256& v);
record::Value signed_form(std::int64_t v);
record::Value signed_form(I128 v);

// A two-element sequence, token0's value first.
template <class T, class Write>
record::Value pair_form(const Pair<T>& pair, Write write) {
    record::Value out = record::Value::sequence();
    out.push(write(pair.token0));
    out.push(write(pair.token1));
    return out;
}

// ---- reading (throw record::ReadError) --------------------------------------------------------

// An unsigned value of `bytes` bytes (1 to 8).
std::uint64_t read_unsigned_form(const record::Value& node, unsigned bytes);
U128 read_u128_form(const record::Value& node);
U160 read_u160_form(const record::Value& node);
U256 read_u256_form(const record::Value& node);
// A signed value of `bits` bits (2 to 64).
std::int64_t read_signed_form(const record::Value& node, unsigned bits);
I128 read_i128_form(const record::Value& node);

// A sequence of exactly two values: "invalid length {n}, expected tuple struct Pair with 2
// elements" when short, "invalid type: {}, expected tuple struct Pair" when not a sequence.
template <class T, class Read>
Pair<T> read_pair_form(const record::Value& node, Read read) {
    record::read_seq(node, "tuple struct Pair");
    record::SeqReader seq(node, "tuple struct Pair with 2 elements", 2);
    Pair<T> out;
    out.token0 = read(seq.next());
    out.token1 = read(seq.next());
    seq.finish();
    return out;
}

// A map key holding an integer of [min, max]: decimal text (how JSON writes integer keys) or an
// integer. `name` is the expectation of the messages ("i32", "i16", "u16").
std::int64_t read_integer_key(const record::Value& key, std::int64_t min, std::int64_t max, std::string_view name);

// ---- diagnostic text -----------------------------------------------------------------------

std::string decimal_text(U128 v);
std::string decimal_text(I128 v);
std::string decimal_text(const U160& v);
std::string decimal_text(const U256& v);

// "Pair(a, b)".
template <class T, class Text>
std::string pair_text(const Pair<T>& pair, Text text) {
    return "Pair(" + text(pair.token0) + ", " + text(pair.token1) + ")";
}

}  // namespace kelvara::univ3
