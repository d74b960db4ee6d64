// The worked examples of the market-data rows, byte for byte in the three written forms, and their
// round trips through both readers.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "record/json.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/scalars.hpp"
#include "test_support.hpp"

using namespace kelvara::market_data::rows;
using kelvara::record::Value;
using kelvara::types::EthAddr;
using kelvara::instant::Instant;
using market_test::hex;
using market_test::hex_of_text;
using market_test::squeeze;
using market_test::unhex;

namespace {

// Checks the market-data row types against worked examples, each given as pretty JSON and
// MessagePack bytes. expect_forms compares all three written forms with the expected text or
// bytes, then reads each form back and requires the result to write the same forms again. str_hex
// and addr_hex build the expected MessagePack for strings and addresses; addr dereferences the
// parse result unchecked, so it is only given valid 40-digit hex. In every example a row is a
// MessagePack array of its fields, in the same order as the JSON object's members. Later tests
// cover absent versus empty results, non-finite floats and the JSON number texts of doubles.
EthAddr addr(std::string_view text) { return *EthAddr::from_hex(text); }

// Every form of `value` is the expected text or bytes, and each form reads back to a value that
// writes the same three forms.
template <class T>
void expect_forms(const T& value, std::string_view pretty, const std::vector<std::uint8_t>& msgpack) {
    // The compact form is expected to be the pretty text passed through squeeze, so each example
    // states only one JSON text.
    EXPECT_EQ(to_pretty_json(value), pretty);
    EXPECT_EQ(to_compact_json(value), squeeze(pretty));
    // Comparing hex strings rather than byte vectors makes a failure print readable bytes.
    EXPECT_EQ(hex(to_msgpack(value)), hex(msgpack));

    // The ASSERTs stop at a failed read, because dereferencing the failed result below would not
    // hold a value.
    auto from_json = read_json<T>(pretty);
    ASSERT_TRUE(from_json) << from_json.error().message();
    EXPECT_EQ(to_pretty_json(*from_json), pretty);
    EXPECT_EQ(hex(to_msgpack(*from_json)), hex(msgpack));
    // The compact text is read separately from the pretty one, so both whitespace layouts must
    // parse to the same value.
    auto from_compact = read_json<T>(squeeze(pretty));
    ASSERT_TRUE(from_compact) << from_compact.error().message();
    EXPECT_EQ(to_pretty_json(*from_compact), pretty);
    // The MessagePack reader must rebuild a value whose pretty JSON and bytes both match, closing
    // the loop across forms.
    auto from_msgpack = read_msgpack<T>(msgpack);
    ASSERT_TRUE(from_msgpack) << from_msgpack.error().message();
    EXPECT_EQ(to_pretty_json(*from_msgpack), pretty);
    EXPECT_EQ(hex(to_msgpack(*from_msgpack)), hex(msgpack));
}

// Texts under 32 bytes get the one-byte fixstr header 0xa0 plus the length, so the 20-character
// timestamps start with b4 and "mint" with a4. Longer texts get d9 followed by a one-byte length,
// so a 42-character address text starts with d9 2a.
std::string str_hex(std::string_view text) {
    // A fixstr or str 8 header and the text's bytes.
    std::string h = text.size() < 32 ? market_test::hex({static_cast<std::uint8_t>(0xa0 | text.size())})
                                     : "d9 " + market_test::hex({static_cast<std::uint8_t>(text.size())});
    return h + " " + hex_of_text(text);
}

std::string addr_hex(std::string_view text) {
    const EthAddr a = addr(text);
    // An address is written as bin 8 (c4) with length 0x14, which is 20, followed by its raw
    // bytes, never as its hex text.
    return "c4 14 " + hex(std::vector<std::uint8_t>(a.bytes().begin(), a.bytes().end()));
}

}  // namespace

