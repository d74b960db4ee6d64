/*
 * Tests the text parsers for the token and pool CSV tables, their lookups, the pair matcher and
 * the embedded copies of both tables. parse_known_tokens and parse_known_pools take the whole
 * text, header included, and return either a table or an error whose message is "file:line:
 * reason". The helpers below reduce that result to a string, so the case tables can compare
 * messages, with "" meaning the text read. A token table indexes its rows by symbol, where a
 * verified row wins, and by address. A pool table keeps one entry per pool address, and a later
 * row replaces an earlier one in place. The last tests check every embedded pool against an
 * address recomputed with CREATE2 and against the token table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/keccak.hpp"
#include "market_data/rows/embedded.hpp"
#include "market_data/rows/known_tables.hpp"

namespace kelvara::market_data::rows {
namespace {

const std::string kTokensHeader = "symbol,address,name,decimals,verified\n";
const std::string kPoolsHeader =
    "Pool,Token0,Token0Symbol,Token0Decimals,Token1,Token1Symbol,Token1Decimals,Fee,TickSpacing,Liquidity,"
    "LiquidityScaled,Balance0,Balance1,Price,AnchorValueUSD,TVL_USD,BlockNumber,Date\n";

constexpr std::string_view kUni = "0x1f9840a85d5af5bf1d1762f925bdaddc4201f984";
constexpr std::string_view kWeth = "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2";
constexpr std::string_view kUniWethPool = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801";

// Dereferences the result without checking it; pass only literals that parse.
EthAddr addr(std::string_view text) { return *parse_address_text(text); }
// Builds an address text of forty copies of c; different digits give different test addresses.
std::string hex40(char c) { return "0x" + std::string(40, c); }

// The message of a tokens text that does not read, or "" when it reads.
std::string tokens_error(const std::string& text) {
    // Keeps only the message, or "" when the table reads.
    auto t = parse_known_tokens(text);
    return t ? "" : t.error().message();
}
std::string pools_error(const std::string& text) {
    auto t = parse_known_pools(text);
    return t ? "" : t.error().message();
}

// Quotes group commas and are removed around a field, but a lone quote and doubled quotes inside a
// field stay as written. An empty line gives one empty field, and a trailing comma adds an empty
// last field.
TEST(KnownTables, SplitCsvLine) {
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {R"(a,"b,c",d)", {"a", "b,c", "d"}},
        {"a,,b", {"a", "", "b"}},
        {R"("""Q"" token")", {R"(""Q"" token)"}},
        {R"(")", {R"(")"}},
        {"", {""}},
        {"a,b,", {"a", "b", ""}},
        {R"("x","y")", {"x", "y"}},
    };
    for (const Case& c : cases) {
        const auto fields = split_csv_line(c.line);
        // The fields are copied into strings so the comparison holds whatever element type
        // split_csv_line returns.
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields) << c.line;
    }
}

// Only a lowercase "0x" prefix is accepted, followed by exactly 40 hex digits of either case. The
// prefix is checked before the length and the length before the digits, so "0X" plus 40 digits is
// a prefix error.
TEST(KnownTables, AddressTexts) {
    struct Case {
        std::string text;
        std::string error;  // "" when it reads
    };
    const std::string digits39(39, 'a');
    // Positions count from after "0x". A two-byte character is printed whole, at the position of
    // its first byte.
    const Case cases[] = {
        {"0x" + std::string(40, 'a'), ""},
        {"0xAbCdEf0123456789aBcDeF0123456789ABCDEF01", ""},
        {"0X" + std::string(40, 'a'), "input string has an invalid prefix"},
        {"0", "input string has an invalid prefix"},
        {"", "input string has an invalid prefix"},
        {std::string(42, 'a'), "input string has an invalid prefix"},
        {"0x" + digits39, "input string has an invalid number of bytes"},
        {"0x" + std::string(38, 'a'), "input string has an invalid number of bytes"},
        {"0x", "input string has an invalid number of bytes"},
        {"0xg" + digits39, "Invalid byte g at position 0"},
        {"0x" + std::string(39, '0') + "Z", "Invalid byte Z at position 39"},
        {"0x" + std::string(36, '0') + "\xc3\xa9" "00", "Invalid byte \xc3\xa9 at position 36"},
    };
    for (const Case& c : cases) {
        const auto a = parse_address_text(c.text);
        EXPECT_EQ(a ? std::string() : a.error().message(), c.error) << c.text;
    }
    // Mixed-case input is accepted, and lower_hex prints it all lowercase.
    EXPECT_EQ(addr("0xAbCdEf0123456789aBcDeF0123456789ABCDEF01").lower_hex(), "0xabcdef0123456789abcdef0123456789abcdef01");
}

TEST(KnownTables, TokenRowErrors) {
    const std::string a = hex40('a');
    struct Case {
        std::string rows;
        std::string error;
    };
    // Extra columns are ignored, and fewer than five is an error. A blank line counts as a
    // one-field row, so line numbers include it. Decimals accept a leading '+' but reject spaces,
    // '-' and fractions, and 256 is already too large. The verified value matches true or false in
    // any case, with no spaces around it. A second verified row with the same symbol fails and
    // names both addresses, while an unverified row may share a verified symbol in either order.
    const Case cases[] = {
        {"T," + a + ",Token,18,True\n", ""},
        {"T," + a + ",Token,18,True,extra\n", ""},
        {"T," + a + ",Token,18\n", "known_tokens.csv:2: expected 5 columns, got 4"},
        {"T," + a + ",Token,18,True\n\nU," + hex40('b') + ",U,6,False\n", "known_tokens.csv:3: expected 5 columns, got 1"},
        {"," + a + ",Token,18,True\n", "known_tokens.csv:2: empty symbol"},
        {"T,0X" + std::string(40, 'a') + ",Token,18,True\n",
         "known_tokens.csv:2: invalid address '0X" + std::string(40, 'a') + "': input string has an invalid prefix"},
        {"T,0x" + std::string(39, 'a') + ",Token,18,True\n",
         "known_tokens.csv:2: invalid address '0x" + std::string(39, 'a') +
             "': input string has an invalid number of bytes"},
        {"T,0xg" + std::string(39, 'a') + ",Token,18,True\n",
         "known_tokens.csv:2: invalid address '0xg" + std::string(39, 'a') + "': Invalid byte g at position 0"},
        {"T," + a + ",Token,,True\n", "known_tokens.csv:2: invalid decimals '': cannot parse integer from empty string"},
        {"T," + a + ",Token,18 ,True\n", "known_tokens.csv:2: invalid decimals '18 ': invalid digit found in string"},
        {"T," + a + ",Token,-1,True\n", "known_tokens.csv:2: invalid decimals '-1': invalid digit found in string"},
        {"T," + a + ",Token,1.0,True\n", "known_tokens.csv:2: invalid decimals '1.0': invalid digit found in string"},
        {"T," + a + ",Token,+,True\n", "known_tokens.csv:2: invalid decimals '+': invalid digit found in string"},
        {"T," + a + ",Token,256,True\n",
         "known_tokens.csv:2: invalid decimals '256': number too large to fit in target type"},
        {"T," + a + ",Token,+18,TRUE\n", ""},
        {"T," + a + ",Token,18,true\n", ""},
        {"T," + a + ",Token,18, true\n",
         "known_tokens.csv:2: invalid verified value ' true', expected 'true' or 'false'"},
        {"T," + a + ",Token,18,yes\n", "known_tokens.csv:2: invalid verified value 'yes', expected 'true' or 'false'"},
        {"T," + a + ",A,18,True\nT," + hex40('b') + ",B,18,True\n",
         "known_tokens.csv:3: duplicate verified symbol 'T' (first at address " + a + ", duplicate at " + hex40('b') +
             ")"},
        {"T," + a + ",A,18,True\nT," + hex40('b') + ",B,18,False\n", ""},
        {"T," + a + ",A,18,False\nT," + hex40('b') + ",B,18,True\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens_error(kTokensHeader + c.rows), c.error) << c.rows;
}

TEST(KnownTables, TokenLookups) {
    // Covers a quoted name that holds a comma, a CRLF ending, an unverified row reusing a verified
    // symbol, a lowercase symbol, and a last row without a newline.
    const std::string text = kTokensHeader +
                             "WETH," + hex40('1') + ",\"Wrapped, Ether\",18,True\n"
                             "USDC," + hex40('2') + ",USD Coin,6,True\r\n"
                             "WETH," + hex40('3') + ",Fake Ether,9,False\n"
                             "weth," + hex40('4') + ",lower,18,False\n"
                             "USDC," + hex40('5') + ",Other,6,False";  // no final line feed
    const auto table = parse_known_tokens(text);
    ASSERT_TRUE(table) << table.error().message();
    // size counts distinct symbols (two uppercase and one lowercase), while rows keeps all five.
    EXPECT_EQ(table->size(), 3U);
    EXPECT_EQ(table->rows().size(), 5U);
    const KnownTokenEntry* weth = table->by_symbol("WETH");
    ASSERT_NE(weth, nullptr);
    EXPECT_EQ(weth->address, addr(hex40('1')));
    EXPECT_EQ(weth->name, "Wrapped, Ether");
    EXPECT_EQ(weth->decimals, 18);
    EXPECT_TRUE(weth->verified);
    EXPECT_EQ(table->by_symbol("USDC")->name, "USD Coin");  // the carriage return is dropped
    // The lowercase symbol has its own entry, and a mixed-case spelling finds nothing.
    EXPECT_EQ(table->by_symbol("weth")->address, addr(hex40('4')));
    EXPECT_EQ(table->by_symbol("Weth"), nullptr);
    EXPECT_EQ(table->by_symbol(""), nullptr);
    // Every row is found by its address, also one whose symbol an earlier row took.
    const KnownTokenEntry* fake = table->by_address(addr(hex40('3')));
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->symbol, "WETH");
    EXPECT_EQ(fake->name, "Fake Ether");
    EXPECT_FALSE(fake->verified);
    EXPECT_EQ(table->by_address(addr(hex40('5')))->name, "Other");
    // An unknown address gives null rather than an error.
    EXPECT_EQ(table->by_address(addr(hex40('9'))), nullptr);
}

TEST(KnownTables, EmptyTokenTexts) {
    // Empty text, the header alone and a cut-off header all read as empty tables.
    for (const std::string& text : {std::string(), kTokensHeader, std::string("symbol,address")}) {
        const auto table = parse_known_tokens(text);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->size(), 0U);
        EXPECT_EQ(table->by_symbol("WETH"), nullptr);
        EXPECT_EQ(table->by_address(addr(hex40('1'))), nullptr);
    }
}

// A pool row with every column valid; `column` replaced by `value` when given.
std::string pool_row(int column = -1, const std::string& value = {}) {
    // The columns follow kPoolsHeader: index 7 is the fee, 8 the tick spacing, 15 the TVL, 16 the
    // block number and 17 the date.
    std::vector<std::string> f = {hex40('a'), hex40('1'), "AAA", "18", hex40('2'), "BBB", "6", "3000", "60",
                                  "1", "2", "3", "4", "5", "6", "1234.5", "12369739", "2021-05-04 19:52:36"};
    // column indexes f directly, so it must be within 0..17.
    if (column >= 0) f[static_cast<std::size_t>(column)] = value;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
    return out;
}

TEST(KnownTables, PoolRowErrors) {
    struct Case {
        std::string row;
        std::string error;
    };
    const std::string p = "uniswap_v3_pools.csv:2: ";
    // The 17-column case cuts the row at its last comma, dropping the date. The rules shown: an
    // empty token symbol is allowed; the fee rejects 2^32 and any sign; the tick spacing is signed
    // within the 64-bit range; the block number rejects 2^64; column 9 is not checked. The TVL
    // takes exponents, inf and NaN, but not hex or a bare dot. The date must be a real calendar
    // date and time in the form "YYYY-MM-DD HH:MM:SS", joined by a space, with no zone.
    const Case cases[] = {
        {pool_row(), ""},
        {pool_row() + ",extra", ""},
        {pool_row(17, "2021-05-04 19:52:36").substr(0, pool_row().rfind(',')), p + "expected 18 columns, got 17"},
        {pool_row(0, "0x12"), p + "invalid pool address '0x12': input string has an invalid number of bytes"},
        {pool_row(1, "1f"), p + "invalid token0 address '1f': input string has an invalid prefix"},
        {pool_row(4, "0xz" + std::string(39, '0')),
         p + "invalid token1 address '0xz" + std::string(39, '0') + "': Invalid byte z at position 0"},
        {pool_row(2, ""), ""},
        {pool_row(3, "256"), p + "invalid token0_decimals '256': number too large to fit in target type"},
        {pool_row(6, ""), p + "invalid token1_decimals '': cannot parse integer from empty string"},
        {pool_row(7, "4294967296"), p + "invalid fee '4294967296': number too large to fit in target type"},
        {pool_row(7, "-100"), p + "invalid fee '-100': invalid digit found in string"},
        {pool_row(8, "-60"), ""},
        {pool_row(8, "-9223372036854775809"),
         p + "invalid tick_spacing '-9223372036854775809': number too small to fit in target type"},
        {pool_row(8, "9223372036854775808"),
         p + "invalid tick_spacing '9223372036854775808': number too large to fit in target type"},
        {pool_row(8, "-"), p + "invalid tick_spacing '-': invalid digit found in string"},
        {pool_row(9, "not read"), ""},
        {pool_row(15, "1e3"), ""},
        {pool_row(15, "-.5E-2"), ""},
        {pool_row(15, "inf"), ""},
        {pool_row(15, "NaN"), ""},
        {pool_row(15, ""), p + "invalid tvl_usd '': cannot parse float from empty string"},
        {pool_row(15, "1e"), p + "invalid tvl_usd '1e': invalid float literal"},
        {pool_row(15, "."), p + "invalid tvl_usd '.': invalid float literal"},
        {pool_row(15, "0x10"), p + "invalid tvl_usd '0x10': invalid float literal"},
        {pool_row(16, "18446744073709551616"),
         p + "invalid block_number '18446744073709551616': number too large to fit in target type"},
        {pool_row(17, "2021-05-04T19:52:36"), p + "invalid date '2021-05-04T19:52:36': input contains invalid characters"},
        {pool_row(17, "2021-05-04 19:52:36Z"), p + "invalid date '2021-05-04 19:52:36Z': trailing input"},
        {pool_row(17, "2021-05-04 19:52"), p + "invalid date '2021-05-04 19:52': premature end of input"},
        {pool_row(17, "2021-13-04 19:52:36"), p + "invalid date '2021-13-04 19:52:36': input is out of range"},
        {pool_row(17, "2021-02-29 00:00:00"), p + "invalid date '2021-02-29 00:00:00': input is out of range"},
        {pool_row(17, "2021-05-04 24:00:00"), p + "invalid date '2021-05-04 24:00:00': input is out of range"},
        {pool_row(17, "2020-02-29 00:00:00"), ""},
        {pool_row(17, ""), p + "invalid date '': premature end of input"},
    };
    for (const Case& c : cases) EXPECT_EQ(pools_error(kPoolsHeader + c.row), c.error) << c.row;
    // The first failing column in reading order decides.
    std::string both = pool_row(17, "bad");
    // Replaces the fee text and keeps the commas on both sides.
    both = both.replace(both.find(",3000,"), 6, ",x,");
    EXPECT_EQ(pools_error(kPoolsHeader + both), p + "invalid fee 'x': invalid digit found in string");
}

TEST(KnownTables, PoolEntries) {
    // The third row has the first row's pool address, an empty token0 symbol, and the TVL written
    // as 1e3.
    std::string replacing = pool_row(2, "");
    replacing.replace(replacing.find(",1234.5,"), 8, ",1e3,");
    const std::string text = kPoolsHeader + pool_row() + "\n" + pool_row(0, hex40('b')) + "\n" + replacing;
    const auto table = parse_known_pools(text);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->size(), 2U);  // the third row replaces the first (same pool)
    const KnownPoolEntry* e = table->find(addr(hex40('a')));
    ASSERT_NE(e, nullptr);
    // An empty symbol column becomes nullopt, not an empty string.
    EXPECT_EQ(e->token0_symbol, std::nullopt);
    EXPECT_EQ(e->tvl_usd, 1000.0);
    // The replacing row takes the first row's position in entries.
    EXPECT_EQ(&table->entries()[0], e);  // in the place of the first row
    const KnownPoolEntry* b = table->find(addr(hex40('b')));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->token0_symbol, std::optional<std::string_view>("AAA"));
    EXPECT_EQ(b->token1_symbol, std::optional<std::string_view>("BBB"));
    EXPECT_EQ(b->token0_decimals, 18);
    EXPECT_EQ(b->token1_decimals, 6);
    EXPECT_EQ(b->fee, 3000U);
    EXPECT_EQ(b->tick_spacing, 60);
    EXPECT_EQ(b->block_number, 12369739U);
    // The space-separated date is read with no offset and printed in RFC 3339 form.
    EXPECT_EQ(b->date.rfc3339(), "2021-05-04T19:52:36Z");
    EXPECT_EQ(table->find(addr(hex40('c'))), nullptr);
}

// A known symbol matches a side by the side's address. An unknown symbol is compared with the
// side's row symbol, ignoring case (PEPE matches Pepe). An address descriptor compares addresses.
// With two descriptors, each must match a different side, in either order.
TEST(KnownTables, PairMatching) {
    const std::string tokens_text = kTokensHeader + "WETH," + hex40('1') + ",Wrapped Ether,18,True\n" +
                                    "USDC," + hex40('2') + ",USD Coin,6,True\n";
    const auto tokens = parse_known_tokens(tokens_text);
    ASSERT_TRUE(tokens);
    KnownPoolEntry pool;
    pool.token0 = addr(hex40('1'));
    pool.token0_symbol = "WRONG";  // the known symbol stands for the address, whatever the row says
    pool.token1 = addr(hex40('3'));
    pool.token1_symbol = "Pepe";
    const auto weth = TokenDescriptor::symbol("WETH");
    const auto usdc = TokenDescriptor::symbol("USDC");
    const auto pepe = TokenDescriptor::symbol("PEPE");  // unknown: compared with the row's symbol
    const auto pepe_lower = TokenDescriptor::symbol("pepe");
    const auto by_address = TokenDescriptor::address(addr(hex40('3')));
    const auto wrong = TokenDescriptor::symbol("WRONG");  // unknown, and no side has that symbol but token0's
    struct Case {
        const TokenDescriptor* a;
        const TokenDescriptor* b;
        bool matches;
    };
    // For example, weth with weth fails because only token0 is wrapped ether, and weth with usdc
    // fails because token1's address is not the USDC address.
    const Case cases[] = {
        {&weth, nullptr, true},  {&pepe, nullptr, true},  {&usdc, nullptr, false},  {&weth, &pepe, true},
        {&pepe, &weth, true},    {&weth, &weth, false},   {&pepe_lower, &by_address, false},
        {&weth, &by_address, true}, {&by_address, &pepe_lower, false}, {&wrong, nullptr, true},
        {&weth, &usdc, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Streaming i makes a failure name its case.
        EXPECT_EQ(pool_matches_token_pair(*tokens, pool, *cases[i].a, cases[i].b), cases[i].matches) << i;
    }
    // With B naming the same token as A, a pool whose both sides are that token matches.
    KnownPoolEntry same = pool;
    same.token1 = pool.token0;
    EXPECT_TRUE(pool_matches_token_pair(*tokens, same, weth, &weth));
    // An unknown symbol never matches a side without a symbol.
    KnownPoolEntry bare = pool;
    bare.token1_symbol.reset();
    EXPECT_FALSE(token_matches_descriptor(*tokens, bare.token1, bare.token1_symbol, pepe));
}

// The embedded tables read, once per process.
TEST(KnownTables, EmbeddedTablesBuildOnce) {
    // Each call returns a reference to the same stored result, so the tables are built once and
    // kept.
    const auto& tokens = known_tokens();
    ASSERT_TRUE(tokens) << tokens.error().message();
    EXPECT_EQ(&known_tokens(), &tokens);
    const auto& pools = known_pools();
    ASSERT_TRUE(pools) << pools.error().message();
    EXPECT_EQ(&known_pools(), &pools);
    // These counts pin the embedded data; editing either embedded CSV means updating them.
    EXPECT_EQ(tokens->rows().size(), 928U);
    EXPECT_EQ(pools->size(), 32U);
    // Every row has an address of its own.
    std::set<EthAddr> addresses;
    for (const KnownTokenEntry& row : tokens->rows()) addresses.insert(row.address);
    EXPECT_EQ(addresses.size(), tokens->rows().size());
    const KnownTokenEntry* lit = tokens->by_symbol("LIT");
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(lit->name, "Litentry");
    // The tokens text ends with a newline and the pools text does not, so both endings go through
    // the parsers.
    EXPECT_TRUE(embedded::known_tokens_csv().ends_with('\n'));
    EXPECT_FALSE(embedded::uniswap_v3_pools_csv().ends_with('\n'));
}

// The CREATE2 address of a Uniswap V3 pool.
EthAddr create2_pool_address(const EthAddr& token0, const EthAddr& token1, std::uint32_t fee) {
    // The salt input is three 32-byte words: token0 right-aligned in the first (offset 12), token1
    // in the second (offset 44), and the fee big-endian in the last four bytes.
    std::string salt_input(96, '\0');
    std::copy(token0.bytes().begin(), token0.bytes().end(), salt_input.begin() + 12);
    std::copy(token1.bytes().begin(), token1.bytes().end(), salt_input.begin() + 44);
    // Byte i counted from the low end goes to index 95 - i; fee 3000 = 0x0BB8 puts 0x0B at 94 and
    // 0xB8 at 95.
    for (int i = 0; i < 4; ++i) salt_input[95 - i] = static_cast<char>((fee >> (8 * i)) & 0xFF);
    const auto salt = keccak256(salt_input);
    const auto factory = addr("0x1f98431c8ad98523631ae4a59f267346ea31f984");
    const std::string init_code_hash_hex = "e34f199b19b2b4f47f68442619d555527d244f78a3297ea89325f843f87b8b54";
    // The CREATE2 input is 0xff, then the 20-byte factory address, the 32-byte salt and the
    // 32-byte init code hash, 85 bytes in all.
    std::string input(1, '\xff');
    input.append(reinterpret_cast<const char*>(factory.bytes().data()), 20);
    input.append(reinterpret_cast<const char*>(salt.data()), 32);
    // Turns the 64 hex digits into 32 bytes, two digits at a time.
    for (std::size_t i = 0; i < 64; i += 2) {
        input.push_back(static_cast<char>(std::stoi(init_code_hash_hex.substr(i, 2), nullptr, 16)));
    }
    const auto digest = keccak256(input);
    EthAddr::Bytes out{};
    // The address is the last 20 of the 32 digest bytes.
    std::copy(digest.begin() + 12, digest.end(), out.begin());
    return EthAddr(out);
}

TEST(KnownTables, EmbeddedPoolsAreTheirCreate2Addresses) {
    // Checks the helper on one pair with a known pool before applying it to every entry.
    EXPECT_EQ(create2_pool_address(addr(kUni), addr(kWeth), 3000), addr(kUniWethPool));
    const auto& tokens = known_tokens();
    const auto& pools = known_pools();
    ASSERT_TRUE(tokens && pools);
    for (const KnownPoolEntry& pool : pools->entries()) {
        const std::string name = pool.pool.lower_hex();
        EXPECT_EQ(create2_pool_address(pool.token0, pool.token1, pool.fee), pool.pool) << name;
        EXPECT_LT(pool.token0, pool.token1) << name;
        const KnownTokenEntry* t0 = tokens->by_address(pool.token0);
        const KnownTokenEntry* t1 = tokens->by_address(pool.token1);
        // Every pool token must be in the token table, and its decimals and symbol must agree with
        // the pool row.
        ASSERT_TRUE(t0 != nullptr && t1 != nullptr) << name;
        EXPECT_EQ(t0->decimals, pool.token0_decimals) << name;
        EXPECT_EQ(t1->decimals, pool.token1_decimals) << name;
        EXPECT_EQ(pool.token0_symbol, std::optional<std::string_view>(t0->symbol)) << name;
        EXPECT_EQ(pool.token1_symbol, std::optional<std::string_view>(t1->symbol)) << name;
        // The expected spacing by fee is 100 to 1, 500 to 10 and 3000 to 60, and any other fee
        // gives 200.
        const std::int64_t spacing = pool.fee == 100 ? 1 : pool.fee == 500 ? 10 : pool.fee == 3000 ? 60 : 200;
        EXPECT_EQ(pool.tick_spacing, spacing) << name;
    }
    const KnownPoolEntry* first = pools->find(addr(kUniWethPool));
    ASSERT_NE(first, nullptr);
    // Entries keep row order, so this pool's row comes first in the embedded text.
    EXPECT_EQ(&pools->entries()[0], first);
    EXPECT_EQ(first->date.rfc3339(), "2021-05-04T19:52:36Z");
    EXPECT_EQ(first->block_number, 12369739U);
}

}  // namespace
}  // namespace kelvara::market_data::rows
