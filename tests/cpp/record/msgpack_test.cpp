// MessagePack front end: smallest forms, what the reader keeps, its errors, and a cross-check of
// reader and writer against msgpack-cxx on random trees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "record/msgpack.hpp"

using namespace kelvara::record;

namespace {

// Turns lowercase hex into bytes, two digits per byte; any other character, spaces and uppercase
// letters included, is skipped, so "cd 01" gives {0xcd, 0x01}, and a final unpaired digit is
// dropped.
std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// The reverse of unhex: two lowercase digits per byte, high nibble first, with no separators.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Reads with the given depth budget, by default the reader's own, and returns "accepted" or the
// error message.
std::string read_error(const std::vector<std::uint8_t>& bytes, std::size_t depth = kMsgPackMaxDepth) {
    auto v = parse_msgpack(bytes, depth);
    return v ? "accepted" : v.error().message();
}

// Builds that many nested arrays with an empty one innermost, so nested_arrays(1) is [] and
// nested_arrays(3) is [[[]]]; zero also gives [].
Value nested_arrays(std::size_t levels) {
    Value v = Value::sequence();
    for (std::size_t i = 1; i < levels; ++i) v = Value::sequence({std::move(v)});
    return v;
}

// ---- msgpack-cxx as the independent reference ----------------------------------------------

struct VecSink {
    std::vector<std::uint8_t>* out;
    void write(const char* p, std::size_t n) { out->insert(out->end(), p, p + n); }
};

// Encodes a tree with the library's explicit pack calls, so the bytes come from an encoder
// independent of to_msgpack; maps are written key then value, in entry order.
void library_pack(msgpack::packer<VecSink>& p, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: p.pack_nil(); break;
        case Kind::Bool: v.as_bool() ? p.pack_true() : p.pack_false(); break;
        case Kind::U64: p.pack_uint64(v.as_u64()); break;
        case Kind::I64: p.pack_int64(v.as_i64()); break;
        case Kind::Float: p.pack_double(v.as_double()); break;  // only non-whole values are generated
        case Kind::String:
            p.pack_str(static_cast<std::uint32_t>(v.as_string().size()));
            p.pack_str_body(v.as_string().data(), static_cast<std::uint32_t>(v.as_string().size()));
            break;
        case Kind::Bytes:
            p.pack_bin(static_cast<std::uint32_t>(v.as_bytes().size()));
            p.pack_bin_body(reinterpret_cast<const char*>(v.as_bytes().data()),
                            static_cast<std::uint32_t>(v.as_bytes().size()));
            break;
        case Kind::Seq:
            p.pack_array(static_cast<std::uint32_t>(v.items().size()));
            for (const Value& item : v.items()) library_pack(p, item);
            break;
        case Kind::Map:
            p.pack_map(static_cast<std::uint32_t>(v.entries().size()));
            for (const MapEntry& e : v.entries()) {
                library_pack(p, e.key);
                library_pack(p, e.value);
            }
            break;
        // Kinds TreeGen never makes, such as 128-bit integers, fail the test.
        default: FAIL() << "not generated";
    }
}

// Converts the library's decoded object back into a Value, so its reading of our bytes can be
// compared with the tree that produced them.
Value from_library(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL: return Value::null();
        case msgpack::type::BOOLEAN: return Value::boolean(o.via.boolean);
        case msgpack::type::POSITIVE_INTEGER: return Value::integer(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return Value::integer(o.via.i64);
        case msgpack::type::FLOAT32:
        // Both float sizes arrive through the library's f64 field, so 32-bit floats come back
        // widened.
        case msgpack::type::FLOAT64: return Value::floating(o.via.f64);
        case msgpack::type::STR: return Value::string(std::string(o.via.str.ptr, o.via.str.size));
        case msgpack::type::BIN:
            return Value::bytes(Value::Bytes(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size));
        case msgpack::type::ARRAY: {
            Value out = Value::sequence();
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) out.push(from_library(o.via.array.ptr[i]));
            return out;
        }
        case msgpack::type::MAP: {
            Value out = Value::map();
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                out.insert(from_library(o.via.map.ptr[i].key), from_library(o.via.map.ptr[i].val));
            }
            return out;
        }
        default: throw std::logic_error("unexpected object type");
    }
}

