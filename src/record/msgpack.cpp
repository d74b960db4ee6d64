/*
 * Converts MessagePack bytes into a Value tree, and a Value tree back into MessagePack bytes.
 * Reading goes through Reader, which pulls markers from a MsgPackReader and recurses once per map
 * or array, spending one level of the reader's depth budget for each. Every read failure is thrown
 * as ReadError and turned into an unexpected result by parse_msgpack_prefix. Writing first walks
 * the whole tree with check_writable, so refusals happen before any byte is appended. pack then
 * emits the tree with an explicit stack through a MsgPackWriter, and append_msgpack cuts the
 * output back if writing throws.
 */
#include "record/msgpack.hpp"
#include "record/utf8.hpp"

#include <bit>
#include <cstring>
#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvara::record {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading: the value tree over the pull reader.

class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t max_depth) : in_(bytes, max_depth) {}

    // Reads one complete value from the current position, recursing through array and map for
    // nested items; every failure throws ReadError.
    Value value() {
        const std::uint8_t m = in_.take_marker();
        switch (msgpack_family(m)) {
            case MsgPackFamily::PosInt:
            case MsgPackFamily::UInt:
            case MsgPackFamily::NegInt:
            case MsgPackFamily::Int: {
                const auto n = in_.integer(m);
                // Non-negative values of every integer form, signed forms included, become
                // unsigned; only values below zero take the signed form, so int 8 0x05 and uint 8
                // 0x05 both decode as unsigned 5.
                return n.negative ? Value::integer(n.i) : Value::integer(n.u);
            }
            case MsgPackFamily::Map: return map(in_.length(m));
            case MsgPackFamily::Array: return array(in_.length(m));
            case MsgPackFamily::Str: return string(in_.length(m));
            case MsgPackFamily::Nil: return Value::null();
            case MsgPackFamily::Reserved: MsgPackReader::fail("invalid MessagePack marker 0xc1 (reserved)");
            case MsgPackFamily::Bool: return Value::boolean(m == 0xc3);
            case MsgPackFamily::Bin: return binary(in_.length(m));
            case MsgPackFamily::Float: return Value::floating(in_.floating(m));
            case MsgPackFamily::Ext: extension(m);
        }
        MsgPackReader::fail(fmt::format("invalid MessagePack marker 0x{:02x}", m));
    }

    std::size_t offset() const noexcept { return in_.offset(); }

private:
    // A body cut short is reported like every other short read of this front end.
    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (in_.remaining() < n) MsgPackReader::fail("IO error while reading data: failed to fill whole buffer");
        return in_.body(n);
    }

    Value string(std::uint64_t n) {
        auto body = take(n);
        std::string s(reinterpret_cast<const char*>(body.data()), body.size());
        // A fault whose length is zero is reported as an incomplete sequence at its index, and any
        // other fault as an invalid one.
        if (auto fault = find_utf8_fault(s)) {
            MsgPackReader::fail(
                !fault->length
                    ? fmt::format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}",
                                  fault->index)
                    : fmt::format("string found to be invalid utf8: invalid utf-8 sequence from index {}",
                                  fault->index));
        }
        return Value::string(std::move(s));
    }

    Value binary(std::uint64_t n) {
        auto body = take(n);
        return Value::bytes(Value::Bytes(body.begin(), body.end()));
    }

    [[noreturn]] void extension(std::uint8_t m) {
        std::uint64_t n = 0;
        switch (m) {
            case 0xc7: n = in_.data_be(1); break;
            case 0xc8: n = in_.data_be(2); break;
            case 0xc9: n = in_.data_be(4); break;
            // For 0xd6, 0xd6 − 0xd4 = 2, so the body is 1 << 2 = 4 bytes.
            default: n = std::uint64_t{1} << (m - 0xd4); break;  // fixext 1 to 16
        }
        // The type byte is read and the body consumed before failing, so an extension value cut
        // short reports the short-read text rather than the unsupported-extension one.
        const auto type = static_cast<std::int8_t>(in_.data_be(1));
        take(n);
        MsgPackReader::fail(fmt::format("unsupported MessagePack extension value (type {})", type));
    }

    Value array(std::uint64_t n) {
        // enter throws once the depth budget is spent; leave gives the level back after the last
        // item, so sibling containers each start from the same budget.
        in_.enter();
        Value::Seq items;
        // Each element takes at least one byte: a count beyond the input cannot be satisfied, so
        // nothing is reserved for it.
        items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.remaining())));
        for (std::uint64_t i = 0; i < n; ++i) items.push_back(value());
        in_.leave();
        return Value::sequence(std::move(items));
    }

    Value map(std::uint64_t n) {
        in_.enter();
        Value::Map entries;
        // Each entry needs at least a key byte and a value byte, so at most remaining/2 entries
        // can be met; a count of 1000 with 10 bytes left reserves 5.
        entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.remaining() / 2)));
        for (std::uint64_t i = 0; i < n; ++i) {
            // The key is read before its value, entries stay in byte order, and repeated keys are
            // appended without any check.
            Value key = value();
            Value val = value();
            entries.push_back(MapEntry{std::move(key), std::move(val)});
        }
        in_.leave();
        return Value::map(std::move(entries));
    }

    MsgPackReader in_;
};

// ---------------------------------------------------------------------------------------------
// Writing

std::uint32_t length32(std::size_t n) {
    // Throws instead of narrowing, so a container of more than 2^32 − 1 items never gets a
    // truncated header.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("a MessagePack length is limited to 2^32 - 1");
    }
    return static_cast<std::uint32_t>(n);
}

