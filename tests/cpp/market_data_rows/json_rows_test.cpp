// The JSON reader of the market-data results, which reads the text straight into the rows, against
// the value-tree road (parse_json, then from_tree): the same rows from every text that reads, the
// same error, text and position, from every JSON text that does not. A text that is no JSON fails
// at its first failure in reading order: its first syntax fault, unless a value before it fails
// first. Tables of malformed inputs keep the expected messages; generated damage (cut, dropped and
// replaced bytes) of written results of every type is compared with the tree road byte for byte.
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/json.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/scalars.hpp"

using namespace kelvara::market_data::rows;

namespace {

using Blocks = std::vector<BlockInfo>;
using Token = std::optional<TokenInfo>;
using Tokens = std::vector<TokenInfo>;
using Pool = std::optional<UniswapV3PoolInfo>;
using Rates = std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>;
using Calls = std::vector<UniswapV3PoolCallsRowData>;
using Positions = std::vector<UniswapV3PoolLiquidityPositionsRowData>;
using Pairs = std::vector<UniswapV3TokenPairPoolsRowData>;
using Block = std::optional<BlockInfo>;

// "ok: " and the compact JSON of what was read, or the error's whole message.
template <class T>
std::string outcome(const std::expected<T, kelvara::record::ReadError>& r) {
    if (!r) return r.error().message();
    return "ok: " + to_compact_json(*r);
}

// The value-tree road.
template <class T>
std::expected<T, kelvara::record::ReadError> read_through_tree(std::string_view text) {
    auto tree = kelvara::record::parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return from_tree<T>(*tree);
}

template <class T>
std::string direct(std::string_view text) {
    return outcome(read_json<T>(text));
}

template <class T>
std::string tree(std::string_view text) {
    return outcome(read_through_tree<T>(text));
}

bool not_after(kelvara::record::Position a, kelvara::record::Position b) {
    return a.line < b.line || (a.line == b.line && a.column <= b.column);
}

// The direct road as the tree road reads `text`, in reading order: the tree road's outcome, except
// that a text that is no JSON may fail first at a value standing before its first syntax fault.
template <class T>
::testing::AssertionResult as_tree_road_reads(std::string_view text) {
    const auto direct_read = read_json<T>(text);
    const std::string got = outcome(direct_read);
    const std::string want = tree<T>(text);
    if (got == want) return ::testing::AssertionSuccess();
    const auto fault = kelvara::record::parse_json(text);
    if (fault || direct_read) return ::testing::AssertionFailure() << got << " where the tree road gives " << want;
    const auto at = direct_read.error().position();
    const auto fault_at = fault.error().position();
    if (at && fault_at && not_after(*at, *fault_at)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " after the text's first syntax fault, " << want;
}

kelvara::instant::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
    return kelvara::instant::Instant::from_unix(seconds, nanos);
}

EthAddr addr(std::uint8_t fill) {
    EthAddr::Bytes b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i);
    return EthAddr(b);
}

