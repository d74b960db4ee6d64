// MessagePack one item at a time: a pull reader that hands out markers and their payloads, and a
// writer that appends single items in their smallest forms. The value-tree front end
// (record/msgpack.hpp) is built on both; readers and writers that go straight to typed records use
// them directly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "record/utf8.hpp"

#include "record/read_error.hpp"

namespace kelvara::record {

// The nesting budget: it is counted down on entering each map or array (the outermost included) and
// reading fails when it reaches 0, so at most kMsgPackMaxDepth − 1 levels decode.
inline constexpr std::size_t kMsgPackMaxDepth = 1024;

// ---------------------------------------------------------------------------------------------
// Markers

enum class MsgPackFamily : std::uint8_t {
    PosInt,    // 0x00-0x7f
    Map,       // fixmap, map 16, map 32
    Array,     // fixarray, array 16, array 32
    Str,       // fixstr, str 8, str 16, str 32
    Nil,       // 0xc0
    Reserved,  // 0xc1
    Bool,      // 0xc2, 0xc3
    Bin,       // bin 8, bin 16, bin 32
    Ext,       // ext 8/16/32 and the fixext forms
    Float,     // float 32, float 64
    UInt,      // uint 8 to uint 64
    Int,       // int 8 to int 64
    NegInt,    // 0xe0-0xff
};

MsgPackFamily msgpack_family(std::uint8_t marker) noexcept;

// The marker's name as messages show it: "FixPos(5)", "FixMap(2)", "FixArray(3)", "FixStr(2)",
// "FixNeg(-2)", "Null", "Reserved", "False", "True", "Bin8", "Ext16", "F64", "U8", "I32",
// "FixExt4", "Str8", "Array16", "Map32", ...
std::string msgpack_marker_name(std::uint8_t marker);

// Utf8Fault, find_utf8_fault: record/utf8.hpp.

// ---------------------------------------------------------------------------------------------
// Reading

// Reads one item at a time from bytes held in memory. Every failure throws ReadError (category
// Syntax) with one of the texts:
//   "IO error while reading marker: failed to fill whole buffer"   no byte left where a marker is due
//   "IO error while reading data: failed to fill whole buffer"     a number, length or count cut short
//   "IO error while reading data: unexpected end of file"          a str, bin or ext body past the end
//   "depth limit exceeded"                                          the nesting budget used up
class MsgPackReader {
public:
    explicit MsgPackReader(std::span<const std::uint8_t> bytes, std::size_t max_depth = kMsgPackMaxDepth)
        : bytes_(bytes), depth_(max_depth) {}

    // The next marker: the one put back, else the next byte.
    std::uint8_t take_marker() {
        if (lookahead_) {
            const std::uint8_t m = *lookahead_;
            lookahead_.reset();
            return m;
        }
        if (pos_ >= bytes_.size()) fail("IO error while reading marker: failed to fill whole buffer");
        return bytes_[pos_++];
    }
    // Gives a taken marker back: the next take_marker returns it (its payload is still unread).
    void put_back(std::uint8_t marker) noexcept { lookahead_ = marker; }