// The bytes a hex-bytes text spells ("0x" and pairs of hexadecimal digits of either case).
std::optional<Value::Bytes> spelled_bytes(std::string_view text) {
    // "0x" alone passes and spells no bytes; an odd size cannot be "0x" plus whole pairs, and
    // refusing it here also keeps text[i + 1] inside the text in the loop.
    if (!text.starts_with("0x") || text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Value::Bytes bytes;
    bytes.reserve(text.size() / 2 - 1);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "0x1F", hi is 1 and lo is 15, giving the byte 31.
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

// `levels`: the maps and arrays open around `v`. The reader takes at most kMsgPackMaxDepth - 1
// levels, and neither does the writer (which also keeps its recursion bounded that way).
void check_writable(const Value& v, std::size_t levels = 0) {
    // Once incremented, levels counts v and the containers around it; with kMsgPackMaxDepth at
    // 1024, a container at level 1024 throws, so 1023 nested levels pass, as many as the reader's
    // enter allows. Scalars add no level.
    if (v.is_container() && ++levels >= kMsgPackMaxDepth) throw std::invalid_argument("depth limit exceeded");
    switch (v.kind()) {
        case Kind::String:
            // Only a text marked as hex bytes is checked; pack_scalar dereferences spelled_bytes
            // for such texts without checking again.
            if (v.is_hex_bytes() && !spelled_bytes(v.as_string())) {
                throw std::invalid_argument("a text standing for bytes must be \"0x\" and pairs of hexadecimal digits");
            }
            break;
        case Kind::U128:
            throw std::invalid_argument("a 128-bit integer beyond the 64-bit range has no MessagePack form");
        case Kind::I128:
            throw std::invalid_argument("a 128-bit integer beyond the 64-bit range has no MessagePack form");
        case Kind::Seq:
            for (const Value& item : v.items()) check_writable(item, levels);
            break;
        case Kind::Map:
            for (const MapEntry& e : v.entries()) {
                check_writable(e.key, levels);
                check_writable(e.value, levels);
            }
            break;
        default: break;
    }
}

// A value that is not a map or an array.
void pack_scalar(MsgPackWriter& w, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: w.nil(); break;
        case Kind::Bool: w.boolean(v.as_bool()); break;
        case Kind::U64: w.uint(v.as_u64()); break;
        case Kind::I64: w.sint(v.as_i64()); break;
        case Kind::U128:
        case Kind::I128: break;  // refused by check_writable
        case Kind::Float: w.f64(v.as_double()); break;
        case Kind::String: {
            const std::string& s = v.as_string();
            if (v.is_hex_bytes()) {
                const Value::Bytes b = *spelled_bytes(s);  // checked by check_writable
                w.bin(b);
                break;
            }
            w.str(s);
            break;
        }
        case Kind::Bytes: w.bin(v.as_bytes()); break;
        case Kind::Seq:
        case Kind::Map: break;  // see pack
    }
}

// Depth first without recursion: a tree may be as deep as the reader takes.
void pack(MsgPackWriter& w, const Value& root) {
    struct Open {
        const Value* node;
        std::size_t next;  // the next child; a map's key and value are two children
    };
    // Holds each container that has been begun but not finished, with the index of its next child;
    // scalars are written at once and never pushed.
    std::vector<Open> open;
    auto begin = [&](const Value& v) {
        if (v.is_seq()) {
            w.array_header(length32(v.items().size()));
            open.push_back(Open{&v, 0});
        } else if (v.is_map()) {
            w.map_header(length32(v.entries().size()));
            open.push_back(Open{&v, 0});
        } else {
            pack_scalar(w, v);
        }
    };
    begin(root);
    while (!open.empty()) {
        Open& top = open.back();
        const Value& node = *top.node;
        // A map of n entries has 2n children: even indexes are keys and odd ones are values, so
        // child 3 is entries()[1].value.
        const std::size_t children = node.is_seq() ? node.items().size() : 2 * node.entries().size();
        if (top.next == children) {
            open.pop_back();
            continue;
        }
        // next is advanced before begin, because begin may push onto open and move its elements,
        // which leaves top dangling.
        const std::size_t i = top.next++;
        if (node.is_seq()) {
            begin(node.items()[i]);
        } else {
            const MapEntry& e = node.entries()[i / 2];
            begin(i % 2 == 0 ? e.key : e.value);
        }
    }
}

}  // namespace

std::expected<MsgPackValue, ReadError> parse_msgpack_prefix(std::span<const std::uint8_t> bytes,
                                                            std::size_t max_depth) {
    Reader reader(bytes, max_depth);
    // Only ReadError becomes an unexpected result; any other exception propagates to the caller.
    try {
        Value v = reader.value();
        return MsgPackValue{std::move(v), reader.offset()};
    } catch (ReadError& e) {
        return std::unexpected(std::move(e));
    }
}

std::expected<Value, ReadError> parse_msgpack(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
    auto r = parse_msgpack_prefix(bytes, max_depth);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->value);
}

void append_msgpack(std::vector<std::uint8_t>& out, const Value& value) {
    // Every refusal from check_writable is thrown before out is touched; the try block only has to
    // undo what the writer appended before throwing, such as on a length past 2^32 − 1.
    check_writable(value);
    const std::size_t before = out.size();
    try {
        MsgPackWriter w(out);
        pack(w, value);
    } catch (...) {
        // Resizing to the earlier size drops the partial bytes and keeps whatever out held before
        // the call.
        out.resize(before);
        throw;
    }
}

std::vector<std::uint8_t> to_msgpack(const Value& value) {
    std::vector<std::uint8_t> out;
    append_msgpack(out, value);
    return out;
}

}  // namespace kelvara::record