// One value of every result, with awkward values: escapes and other scripts in texts, extreme
// integers, non-finite, negative-zero and subnormal floats, nested call arguments.
struct Samples {
    Token token = TokenInfo{addr(0xf0), "Wrapped \"Ether\"\\\n\t\x01 ✓ 𝄞", std::nullopt, 255, true};
    Tokens tokens{TokenInfo{addr(1), std::nullopt, "WETH", 18, false}, TokenInfo{addr(2), "", "", 0, true}};
    Pool pool = UniswapV3PoolInfo{addr(3), addr(4), "USDC", std::nullopt, 6, 18, at(-62135596800, 1),
                                  {std::numeric_limits<std::uint64_t>::max()}, 4294967295u,
                                  std::numeric_limits<std::int64_t>::min()};
    Pairs pairs{UniswapV3TokenPairPoolsRowData{addr(5), at(1620157956), addr(6), "A", 1, addr(7), std::nullopt, 2, 500,
                                               at(253402300799, 999999999), -0.0,
                                               std::numeric_limits<double>::denorm_min(), 1e308}};
    Rates rates = std::vector<UniswapV3PoolExchangeRateRowData>{
        {at(1600000000), 12370000, 1.0 / 7},
        {at(1600000012, 500000), 0, std::numeric_limits<double>::quiet_NaN()},
        {at(1600000024), std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<double>::infinity()},
    };
    Blocks blocks{BlockInfo{0, at(0)}, BlockInfo{18446744073709551615ull, at(1, 123000000)}};
    Block block = BlockInfo{7, at(1700000000)};
    Calls calls = [] {
        kelvara::record::Value data = kelvara::record::Value::map();
        data.insert("amount", kelvara::record::Value::string("123456789012345678901234567890"));
        data.insert("zeroForOne", kelvara::record::Value::boolean(true));
        kelvara::record::Value nested = kelvara::record::Value::sequence();
        nested.push(kelvara::record::Value::floating(2.5));
        nested.push(kelvara::record::Value::integer(-3));
        nested.push(kelvara::record::Value::null());
        data.insert("list", std::move(nested));
        return Calls{UniswapV3PoolCallsRowData{at(1600000000), 1, 2, "swap\u00e9", addr(8), std::move(data)},
                     UniswapV3PoolCallsRowData{at(1600000001), 3, 4, "", addr(9), kelvara::record::Value::map()}};
    }();
    Positions positions{{std::nullopt, addr(10), -887272, 887272, ~U128{0}}, {0, addr(11), 0, 0, 0}};
};

// The compact text of every sample.
template <class F>
void for_each_sample(F&& f) {
    const Samples s;
    f(s.token);
    f(s.tokens);
    f(s.pool);
    f(s.pairs);
    f(s.rates);
    f(s.blocks);
    f(s.block);
    f(s.calls);
    f(s.positions);
}

// Texts that `text` becomes when damaged once: cut at each length, and each byte replaced by a
// quarter of the replacements below (dropped, or another text), a different quarter at each
// position, so that every replacement meets every kind of place.
std::vector<std::string> damaged(const std::string& text) {
    std::vector<std::string> out;
    static constexpr std::string_view kReplacements[] = {"", "x", "0", "-", "\"", ",", "]", "}", "[", "{",
                                                         "\\", "\x01", std::string_view("\0", 1), " 1", "n", "1e999", "\xff", "9"};
    for (std::size_t i = 0; i <= text.size(); ++i) out.push_back(text.substr(0, i));
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (std::size_t k = 0; k < std::size(kReplacements); ++k) {
            if ((i + k) % 4 != 0) continue;
            std::string t = text;
            t.replace(i, 1, kReplacements[k]);
            out.push_back(std::move(t));
        }
    }
    return out;
}

}  // namespace

// Both roads read the written forms of every result to the same value.
TEST(JsonRows, RoundTripsOfEveryResult) {
    for_each_sample([]<class T>(const T& value) {
        for (const std::string& text : {to_pretty_json(value), to_compact_json(value)}) {
            auto r = read_json<T>(text);
            ASSERT_TRUE(r) << r.error().message() << "\n" << text;
            EXPECT_EQ(to_pretty_json(*r), to_pretty_json(value));
            EXPECT_EQ(direct<T>(text), tree<T>(text));
        }
    });
    // What was written reads back bit for bit (NaN as NaN, an infinity as itself).
    const Samples s;
    auto rates = read_json<Rates>(to_pretty_json(s.rates));
    ASSERT_TRUE(rates && *rates);
    EXPECT_EQ((**rates)[0].exchange_rate, 1.0 / 7);
    EXPECT_TRUE(std::isnan((**rates)[1].exchange_rate));
    EXPECT_EQ((**rates)[2].exchange_rate, std::numeric_limits<double>::infinity());
    auto pairs = read_json<Pairs>(to_compact_json(s.pairs));
    ASSERT_TRUE(pairs);
    EXPECT_TRUE(std::signbit((*pairs)[0].total_value_locked_usd));
    EXPECT_EQ((*pairs)[0].volume_usd, std::numeric_limits<double>::denorm_min());
    auto token = read_json<Token>(to_pretty_json(s.token));
    ASSERT_TRUE(token && *token);
    EXPECT_EQ(**token, *s.token);
}

