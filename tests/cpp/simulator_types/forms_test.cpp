// Written and read forms of the foundation types, from JSON and YAML alike.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "record/read.hpp"
#include "record/yaml.hpp"
#include "simulator_types/forms.hpp"

using namespace kelvara;
using namespace kelvara::types;
using record::read_json;
using record::read_yaml;

namespace {

// Returns "<ok>" when the read succeeds, so a case that wrongly passes shows up as an unequal
// string instead of reaching error() on a success.
template <class T>
std::string json_error(std::string_view text) {
    auto r = read_json<T>(text);
    return r ? std::string("<ok>") : r.error().message();
}
template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    return r ? std::string("<ok>") : r.error().message();
}

}  // namespace

// Every expected message ends with where reading stopped. JSON gives the column just past the
// value, so the 8 characters of "9lives" with its quotes give column 8, while YAML points at
// column 1, where the scalar starts.
TEST(SimulatorTypesForms, ReadingErrors) {
    const std::string ident = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"9lives\")\n";
    struct Case {
        std::string json;
        std::string json_error;
        std::string yaml;
        std::string yaml_error;
    };
    // Identifier
    std::vector<Case> cases{
        {R"("9lives")", ident + " at line 1 column 8", "'9lives'", ident + " at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1", "5",
         "invalid type: integer `5`, expected a string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_error<Identifier>(c.json), c.json_error);
        EXPECT_EQ(yaml_error<Identifier>(c.yaml), c.yaml_error);
    }
    // Column 9 is just past the nine characters of the quoted pair, so pair rules report after the
    // whole string, not at the failing side.
    EXPECT_EQ(json_error<TokenSymbolPair>(R"("ETH/ETH")"), "Tokens in token pair ETH/ETH cannot be the same at line 1 column 9");
    EXPECT_EQ(json_error<TokenSymbolPair>(R"("ETHUSDC")"), "ETHUSDC is not a valid token pair at line 1 column 9");
    EXPECT_EQ(json_error<IdentifierOrAddr>(R"("0x12")"),
              "The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$) at line 1 column 6");
    // A quoted number is refused as the wrong type, and -1 as an out-of-range value.
    EXPECT_EQ(json_error<BlockNumber>(R"("12")"), "invalid type: string \"12\", expected tuple struct BlockNumber at line 1 column 4");
    EXPECT_EQ(json_error<BlockNumber>("-1"), "invalid value: integer `-1`, expected tuple struct BlockNumber at line 1 column 2");
    // 2^64 is one past the largest unsigned 64-bit value, so the JSON reader takes it as a
    // floating point number, shown rounded. Column 20 is just past its twenty digits.
    EXPECT_EQ(json_error<BlockNumber>("18446744073709551616"),
              "invalid type: floating point `18446744073709552000.0`, expected tuple struct BlockNumber at line 1 column 20");
    // Addresses: the hexadecimal reader's texts, checked in order.
    const std::string digits39(39, 'a');
    // The list is 4n+1 characters long: n three-digit values, n-1 commas and two brackets. So 19
    // values end at column 77.
    const auto bytes_list = [](int n) {  // "[170,170,…]": n byte values of three digits
        std::string list = "[";
        for (int i = 0; i < n; ++i) list.append(i ? ",170" : "170");
        return list + "]";
    };
    struct AddrCase {
        std::string json;
        std::string error;
    };
    // Columns count the quotes: "0x" plus 39 digits in quotes is 43 characters. The odd digit
    // count is reported before the length, and an upper-case "0X" with 40 digits is refused for
    // its length, not for the X. In the case with "g", it is digit index 5 after the prefix, and
    // the closing quote lands at 1+2+40+1 = 44.
    const AddrCase addr_cases[] = {
        {"true",
         "invalid type: boolean `true`, expected 20 bytes, represented as a hex string of length 40, an array of u8, "
         "or raw bytes at line 1 column 4"},
        {"\"0x" + digits39 + "\"", "Odd number of digits at line 1 column 43"},
        {"\"0X" + digits39 + "a\"", "Invalid string length at line 1 column 44"},
        {"\"0xaaaaag" + std::string(34, 'a') + "\"", "Invalid character 'g' at position 5 at line 1 column 44"},
        // A list of byte values that ends early is refused at its closing bracket, a longer one at its
        // 21st element, counted 21: where reading stops. A faulty byte before either comes first.
        {"[1,2]", "invalid length 2, expected exactly 20 bytes at line 1 column 5"},
        {"[]", "invalid length 0, expected exactly 20 bytes at line 1 column 2"},
        {bytes_list(19), "invalid length 19, expected exactly 20 bytes at line 1 column 77"},
        {bytes_list(21), "invalid length 21, expected exactly 20 bytes at line 1 column 84"},
        {bytes_list(25), "invalid length 21, expected exactly 20 bytes at line 1 column 84"},
        {"[1,\"x\"]", "invalid type: string \"x\", expected u8 at line 1 column 6"},
        {"[1,256," + bytes_list(25).substr(1), "invalid value: integer `256`, expected u8 at line 1 column 6"},
    };
    // For the longer lists, reading stops at the 21st value, which ends at 1 + 21·3 + 20 = 84, so
    // 21 and 25 values give the same message. The 256 case fails at column 6 although many values
    // follow.
    for (const auto& c : addr_cases) EXPECT_EQ(json_error<types::EthAddr>(c.json), c.error) << c.json;
    // Decoding an already built byte value skips the text readers, so 19 raw bytes fail with the
    // array conversion's message and no position.
    auto short_bytes = record::try_decode<types::EthAddr>(record::Value::bytes(record::Value::Bytes(19, 1)));
    ASSERT_FALSE(short_bytes);
    EXPECT_EQ(short_bytes.error().message(), "could not convert slice to array");
    // An empty symbol fails the pattern and is quoted as ""; column 2 is just past the two quote
    // marks.
    EXPECT_EQ(json_error<TokenSymbol>(R"("")"), "[0]: does not match pattern /^[^/]+$/ (found \"\")\n at line 1 column 2");
}

TEST(SimulatorTypesForms, RoundTrips) {
    const std::string quoted = "\"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\"";
    auto addr = read_json<types::EthAddr>(quoted);
    ASSERT_TRUE(addr);
    // Written in lower case even when read from mixed case.
    EXPECT_EQ(record::to_json_string(to_value(*addr)), "\"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed\"");
    EXPECT_EQ(*read_json<types::EthAddr>(record::to_json_string(to_value(*addr))), *addr);
    // A list of 20 byte values is read too.
    std::string list = "[";
    for (int i = 0; i < 20; ++i) {
        if (i) list += ',';
        // Each of the 20 bytes is written in decimal, the form the reader takes as an array of u8.
        list += std::to_string(addr->bytes()[i]);
    }
    EXPECT_EQ(*read_json<types::EthAddr>(list + "]"), *addr);

    auto pair = read_yaml<TokenSymbolPair>("ETH/USDC");
    ASSERT_TRUE(pair);
    EXPECT_EQ(record::to_json_string(to_value(*pair)), "\"ETH/USDC\"");
    // Read as IdentifierOrAddr, the same text is written back in its original mixed case, unlike
    // the lower-case form EthAddr writes.
    auto proto = read_json<IdentifierOrAddr>(quoted);
    ASSERT_TRUE(proto);
    EXPECT_EQ(record::to_json_string(to_value(*proto)), quoted);  // kept as given
    EXPECT_EQ(record::to_json_string(to_value(*read_json<BlockNumber>("17"))), "17");

    // Map keys: a map keyed by identifiers reads and writes the same strings.
    auto m = read_json<std::map<Identifier, std::uint64_t>>(R"({"b":2,"a":1})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->begin()->first.view(), "a");
    auto bad = read_json<std::map<Identifier, std::uint64_t>>(R"({"1b":2})");
    ASSERT_FALSE(bad);
    // text() holds the report without a reading position, and text_without_found also drops the
    // quoted key.
    EXPECT_EQ(bad.error().text(), "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1b\")\n");
    EXPECT_EQ(bad.error().text_without_found(), "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n");
}

TEST(SimulatorTypesForms, AddressesInMessagePackAreTwentyRawBytes) {
    const auto addr = *types::EthAddr::from_hex("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    const std::vector<std::uint8_t> raw(addr.bytes().begin(), addr.bytes().end());
    auto bin = [](const std::vector<std::uint8_t>& bytes) {
        // MessagePack bin 8: the 0xc4 marker, one length byte, then the bytes; 20 fits in that
        // length byte.
        std::vector<std::uint8_t> out{0xc4, static_cast<std::uint8_t>(bytes.size())};
        for (auto b : bytes) out.push_back(b);
        return out;
    };
    // Alone, as a map key and as a member value: bin 8 of the 20 bytes; JSON keeps the text.
    EXPECT_EQ(record::to_msgpack(to_value(addr)), bin(raw));
    record::Value record = record::Value::map();
    record.insert(to_value(addr), to_value(addr));
    // 0x81 is a one-entry MessagePack map. The key and value follow as two identical bin 8 blocks
    // of 22 bytes each.
    std::vector<std::uint8_t> expected{0x81};
    for (int i = 0; i < 2; ++i) {
        for (auto b : bin(raw)) expected.push_back(b);
    }
    EXPECT_EQ(record::to_msgpack(record), expected);
    // JSON keys are text only, so both sides are written as lower-case hex strings.
    EXPECT_EQ(record::to_json_string(record),
              R"({"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed":"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"})");

    // Read from MessagePack: the 20 bytes, the hexadecimal text, or an array of 20 byte values.
    std::vector<std::uint8_t> as_text{0xd9, 42};
    for (char c : addr.checksummed()) as_text.push_back(static_cast<std::uint8_t>(c));
    // MessagePack array 16 marker with a two-byte count of 20. Values 0x80 and above need the 0xcc
    // uint 8 marker; smaller ones are written as themselves.
    std::vector<std::uint8_t> as_list{0xdc, 0x00, 20};
    for (auto b : raw) {
        if (b >= 0x80) as_list.push_back(0xcc);
        as_list.push_back(b);
    }
    for (const auto& bytes : {bin(raw), as_text, as_list}) {
        auto tree = record::parse_msgpack(bytes);
        ASSERT_TRUE(tree);
        EXPECT_EQ(record::decode<types::EthAddr>(*tree), addr);
    }
    // A written text standing for bytes must spell them.
    record::Value odd = record::Value::string("0xabc");
    // Once marked as hex bytes, the string must be written as bytes, and three digits cannot make
    // whole bytes, so writing throws.
    odd.mark_hex_bytes();
    EXPECT_THROW(record::to_msgpack(odd), std::invalid_argument);
}

TEST(SimulatorTypesForms, BytesHoldingUtf8AreText) {
    std::string s = "pool";
    // Raw bytes that are valid UTF-8 decode into text types; invalid bytes are reported by the
    // index where they start, here 0.
    auto ok = record::decode<Identifier>(record::Value::bytes({s.begin(), s.end()}));
    EXPECT_EQ(ok.view(), "pool");
    auto bad = record::try_decode<Identifier>(record::Value::bytes({0xff, 0x61}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid utf-8 sequence from index 0");
}
