/*
 * Classifies MessagePack marker bytes into families and display names, and implements the longer
 * MsgPackReader steps: lengths, integers, floats and skipping a whole value. msgpack_family and
 * length decide which payload follows a marker. skip combines them with integer, floating, body
 * and the depth budget to consume nested values without recursion.
 */
#include "record/msgpack_stream.hpp"

#include <fmt/format.h>

namespace kelvara::record {

MsgPackFamily msgpack_family(std::uint8_t m) noexcept {
    // The range tests run in this order, so the switch below only sees 0xc0 to 0xdf; 0x85 passes
    // the first two tests and stops at Map.
    if (m <= 0x7f) return MsgPackFamily::PosInt;
    if (m >= 0xe0) return MsgPackFamily::NegInt;
    if (m <= 0x8f) return MsgPackFamily::Map;
    if (m <= 0x9f) return MsgPackFamily::Array;
    if (m <= 0xbf) return MsgPackFamily::Str;
    switch (m) {
        case 0xc0: return MsgPackFamily::Nil;
        case 0xc1: return MsgPackFamily::Reserved;
        case 0xc2:
        case 0xc3: return MsgPackFamily::Bool;
        case 0xc4:
        case 0xc5:
        case 0xc6: return MsgPackFamily::Bin;
        case 0xc7:
        case 0xc8:
        case 0xc9: return MsgPackFamily::Ext;
        case 0xca:
        case 0xcb: return MsgPackFamily::Float;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf: return MsgPackFamily::UInt;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: return MsgPackFamily::Int;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: return MsgPackFamily::Ext;
        case 0xd9:
        case 0xda:
        case 0xdb: return MsgPackFamily::Str;
        case 0xdc:
        case 0xdd: return MsgPackFamily::Array;
        default: return MsgPackFamily::Map;  // 0xde, 0xdf
    }
}

std::string msgpack_marker_name(std::uint8_t m) {
    if (m <= 0x7f) return fmt::format("FixPos({})", m);
    // The byte is read as a signed 8-bit number, so 0xfe shows as FixNeg(-2).
    if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int>(static_cast<std::int8_t>(m)));
    if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
    if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
    if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
    // Thirty-two names, one for each marker from 0xc0 to 0xdf in order; every other marker
    // returned above, so m − 0xc0 always falls inside the table.
    static constexpr const char* kNames[] = {
        "Null",    "Reserved", "False",   "True",    "Bin8",     "Bin16",    "Bin32",   "Ext8",
        "Ext16",   "Ext32",    "F32",     "F64",     "U8",       "U16",      "U32",     "U64",
        "I8",      "I16",      "I32",     "I64",     "FixExt1",  "FixExt2",  "FixExt4", "FixExt8",
        "FixExt16", "Str8",    "Str16",   "Str32",   "Array16",  "Array32",  "Map16",   "Map32",
    };
    return kNames[m - 0xc0];
}

std::uint64_t MsgPackReader::length(std::uint8_t m) {
    // fixstr keeps its length in the low five bits, and fixmap and fixarray keep their count in
    // the low four: 0xa5 is a 5-byte string and 0x93 an array of 3.
    if ((m & 0xe0) == 0xa0) return m & 0x1f;  // fixstr
    if ((m & 0xf0) == 0x80 || (m & 0xf0) == 0x90) return m & 0x0f;  // fixmap, fixarray
    switch (m) {
        case 0xc4:
        case 0xd9: return data_be(1);
        case 0xc5:
        case 0xda:
        case 0xdc:
        case 0xde: return data_be(2);
        case 0xc6:
        case 0xdb:
        case 0xdd:
        case 0xdf: return data_be(4);
        // A marker that carries no length gives 0 without reading anything.
        default: return 0;
    }
}

MsgPackReader::Integer MsgPackReader::integer(std::uint8_t m) {
    Integer out;
    // A signed form holding zero or more is stored as unsigned with negative left false, matching
    // what the uint forms give; int 16 bytes 00 10 give u = 16.
    auto negative = [&out](std::int64_t v) {
        if (v < 0) {
            out.negative = true;
            out.i = v;
        } else {
            out.u = static_cast<std::uint64_t>(v);
        }
    };
    if (m <= 0x7f) {
        out.u = m;
    } else if (m >= 0xe0) {
        out.negative = true;
        // 0xe0 to 0xff, read as a signed byte, are −32 to −1.
        out.i = static_cast<std::int8_t>(m);
    } else {
        switch (m) {
            case 0xcc: out.u = data_be(1); break;
            case 0xcd: out.u = data_be(2); break;
            case 0xce: out.u = data_be(4); break;
            case 0xcf: out.u = data_be(8); break;
            case 0xd0: negative(static_cast<std::int8_t>(data_be(1))); break;
            case 0xd1: negative(static_cast<std::int16_t>(data_be(2))); break;
            case 0xd2: negative(static_cast<std::int32_t>(data_be(4))); break;
            case 0xd3: negative(static_cast<std::int64_t>(data_be(8))); break;
            default: break;
        }
    }
    return out;
}

double MsgPackReader::floating(std::uint8_t m) {
    // A float 32 is rebuilt from its four bytes, then widened to double, which changes no value.
    if (m == 0xca) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(data_be(4))));
    return std::bit_cast<double>(data_be(8));
}

void MsgPackReader::skip(std::uint8_t first, std::string_view reserved) {
    // Without recursion: the open containers and how many items each still holds.
    std::vector<std::uint64_t> open;
    std::uint8_t m = first;
    for (;;) {
        switch (msgpack_family(m)) {
            case MsgPackFamily::PosInt:
            case MsgPackFamily::NegInt:
            case MsgPackFamily::Nil:
            case MsgPackFamily::Bool: break;
            case MsgPackFamily::UInt:
            case MsgPackFamily::Int: integer(m); break;
            case MsgPackFamily::Float: floating(m); break;
            case MsgPackFamily::Str:
            case MsgPackFamily::Bin: body(length(m)); break;
            case MsgPackFamily::Ext: {
                std::uint64_t n = 0;
                switch (m) {
                    case 0xc7: n = data_be(1); break;
                    case 0xc8: n = data_be(2); break;
                    case 0xc9: n = data_be(4); break;
                    default: n = std::uint64_t{1} << (m - 0xd4); break;
                }
                data_be(1);  // the type
                body(n);
                break;
            }
            case MsgPackFamily::Reserved: fail(std::string(reserved));
            case MsgPackFamily::Array:
            case MsgPackFamily::Map: {
                const bool is_map = msgpack_family(m) == MsgPackFamily::Map;
                const std::uint64_t n = length(m);
                // The level is spent before the count is pushed, so nesting past the budget throws
                // before anything inside the container is read.
                enter();
                // A map of n entries is 2n items; counts past 2^63 cannot be met by the input anyway.
                open.push_back(is_map ? (n > (UINT64_MAX >> 1) ? UINT64_MAX : 2 * n) : n);
                break;
            }
        }
        // Close the containers that are complete.
        while (!open.empty() && open.back() == 0) {
            open.pop_back();
            leave();
        }
        if (open.empty()) return;
        --open.back();
        m = take_marker();
    }
}

}  // namespace kelvara::record