// Random trees whose integers, strings, byte strings and containers straddle every size boundary.
class TreeGen {
public:
    // A fixed seed makes every run build the same trees.
    explicit TreeGen(std::uint64_t seed) : rng_(seed) {}

    // At depth 0 only scalars are drawn (cases 0 to 6); above it sequences and maps join in, each
    // child one level lower, so value(3) nests at most three containers.
    Value value(int depth) {
        switch (pick(depth > 0 ? 9 : 7)) {
            case 0: return Value::null();
            case 1: return Value::boolean(pick(2) == 1);
            case 2: return Value::integer(boundary_u64());
            // Maps any 64-bit draw into [-2^63, -1] as -(x >> 1) - 1, so the edges land on signed
            // boundaries: 255 gives -128, 256 gives -129, 65536 gives -32769 and 0x100000000 gives
            // -2147483649.
            case 3: return Value::integer(-static_cast<std::int64_t>(boundary_u64() >> 1) - 1);
            case 4: {
                // Not a whole number: the library's double packer writes whole numbers as integers.
                double x = static_cast<double>(static_cast<std::int64_t>(rng_() >> 12)) / 4096.0 + 0.5;
                if (x == std::floor(x)) x += 0.25;
                return Value::floating(pick(2) ? x : -x);
            }
            // One repeated letter at one of the boundary lengths.
            case 5: return Value::string(std::string(length(), 'a' + static_cast<char>(pick(26))));
            case 6: return Value::bytes(Value::Bytes(length(), static_cast<std::uint8_t>(pick(256))));
            case 7: {
                Value v = Value::sequence();
                for (std::size_t n = count(); n > 0; --n) v.push(value(depth - 1));
                return v;
            }
            default: {
                Value v = Value::map();
                // Keys are drawn like values, so they may be containers or repeat one another.
                for (std::size_t n = count(); n > 0; --n) v.insert(value(depth - 1), value(depth - 1));
                return v;
            }
        }
    }

private:
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    // Usually one of the edges where an integer encoding changes size, but one draw in four a full
    // random value.
    std::uint64_t boundary_u64() {
        static constexpr std::uint64_t kEdges[] = {0, 127, 128, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL};
        const std::uint64_t edge = kEdges[pick(std::size(kEdges))];
        return pick(4) == 0 ? rng_() : edge;
    }
    std::size_t length() {
        // For strings 31 and 32 straddle the fixstr limit and 255 and 256 the 8-bit length; 70000
        // is past any 16-bit length.
        static constexpr std::size_t kLengths[] = {0, 1, 31, 32, 255, 256, 70000};
        return kLengths[pick(std::size(kLengths))];
    }
    std::size_t count() {
        // 15 and 16 straddle the largest fixarray and fixmap and the 16-bit count forms.
        static constexpr std::size_t kCounts[] = {0, 1, 2, 15, 16};
        return kCounts[pick(std::size(kCounts))];
    }

    std::mt19937_64 rng_;
};

}  // namespace

