// MessagePack front end: bytes to value tree, and value tree to bytes.
//
// Reading keeps what the bytes say: nil, booleans, integers (non-negative ones, whatever their
// format, as U64; negative ones as I64), floats (float 32 widened to a double), strings (which must
// be valid UTF-8), binary values (Bytes), arrays (Seq) and maps (Map, entries in byte order, keys of
// any kind, duplicates kept). Nodes carry no positions. Extension values are refused.
//
// Writing uses the smallest form of every header and integer (fixmap/map 16/map 32, fixarray/array
// 16/array 32, fixstr/str 8/str 16/str 32, bin 8/16/32, positive and negative fixint and the 8- to
// 64-bit integer forms), and always float 64 for doubles, whole numbers and NaN included. The tree
// decides maps against arrays and strings against binary values: a Map is written as a map, a Seq as
// an array, a String as a str (one marked as hex bytes as a bin of the bytes it spells) and Bytes as
// a bin.
//
// Reading errors (texts without position):
//   "IO error while reading marker: failed to fill whole buffer"   input ends where a marker is due
//   "IO error while reading data: failed to fill whole buffer"     input ends inside a value
//   "depth limit exceeded"                                          nesting deeper than allowed
//   "invalid MessagePack marker 0xc1 (reserved)"
//   "unsupported MessagePack extension value (type {})"
//   "string found to be invalid utf8: ..."                          a str that is not valid UTF-8
#pragma once

#include <optional>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "record/msgpack_stream.hpp"
#include "record/read_error.hpp"
#include "record/value.hpp"

namespace kelvara::record {

struct MsgPackValue {
    Value value;
    std::size_t consumed = 0;  // bytes of the value; the input may hold more after it
};

// Reads the first complete value of `bytes`; bytes after it are not looked at.
std::expected<MsgPackValue, ReadError> parse_msgpack_prefix(std::span<const std::uint8_t> bytes,
                                                             std::size_t max_depth = kMsgPackMaxDepth);

// The first value of `bytes`, ignoring anything after it.
std::expected<Value, ReadError> parse_msgpack(std::span<const std::uint8_t> bytes,
                                              std::size_t max_depth = kMsgPackMaxDepth);

// Appends the MessagePack form of `value`. A 128-bit integer beyond the 64-bit range has no
// MessagePack form, and a tree nested deeper than the reader takes (kMsgPackMaxDepth − 1 levels of
// maps and arrays) is refused with "depth limit exceeded": std::invalid_argument is thrown and `out`
// is left as it was.
void append_msgpack(std::vector<std::uint8_t>& out, const Value& value);

std::vector<std::uint8_t> to_msgpack(const Value& value);

}  // namespace kelvara::record
