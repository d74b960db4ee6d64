/*
 * Checks the lookups over the embedded token and pool tables, and the serializers of the rows they
 * return. A pool-info lookup returns an expected whose value is an optional row. Each test
 * therefore asserts first that the table read and then that the address was found. It then renders
 * the same row as pretty JSON, compact JSON and MessagePack and compares each with a literal.
 * Other tests compare token lookups by symbol and by address, and count the rows whose symbol an
 * earlier verified row took. The last ones check that a malformed table text becomes a
 * file-and-line error, and build a pool-call row from raw call data, serialize it and read the
 * typed call back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market_data/rows/known_rows.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/pool_calls.hpp"

namespace kelvara::market_data::rows {
namespace {

// Dereferences the parse result without checking it, so only literal addresses that are known to
// parse may be passed.
EthAddr addr(std::string_view text) { return *parse_address_text(text); }

// Joins the parts in order; the expected MessagePack output is built from marker bytes and payload
// pieces this way.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The text's raw bytes with no length prefix or terminator; the expected output supplies the
// marker that comes before them.
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }
// The 20 raw bytes of the parsed address, not its hex text; this is the form the serializer is
// expected to write for address fields.
std::vector<std::uint8_t> addr_bytes(std::string_view text) {
    const auto a = addr(text);
    return {a.bytes().begin(), a.bytes().end()};
}

// The first pool of the embedded table, as the pool-info query stores it, in the three forms.
TEST(KnownRows, FirstPoolInTheThreeForms) {
    // The outer check is that the embedded table read; the inner check on the next line is that
    // the pool is in it.
    const auto info = known_pool_info(addr("0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"));
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ(to_pretty_json(*info),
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
              "}");
    // Same fields in the same order as the pretty form, but with no spaces or newlines.
    EXPECT_EQ(to_compact_json(*info),
              R"({"token0":"0x1f9840a85d5af5bf1d1762f925bdaddc4201f984","token1":"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2","token0_symbol":"UNI","token1_symbol":"WETH","token0_decimals":18,"token1_decimals":18,"created_at_timestamp":"2021-05-04T19:52:36Z","created_at_block":12369739,"fee_tier":3000,"tick_spacing":60})");
    // Fields follow the JSON order: the two token addresses appear as raw bytes, while the symbols
    // and the timestamp appear as text, each after its own marker.
    const auto expected = bytes_of({{0x9A, 0xC4, 0x14}, addr_bytes("0x1f9840a85d5af5bf1d1762f925bdaddc4201f984"),
                                    {0xC4, 0x14}, addr_bytes("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"), {0xA3},
                                    text_bytes("UNI"), {0xA4}, text_bytes("WETH"), {0x12, 0x12, 0xB4},
                                    text_bytes("2021-05-04T19:52:36Z"), {0xCE, 0x00, 0xBC, 0xBF, 0x4B},
                                    {0xCD, 0x0B, 0xB8, 0x3C}});
    EXPECT_EQ(to_msgpack(*info), expected);
    // Two lookups give equal rows; an unknown address gives none, however often.
    EXPECT_EQ(*known_pool_info(addr("0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801")), *info);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*known_pool_info(addr("0x" + std::string(40, '7'))), std::nullopt);
}

TEST(KnownRows, TokenRows) {
    // The symbol lookup is case-sensitive: the lowercase and empty symbols below find nothing.
    const auto weth = known_token_by_symbol("WETH");
    ASSERT_TRUE(weth && weth->has_value());
    EXPECT_EQ((*weth)->address, addr("0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"));
    EXPECT_EQ((*weth)->symbol, std::optional<std::string>("WETH"));
    EXPECT_EQ((*weth)->name, std::optional<std::string>("Wrapped Ether"));
    EXPECT_EQ((*weth)->decimals, 18);
    EXPECT_TRUE((*weth)->verified);
    // The address lookup gives a row equal by value to the one the symbol lookup found.
    EXPECT_EQ(*known_token_by_address((*weth)->address), *weth);
    EXPECT_EQ(*known_token_by_symbol("weth"), std::nullopt);
    EXPECT_EQ(*known_token_by_symbol(""), std::nullopt);
    // An unverified row whose symbol a verified one took is found by its address.
    const auto& tokens = known_tokens();
    ASSERT_TRUE(tokens);
    std::size_t shadowed = 0;
    // A row is shadowed when by_symbol for its symbol returns a different row, compared by
    // pointer. Such a row must still be reachable by address, and it comes back unverified.
    for (const KnownTokenEntry& row : tokens->rows()) {
        if (tokens->by_symbol(row.symbol) == &row) continue;
        ++shadowed;
        const auto found = known_token_by_address(row.address);
        ASSERT_TRUE(found && found->has_value());
        EXPECT_EQ((*found)->name, std::optional<std::string>(std::string(row.name)));
        EXPECT_FALSE((*found)->verified);
    }
    // The embedded table holds exactly ten shadowed rows, so adding or dropping a row with a
    // repeated symbol changes this count.
    EXPECT_EQ(shadowed, 10U);
}

TEST(KnownRows, ABrokenTableIsAnErrorOfEveryLookup) {
    const std::expected<KnownTokens, KnownTableError> broken =
        parse_known_tokens("symbol,address,name,decimals,verified\nX,0x12,x,1,true\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              "known_tokens.csv:2: invalid address '0x12': input string has an invalid number of bytes");
    // The pool parser wants 18 columns, so the column count is reported here rather than the short
    // pool address in the first field.
    const auto pools = parse_known_pools("Pool\n0x1,a\n");
    ASSERT_FALSE(pools);
    EXPECT_EQ(pools.error().message(), "uniswap_v3_pools.csv:2: expected 18 columns, got 2");
}

// The row of the recorded mint of the pool-call rows' worked example, made from its call data.
TEST(KnownRows, PoolCallRowFromTheDecoder) {
    // The call data starts with these four bytes, and each `word` call then appends one 32-byte
    // word.
    std::vector<std::uint8_t> input = {0x3c, 0x8a, 0x7d, 0x8d};
    // Left-pads tail to 32 bytes with fill, using 0x00 for values that are not negative and 0xff
    // to sign-extend a negative one. For example, word({0xaa}, 0x00) appends 31 zero bytes and
    // then 0xaa.
    auto word = [&](std::vector<std::uint8_t> tail, std::uint8_t fill) {
        for (std::size_t i = tail.size(); i < 32; ++i) input.push_back(fill);
        input.insert(input.end(), tail.begin(), tail.end());
    };
    // The first word carries the recipient; its low byte 0xaa makes it equal to `from` below.
    word({0xaa}, 0x00);
    word({0xf2, 0x76, 0x4c}, 0xff);  // -887220
    word({0x0d, 0x89, 0xb4}, 0x00);  // 887220
    word({0x03, 0xe8}, 0x00);        // 1000
    // The decoded data keeps the ticks and the amount as decimal strings, as both JSON forms show.
    auto decoded = decode_pool_call(input);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto from = addr("0x00000000000000000000000000000000000000aa");
    // No timestamp is passed, so the row carries the epoch time seen in the expected output.
    const std::vector<UniswapV3PoolCallsRowData> rows = {pool_call_row(12370000, 7, from, std::move(*decoded))};
    EXPECT_EQ(to_compact_json(rows),
              R"([{"timestamp":"1970-01-01T00:00:00Z","block_number":12370000,"trace_index":7,"call_name":"mint","from":"0x00000000000000000000000000000000000000aa","data":{"recipient":"0x00000000000000000000000000000000000000aa","tickLower":"-887220","tickUpper":"887220","amount":"1000"}}])");
    EXPECT_EQ(to_pretty_json(rows),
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
              "]");
    // The row is wrapped in a one-element array. The sender is written as raw address bytes, but
    // the recipient inside data is written as its lowercase hex text.
    const auto expected = bytes_of({{0x91, 0x96, 0xB4}, text_bytes("1970-01-01T00:00:00Z"), {0xCE, 0x00, 0xBC, 0xC0, 0x50},
                                    {0x07, 0xA4}, text_bytes("mint"), {0xC4, 0x14}, addr_bytes(from.lower_hex()),
                                    {0x84, 0xA9}, text_bytes("recipient"), {0xD9, 0x2A}, text_bytes(from.lower_hex()),
                                    {0xA9}, text_bytes("tickLower"), {0xA7}, text_bytes("-887220"), {0xA9},
                                    text_bytes("tickUpper"), {0xA6}, text_bytes("887220"), {0xA6}, text_bytes("amount"),
                                    {0xA4}, text_bytes("1000")});
    EXPECT_EQ(to_msgpack(rows), expected);
    // The typed call reads the row's name and data.
    record::Value object = record::Value::map();
    // Builds the map shape that read_json reads, a name string and a data value, from the row's
    // fields.
    object.insert(std::string("name"), record::Value::string(rows[0].call_name));
    object.insert(std::string("data"), rows[0].data);
    const auto call = UniswapV3PoolCall::read_json(object);
    ASSERT_TRUE(call);
    // std::get throws if the variant holds any call other than a mint, which fails the test.
    const auto& mint = std::get<PoolCallMint>(call->call);
    EXPECT_EQ(mint.recipient, from);
    EXPECT_EQ(mint.tick_lower, -887220);
    EXPECT_EQ(mint.tick_upper, 887220);
    // The amount string "1000" is read into a 128-bit unsigned value.
    EXPECT_EQ(mint.amount, wide_int::U128(1000));
}

}  // namespace
}  // namespace kelvara::market_data::rows