    // The `n` (at most 8) big-endian bytes after a marker.
    std::uint64_t data_be(std::size_t n) {
        if (bytes_.size() - pos_ < n) fail("IO error while reading data: failed to fill whole buffer");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
        pos_ += n;
        return v;
    }
    // The next `n` bytes: the body of a str, bin or ext.
    std::span<const std::uint8_t> body(std::uint64_t n) {
        if (bytes_.size() - pos_ < n) fail("IO error while reading data: unexpected end of file");
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    // The length of a str or bin, or the count of an array or map, that `marker` starts (reading the
    // length bytes that follow it when it is not a fix form).
    std::uint64_t length(std::uint8_t marker);

    // The value of an integer marker (PosInt, NegInt, UInt, Int): non-negative values as unsigned,
    // negative ones as signed.
    struct Integer {
        bool negative = false;
        std::uint64_t u = 0;
        std::int64_t i = 0;
    };
    Integer integer(std::uint8_t marker);
    // The value of a float marker, float 32 widened.
    double floating(std::uint8_t marker);

    // Entering and leaving a map or an array (see kMsgPackMaxDepth).
    void enter() {
        if (depth_ <= 1) fail("depth limit exceeded");
        --depth_;
    }
    void leave() noexcept { ++depth_; }

    // Consumes the whole value that `marker` starts, nested ones included (each container spending
    // a level while it is read). A str need not be valid UTF-8. 0xc1 throws `reserved`.
    void skip(std::uint8_t marker, std::string_view reserved);

    std::size_t offset() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

    [[noreturn]] static void fail(std::string text) {
        throw ReadError(std::move(text), ReadError::Category::Syntax);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t depth_;
    std::optional<std::uint8_t> lookahead_;
};

// ---------------------------------------------------------------------------------------------
// Writing

// Appends single items in the smallest form of every header and integer; doubles always as float
// 64. Lengths beyond 2^32 − 1 throw std::invalid_argument.
class MsgPackWriter {
public:
    explicit MsgPackWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

    std::vector<std::uint8_t>& bytes() noexcept { return *out_; }

    void nil() { out_->push_back(0xc0); }
    void boolean(bool b) { out_->push_back(b ? 0xc3 : 0xc2); }
    void uint(std::uint64_t n) {
        if (n <= 0x7f) {
            out_->push_back(static_cast<std::uint8_t>(n));
        } else if (n <= 0xff) {
            put(0xcc, n, 1);
        } else if (n <= 0xffff) {
            put(0xcd, n, 2);
        } else if (n <= 0xffffffffu) {
            put(0xce, n, 4);
        } else {
            put(0xcf, n, 8);
        }
    }
    void sint(std::int64_t n) {
        if (n >= 0) return uint(static_cast<std::uint64_t>(n));
        const auto u = static_cast<std::uint64_t>(n);
        if (n >= -32) {
            out_->push_back(static_cast<std::uint8_t>(u & 0xff));
        } else if (n >= -128) {
            put(0xd0, u, 1);
        } else if (n >= -32768) {
            put(0xd1, u, 2);
        } else if (n >= -2147483648LL) {
            put(0xd2, u, 4);
        } else {
            put(0xd3, u, 8);
        }
    }
    void f64(double x) { put(0xcb, std::bit_cast<std::uint64_t>(x), 8); }
    void str(std::string_view s) {
        const std::size_t n = s.size();
        if (n <= 31) {
            out_->push_back(static_cast<std::uint8_t>(0xa0 | n));
        } else if (n <= 0xff) {
            put(0xd9, n, 1);
        } else if (n <= 0xffff) {
            put(0xda, n, 2);
        } else {
            put(0xdb, length32(n), 4);
        }
        out_->insert(out_->end(), s.begin(), s.end());
    }
    void bin(std::span<const std::uint8_t> b) {
        const std::size_t n = b.size();
        if (n <= 0xff) {
            put(0xc4, n, 1);
        } else if (n <= 0xffff) {
            put(0xc5, n, 2);
        } else {
            put(0xc6, length32(n), 4);
        }
        out_->insert(out_->end(), b.begin(), b.end());
    }
    void array_header(std::size_t n) { header(0x90, 0xdc, n); }
    void map_header(std::size_t n) { header(0x80, 0xde, n); }

private:
    static std::uint64_t length32(std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            throw std::invalid_argument("a MessagePack length is limited to 2^32 - 1");
        }
        return n;
    }
    // `fix` for up to 15 items, `wide16` (and wide16 + 1 for 32 bits) beyond.
    void header(std::uint8_t fix, std::uint8_t wide16, std::size_t n) {
        if (n <= 15) {
            out_->push_back(static_cast<std::uint8_t>(fix | n));
        } else if (n <= 0xffff) {
            put(wide16, n, 2);
        } else {
            put(static_cast<std::uint8_t>(wide16 + 1), length32(n), 4);
        }
    }
    void put(std::uint8_t marker, std::uint64_t v, std::size_t n) {
        std::uint8_t buf[9];
        buf[0] = marker;
        for (std::size_t i = 0; i < n; ++i) buf[1 + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
        out_->insert(out_->end(), buf, buf + 1 + n);
    }

    std::vector<std::uint8_t>* out_;
};

}  // namespace kelvara::record