TEST(RecordMsgPack, WriterTakesTheSmallestForm) {
    struct Case {
        Value value;
        std::string hex;
    };
    // Non-negative integers use positive fixint up to 127, then uint 8, 16, 32, 64; negatives use
    // negative fixint down to -32, then int 8, 16, 32, 64; every float is a float 64 (cb), whole
    // or NaN; a byte string is bin 8.
    const Case cases[] = {
        {Value::integer(0), "00"},
        {Value::integer(127), "7f"},
        {Value::integer(128), "cc80"},
        {Value::integer(255), "ccff"},
        {Value::integer(256), "cd0100"},
        {Value::integer(65535), "cdffff"},
        {Value::integer(65536), "ce00010000"},
        {Value::integer(0xffffffffULL), "ceffffffff"},
        {Value::integer(0x100000000ULL), "cf0000000100000000"},
        {Value::integer(-1), "ff"},
        {Value::integer(-32), "e0"},
        {Value::integer(-33), "d0df"},
        {Value::integer(-128), "d080"},
        {Value::integer(-129), "d1ff7f"},
        {Value::integer(-200), "d1ff38"},
        {Value::integer(-32768), "d18000"},
        {Value::integer(-32769), "d2ffff7fff"},
        {Value::integer(std::int64_t{-2147483648}), "d280000000"},
        {Value::integer(std::int64_t{-2147483649}), "d3ffffffff7fffffff"},
        {Value::floating(0.0), "cb0000000000000000"},
        {Value::floating(1.0), "cb3ff0000000000000"},
        {Value::floating(std::numeric_limits<double>::quiet_NaN()), "cb7ff8000000000000"},
        {Value::null(), "c0"},
        {Value::boolean(false), "c2"},
        {Value::boolean(true), "c3"},
        {Value::string(""), "a0"},
        {Value::string("7"), "a137"},
        {Value::bytes({1, 2}), "c4020102"},
        {Value::sequence(), "90"},
        {Value::map(), "80"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(to_msgpack(c.value)), c.hex);
    // Header sizes: fixstr/str 8/str 16, fixarray/array 16, map 16.
    EXPECT_EQ(hex(to_msgpack(Value::string(std::string(31, 'x')))).substr(0, 2), "bf");
    EXPECT_EQ(hex(to_msgpack(Value::string(std::string(32, 'x')))).substr(0, 4), "d920");
    EXPECT_EQ(hex(to_msgpack(Value::string(std::string(256, 'x')))).substr(0, 6), "da0100");
    EXPECT_EQ(hex(to_msgpack(Value::sequence(Value::Seq(16)))).substr(0, 6), "dc0010");
    EXPECT_EQ(hex(to_msgpack(Value::sequence(Value::Seq(15)))).substr(0, 2), "9f");
    Value map16 = Value::map();
    for (int i = 0; i < 16; ++i) map16.insert(Value::integer(i), Value::null());
    EXPECT_EQ(hex(to_msgpack(map16)).substr(0, 6), "de0010");
}

TEST(RecordMsgPack, ReaderKeepsKinds) {
    struct Case {
        std::string hex;
        Kind kind;
    };
    // Signed encodings of non-negative values read as U64 (d0 05); only negative values read as
    // I64.
    const Case cases[] = {
        {"c0", Kind::Null},   {"c3", Kind::Bool},         {"05", Kind::U64},   {"cf0000000000000005", Kind::U64},
        {"d005", Kind::U64},  {"ff", Kind::I64},          {"d3ffffffffffffffff", Kind::I64},
        {"ca3fc00000", Kind::Float}, {"a161", Kind::String}, {"c40161", Kind::Bytes},
        {"9100", Kind::Seq},  {"81a16101", Kind::Map},
    };
    for (const Case& c : cases) {
        auto v = parse_msgpack(unhex(c.hex));
        ASSERT_TRUE(v) << c.hex << ": " << v.error().message();
        EXPECT_EQ(v->kind(), c.kind) << c.hex;
    }
    EXPECT_EQ(parse_msgpack(unhex("ca3fc00000"))->as_double(), 1.5);  // float 32 widened
    EXPECT_EQ(parse_msgpack(unhex("d3ffffffffffffffff"))->as_i64(), -1);
    EXPECT_EQ(parse_msgpack(unhex("c40161"))->as_bytes(), Value::Bytes{0x61});
    // A map keeps its keys of any kind, and repeated keys, in byte order.
    auto m = parse_msgpack(unhex("8391a178c0a17801a17802"));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->entries().size(), 3u);
    EXPECT_TRUE(m->entries()[0].key.is_seq());
    EXPECT_EQ(m->entries()[2].value, Value::integer(2));
}

