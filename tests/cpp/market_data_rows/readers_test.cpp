// The readers of the market-data rows: what they accept beyond what the writers write, and the
// exact texts of their errors, as tables over hand-made inputs.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/scalars.hpp"
#include "test_support.hpp"

using namespace kelvara::market_data::rows;
using market_test::hex;
using market_test::hex_of_text;
using market_test::unhex;

namespace {

using Blocks = std::vector<BlockInfo>;
using Token = std::optional<TokenInfo>;
using Pool = std::optional<UniswapV3PoolInfo>;
using Rates = std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>;
using Calls = std::vector<UniswapV3PoolCallsRowData>;
using Positions = std::vector<UniswapV3PoolLiquidityPositionsRowData>;
using Pairs = std::vector<UniswapV3TokenPairPoolsRowData>;

// "ok: " and the compact JSON of what was read, or the error's text (without its position).
template <class T>
std::string mp(const std::string& hex_text) {
    // The fixtures are spaced hex pairs that unhex turns into bytes, so each case lists exactly
    // the MessagePack bytes it feeds in.
    auto r = read_msgpack<T>(unhex(hex_text));
    if (!r) return r.error().text();
    return "ok: " + to_compact_json(*r);
}

// The text from the first `marker` on.
std::string from(const std::string& text, std::string_view marker) {
    const auto at = text.find(marker);
    // When the marker is missing the whole text comes back, so an error or an unexpected shape
    // still shows in the failure output rather than an empty string.
    return at == std::string::npos ? text : text.substr(at);
}

template <class T>
std::string js(std::string_view text) {
    // Same shape as mp for the JSON reader, which takes the text as it is.
    auto r = read_json<T>(text);
    if (!r) return r.error().text();
    return "ok: " + to_compact_json(*r);
}

std::string s(std::string_view text) {  // a str header and the bytes of `text`
    // A MessagePack str header: fixstr (0xa0 or'd with the length) below 32 bytes, otherwise str8
    // (0xd9) with a one-byte length. Every text passed in these tests is shorter than 256 bytes.
    std::string h = text.size() < 32 ? hex({static_cast<std::uint8_t>(0xa0 | text.size())})
                                     : "d9 " + hex({static_cast<std::uint8_t>(text.size())});
    return h + " " + hex_of_text(text);
}

// A bin8 of 20 bytes, the binary form of an address.
const std::string kAddr = "c4 14 aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa";
// The same address bytes as 40 hex digits without 0x.
const std::string kAddrText = std::string(40, 'a');
// The epoch as an RFC 3339 str, used as the timestamp of most records here.
const std::string kT0 = s("1970-01-01T00:00:00Z");
// Name and symbol are absent from the inputs and read as null. Decimals 18 is written 12 in the
// MessagePack fixtures.
const std::string kTokenOk = R"(ok: {"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":null,"symbol":null,"decimals":18,"verified":true})";

// A three-entry map with str keys that leaves out name and symbol, so each case changes only the
// bytes given for decimals.
std::string token_map(const std::string& decimals) {
    return "83 " + s("address") + " " + kAddr + " " + s("decimals") + " " + decimals + " " + s("verified") + " c3";
}

struct Case {
    // Each case is a lambda, so mp or js runs inside run and its one result string is compared
    // with expected.
    std::function<std::string()> read;
    std::string expected;
};

void run(const std::vector<Case>& cases) {
    // Lambdas cannot be printed, so a failure names its case by index.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].read(), cases[i].expected) << "case " << i;
}

std::string nested_arrays(std::size_t depth) {
    std::string out;
    // depth one-element arrays wrapped around an empty one, which makes depth + 1 nesting levels
    // in all.
    for (std::size_t i = 0; i < depth; ++i) out += "91 ";
    return out + "90";
}

}  // namespace