TEST(MarketRows, BlockList) {
    const std::vector<BlockInfo> blocks{{1, Instant::from_unix(1)}};
    // The list is fixarray 91 holding one row, and the row is fixarray 92 of two fields; the
    // number 1 is the single byte 01.
    expect_forms(blocks,
                 "[\n"
                 "  {\n"
                 "    \"number\": 1,\n"
                 "    \"timestamp\": \"1970-01-01T00:00:01Z\"\n"
                 "  }\n"
                 "]",
                 unhex("91 92 01 " + str_hex("1970-01-01T00:00:01Z")));
    // 27 bytes for one block row; the list adds its header.
    const BlockInfo row{12345678, *parse_rfc3339("2021-01-01T00:00:00Z")};
    // 12345678 is 0x00bc614e, too large for uint 16, so it takes the uint 32 marker ce and four
    // bytes.
    EXPECT_EQ(to_msgpack(row), unhex("92 ce 00 bc 61 4e " + str_hex("2021-01-01T00:00:00Z")));
    // 27 bytes: 1 for the array header, 5 for the number and 21 for the timestamp (its b4 header
    // plus 20 characters).
    EXPECT_EQ(to_msgpack(row).size(), 27u);
    EXPECT_EQ(to_compact_json(row), R"({"number":12345678,"timestamp":"2021-01-01T00:00:00Z"})");
    EXPECT_EQ(to_compact_json(BlockInfo{0, Instant::from_unix(0)}), R"({"number":0,"timestamp":"1970-01-01T00:00:00Z"})");
    // Zero is the single positive fixint byte 00.
    EXPECT_EQ(to_msgpack(BlockInfo{0, Instant::from_unix(0)}), unhex("92 00 " + str_hex("1970-01-01T00:00:00Z")));
}

TEST(MarketRows, ExchangeRates) {
    const std::optional<std::vector<UniswapV3PoolExchangeRateRowData>> rates{{{Instant::from_unix(0), 12370000, 0.5}}};
    // An optional that holds a list writes exactly like the bare list, with no extra wrapping.
    expect_forms(rates,
                 "[\n"
                 "  {\n"
                 "    \"timestamp\": \"1970-01-01T00:00:00Z\",\n"
                 "    \"block_number\": 12370000,\n"
                 "    \"exchange_rate\": 0.5\n"
                 "  }\n"
                 "]",
                 unhex("91 93 " + str_hex("1970-01-01T00:00:00Z") + " ce 00 bc c0 50 cb 3f e0 00 00 00 00 00 00"));
    // The block number 12370000 is 0xbcc050, written as ce 00 bc c0 50. The exchange rate always
    // takes the 9-byte float 64 form cb, even for 0.5.
    EXPECT_EQ(to_compact_json(rates),
              R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":12370000,"exchange_rate":0.5}])");
    // The largest block number.
    const UniswapV3PoolExchangeRateRowData last{Instant::from_unix(0), UINT64_MAX, 1.0};
    // UINT64_MAX needs the uint 64 marker cf and eight ff bytes.
    EXPECT_EQ(hex(to_msgpack(last)),
              hex(unhex("93 " + str_hex("1970-01-01T00:00:00Z") + " cf ff ff ff ff ff ff ff ff cb 3f f0 00 00 00 00 00 00")));
    // JSON keeps the full unsigned decimal text of the largest block number, and the whole number
    // 1.0 keeps its ".0".
    EXPECT_EQ(to_compact_json(last),
              R"({"timestamp":"1970-01-01T00:00:00Z","block_number":18446744073709551615,"exchange_rate":1.0})");
}