TEST(RecordMsgPack, FirstValueOnlyAndConsumedCount) {
    // 92 01 02 is one complete two-item array; the reader stops there and consumed counts its
    // three bytes, leaving the ff bytes unread.
    auto r = parse_msgpack_prefix(unhex("92 01 02 ff ff"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->consumed, 3u);
    EXPECT_EQ(r->value, Value::sequence({Value::integer(1), Value::integer(2)}));
}

TEST(RecordMsgPack, ReadingErrors) {
    // Input that ends before a type byte and input that ends inside the bytes a type announces
    // give these two messages.
    const std::string marker = "IO error while reading marker: failed to fill whole buffer";
    const std::string data = "IO error while reading data: failed to fill whole buffer";
    struct Case {
        std::string hex;
        std::string message;
    };
    // In the utf8 messages the index counts from the start of the string body, not of the whole
    // input.
    const Case cases[] = {
        {"", marker},
        {"92 01", marker},        // the second element's marker is due
        {"81 a1 61", marker},     // the value of the entry is due
        {"cd 01", data},          // inside a uint 16
        {"a3 61 62", data},       // inside a string
        {"da 00", data},          // inside a length
        {"c4 05 01", data},       // inside a binary value
        {"c1", "invalid MessagePack marker 0xc1 (reserved)"},
        {"d4 05 00", "unsupported MessagePack extension value (type 5)"},
        {"a2 c3 28", "string found to be invalid utf8: invalid utf-8 sequence from index 0"},
        {"a3 61 e2 82", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"a3 ed a0 80", "string found to be invalid utf8: invalid utf-8 sequence from index 0"},  // surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(unhex(c.hex)), c.message) << c.hex;
}

TEST(RecordMsgPack, DepthLimitAllowsOneLevelLessThanTheBudget) {
    // A budget of N accepts N - 1 levels, as the budgets of 4 and 3 below show; the 1023 and 1024
    // levels here match the default only while kMsgPackMaxDepth is 1024.
    EXPECT_EQ(read_error(to_msgpack(nested_arrays(1023))), "accepted");
    std::vector<std::uint8_t> deeper(1023, 0x91);  // fixarray of one element, 1023 times
    deeper.push_back(0x90);
    EXPECT_EQ(read_error(deeper), "depth limit exceeded");
    // Maps count too, and the budget can be given.
    Value v = Value::map();
    v.insert("a", Value::sequence({Value::map()}));
    // A map holding an array holding a map is three levels, which a budget of 4 accepts and 3
    // rejects.
    EXPECT_EQ(read_error(to_msgpack(v), 4), "accepted");
    EXPECT_EQ(read_error(to_msgpack(v), 3), "depth limit exceeded");
}

// The writer stops where the reader does: what it writes always reads back, and a deep tree cannot
// exhaust its stack.
TEST(RecordMsgPack, WriterStopsAtTheReadersDepthLimit) {
    // The deepest tree the default reader accepts must be written and read back unchanged.
    const std::size_t deepest = kMsgPackMaxDepth - 1;
    auto written = parse_msgpack(to_msgpack(nested_arrays(deepest)));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, nested_arrays(deepest));

    Value in_map = Value::map();
    in_map.insert(nested_arrays(deepest), Value::null());  // keys count as the values they are
    // Each tree is past that limit: one level more, twice the budget, or a deep key under a map.
    for (const Value& deeper : {nested_arrays(deepest + 1), nested_arrays(2 * kMsgPackMaxDepth), in_map}) {
        // The buffer starts with one byte so a failed append can be checked to leave it exactly as
        // it was, with no partial output.
        std::vector<std::uint8_t> out{0x01};
        try {
            append_msgpack(out, deeper);
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "depth limit exceeded");
        }
        EXPECT_EQ(out, std::vector<std::uint8_t>{0x01});
    }
}

TEST(RecordMsgPack, WriterRefusesIntegersBeyond64Bits) {
    std::vector<std::uint8_t> out{0x01};
    // The wide integer sits inside a sequence, so the array header is already due when the write
    // fails; the buffer must still come back unchanged.
    Value wide = Value::sequence({Value::from_u128(static_cast<U128>(1) << 64)});
    EXPECT_THROW(append_msgpack(out, wide), std::invalid_argument);
    EXPECT_EQ(out, std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(hex(to_msgpack(Value::from_u128(5))), "05");  // a small 128-bit value is an ordinary integer
}

TEST(RecordMsgPack, RandomTreesAgreeWithTheLibrary) {
    // A fixed seed keeps the 300 trees the same on every run.
    TreeGen gen(20240611);
    for (int round = 0; round < 300; ++round) {
        const Value tree = gen.value(3);
        const std::vector<std::uint8_t> ours = to_msgpack(tree);

        std::vector<std::uint8_t> theirs;
        VecSink sink{&theirs};
        msgpack::packer<VecSink> packer(sink);
        library_pack(packer, tree);
        // Our bytes must equal the library's, so both writers choose the same smallest forms for
        // every value.
        ASSERT_EQ(ours, theirs) << "round " << round;

        // Our reader must rebuild the exact tree, and the library's reader, below, must see the
        // same tree in our bytes.
        auto back = parse_msgpack(ours);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, tree) << "round " << round;

        // The handle owns the memory the decoded object points into, so it stays alive until
        // from_library has copied everything out.
        msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(ours.data()), ours.size());
        EXPECT_EQ(from_library(handle.get()), tree) << "round " << round;
    }
}