// Malformed inputs and the whole messages both roads give for them.
TEST(JsonRows, ErrorTextsAndPlaces) {
    const std::string rate = R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":)";
    const std::string token = R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":18,"verified":true})";
    struct Case {
        std::string (*direct)(std::string_view);
        std::string (*tree)(std::string_view);
        std::string text;
        std::string expected;
    };
    const auto c = []<class T>(std::string text, std::string expected, T* = nullptr) {
        return Case{&direct<T>, &tree<T>, std::move(text), std::move(expected)};
    };
    const std::vector<Case> cases = {
        // Syntax.
        c("", "EOF while parsing a value at line 1 column 0", (Blocks*)nullptr),
        c("  \n ", "EOF while parsing a value at line 2 column 1", (Blocks*)nullptr),
        c("[] x", "trailing characters at line 1 column 4", (Blocks*)nullptr),
        c("[]\n\n  ]", "trailing characters at line 3 column 3", (Blocks*)nullptr),
        c("[[1,\"1970-01-01T00:00:00Z\"],]", "trailing comma at line 1 column 29", (Blocks*)nullptr),
        c("[{\"number\":1,}]", "trailing comma at line 1 column 14", (Blocks*)nullptr),
        c("[", "EOF while parsing a list at line 1 column 1", (Blocks*)nullptr),
        c("[{", "EOF while parsing an object at line 1 column 2", (Blocks*)nullptr),
        c("[{1:2}]", "key must be a string at line 1 column 3", (Blocks*)nullptr),
        c("[{\"a\" 2}]", "expected `:` at line 1 column 7", (Blocks*)nullptr),
        c("[{\"a\":2 \"b\":3}]", "expected `,` or `}` at line 1 column 9", (Blocks*)nullptr),
        c("[[1,\"1970-01-01T00:00:00Z\"] 2]", "expected `,` or `]` at line 1 column 29", (Blocks*)nullptr),
        c("[x]", "expected value at line 1 column 2", (Blocks*)nullptr),
        c("nul", "EOF while parsing a value at line 1 column 3", (Token*)nullptr),
        c("nulx", "expected ident at line 1 column 4", (Token*)nullptr),
        c("[01]", "invalid number at line 1 column 3", (Blocks*)nullptr),
        c("[1.]", "invalid number at line 1 column 4", (Blocks*)nullptr),
        c("[-]", "invalid number at line 1 column 3", (Blocks*)nullptr),
        c(rate + "1e400}]", "number out of range at line 1 column 75", (Rates*)nullptr),
        c("[\"\\x\"]", "invalid escape at line 1 column 4", (Blocks*)nullptr),
        c("[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 8", (Blocks*)nullptr),
        c("[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4",
          (Blocks*)nullptr),
        c("[\"\xff\"]", "invalid unicode code point at line 1 column 4", (Blocks*)nullptr),
        c("[\"abc", "EOF while parsing a string at line 1 column 5", (Blocks*)nullptr),
        c("\xEF\xBB\xBF[]", "expected value at line 1 column 1", (Blocks*)nullptr),
        // A syntax fault before a value that fails comes first.
        c("[{\"number\":1 \"timestamp\":5}]", "expected `,` or `}` at line 1 column 14", (Blocks*)nullptr),
        // Shapes and records.
        c("null", "invalid type: null, expected a sequence at line 1 column 4", (Blocks*)nullptr),
        c("{}", "invalid type: map, expected a sequence at line 1 column 0", (Blocks*)nullptr),
        c("[5]", "invalid type: integer `5`, expected struct BlockInfo at line 1 column 2", (Blocks*)nullptr),
        c("[\n  \"x\"]", "invalid type: string \"x\", expected struct BlockInfo at line 2 column 5", (Blocks*)nullptr),
        c("[\n  {\"number\": 1}\n]", "missing field `timestamp` at line 2 column 15", (Blocks*)nullptr),
        c(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)" + token.substr(1),
          "duplicate field `address` at line 1 column 65", (Token*)nullptr),
        c("[1]", "invalid length 1, expected struct BlockInfo with 2 elements at line 1 column 3", (Block*)nullptr),
        c("[1,\"1970-01-01T00:00:00Z\",\n [3]]", "trailing characters at line 2 column 2", (Block*)nullptr),
        c("[1,\"1970-01-01T00:00:00Z\", 3]", "trailing characters at line 1 column 28", (Block*)nullptr),
        // Field kinds.
        c(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":256,"verified":true})",
          "invalid value: integer `256`, expected u8 at line 1 column 70", (Token*)nullptr),
        c(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":1.5e1,"verified":true})",
          "invalid type: floating point `15.0`, expected u8 at line 1 column 72", (Token*)nullptr),
        c(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":-0,"verified":true})",
          "invalid type: floating point `-0.0`, expected u8 at line 1 column 69", (Token*)nullptr),
        c(R"({"address":"0xaaaaagaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":1,"verified":true})",
          "Invalid character 'g' at position 5 at line 1 column 55", (Token*)nullptr),
        c(R"({"address":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,256],"decimals":1,"verified":true})",
          "invalid value: integer `256`, expected u8 at line 1 column 63", (Token*)nullptr),
        c(R"({"address":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19],"decimals":1,"verified":true})",
          "invalid length 19, expected exactly 20 bytes at line 1 column 60", (Token*)nullptr),
        c(R"({"address":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,"x"],"decimals":1,"verified":true})",
          "invalid length 21, expected exactly 20 bytes at line 1 column 66", (Token*)nullptr),
        c(R"({"address":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,[]],"decimals":1,"verified":true})",
          "invalid type: sequence, expected u8 at line 1 column 60", (Token*)nullptr),
        c(R"({"address":{},"decimals":1,"verified":true})",
          "invalid type: map, expected 20 bytes, represented as a hex string of length 40, an array of u8, or raw "
          "bytes at line 1 column 11",
          (Token*)nullptr),
        c(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":1,"verified":"yes"})",
          "invalid type: string \"yes\", expected a boolean at line 1 column 85", (Token*)nullptr),
        c(rate + "\"1\"}]", "invalid type: string \"1\", expected f64 at line 1 column 73", (Rates*)nullptr),
        c(rate + "[]}]", "invalid type: sequence, expected f64 at line 1 column 70", (Rates*)nullptr),
        c(R"([{"timestamp":"2024-01-02T03:04:05+02","block_number":1,"exchange_rate":1}])",
          "premature end of input at line 1 column 38", (Rates*)nullptr),
        c(R"([{"timestamp":"2024-01-02T03:04:05+02:60","block_number":1,"exchange_rate":1}])",
          "input is out of range at line 1 column 41", (Rates*)nullptr),
        c("[{\"timestamp\":\"1970-01-01T00:00:00Z\",\"block_number\":18446744073709551616,\"exchange_rate\":1}]",
          "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 72", (Rates*)nullptr),
        c(R"([{"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tick_lower":-2147483649,"tick_upper":1,"lp_amount":"0x0"}])",
          "invalid value: integer `-2147483649`, expected i32 at line 1 column 79", (Positions*)nullptr),
        c(R"([{"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tick_lower":1,"tick_upper":1,"lp_amount":"0x1_0"}])",
          "invalid value: string \"0x1_0\", expected u128 at line 1 column 104", (Positions*)nullptr),
        c(R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"mint","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":[]}])",
          "invalid type: sequence, expected a map at line 1 column 148", (Calls*)nullptr),
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.direct(k.text), k.expected) << k.text;
        EXPECT_EQ(k.tree(k.text), k.expected) << k.text;
    }
}