TEST(MarketRows, MintCallRow) {
    UniswapV3PoolCallsRowData row;
    row.timestamp = Instant::from_unix(0);
    row.block_number = 12370000;
    row.trace_index = 7;
    row.call_name = "mint";
    row.from = addr("0x00000000000000000000000000000000000000aa");
    // The call's arguments are a free-form record value, so their names and texts pass through
    // unchanged.
    row.data = *kelvara::record::parse_json(
        R"({"recipient":"0x00000000000000000000000000000000000000aa","tickLower":"-887220","tickUpper":"887220","amount":"1000"})");
    row.data.detach();
    const std::vector<UniswapV3PoolCallsRowData> rows{row};
    // The six-field row is 96, and trace_index 7 is the fixint 07. The data map is fixmap 84, with
    // its four pairs kept in the order the JSON gave them rather than sorted.
    expect_forms(rows,
                 "[\n"
                 "  {\n"
                 "    \"timestamp\": \"1970-01-01T00:00:00Z\",\n"
                 "    \"block_number\": 12370000,\n"
                 "    \"trace_index\": 7,\n"
                 "    \"call_name\": \"mint\",\n"
                 "    \"from\": \"0x00000000000000000000000000000000000000aa\",\n"
                 "    \"data\": {\n"
                 "      \"recipient\": \"0x00000000000000000000000000000000000000aa\",\n"
                 "      \"tickLower\": \"-887220\",\n"
                 "      \"tickUpper\": \"887220\",\n"
                 "      \"amount\": \"1000\"\n"
                 "    }\n"
                 "  }\n"
                 "]",
                 unhex("91 96 " + str_hex("1970-01-01T00:00:00Z") + " ce 00 bc c0 50 07 " + str_hex("mint") + " " +
                       addr_hex("0x00000000000000000000000000000000000000aa") + " 84 " + str_hex("recipient") + " " +
                       str_hex("0x00000000000000000000000000000000000000aa") + " " + str_hex("tickLower") + " " +
                       str_hex("-887220") + " " + str_hex("tickUpper") + " " + str_hex("887220") + " " +
                       str_hex("amount") + " " + str_hex("1000")));
    // The address text of "recipient" is a str 8 of 42 bytes.
    EXPECT_NE(hex(to_msgpack(rows)).find("d9 2a 30 78"), std::string::npos);
}

TEST(MarketRows, TokenPairRow) {
    UniswapV3TokenPairPoolsRowData row;
    row.pool_address = addr("0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801");
    row.created_at = *parse_rfc3339("2021-05-04T19:52:36Z");
    row.token0_address = addr("0x1f9840a85d5af5bf1d1762f925bdaddc4201f984");
    row.token0_symbol = "UNI";
    row.token0_decimals = 18;
    row.token1_address = addr("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2");
    row.token1_symbol = "WETH";
    row.token1_decimals = 18;
    row.fee_tier = 3000;
    row.evaluated_at = *parse_rfc3339("2025-06-01T12:00:00Z");
    // volume_usd and fees_usd are left unset and are expected to come out as 0.0 in JSON and as cb
    // with eight zero bytes.
    row.total_value_locked_usd = 25513437.58;
    const std::vector<UniswapV3TokenPairPoolsRowData> rows{row};
    // Thirteen fields make the row array 9d. Decimals 18 is fixint 12, and fee_tier 3000 is
    // 0x0bb8, too large for a fixint or uint 8, so it is written as cd 0b b8.
    expect_forms(rows,
                 "[\n"
                 "  {\n"
                 "    \"pool_address\": \"0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801\",\n"
                 "    \"created_at\": \"2021-05-04T19:52:36Z\",\n"
                 "    \"token0_address\": \"0x1f9840a85d5af5bf1d1762f925bdaddc4201f984\",\n"
                 "    \"token0_symbol\": \"UNI\",\n"
                 "    \"token0_decimals\": 18,\n"
                 "    \"token1_address\": \"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2\",\n"
                 "    \"token1_symbol\": \"WETH\",\n"
                 "    \"token1_decimals\": 18,\n"
                 "    \"fee_tier\": 3000,\n"
                 "    \"evaluated_at\": \"2025-06-01T12:00:00Z\",\n"
                 "    \"total_value_locked_usd\": 25513437.58,\n"
                 "    \"volume_usd\": 0.0,\n"
                 "    \"fees_usd\": 0.0\n"
                 "  }\n"
                 "]",
                 unhex("91 9d " + addr_hex("0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801") + " " +
                       str_hex("2021-05-04T19:52:36Z") + " " + addr_hex("0x1f9840a85d5af5bf1d1762f925bdaddc4201f984") +
                       " " + str_hex("UNI") + " 12 " + addr_hex("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2") + " " +
                       str_hex("WETH") + " 12 cd 0b b8 " + str_hex("2025-06-01T12:00:00Z") +
                       " cb 41 78 54 dd d9 47 ae 14 cb 00 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 00"));
}