// Records read from arrays in field order or from maps. Map keys may be field names as str or bin,
// or field indices, in any order. Unknown keys, by index like 07 or by name like note, have their
// values skipped, but a skipped value must still be well formed. An index written with an int8
// marker is refused as a field identifier. A u8 accepts an in-range value under u64 or i32
// markers, but not a float, a str, an array or nil. A boolean field refuses the integer 1.
TEST(MarketRowReaders, MessagePackResultsAndRecords) {
    // nil reads as an absent optional but not as a list, and empty input fails on the first
    // marker. A bin is read as a sequence of its bytes, so c4 01 05 offers the integer 5 as a
    // block. An array32 header with no elements fails at the first missing one. A record array one
    // short names the expected size; one too long gets a different message. A fixext is reported
    // as a newtype struct. Keys are matched with case, so Number leaves number missing. A str or
    // u32 cut short fails while reading its data.
    run({
        {[] { return mp<Token>("c0"); }, "ok: null"},
        {[] { return mp<Blocks>("c0"); }, "invalid type: unit value, expected a sequence"},
        {[] { return mp<Blocks>(""); }, "IO error while reading marker: failed to fill whole buffer"},
        {[] { return mp<Rates>(""); }, "IO error while reading marker: failed to fill whole buffer"},
        {[] { return mp<Blocks>("90"); }, "ok: []"},
        {[] { return mp<Blocks>("c4 00"); }, "ok: []"},
        {[] { return mp<Blocks>("c4 01 05"); }, "invalid type: integer `5`, expected struct BlockInfo"},
        {[] { return mp<Blocks>("80"); }, "invalid type: map, expected a sequence"},
        {[] { return mp<Blocks>("90 ff ff"); }, "ok: []"},  // bytes after the value are not read
        {[] { return mp<Blocks>("dd ff ff ff ff"); }, "IO error while reading marker: failed to fill whole buffer"},
        {[] { return mp<Token>("94 " + kAddr + " c0 c0 12"); }, "invalid length 4, expected struct TokenInfo with 5 elements"},
        {[] { return mp<Token>("96 " + kAddr + " c0 c0 12 c3 c3"); }, "array had incorrect length, expected 5"},
        {[] { return mp<Token>(token_map("12")); }, kTokenOk},
        {[] { return mp<Token>("82 " + s("address") + " " + kAddr + " " + s("verified") + " c3"); }, "missing field `decimals`"},
        {[] { return mp<Token>("81 " + s("decimals") + " 12"); }, "missing field `address`"},
        {[] { return mp<Token>("85 00 " + kAddr + " 01 c0 02 c0 03 12 04 c3"); }, kTokenOk},
        {[] { return mp<Token>("85 00 " + kAddr + " 07 81 a1 61 92 c0 80 03 12 04 c3 " + s("note") + " 91 c1"); },
         "wrong msgpack marker Reserved"},
        {[] { return mp<Token>("85 00 " + kAddr + " 07 81 a1 61 92 c0 80 03 12 04 c3 " + s("note") + " 91 90"); }, kTokenOk},
        {[] { return mp<Token>("84 00 " + kAddr + " d0 02 c0 03 12 04 c3"); },
         "invalid type: integer `2`, expected field identifier"},
        {[] { return mp<Token>("84 00 " + kAddr + " c4 08 " + hex_of_text("decimals") + " 12 04 c3 " + s("decimals") + " 12"); },
         "duplicate field `decimals`"},
        {[] { return mp<Token>(token_map("cd 01 00")); }, "invalid value: integer `256`, expected u8"},
        {[] { return mp<Token>(token_map("ff")); }, "invalid value: integer `-1`, expected u8"},
        {[] { return mp<Token>(token_map("cf 00 00 00 00 00 00 00 12")); }, kTokenOk},
        {[] { return mp<Token>(token_map("d2 00 00 00 12")); }, kTokenOk},
        {[] { return mp<Token>(token_map("cb 40 32 00 00 00 00 00 00")); }, "invalid type: floating point `18.0`, expected u8"},
        {[] { return mp<Token>(token_map("a2 31 38")); }, "wrong msgpack marker FixStr(2)"},
        {[] { return mp<Token>(token_map("92 01 02")); }, "wrong msgpack marker FixArray(2)"},
        {[] { return mp<Token>("95 " + kAddr + " c0 c0 12 80"); }, "wrong msgpack marker FixMap(0)"},
        // Refused by its marker alone: the body it announces is not read.
        {[] { return mp<Token>("95 " + kAddr + " c0 c0 12 c4 ff"); }, "wrong msgpack marker Bin8"},
        {[] { return mp<Token>("95 " + kAddr + " c0 c0 d9 ff c3"); }, "wrong msgpack marker Str8"},
        {[] { return mp<Token>(token_map("c0")); }, "invalid type: unit value, expected u8"},
        {[] { return mp<Token>("95 " + kAddr + " c0 c0 12 01"); }, "invalid type: integer `1`, expected a boolean"},
        {[] { return mp<Token>("95 " + kAddr + " c0 c0 12 c1"); }, "wrong msgpack marker Reserved"},
        {[] { return mp<Token>("c1"); }, "wrong msgpack marker Reserved"},
        {[] { return mp<Token>("a1 78"); }, "invalid type: string \"x\", expected struct TokenInfo"},
        {[] { return mp<Token>("c3"); }, "invalid type: boolean `true`, expected struct TokenInfo"},
        {[] { return mp<Token>("c4 00"); }, "invalid length 0, expected struct TokenInfo with 5 elements"},
        {[] { return mp<Token>("c4 01 12"); },
         "invalid type: integer `18`, expected 20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes"},
        {[] { return mp<std::optional<BlockInfo>>("c4 01 05"); }, "invalid length 1, expected struct BlockInfo with 2 elements"},
        {[] { return mp<std::optional<BlockInfo>>("d4 05 00"); }, "invalid type: newtype struct, expected struct BlockInfo"},
        {[] { return mp<std::optional<BlockInfo>>("82 01 " + kT0 + " 00 05"); },
         R"(ok: {"number":5,"timestamp":"1970-01-01T00:00:00Z"})"},
        {[] { return mp<std::optional<BlockInfo>>("82 c4 09 " + hex_of_text("timestamp") + " " + kT0 + " c4 06 " + hex_of_text("number") + " 05"); },
         R"(ok: {"number":5,"timestamp":"1970-01-01T00:00:00Z"})"},
        {[] { return mp<std::optional<BlockInfo>>("82 " + s("timestamp") + " " + kT0 + " " + s("Number") + " 05"); },
         "missing field `number`"},
        {[] { return mp<std::optional<BlockInfo>>("93 05 " + kT0 + " 00"); }, "array had incorrect length, expected 2"},
        {[] { return mp<std::optional<BlockInfo>>("92 05 b4 31 39 37 30"); }, "IO error while reading data: unexpected end of file"},
        {[] { return mp<std::optional<BlockInfo>>("92 ce 00 01"); }, "IO error while reading data: failed to fill whole buffer"},
        {[] { return mp<std::optional<BlockInfo>>("92 05"); }, "IO error while reading marker: failed to fill whole buffer"},
    });
}