// Texts that are no JSON, whose first failure in reading order is a value's (or a record's) standing
// before the syntax fault: that failure is the error, whatever follows.
TEST(JsonRows, FirstFailureInReadingOrder) {
    const std::string token = R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)";
    const std::string call =
        R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"mint","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":)";
    struct Case {
        std::string (*direct)(std::string_view);
        std::string text;
        std::string expected;
    };
    const auto c = []<class T>(std::string text, std::string expected, T* = nullptr) {
        return Case{&direct<T>, std::move(text), std::move(expected)};
    };
    const std::vector<Case> cases = {
        // a value of the wrong type, then a cut
        c(R"([{"number":"x","timestamp":)", "invalid type: string \"x\", expected u64 at line 1 column 14",
          (Blocks*)nullptr),
        // a value out of range, then trailing junk
        c(token + R"("decimals":256,"verified":true} junk)",
          "invalid value: integer `256`, expected u8 at line 1 column 70", (Token*)nullptr),
        // a repeated field, then a cut
        c(R"({"decimals":1,"decimals":)", "duplicate field `decimals` at line 1 column 24", (Token*)nullptr),
        // a missing field, then a fault in the next row
        c(R"([{"number":1}, {x])", "missing field `timestamp` at line 1 column 13", (Blocks*)nullptr),
        // an array or object where a kind takes none fails where it opens, a fault inside it unread
        c(R"([{"number":[1,}])", "invalid type: sequence, expected u64 at line 1 column 11", (Blocks*)nullptr),
        c(token + R"("decimals":{"a":)", "invalid type: map, expected u8 at line 1 column 67", (Token*)nullptr),
        c(call + "[1,", "invalid type: sequence, expected a map at line 1 column 148", (Calls*)nullptr),
        c(R"({"number":)", "invalid type: map, expected a sequence at line 1 column 0", (Blocks*)nullptr),
        // an address's bytes fail at the first that is no u8
        c(R"({"address":[1,256,)", "invalid value: integer `256`, expected u8 at line 1 column 17", (Token*)nullptr),
        c(R"({"address":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,[)",
          "invalid length 21, expected exactly 20 bytes at line 1 column 63", (Token*)nullptr),
        // a record of another kind of value, or with one value too many, then junk
        c("\"x\" junk", "invalid type: string \"x\", expected struct BlockInfo at line 1 column 3", (Block*)nullptr),
        c(R"([[1,"1970-01-01T00:00:00Z",3)", "trailing characters at line 1 column 28", (Blocks*)nullptr),
        // the list's first element that fails ends the read
        c("[1,]", "invalid type: integer `1`, expected struct BlockInfo at line 1 column 2", (Blocks*)nullptr),
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.direct(k.text), k.expected) << k.text;
        EXPECT_FALSE(kelvara::record::parse_json(k.text)) << "no JSON: " << k.text;
    }
}

