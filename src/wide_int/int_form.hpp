// Persisted and diagnostic forms of the fixed-width integer kinds.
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

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"

namespace kelvara::wide_int {

// ---- writing -------------------------------------------------------------------------------

record::Value unsigned_form(std::uint64_t v);
record::Value unsigned_form(U128 v);
record::Value unsigned_form(const U160& v);
record::Value unsigned_form(const U256& v);
record::Value signed_form(std::int64_t v);
record::Value signed_form(I128 v);

// ---- reading (throw record::ReadError) --------------------------------------------------------

// An unsigned value of `bytes` bytes (1 to 8).
std::uint64_t read_unsigned_form(const record::Value& node, unsigned bytes);
U128 read_u128_form(const record::Value& node);
U160 read_u160_form(const record::Value& node);
U256 read_u256_form(const record::Value& node);
// A signed value of `bits` bits (2 to 64).
std::int64_t read_signed_form(const record::Value& node, unsigned bits);
I128 read_i128_form(const record::Value& node);

// A map key holding an integer of [min, max]: decimal text (how JSON writes integer keys) or an
// integer. `name` is the expectation of the messages ("i32", "i16", "u16").
std::int64_t read_integer_key(const record::Value& key, std::int64_t min, std::int64_t max, std::string_view name);

// ---- diagnostic text -----------------------------------------------------------------------

std::string decimal_text(U128 v);
std::string decimal_text(I128 v);
std::string decimal_text(const U160& v);
std::string decimal_text(const U256& v);

}  // namespace kelvara::wide_int