// A block number takes any unsigned value up to 2^64 - 1 and refuses negatives, floats, booleans
// and nil. The fee tier is u32 and the tick spacing i64, so u64-marked values in range pass while
// 2^32 and 2^63 do not. A block given as bin is refused by its marker, although a list accepts
// bin. A rate takes integers and float32 as f64, but not nil, booleans or strings. A timestamp
// with an offset is converted to UTC, and bin or integer timestamps are refused.
TEST(MarketRowReaders, MessagePackFieldKinds) {
    // Seven of the ten pool fields, up to the creation timestamp. Each case appends the block, the
    // fee tier and the tick spacing, in that order.
    const std::string pool_head = "9a " + kAddr + " " + kAddr + " c0 c0 12 12 " + kT0 + " ";
    // A rate record up to block 1; each case appends the exchange rate.
    const std::string rate = "93 " + kT0 + " 01 ";
    // A call record up to trace index 2; each case appends call_name, from and data. The address
    // cases compare characters 70 to 119 of two outputs, a slice that runs from the trace index
    // through the start of the written from address.
    const std::string call = "96 " + kT0 + " 01 02 ";
    // A position with a nil token_id, then the owner and ticks 1 and 2; each case appends
    // lp_amount.
    const std::string position = "95 c0 " + kAddr + " 01 02 ";
    // call_name must be valid UTF-8 whether it comes as str or bin, with a different message for
    // each. Data given as nil reads as an empty map, data given as an array is refused, and data
    // map keys must be strings. Addresses fail as in JSON, and 19 bytes of bin cannot become an
    // array of 20. An lp_amount takes only a bin of exactly 16 bytes, not an integer, and is
    // written as hex text. A position map may leave out index 0, and token_id then reads as null.
    run({
        // A negative block number is refused (never taken as block 0); every refusal names the type.
        {[&] { return mp<Pool>(pool_head + "fb cd 0b b8 3c"); }, "invalid value: integer `-5`, expected tuple struct BlockNumber"},
        {[&] { return mp<Pool>(pool_head + "d3 80 00 00 00 00 00 00 00 cd 0b b8 3c"); },
         "invalid value: integer `-9223372036854775808`, expected tuple struct BlockNumber"},
        {[&] { return mp<Pool>(pool_head + "ca 3f 80 00 00 cd 0b b8 3c"); },
         "invalid type: floating point `1.0`, expected tuple struct BlockNumber"},
        {[&] { return mp<Pool>(pool_head + "c3 cd 0b b8 3c"); }, "invalid type: boolean `true`, expected tuple struct BlockNumber"},
        {[&] { return mp<Pool>(pool_head + "c0 cd 0b b8 3c"); }, "invalid type: unit value, expected tuple struct BlockNumber"},
        {[&] { return from(mp<Pool>(pool_head + "cf ff ff ff ff ff ff ff ff cd 0b b8 3c"), "\"created_at_block").substr(0, 50); },
         R"("created_at_block":18446744073709551615,"fee_tier")"},
        {[&] { return mp<Pool>(pool_head + "01 cd 0b b8 cf 80 00 00 00 00 00 00 00"); },
         "invalid value: integer `9223372036854775808`, expected i64"},
        {[&] { return mp<Pool>(pool_head + "01 cf 00 00 00 00 00 00 0b b8 f6").substr(0, 3); }, "ok:"},
        {[&] { return mp<Pool>(pool_head + "01 cf 00 00 00 01 00 00 00 00 3c"); }, "invalid value: integer `4294967296`, expected u32"},
        {[&] { return mp<Pool>(pool_head + "01 a1 31 3c"); }, "wrong msgpack marker FixStr(1)"},
        {[&] { return mp<Pool>(pool_head + "c4 01 01 cd 0b b8 3c"); }, "wrong msgpack marker Bin8"},
        {[&] { return mp<Pool>(pool_head + "01 ca 3f 80 00 00 3c"); }, "invalid type: floating point `1.0`, expected u32"},
        {[&] { return mp<Rates>("91 " + rate + "07"); }, R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":7.0}])"},
        {[&] { return mp<Rates>("91 " + rate + "ca 3f c0 00 00"); }, R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":1.5}])"},
        {[&] { return mp<Rates>("91 " + rate + "c0"); }, "invalid type: unit value, expected f64"},
        {[&] { return mp<Rates>("91 " + rate + "c2"); }, "invalid type: boolean `false`, expected f64"},
        {[&] { return mp<Rates>("91 " + rate + s("2")); }, "wrong msgpack marker FixStr(1)"},
        {[&] { return mp<Rates>("91 93 " + s("1970-01-01T01:00:00+01:00") + " 01 00"); },
         R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":0.0}])"},
        {[&] { return mp<Rates>("91 93 " + s("x970-01-01T00:00:00Z") + " 01 00"); }, "input contains invalid characters"},
        {[&] { return mp<Rates>("91 93 c4 01 31 01 00"); },
         "invalid type: byte array, expected an RFC 3339 formatted date and time string"},
        {[&] { return mp<Rates>("91 93 01 01 00"); }, "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
        {[&] { return mp<Calls>("91 " + call + "a1 ff " + kAddr + " 80"); },
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {[&] { return mp<Calls>("91 " + call + "a2 e2 82 " + kAddr + " 80"); },
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
        {[&] { return mp<Calls>("91 " + call + "c4 01 ff " + kAddr + " 80"); }, "invalid value: byte array, expected a string"},
        {[&] { return mp<Calls>("91 " + call + "c4 04 " + hex_of_text("mint") + " " + kAddr + " c0"); },
         R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"mint","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":{}}])"},
        {[&] { return mp<Calls>("91 96 " + kT0 + " 01 ce ff ff ff ff a0 " + kAddr + " 80").substr(0, 3); }, "ok:"},
        {[&] { return mp<Calls>("91 96 " + kT0 + " 01 cf 00 00 00 01 00 00 00 00 a0 " + kAddr + " 80"); },
         "invalid value: integer `4294967296`, expected u32"},
        // data: a key given twice keeps its first place and the later value; NaN reads as null.
        {[&] { return mp<Calls>("91 " + call + "a0 " + kAddr + " 83 " + s("amount") + " 01 " + s("b") + " c3 " + s("amount") + " 02"); },
         R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":{"amount":2,"b":true}}])"},
        {[&] { return mp<Calls>("91 " + call + "a0 " + kAddr + " 82 " + s("x") + " cb 7f f8 00 00 00 00 00 00 " + s("y") + " 92 d0 80 ca 3f 00 00 00"); },
         R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":{"x":null,"y":[-128,0.5]}}])"},
        {[&] { return mp<Calls>("91 " + call + "a0 " + kAddr + " 90"); }, "invalid type: sequence, expected a map"},
        {[&] { return mp<Calls>("91 " + call + "a0 " + kAddr + " 81 " + s("x") + " 81 c4 01 61 01"); },
         "invalid type: byte array, expected a string key"},
        {[&] { return mp<Calls>("91 " + call + "a0 " + kAddr + " 81 " + s("x") + " c4 01 61"); },
         "invalid type: byte array, expected any valid JSON value"},
        {[&] { return mp<Calls>("91 95 " + kT0 + " 01 02 a0 " + kAddr); },
         "invalid length 5, expected struct UniswapV3PoolCallsRowData with 6 elements"},
        // Addresses: the same 20 bytes from bin, hex text with or without "0x", raw bytes in a str,
        // or an array of byte values.
        {[&] { return mp<Calls>("91 " + call + "a0 " + s("0x" + std::string(40, 'A')) + " 80").substr(70, 50); },
         mp<Calls>("91 " + call + "a0 " + kAddr + " 80").substr(70, 50)},
        {[&] { return mp<Calls>("91 " + call + "a0 " + s(kAddrText) + " 80").substr(70, 50); },
         mp<Calls>("91 " + call + "a0 " + kAddr + " 80").substr(70, 50)},
        {[&] { return mp<Calls>("91 " + call + "a0 b4 aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa 80").substr(70, 50); },
         mp<Calls>("91 " + call + "a0 " + kAddr + " 80").substr(70, 50)},
        {[&] { return mp<Calls>("91 " + call + "a0 dc 00 14 cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa cc aa 80").substr(70, 50); },
         mp<Calls>("91 " + call + "a0 " + kAddr + " 80").substr(70, 50)},
        {[&] { return mp<Calls>("91 " + call + "a0 " + s("0X" + std::string(40, 'a')) + " 80"); }, "Invalid string length"},
        {[&] { return mp<Calls>("91 " + call + "a0 " + s(std::string(41, 'a')) + " 80"); }, "Odd number of digits"},
        {[&] { return mp<Calls>("91 " + call + "a0 " + s("0xaaaaag" + std::string(34, 'a')) + " 80"); },
         "Invalid character 'g' at position 5"},
        {[&] { return mp<Calls>("91 " + call + "a0 c4 13 aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa 80"); },
         "could not convert slice to array"},
        // A str that is no UTF-8 is raw bytes when there are 20 of them; of another length it fails as
        // a string that is no UTF-8 does.
        {[&] { return mp<Calls>("91 " + call + "a0 b3 aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa 80"); },
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {[&] { return mp<Calls>("91 " + call + "a0 b5 aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa 80"); },
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {[&] { return mp<Calls>("91 " + call + "a0 a1 ff 80"); },
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {[&] { return mp<Calls>("91 " + call + "a0 b3 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 e2 80"); },
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 18"},
        {[&] { return mp<Calls>("91 " + call + "a0 93 01 02 03 80"); }, "invalid length 3, expected exactly 20 bytes"},
        {[&] { return mp<Calls>("91 " + call + "a0 c3 80"); },
         "invalid type: boolean `true`, expected 20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes"},
        // 128-bit amounts: bin of exactly 16 bytes.
        {[&] { return mp<Positions>("91 " + position + "c4 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"); },
         "invalid length 15, expected 16 bytes"},
        {[&] { return mp<Positions>("91 " + position + "cd 01 00"); }, "invalid type: integer `256`, expected u128"},
        {[&] { return mp<Positions>("91 84 01 " + kAddr + " 02 01 03 02 04 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"); },
         R"(ok: [{"token_id":null,"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tick_lower":1,"tick_upper":2,"lp_amount":"0x100"}])"},
        {[&] { return mp<Positions>("91 95 c0 " + kAddr + " ce 80 00 00 00 02 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"); },
         "invalid value: integer `2147483648`, expected i32"},
        // Token-pair rows: map without the symbols; a short array.
        {[&] {
             // An 11-entry index map without 03 and 06. The output is searched for a null
             // token0_symbol, so the case reports only whether the symbols read as absent.
             return mp<Pairs>("91 8b 00 " + kAddr + " 01 " + kT0 + " 02 " + kAddr + " 04 12 05 " + kAddr + " 07 12 08 64 09 " + kT0 +
                              " 0a 00 0b 00 0c 00")
                 .find(R"("token0_symbol":null)") != std::string::npos
                        ? "absent"
                        : "present";
         },
         "absent"},
        {[&] { return mp<Pairs>("91 9c " + kAddr + " " + kT0 + " " + kAddr + " c0 12 " + kAddr + " c0 12 64 " + kT0 + " 00 00"); },
         "invalid length 12, expected struct UniswapV3TokenPairPoolsRowData with 13 elements"},
    });
}

TEST(MarketRowReaders, MessagePackDepthLimit) {
    // The list, the record and the skipped value together: 1023 levels read, 1024 do not.
    auto payload = [](std::size_t skipped_levels) {
        return "91 83 " + s("number") + " 01 " + s("timestamp") + " " + kT0 + " " + s("x") + " " + nested_arrays(skipped_levels - 1);
    };
    // payload(n) nests the list, the record map, then n - 1 arrays around an empty one under x,
    // which makes 2 + n levels. So 1021 gives 1023 levels and 1022 gives 1024.
    EXPECT_EQ(mp<Blocks>(payload(1021)), R"(ok: [{"number":1,"timestamp":"1970-01-01T00:00:00Z"}])");
    EXPECT_EQ(mp<Blocks>(payload(1022)), "depth limit exceeded");
    // A container offered where it does not belong spends its level before its type error: a map
    // key that is an array, at level 1023 and at level 1024 (list, record, `data`, arrays, map, key).
    auto bad_key = [](std::size_t arrays) {
        std::string value;
        for (std::size_t i = 0; i < arrays; ++i) value += "91 ";
        return "91 96 " + kT0 + " 01 02 a0 " + kAddr + " 81 " + s("x") + " " + value + "81 90 00";
    };
    // Levels are the list, the call record, the data map, one per array, the inner map and its
    // key, which gives arrays + 5. So 1018 gives 1023 and reaches the type error, while 1019 gives
    // 1024.
    EXPECT_EQ(mp<Calls>(bad_key(1018)), "invalid type: sequence, expected a string key");
    EXPECT_EQ(mp<Calls>(bad_key(1019)), "depth limit exceeded");
}

// JSON allows trailing whitespace but no other trailing characters or a trailing comma, and it
// tells a cut-off literal from a wrong one. Unknown keys are skipped together with their nested
// values. An address may be 0x hex in either case, bare hex, or an array of 20 byte values; a 0X
// prefix is not stripped. A BlockInfo array with three elements fails as trailing characters,
// unlike the MessagePack length message.
TEST(MarketRowReaders, JsonResultsAndRecords) {
    // The token without name and symbol; the case that adds "name":null first shows that null
    // reads like an absent name.
    const std::string token = R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":18,"verified":true})";
    // A timestamp may use a space instead of T and is written in UTC: 03:04:05+02:00 becomes
    // 01:04:05Z. Without an offset it is refused. Field names are matched with case, so Timestamp
    // leaves timestamp missing.
    run({
        {[] { return js<Token>("null"); }, "ok: null"},
        {[] { return js<Blocks>("null"); }, "invalid type: null, expected a sequence"},
        {[] { return js<Blocks>(""); }, "EOF while parsing a value"},
        {[] { return js<Blocks>(" \n"); }, "EOF while parsing a value"},
        {[] { return js<Blocks>("[] \n\t\r"); }, "ok: []"},
        {[] { return js<Blocks>("[] x"); }, "trailing characters"},
        {[] { return js<Blocks>(R"([[1,"1970-01-01T00:00:00Z"],])"); }, "trailing comma"},
        {[] { return js<Token>("nul"); }, "EOF while parsing a value"},
        {[] { return js<Token>("nulx"); }, "expected ident"},
        {[&] { return js<Token>(token); }, kTokenOk},
        {[&] { return js<Token>(R"({"name":null,)" + token.substr(1)); }, kTokenOk},
        {[] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","verified":true})"); }, "missing field `decimals`"},
        {[] { return js<Token>(R"({"decimals":1})"); }, "missing field `address`"},
        {[&] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)" + token.substr(1)); },
         "duplicate field `address`"},
        {[] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":null,"verified":true})"); },
         "invalid type: null, expected u8"},
        {[] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":256,"verified":true})"); },
         "invalid value: integer `256`, expected u8"},
        {[] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":18.0,"verified":true})"); },
         "invalid type: floating point `18.0`, expected u8"},
        {[] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":18,"verified":1})"); },
         "invalid type: integer `1`, expected a boolean"},
        {[] { return js<Token>(R"({"address":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":5,"decimals":18,"verified":true})"); },
         "invalid type: integer `5`, expected a string"},
        {[] { return js<Token>(R"({"note":{"a":[1,{"b":null}]},"decimals":18,"verified":true,"address":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"); },
         kTokenOk},
        {[] { return js<Token>(R"({"address":"0xAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","decimals":18,"verified":true})"); }, kTokenOk},
        {[] { return js<Token>(R"({"address":[170,170,170,170,170,170,170,170,170,170,170,170,170,170,170,170,170,170,170,170],"decimals":18,"verified":true})"); },
         kTokenOk},
        {[] { return js<Token>(R"({"address":"0XAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","decimals":18,"verified":true})"); },
         "Invalid string length"},
        {[] { return js<Token>(R"({"address":"0xAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","decimals":18,"verified":true})"); },
         "Odd number of digits"},
        {[] { return js<Token>(R"({"address":"0xaaaaagaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","decimals":18,"verified":true})"); },
         "Invalid character 'g' at position 5"},
        {[] { return js<Token>(R"({"address":[1,2],"decimals":18,"verified":true})"); }, "invalid length 2, expected exactly 20 bytes"},
        {[] { return js<Token>(R"({"address":null,"decimals":18,"verified":true})"); },
         "invalid type: null, expected 20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes"},
        {[] { return js<Token>("5"); }, "invalid type: integer `5`, expected struct TokenInfo"},
        {[] { return js<std::optional<BlockInfo>>(R"([1,"1970-01-01T00:00:00Z"])"); }, R"(ok: {"number":1,"timestamp":"1970-01-01T00:00:00Z"})"},
        {[] { return js<std::optional<BlockInfo>>("[1]"); }, "invalid length 1, expected struct BlockInfo with 2 elements"},
        {[] { return js<std::optional<BlockInfo>>(R"([1,"1970-01-01T00:00:00Z",3])"); }, "trailing characters"},
        {[] { return js<std::optional<BlockInfo>>(R"({"number":1,"timestamp":5})"); },
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {[] { return js<std::optional<BlockInfo>>(R"({"number":1,"timestamp":"2024-01-02 03:04:05+02:00"})"); },
         R"(ok: {"number":1,"timestamp":"2024-01-02T01:04:05Z"})"},
        {[] { return js<std::optional<BlockInfo>>(R"({"number":1,"timestamp":"2024-01-02T03:04:05"})"); }, "premature end of input"},
        {[] { return js<std::optional<BlockInfo>>(R"({"number":-1,"timestamp":"2024-01-02T03:04:05Z"})"); },
         "invalid value: integer `-1`, expected u64"},
        {[] { return js<std::optional<BlockInfo>>(R"({"number":1,"Timestamp":"2024-01-02T03:04:05Z"})"); },
         "missing field `timestamp`"},
    });
}