// A NUL byte is a byte like any other: after the value it is a trailing character.
TEST(JsonRows, NulByteEndsNothing) {
    const std::string text("[]\0garbage{", 11);
    EXPECT_EQ(direct<Blocks>(text), "trailing characters at line 1 column 3");
    EXPECT_EQ(tree<Blocks>(text), "trailing characters at line 1 column 3");
    const std::string rows("[{\"number\":1,\"timestamp\":\"1970-01-01T00:00:00Z\"}]\0", 50);
    EXPECT_EQ(direct<Blocks>(rows), "trailing characters at line 1 column 50");
}

// The written results of every type, damaged once, read on both roads alike (in reading order).
TEST(JsonRows, DamagedTextsAsTheTreeRoadReadsThem) {
    std::size_t compared = 0;
    for_each_sample([&]<class T>(const T& value) {
        for (const std::string& text : {to_compact_json(value), to_pretty_json(value).substr(0, 300)}) {
            for (const std::string& t : damaged(text)) {
                ASSERT_TRUE(as_tree_road_reads<T>(t)) << t;
                ++compared;
            }
        }
    });
    EXPECT_GT(compared, 5000u);
}

// Nesting: 127 levels read, skipped or taken as a call's arguments; 128 fail at the 128th bracket.
TEST(JsonRows, NestingLimit) {
    for (std::size_t levels : {127u, 128u}) {
        std::string inner;
        for (std::size_t i = 2; i < levels; ++i) inner += "[";
        for (std::size_t i = 2; i < levels; ++i) inner += "]";
        const std::string skipped = R"([{"number":1,"timestamp":"1970-01-01T00:00:00Z","x":)" + inner + "}]";
        const std::string data =
            R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"mint","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":{"a":)" +
            inner.substr(1) + "]}}]";
        EXPECT_EQ(direct<Blocks>(skipped), tree<Blocks>(skipped));
        EXPECT_EQ(direct<Calls>(data), tree<Calls>(data));
        EXPECT_EQ(direct<Blocks>(skipped).starts_with("ok: "), levels == 127);
    }
}
