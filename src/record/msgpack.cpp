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
#include <msgpack.hpp>

namespace kelvara::record {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t max_depth) : bytes_(bytes), depth_(max_depth) {}

    Value value() {
        const std::uint8_t m = marker();
        if (m <= 0x7f) return Value::integer(static_cast<std::uint64_t>(m));
        if (m >= 0xe0) return Value::integer(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
        if ((m & 0xf0) == 0x80) return map(m & 0x0f);
        if ((m & 0xf0) == 0x90) return array(m & 0x0f);
        if ((m & 0xe0) == 0xa0) return string(m & 0x1f);
        switch (m) {
            case 0xc0: return Value::null();
            case 0xc1: fail("invalid MessagePack marker 0xc1 (reserved)");
            case 0xc2: return Value::boolean(false);
            case 0xc3: return Value::boolean(true);
            case 0xc4: return binary(read_be(1));
            case 0xc5: return binary(read_be(2));
            case 0xc6: return binary(read_be(4));
            case 0xc7: return extension(read_be(1));
            case 0xc8: return extension(read_be(2));
            case 0xc9: return extension(read_be(4));
            case 0xca: {
                const auto bits = static_cast<std::uint32_t>(read_be(4));
                return Value::floating(static_cast<double>(std::bit_cast<float>(bits)));
            }
            case 0xcb: return Value::floating(std::bit_cast<double>(read_be(8)));
            case 0xcc: return Value::integer(read_be(1));
            case 0xcd: return Value::integer(read_be(2));
            case 0xce: return Value::integer(read_be(4));
            case 0xcf: return Value::integer(read_be(8));
            case 0xd0: return Value::integer(static_cast<std::int8_t>(read_be(1)));
            case 0xd1: return Value::integer(static_cast<std::int16_t>(read_be(2)));
            case 0xd2: return Value::integer(static_cast<std::int32_t>(read_be(4)));
            case 0xd3: return Value::integer(static_cast<std::int64_t>(read_be(8)));
            case 0xd4: return extension(1);
            case 0xd5: return extension(2);
            case 0xd6: return extension(4);
            case 0xd7: return extension(8);
            case 0xd8: return extension(16);
            case 0xd9: return string(read_be(1));
            case 0xda: return string(read_be(2));
            case 0xdb: return string(read_be(4));
            case 0xdc: return array(read_be(2));
            case 0xdd: return array(read_be(4));
            case 0xde: return map(read_be(2));
            case 0xdf: return map(read_be(4));
            default: break;
        }
        fail(fmt::format("invalid MessagePack marker 0x{:02x}", m));
    }

    std::size_t offset() const noexcept { return pos_; }

private:
    [[noreturn]] static void fail(std::string text) { throw ReadError(std::move(text), ReadError::Category::Syntax); }
    [[noreturn]] static void short_data() { fail("IO error while reading data: failed to fill whole buffer"); }

    std::uint8_t marker() {
        if (pos_ >= bytes_.size()) fail("IO error while reading marker: failed to fill whole buffer");
        return bytes_[pos_++];
    }

    std::uint64_t read_be(std::size_t n) {
        if (bytes_.size() - pos_ < n) short_data();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (bytes_.size() - pos_ < n) short_data();
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    Value string(std::uint64_t n) {
        auto body = take(n);
        std::string s(reinterpret_cast<const char*>(body.data()), body.size());
        if (auto fault = utf8_fault(s)) {
            fail(fault->incomplete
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

    Value extension(std::uint64_t n) {
        const auto type = static_cast<std::int8_t>(read_be(1));
        take(n);
        fail(fmt::format("unsupported MessagePack extension value (type {})", type));
    }

    void enter() {
        if (depth_ <= 1) fail("depth limit exceeded");
        --depth_;
    }

    Value array(std::uint64_t n) {
        enter();
        Value::Seq items;
        // Each element takes at least one byte: a count beyond the input cannot be satisfied, so
        // nothing is reserved for it.
        items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - pos_)));
        for (std::uint64_t i = 0; i < n; ++i) items.push_back(value());
        ++depth_;
        return Value::sequence(std::move(items));
    }

    Value map(std::uint64_t n) {
        enter();
        Value::Map entries;
        entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (bytes_.size() - pos_) / 2)));
        for (std::uint64_t i = 0; i < n; ++i) {
            Value key = value();
            Value val = value();
            entries.push_back(MapEntry{std::move(key), std::move(val)});
        }
        ++depth_;
        return Value::map(std::move(entries));
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t depth_;
};