TEST(MarketRows, PoolInfoRow) {
    UniswapV3PoolInfo row;
    row.token0 = addr("0x1f9840a85d5af5bf1d1762f925bdaddc4201f984");
    row.token1 = addr("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2");
    row.token0_symbol = "UNI";
    row.token1_symbol = "WETH";
    row.token0_decimals = 18;
    row.token1_decimals = 18;
    row.created_at_timestamp = *parse_rfc3339("2021-05-04T19:52:36Z");
    row.created_at_block = kelvara::types::BlockNumber{12369739};
    row.fee_tier = 3000;
    row.tick_spacing = 60;
    // An optional holding a value writes as the bare object. Ten fields give 9a, created_at_block
    // 12369739 is ce 00 bc bf 4b, and tick_spacing 60 is fixint 3c.
    expect_forms(std::optional<UniswapV3PoolInfo>(row),
                 "{\n"
                 "  \"token0\": \"0x1f9840a85d5af5bf1d1762f925bdaddc4201f984\",\n"
                 "  \"token1\": \"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2\",\n"
                 "  \"token0_symbol\": \"UNI\",\n"
                 "  \"token1_symbol\": \"WETH\",\n"
                 "  \"token0_decimals\": 18,\n"
                 "  \"token1_decimals\": 18,\n"
                 "  \"created_at_timestamp\": \"2021-05-04T19:52:36Z\",\n"
                 "  \"created_at_block\": 12369739,\n"
                 "  \"fee_tier\": 3000,\n"
                 "  \"tick_spacing\": 60\n"
                 "}",
                 unhex("9a " + addr_hex("0x1f9840a85d5af5bf1d1762f925bdaddc4201f984") + " " +
                       addr_hex("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2") + " " + str_hex("UNI") + " " +
                       str_hex("WETH") + " 12 12 " + str_hex("2021-05-04T19:52:36Z") + " ce 00 bc bf 4b cd 0b b8 3c"));
    // tick_spacing is the last field, so its encoding ends the bytes: -10 fits the negative fixint
    // range -32..-1 and is the single byte f6.
    row.tick_spacing = -10;
    row.token0_symbol.reset();
    auto bytes = to_msgpack(row);
    EXPECT_EQ(bytes.back(), 0xf6);
    // A reset optional symbol is written as null, and a negative tick as a signed JSON number.
    EXPECT_NE(to_compact_json(row).find(R"("token0_symbol":null)"), std::string::npos);
    EXPECT_NE(to_compact_json(row).find(R"("tick_spacing":-10)"), std::string::npos);
    // The row with a null symbol and a negative tick must read back equal to itself.
    EXPECT_EQ(*read_msgpack<UniswapV3PoolInfo>(bytes), row);
    // -200 is below the int 8 range of -128..127, so it takes int 16: d1 ff 38, since 0xff38 is
    // -200.
    row.tick_spacing = -200;
    bytes = to_msgpack(row);
    EXPECT_EQ(hex({bytes.end() - 3, bytes.end()}), "d1 ff 38");
}