// A JSON integer beyond 2^64 - 1 is parsed as a float, so 18446744073709551616 is refused as
// floating point both for a block and for a u64. A string is never taken as a block number. Tick
// spacing accepts negatives. Call data refuses null, unlike the MessagePack nil. Data keeps any
// JSON value, and a key repeated at any depth keeps its later value.
TEST(MarketRowReaders, JsonFieldKinds) {
    // The pool fields up to the creation timestamp, without the symbols; each case appends the
    // rest.
    const std::string pool = R"({"token0":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","token1":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                             R"("token0_decimals":18,"token1_decimals":6,"created_at_timestamp":"2021-05-04T19:52:36Z",)";
    // A rate record open at exchange_rate.
    const std::string rate = R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":)";
    // A call record open at data.
    const std::string call = R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":2,"call_name":"mint","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":)";
    // A position with ticks -1 and 1, open at lp_amount.
    const std::string position = R"([{"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tick_lower":-1,"tick_upper":1,"lp_amount":)";
    // The result expected for every accepted spelling of 256: decimal text, a plain number, or 0x,
    // 0o and 0B prefixes, all written as 0x100.
    const std::string position_ok =
        R"(ok: [{"token_id":null,"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tick_lower":-1,"tick_upper":1,"lp_amount":"0x100"}])";
    // With both fee_tier and tick_spacing absent, fee_tier is the one named. lp_amount refuses a
    // bare 0x, the hex form of 2^128 and the number -1, and tick_lower refuses 2^31.
    run({
        // A negative block number is refused (never taken as block 0).
        {[&] { return js<Pool>(pool + R"("created_at_block":-5,"fee_tier":3000,"tick_spacing":60})"); },
         "invalid value: integer `-5`, expected tuple struct BlockNumber"},
        {[&] { return js<Pool>(pool + R"("created_at_block":-9223372036854775808,"fee_tier":3000,"tick_spacing":60})"); },
         "invalid value: integer `-9223372036854775808`, expected tuple struct BlockNumber"},
        {[&] { return js<Pool>(pool + R"("created_at_block":18446744073709551616,"fee_tier":3000,"tick_spacing":60})"); },
         "invalid type: floating point `18446744073709552000.0`, expected tuple struct BlockNumber"},
        {[&] { return js<Pool>(pool + R"("created_at_block":null,"fee_tier":3000,"tick_spacing":60})"); },
         "invalid type: null, expected tuple struct BlockNumber"},
        {[&] { return js<Pool>(pool + R"("created_at_block":"5","fee_tier":3000,"tick_spacing":60})"); },
         "invalid type: string \"5\", expected tuple struct BlockNumber"},
        {[&] { return js<Pool>(pool + R"("created_at_block":5})"); }, "missing field `fee_tier`"},
        {[&] { return js<Pool>(pool + R"("created_at_block":5,"fee_tier":-1,"tick_spacing":60})"); },
         "invalid value: integer `-1`, expected u32"},
        {[&] { return from(js<Pool>(pool + R"("created_at_block":5,"fee_tier":1,"tick_spacing":-10})"), "\"token0_symbol"); },
         R"("token0_symbol":null,"token1_symbol":null,"token0_decimals":18,"token1_decimals":6,"created_at_timestamp":"2021-05-04T19:52:36Z","created_at_block":5,"fee_tier":1,"tick_spacing":-10})"},
        {[&] { return js<Rates>(rate + "1}]"); }, R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":1.0}])"},
        {[&] { return js<Rates>(rate + "\"1\"}]"); }, "invalid type: string \"1\", expected f64"},
        // JSON null is the written form of a non-finite rate: it reads as NaN.
        {[&] { return js<Rates>(rate + "null}]"); }, R"(ok: [{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":null}])"},
        {[&] { return js<Rates>(R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":18446744073709551616,"exchange_rate":1}])"); },
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {[&] { return js<Calls>(call + "null}]"); }, "invalid type: null, expected a map"},
        {[&] { return from(js<Calls>(call + R"({"amount":"1","zeroForOne":true,"amount":"2"}}])"), "\"data"); },
         R"("data":{"amount":"2","zeroForOne":true}}])"},
        {[&] { return from(js<Calls>(call + R"({"a":{"b":1,"b":[2.5,-3]}}}])"), "\"data"); }, R"("data":{"a":{"b":[2.5,-3]}}}])"},
        {[&] { return js<Calls>(R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"trace_index":4294967296,"call_name":"","from":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","data":{}}])"); },
         "invalid value: integer `4294967296`, expected u32"},
        {[&] { return js<Positions>(position + R"("0x100"}])"); }, position_ok},
        {[&] { return js<Positions>(position + R"("256"}])"); }, position_ok},
        {[&] { return js<Positions>(position + R"(256}])"); }, position_ok},
        {[&] { return js<Positions>(position + R"("0o400"}])"); }, position_ok},
        {[&] { return js<Positions>(position + R"("0B100000000"}])"); }, position_ok},
        {[&] { return js<Positions>(position + R"("0x"}])"); }, "invalid value: string \"0x\", expected u128"},
        {[&] { return js<Positions>(position + R"("0x100000000000000000000000000000000"}])"); },
         "invalid value: string \"0x100000000000000000000000000000000\", expected u128"},
        {[&] { return js<Positions>(position + R"(-1}])"); }, "invalid value: integer `-1`, expected u128"},
        {[&] { return js<Positions>(R"([{"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tick_lower":2147483648,"tick_upper":1,"lp_amount":"0x0"}])"); },
         "invalid value: integer `2147483648`, expected i32"},
    });
}