// ---------------------------------------------------------------------------------------------
// Writing

struct ByteSink {
    std::vector<std::uint8_t>* out;
    void write(const char* data, std::size_t n) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(data);
        out->insert(out->end(), p, p + n);
    }
};

using Packer = msgpack::packer<ByteSink>;

std::uint32_t length32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("a MessagePack length is limited to 2^32 - 1");
    }
    return static_cast<std::uint32_t>(n);
}

// The bytes a hex-bytes text spells ("0x" and pairs of hexadecimal digits of either case).
std::optional<Value::Bytes> spelled_bytes(std::string_view text) {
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
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

// `levels`: the maps and arrays open around `v`. The reader takes at most kMsgPackMaxDepth - 1
// levels, and neither does the writer (which also keeps its recursion bounded that way).
void check_writable(const Value& v, std::size_t levels = 0) {
    if (v.is_container() && ++levels >= kMsgPackMaxDepth) throw std::invalid_argument("depth limit exceeded");
    switch (v.kind()) {
        case Kind::String:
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
void pack_scalar(Packer& p, ByteSink& sink, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: p.pack_nil(); break;
        case Kind::Bool: v.as_bool() ? p.pack_true() : p.pack_false(); break;
        case Kind::U64: p.pack_uint64(v.as_u64()); break;  // smallest form
        case Kind::I64: p.pack_int64(v.as_i64()); break;   // smallest form
        case Kind::U128:
        case Kind::I128: break;  // refused by check_writable
        case Kind::Float: {
            // The library's double packer shortens whole numbers to integers; a double is always
            // float 64 here.
            char buf[9];
            buf[0] = static_cast<char>(0xcb);
            const auto bits = std::bit_cast<std::uint64_t>(v.as_double());
            for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
            sink.write(buf, sizeof buf);
            break;
        }
        case Kind::String: {
            const std::string& s = v.as_string();
            if (v.is_hex_bytes()) {
                const Value::Bytes b = *spelled_bytes(s);  // checked by check_writable
                p.pack_bin(length32(b.size()));
                p.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
                break;
            }
            p.pack_str(length32(s.size()));
            p.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
            break;
        }
        case Kind::Bytes: {
            const auto& b = v.as_bytes();
            p.pack_bin(length32(b.size()));
            p.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
            break;
        }
        case Kind::Seq:
        case Kind::Map: break;  // see pack
    }
}

// Depth first without recursion: the frames of the packer's inlined writers are large (more so
// under AddressSanitizer), and a tree may be as deep as the reader takes.
void pack(Packer& p, ByteSink& sink, const Value& root) {
    struct Open {
        const Value* node;
        std::size_t next;  // the next child; a map's key and value are two children
    };
    std::vector<Open> open;
    auto begin = [&](const Value& v) {
        if (v.is_seq()) {
            p.pack_array(length32(v.items().size()));
            open.push_back(Open{&v, 0});
        } else if (v.is_map()) {
            p.pack_map(length32(v.entries().size()));
            open.push_back(Open{&v, 0});
        } else {
            pack_scalar(p, sink, v);
        }
    };
    begin(root);
    while (!open.empty()) {
        Open& top = open.back();
        const Value& node = *top.node;
        const std::size_t children = node.is_seq() ? node.items().size() : 2 * node.entries().size();
        if (top.next == children) {
            open.pop_back();
            continue;
        }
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
    check_writable(value);
    ByteSink sink{&out};
    Packer packer(sink);
    pack(packer, sink, value);
}

std::vector<std::uint8_t> to_msgpack(const Value& value) {
    std::vector<std::uint8_t> out;
    append_msgpack(out, value);
    return out;
}

}  // namespace kelvara::record