TEST(MarketRows, LiquidityPositions) {
    // Each position is five fields. The first row has no token_id, written as null or c0; the
    // second has 42, written as fixint 2a.
    const std::vector<UniswapV3PoolLiquidityPositionsRowData> rows{
        {std::nullopt, addr("0x00000000000000000000000000000000000000aa"), -887220, 887220, 256},
        {42, addr("0x00000000000000000000000000000000000000bb"), -887272, 887272, 0},
    };
    // Negative ticks use int 32 (d2 ff f2 76 4c for -887220), while positive ones use uint 32 (ce
    // 00 0d 89 b4 for 887220). lp_amount is minimal-digit hex text in JSON ("0x100" for 256, "0x0"
    // for zero) and always 16 big-endian bytes under bin 8 (c4 10) in MessagePack.
    expect_forms(rows,
                 "[\n"
                 "  {\n"
                 "    \"token_id\": null,\n"
                 "    \"owner\": \"0x00000000000000000000000000000000000000aa\",\n"
                 "    \"tick_lower\": -887220,\n"
                 "    \"tick_upper\": 887220,\n"
                 "    \"lp_amount\": \"0x100\"\n"
                 "  },\n"
                 "  {\n"
                 "    \"token_id\": 42,\n"
                 "    \"owner\": \"0x00000000000000000000000000000000000000bb\",\n"
                 "    \"tick_lower\": -887272,\n"
                 "    \"tick_upper\": 887272,\n"
                 "    \"lp_amount\": \"0x0\"\n"
                 "  }\n"
                 "]",
                 unhex("92 95 c0 " + addr_hex("0x00000000000000000000000000000000000000aa") +
                       " d2 ff f2 76 4c ce 00 0d 89 b4 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
                       " 95 2a " + addr_hex("0x00000000000000000000000000000000000000bb") +
                       " d2 ff f2 76 18 ce 00 0d 89 e8 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    UniswapV3PoolLiquidityPositionsRowData big = rows[0];
    // 2^64 needs more than 64 bits, so the JSON text "0x1" followed by sixteen zeros checks that
    // the upper half of the 128-bit value is written.
    big.lp_amount = kelvara::record::U128{1} << 64;
    EXPECT_NE(to_compact_json(big).find(R"("lp_amount":"0x10000000000000000")"), std::string::npos);
    // The all-ones 128-bit value must survive both readers without truncation.
    big.lp_amount = ~kelvara::record::U128{0};
    EXPECT_EQ(*read_msgpack<UniswapV3PoolLiquidityPositionsRowData>(to_msgpack(big)), big);
    EXPECT_EQ(*read_json<UniswapV3PoolLiquidityPositionsRowData>(to_compact_json(big)), big);
}

TEST(MarketRows, TokenRows) {
    // The first address is given in upper-case hex and must be written in lower case in both
    // forms.
    const std::vector<TokenInfo> tokens{
        {addr("0xC02AAA39B223FE8D0A0E5C4F27EAD9083C756CC2"), "Wrapped Ether", "WETH", 18, true},
        {addr("0x00000000000000000000000000000000000000aa"), std::nullopt, std::nullopt, 200, false},
    };
    // Decimals 200 is over 127, so it takes uint 8 (cc c8). Absent name and symbol are c0, and
    // true and false are c3 and c2.
    expect_forms(tokens,
                 "[\n"
                 "  {\n"
                 "    \"address\": \"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2\",\n"
                 "    \"name\": \"Wrapped Ether\",\n"
                 "    \"symbol\": \"WETH\",\n"
                 "    \"decimals\": 18,\n"
                 "    \"verified\": true\n"
                 "  },\n"
                 "  {\n"
                 "    \"address\": \"0x00000000000000000000000000000000000000aa\",\n"
                 "    \"name\": null,\n"
                 "    \"symbol\": null,\n"
                 "    \"decimals\": 200,\n"
                 "    \"verified\": false\n"
                 "  }\n"
                 "]",
                 unhex("92 95 " + addr_hex("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2") + " " + str_hex("Wrapped Ether") +
                       " " + str_hex("WETH") + " 12 c3 95 " + addr_hex("0x00000000000000000000000000000000000000aa") +
                       " c0 c0 cc c8 c2"));
}

// Absent results and empty lists are different values in every form.
TEST(MarketRows, AbsentAndEmpty) {
    using Rates = std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>;
    EXPECT_EQ(to_compact_json(Rates{}), "null");
    EXPECT_EQ(to_pretty_json(Rates{}), "null");
    // An absent result is nil (c0) and an empty list is fixarray 90, so readers can tell them
    // apart.
    EXPECT_EQ(to_msgpack(Rates{}), unhex("c0"));
    EXPECT_EQ(to_compact_json(Rates{std::vector<UniswapV3PoolExchangeRateRowData>{}}), "[]");
    EXPECT_EQ(to_pretty_json(Rates{std::vector<UniswapV3PoolExchangeRateRowData>{}}), "[]");
    EXPECT_EQ(to_msgpack(Rates{std::vector<UniswapV3PoolExchangeRateRowData>{}}), unhex("90"));
    EXPECT_FALSE(read_json<Rates>("null")->has_value());
    EXPECT_FALSE(read_msgpack<Rates>(unhex("c0"))->has_value());
    EXPECT_TRUE(read_json<Rates>("[]")->has_value());
    // Reading 90 gives a present value holding an empty list, not an absent one.
    EXPECT_TRUE(read_msgpack<Rates>(unhex("90"))->value().empty());
    EXPECT_FALSE(read_msgpack<std::optional<TokenInfo>>(unhex("c0"))->has_value());
    // Whitespace around null is accepted by the JSON reader.
    EXPECT_FALSE(read_json<std::optional<BlockInfo>>(" null\n")->has_value());
}

// Every float field of every row holds any double, and each form gives it back as it was written:
// JSON writes NaN as null and an infinity as the text "inf" or "-inf" (both JSON readers, straight
// from the text and through the value tree, read them back), MessagePack keeps the bits. Each
// field in turn takes each value, the other fields of the row keeping finite values. A file written
// before the infinities had texts, with null in their place, still reads (as NaN).
TEST(MarketRows, FloatFieldsReadBackAsWritten) {
    using Pairs = std::vector<UniswapV3TokenPairPoolsRowData>;
    using Rates = std::optional<std::vector<UniswapV3PoolExchangeRateRowData>>;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        std::string_view json;
    } values[] = {{inf, R"("inf")"}, {-inf, R"("-inf")"}, {nan, "null"}, {-2.5, "-2.5"}};
    // Comparing bit patterns makes the MessagePack check exact, so the sign and the NaN payload
    // must both survive.
    const auto bits = [](double x) {
        std::uint64_t b = 0;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    // A NaN read from JSON null need not have the bits of quiet_NaN, so NaN is matched by isnan
    // and everything else by bits.
    const auto same = [&](double got, double want) { return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want); };

    // Only the pool address and the three float fields are set; the rest keep their defaults.
    UniswapV3TokenPairPoolsRowData pair;
    pair.pool_address = addr("0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801");
    pair.total_value_locked_usd = 1.5;
    pair.volume_usd = 2.5;
    pair.fees_usd = 3.5;
    const UniswapV3PoolExchangeRateRowData rate{Instant::from_unix(0), 1, 0.5};

    // walked counts the cases that ran to the end. A failed ASSERT returns only from the walk
    // lambda, so a short count exposes skipped cases.
    std::size_t walked = 0;
    // `make(x)` is the result with the field set to x, `get(result)` reads the field back.
    const auto walk = [&]<class T>(std::string_view field, auto make, auto get) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(field) + " = " + std::string(v.json));
            const T value = make(v.x);
            const std::string pretty = to_pretty_json(value);
            const std::string member = "\"" + std::string(field) + "\": " + std::string(v.json);
            const std::size_t at = pretty.find(member);
            ASSERT_NE(at, std::string::npos) << pretty;
            // The member text must be followed by a comma or a newline, so "-2.5" or "null" cannot
            // pass as a prefix of some longer value.
            EXPECT_TRUE(pretty[at + member.size()] == ',' || pretty[at + member.size()] == '\n') << pretty;
            // Both JSON texts go through both readers: read_json parses the text straight into T,
            // while from_tree converts the value tree built by parse_json.
            for (const std::string& text : {pretty, to_compact_json(value)}) {
                auto direct = read_json<T>(text);
                ASSERT_TRUE(direct) << direct.error().message();
                EXPECT_TRUE(same(get(*direct), v.x)) << get(*direct);
                // Re-writing the value read back must give the same compact text, so a NaN read
                // from null writes null again.
                EXPECT_EQ(to_compact_json(*direct), to_compact_json(value));
                auto tree = from_tree<T>(*kelvara::record::parse_json(text));
                ASSERT_TRUE(tree) << tree.error().message();
                EXPECT_TRUE(same(get(*tree), v.x)) << get(*tree);
            }
            auto packed = read_msgpack<T>(to_msgpack(value));
            ASSERT_TRUE(packed) << packed.error().message();
            EXPECT_EQ(bits(get(*packed)), bits(v.x));
            // Reading and re-writing the MessagePack must reproduce the exact bytes.
            EXPECT_EQ(to_msgpack(*packed), to_msgpack(value));
            ++walked;
        }
    };
    // A pointer to a double member lets one helper set and read back each of the three float
    // fields of the pair row.
    const auto pair_field = [&](double UniswapV3TokenPairPoolsRowData::*member, std::string_view name) {
        walk.template operator()<Pairs>(
            name,
            [&](double x) {
                UniswapV3TokenPairPoolsRowData row = pair;
                row.*member = x;
                return Pairs{row};
            },
            [&](const Pairs& rows) { return rows.at(0).*member; });
    };
    pair_field(&UniswapV3TokenPairPoolsRowData::total_value_locked_usd, "total_value_locked_usd");
    pair_field(&UniswapV3TokenPairPoolsRowData::volume_usd, "volume_usd");
    pair_field(&UniswapV3TokenPairPoolsRowData::fees_usd, "fees_usd");
    walk.template operator()<Rates>(
        "exchange_rate",
        [&](double x) {
            UniswapV3PoolExchangeRateRowData row = rate;
            row.exchange_rate = x;
            return Rates{std::vector{row}};
        },
        [&](const Rates& rows) { return rows.value().at(0).exchange_rate; });
    // Four fields times four values make sixteen completed cases.
    EXPECT_EQ(walked, 16u);

    // Only the two texts read as floats.
    for (std::string_view text : {"Infinity", "+inf", "INF", "nan", "NaN", "inf ", "1"}) {
        // Each text is put into a JSON string where a float is expected. Only the exact "inf" and
        // "-inf" are accepted, so other spellings, case changes, trailing spaces and even a quoted
        // number are rejected.
        const std::string json = R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":1,"exchange_rate":")" +
                                 std::string(text) + "\"}]";
        auto r = read_json<Rates>(json);
        ASSERT_FALSE(r) << text;
        // The error text names the rejected string and the expected f64 type.
        EXPECT_EQ(r.error().text(), "invalid type: string \"" + std::string(text) + "\", expected f64");
    }
}

// The JSON number texts of doubles.
TEST(MarketRows, FloatTexts) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {1e16, "1e16"},   {0.00001, "0.00001"}, {1e-6, "1e-6"},   {1.5e-7, "1.5e-7"},
        {1e21, "1e21"},     {5e-324, "5e-324"}, {1e-7, "1e-7"},     {0.0001, "0.0001"}, {123.0, "123.0"},
        {1e15, "1000000000000000.0"}, {12.34, "12.34"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {1.2345678901234568e20, "1.2345678901234568e20"}, {-2.5, "-2.5"},
    };
    // Each double is written as the exchange rate of an otherwise fixed row, so only the number
    // text varies between cases.
    for (const auto& c : cases) {
        const UniswapV3PoolExchangeRateRowData row{Instant::from_unix(0), 0, c.x};
        EXPECT_EQ(to_compact_json(row), std::string(R"({"timestamp":"1970-01-01T00:00:00Z","block_number":0,"exchange_rate":)") +
                                            c.text + "}");
    }
}