TEST(MarketRowReaders, JsonPositionsAndDepth) {
    auto r = read_json<Blocks>("[\n  {\"number\": 1}\n]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing field `timestamp` at line 2 column 15");
    r = read_json<Blocks>("[{\"number\": \"1\", \"timestamp\": \"1970-01-01T00:00:00Z\"}]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: string \"1\", expected u64 at line 1 column 15");
    // Skipped values count towards the nesting limit too: 127 levels read, 128 do not.
    auto nested = [](std::size_t levels) {
        std::string text = R"([{"number":1,"timestamp":"1970-01-01T00:00:00Z","x":)";
        // The list and the record make two levels and levels - 2 arrays follow, so nested(n) nests
        // n levels in all. The JSON limit is far below the MessagePack one above.
        for (std::size_t i = 2; i < levels; ++i) text += "[";
        for (std::size_t i = 2; i < levels; ++i) text += "]";
        return text + "}]";
    };
    EXPECT_EQ(js<Blocks>(nested(127)), R"(ok: [{"number":1,"timestamp":"1970-01-01T00:00:00Z"}])");
    // Too deep JSON is reported as recursion limit exceeded, a different text from the MessagePack
    // reader's depth message.
    EXPECT_EQ(js<Blocks>(nested(128)), "recursion limit exceeded");
}
