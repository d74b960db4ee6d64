// SipHash against the published SipHash-2-4 vectors, documented SipHash-1-3 values and CPython's
// hash of bytes (tests/data/siphash_cases.txt, written by tests/data/gen_siphash_cases.py); the
// metric-name hash of simulation fields against the same oracle.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simulator_fields/simulation_field.hpp"
#include "support/siphash.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

// Registers the built-in kinds before any test runs; gtest takes ownership of the environment, and
// keeping the returned pointer in a namespace-scope constant makes the call happen during static
// initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::RegisterKinds);

// Turns pairs of hex digits into raw bytes, for example "00ff" into the bytes 0x00 and 0xFF,
// reading each pair with stoi in base 16.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Python's hash never yields -1, which its C API reserves for errors, so a digest whose signed
// value is -1 becomes -2; every other digest keeps its two's-complement signed value.
std::int64_t as_python(std::uint64_t digest) {
    auto v = static_cast<std::int64_t>(digest);
    return v == -1 ? -2 : v;
}

// Every way of cutting `data` into three writes hashes like one write.
template <class Hasher>
void expect_streaming_agrees(std::string_view data, std::uint64_t k0, std::uint64_t k1, std::uint64_t expected) {
    // b steps by 3 to keep the number of cuts small: for 4 bytes the cuts are (0,0), (0,3), (1,1),
    // (1,4), (2,2), (3,3) and (4,4), empty writes included.
    for (std::size_t a = 0; a <= data.size(); ++a) {
        for (std::size_t b = a; b <= data.size(); b += 3) {
            Hasher h(k0, k1);
            h.write(data.data(), a);
            h.write(data.data() + a, b - a);
            h.write(data.data() + b, data.size() - b);
            ASSERT_EQ(h.finish(), expected) << "cut at " << a << ", " << b << " of " << data.size();
        }
    }
}

TEST(FieldsSipHash, PublishedSipHash24Vectors) {
    // The reference implementation's vectors: key 00 01 .. 0f, input 00 01 .. (n-1) for n = 0..15,
    // each digest given as its 8 output bytes in order (little-endian).
    const std::uint64_t output_bytes[16] = {
        0x310e0edd47db6f72, 0xfd67dc93c539f874, 0x5a4fa9d909806c0d, 0x2d7efbd796666785,
        0xb7877127e09427cf, 0x8da699cd64557618, 0xcee3fe586e46c9cb, 0x37d1018bf50002ab,
        0x6224939a79f5f593, 0xb0e4a90bdf82009e, 0xf3b9dd94c5bb5d7a, 0xa7ad6b22462fb3f4,
        0xfbe50e86bc8f1e75, 0x903d84c02756ea14, 0xeef27a8e90ca23f7, 0xe545be4961ca29a1,
    };
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string input;
    for (std::size_t n = 0; n < 16; ++n) {
        SipHasher24 h(k0, k1);
        h.write(input.data(), input.size());
        // The table gives the output bytes in order, so swapping the bytes of the little-endian
        // digest yields the listed number.
        EXPECT_EQ(__builtin_bswap64(h.finish()), output_bytes[n]) << "input length " << n;
        // The streaming check compares against the one-write digest just verified.
        expect_streaming_agrees<SipHasher24>(input, k0, k1, h.finish());
        // The byte is appended after hashing, so round n hashes n bytes, starting with the empty
        // input.
        input.push_back(static_cast<char>(n));
    }
}

TEST(FieldsSipHash, DocumentedZeroKeyValues) {
    // Cache-key examples: the text followed by the byte 0xFF.
    EXPECT_EQ(siphash13("abc\xff"), 0xef09e0f4895a251dULL);
    EXPECT_EQ(siphash13("blockchain = Ethereum, descriptor = WETH\xff"), 0x31BF97ED37F189F2ULL);
    // write_str hashes like the text followed by 0xFF, so it matches the explicit form above.
    SipHasher13 h;
    h.write_str("abc");
    EXPECT_EQ(h.finish(), 0xef09e0f4895a251dULL);
    // Integers go in as their little-endian bytes.
    SipHasher13 words;
    words.write_u64(0x0807060504030201ULL);
    // -1 as i64 contributes eight 0xFF bytes.
    words.write_i64(-1);
    EXPECT_EQ(words.finish(), siphash13(std::string("\x01\x02\x03\x04\x05\x06\x07\x08") + std::string(8, '\xff')));
}

struct OracleCases {
    std::vector<std::pair<std::string, std::int64_t>> bytes;
    struct Field {
        std::string json;
        std::string feed;
        std::int64_t hash;
    };
    std::vector<Field> fields;
};

OracleCases load_oracle() {
    OracleCases out;
    // Each line is either "bytes <hex> <hash>" or "field <json> <hex> <hash>". Words are split on
    // whitespace, so the JSON holds no spaces, and lines of any other kind are skipped.
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/siphash_cases.txt");
    // A missing file leaves both lists empty, which the callers' minimum-count assertions then
    // catch.
    EXPECT_TRUE(in.good()) << "cannot open siphash_cases.txt";
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "bytes") {
            std::string hex;
            std::int64_t hash = 0;
            words >> hex >> hash;
            out.bytes.emplace_back(from_hex(hex), hash);
        } else if (kind == "field") {
            OracleCases::Field f;
            std::string hex;
            words >> f.json >> hex >> f.hash;
            f.feed = from_hex(hex);
            out.fields.push_back(std::move(f));
        }
    }
    return out;
}

TEST(FieldsSipHash, MatchesPythonHashOfBytes) {
    const OracleCases cases = load_oracle();
    // A lower bound, so that an empty or truncated data file fails rather than passing with no
    // cases.
    ASSERT_GE(cases.bytes.size(), 80u);
    for (const auto& [data, expected] : cases.bytes) {
        EXPECT_EQ(as_python(siphash13(data)), expected) << "input of " << data.size() << " bytes";
        expect_streaming_agrees<SipHasher13>(data, 0, 0, siphash13(data));
    }
}

TEST(FieldsHash, MetricNameHashMatchesPythonOracle) {
    const OracleCases cases = load_oracle();
    ASSERT_GE(cases.fields.size(), 10u);
    for (const auto& c : cases.fields) {
        SCOPED_TRACE(c.json);
        SimulationField field = SimulationField::from_value(testing::json(c.json));
        // The independently built feed hashes to Python's value, and so does the field.
        EXPECT_EQ(as_python(siphash13(c.feed)), c.hash);
        EXPECT_EQ(field.python_hash(), c.hash);
        // hash() is the unadjusted digest of the feed, while python_hash matches its
        // Python-adjusted value.
        EXPECT_EQ(field.hash(), siphash13(c.feed));
    }
}

}  // namespace
}  // namespace kelvara::fields
