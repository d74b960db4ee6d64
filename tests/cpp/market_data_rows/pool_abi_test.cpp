/*
 * Checks the pool-call decoder against its embedded ABI. The ABI text is parsed once into a cached
 * result that holds the function list and exactly four supported selectors. decode_pool_call
 * matches the first four bytes of call data against those selectors, then reads fixed 32-byte
 * argument words. The helpers build call data from hex text, a selector followed by words padded
 * on the left to 64 hex digits, and decoded reduces each outcome to one comparable string. Further
 * tests cover the ABI reader's error texts, the rule that exactly four pool functions exist,
 * call-kind text round trips, address padding and the block row's timestamp conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "record/json.hpp"
#include "support/invariant.hpp"
#include "market_data/rows/pool_abi.hpp"

namespace kelvara::market_data::rows {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two lowercase hex digits, so a four-byte selector prints as eight characters
// that compare directly with the literals below.
std::string hex(const Selector& s) {
    std::string out;
    for (auto b : s) out += fmt::format("{:02x}", b);
    return out;
}

Bytes from_hex(std::string_view text) {
    Bytes out;
    // Reads two characters per byte and drops a final odd character. std::stoi with base 16 takes
    // either case, so "A34123A8" below yields the same bytes as its lowercase spelling.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A word: `tail` (hex) right-aligned, the rest filled with `fill`.
std::string word(std::string_view tail, char fill = '0') { return std::string(64 - tail.size(), fill) + std::string(tail); }

// The selector and the words are joined as text before conversion. An empty word list gives call
// data that is the selector alone, four bytes long.
Bytes call(std::string_view selector, std::initializer_list<std::string> words) {
    std::string text(selector);
    for (const auto& w : words) text += w;
    return from_hex(text);
}

// The argument object as compact JSON, or the error's message.
std::string decoded(const Bytes& input) {
    auto d = decode_pool_call(input);
    if (!d) return d.error().message();
    // The name and the arguments' compact JSON are joined by a space, so one string checks both
    // which function matched and every decoded value.
    return std::string(d->function->name) + " " + record::to_json_string(d->arguments);
}

TEST(PoolAbi, EmbeddedAbiAndSelectors) {
    // The accessor returns a result by reference. The ASSERT stops the test before abi-> is used
    // on an error.
    const auto& abi = uniswap_v3_pool_abi();
    ASSERT_TRUE(abi) << abi.error().message();
    EXPECT_EQ(&uniswap_v3_pool_abi(), &abi);  // parsed once
    EXPECT_EQ(abi->abi.functions().size(), 26U);
    EXPECT_EQ(uniswap_v3_pool_abi_text().size(), 25681U);
    std::vector<std::string> selectors;
    for (const auto& s : abi->selectors) selectors.push_back(hex(s));
    // The DecodeEdges length table pairs these with burn, collect, mint and swap. The stored
    // selectors therefore follow the same name order as the functions.
    EXPECT_EQ(selectors, (std::vector<std::string>{"a34123a7", "4f1eb3d8", "3c8a7d8d", "128acb08"}));
    // pool_function accepts the full ABI and yields four entries, one for each selector above.
    EXPECT_EQ(pool_function(abi->abi).size(), 4U);
    // Functions by name in byte order: "burn" < "collect" < ... < "token1".
    EXPECT_EQ(abi->abi.functions().front().signature, "burn(int24,int24,uint128)");
    EXPECT_EQ(abi->abi.functions().back().name, "token1");
    std::vector<std::string> signatures;
    for (const auto& f : abi->abi.functions()) signatures.push_back(f.signature);
    // Signatures list parameter types only, with no names or spaces. Dynamic types such as bytes
    // and uint32[] appear as written.
    EXPECT_NE(std::find(signatures.begin(), signatures.end(), "swap(address,bool,int256,uint160,bytes)"), signatures.end());
    EXPECT_NE(std::find(signatures.begin(), signatures.end(), "mint(address,int24,int24,uint128,bytes)"), signatures.end());
    EXPECT_NE(std::find(signatures.begin(), signatures.end(), "collect(address,int24,int24,uint128,uint128)"),
              signatures.end());
    EXPECT_NE(std::find(signatures.begin(), signatures.end(), "observe(uint32[])"), signatures.end());
}

TEST(PoolAbi, AbiReaderFailures) {
    // Each reader failure comes back as an error result with a fixed message, not as a throw. The
    // three inputs are malformed JSON, a top level that is not an array, and an entry at index 0
    // that lacks "type".
    EXPECT_EQ(PoolAbi::parse("[").error().message(), "EOF while parsing a list at line 1 column 1");
    EXPECT_EQ(PoolAbi::parse("{}").error().message(), "the ABI is not a JSON array");
    EXPECT_EQ(PoolAbi::parse(R"([{"name": "x"}])").error().message(), "ABI entry 0 has no type");
    // Events named like pool calls are no functions; three pool functions break the invariant.
    const auto three = PoolAbi::parse(
        R"([{"type": "function", "name": "mint", "inputs": []}, {"type": "function", "name": "burn", "inputs": []},
            {"type": "event", "name": "swap", "inputs": []}, {"type": "function", "name": "collect", "inputs": []}])");
    ASSERT_TRUE(three);
    // The reader keeps only entries typed as functions, so the swap entry is dropped and mint,
    // burn and collect remain.
    EXPECT_EQ(three->functions().size(), 3U);
    // A wrong count is reported as an InvariantViolation exception from pool_function, not as an
    // error result like the reader failures above.
    EXPECT_THROW(pool_function(*three), InvariantViolation);
}

TEST(PoolAbi, SelectorCountOtherThanFourIsABrokenInvariant) {
    const auto two = PoolAbi::parse(
        R"([{"type": "function", "name": "mint", "inputs": [{"type": "address"}]},
            {"type": "function", "name": "burn", "inputs": []}])");
    ASSERT_TRUE(two);
    // Two functions fail the same way even when one of them has inputs: a count below four throws
    // just as three does.
    EXPECT_THROW(pool_function(*two), InvariantViolation);
}

TEST(PoolAbi, CallKinds) {
    for (auto kind : {UniswapV3PoolCallKind::Mint, UniswapV3PoolCallKind::Burn, UniswapV3PoolCallKind::Swap,
                      UniswapV3PoolCallKind::Collect}) {
        // Each of the four kinds survives to_text and back, so the two conversions agree on every
        // name.
        EXPECT_EQ(pool_call_kind_from_text(to_text(kind)), kind);
    }
    for (std::string_view text : {"Mint", "MINT", "", "flash", "mint "}) {
        // Matching is exact and case-sensitive. A capitalized or uppercase name, an empty text, a
        // function outside the four and a trailing space all give the same message.
        EXPECT_EQ(pool_call_kind_from_text(text).error().message(), "Matching variant not found") << text;
    }
}

TEST(PoolAbi, DecodeEdges) {
    // The tail mixes cases and the upper 12 bytes are filled with e. The swap results show only
    // the low 20 bytes, in lowercase, so the fill is ignored.
    const std::string recipient = word("AbCdEf0123456789aBcDeF0123456789AbCdEf01", 'e');
    const std::string addr_word = word("abcdef0123456789abcdef0123456789abcdef01");
    // Only the low three bytes are ff; the upper 29 bytes are zero.
    const std::string minus_one = word("ffffff");
    // Thirty-two f digits fill the low 16 bytes with ones, which is 2^128 - 1 as an unsigned
    // value.
    const std::string max128 = word(std::string(32, 'f'));
    struct Case {
        Bytes input;
        std::string expected;
    };
    // Worked values: fff27618 filled with f is -887272, 0d89e8 is 887272 and 3e8 is 1000.
    // word("5", 'f') has low 16 bytes ff..f5, which is 2^128 - 11. word("fe", 'f') is 32 bytes
    // ff..fe, which is -2 as int256. A 7 followed by 63 f digits is 2^255 - 1. An all-f word read
    // as uint160 keeps its low 20 bytes, 2^160 - 1. ffffc4 is -60 and 3c is 60. The short-input
    // rows show that the selector is matched before the per-function length is checked: 99 zero
    // bytes fail on the unknown selector, not on length.
    const Case cases[] = {
        // mint with its dynamic `data` argument after the four words: only the four are decoded.
        {call("3c8a7d8d", {addr_word, word("fff27618", 'f'), word("0d89e8"), word("3e8"), word("a0"), word("3"),
                           word("abcdef")}),
         R"(mint {"recipient":"0xabcdef0123456789abcdef0123456789abcdef01","tickLower":"-887272","tickUpper":"887272","amount":"1000"})"},
        // An int24 word with zero upper bytes reads like the sign-extended one; 80 00 00 is the minimum.
        {call("a34123a7", {minus_one, word("ffffff", 'f'), word("1")}),
         R"(burn {"tickLower":"-1","tickUpper":"-1","amount":"1"})"},
        {call("a34123a7", {word("800000"), word("7fffff"), max128}),
         R"(burn {"tickLower":"-8388608","tickUpper":"8388607","amount":"340282366920938463463374607431768211455"})"},
        // Upper bytes of a uint128 word are ignored.
        {call("a34123a7", {word("0"), word("0"), word("5", 'f')}),
         R"(burn {"tickLower":"0","tickUpper":"0","amount":"340282366920938463463374607431768211445"})"},
        // zeroForOne holding 2 is true, a JSON boolean; an int256 reads all 32 bytes.
        {call("128acb08", {recipient, word("2"), word("fe", 'f'), word("1000276a4")}),
         R"(swap {"recipient":"0xabcdef0123456789abcdef0123456789abcdef01","zeroForOne":true,"amountSpecified":"-2","sqrtPriceLimitX96":"4295128740"})"},
        {call("128acb08", {recipient, word("0"), word("7" + std::string(63, 'f')), word(std::string(40, 'f'), 'f')}),
         R"(swap {"recipient":"0xabcdef0123456789abcdef0123456789abcdef01","zeroForOne":false,"amountSpecified":"57896044618658097711785492504343953926634992332820282019728792003956564819967","sqrtPriceLimitX96":"1461501637330902918203684832716283019655932542975"})"},
        {call("4f1eb3d8", {addr_word, word("ffffc4", 'f'), word("3c"), max128, word("0")}),
         R"(collect {"recipient":"0xabcdef0123456789abcdef0123456789abcdef01","tickLower":"-60","tickUpper":"60","amount0Requested":"340282366920938463463374607431768211455","amount1Requested":"0"})"},
        // Selectors of other pool functions and of no function.
        {call("490e6cbc", {word("0"), word("0"), word("0"), word("0")}), "Function flash not supported"},
        {call("f637731d", {word("0")}), "Function initialize not supported"},
        {call("12345678", {}), "Cannot match function selector 0x12345678"},
        {call("A34123A8", {}), "Cannot match function selector 0xa34123a8"},
        // Short input is an error, never a read past the end.
        {{}, "call data of 0 bytes is too short: the function selector needs 4"},
        {from_hex("a34123"), "call data of 3 bytes is too short: the function selector needs 4"},
        {from_hex("a34123a7"), "call data of 4 bytes is too short: burn needs 100"},
        {Bytes(99, 0), "Cannot match function selector 0x00000000"},
    };
    // Unknown selectors print in lowercase whatever the input case. Selectors that the ABI holds
    // outside the four supported calls, such as flash and initialize, are named in the error
    // instead.
    for (const Case& c : cases) EXPECT_EQ(decoded(c.input), c.expected);
    // Exactly the minimum lengths decode; one byte fewer does not.
    const struct {
        std::string_view selector;
        std::string_view name;
        std::size_t min;
    } lengths[] = {{"3c8a7d8d", "mint", 132}, {"a34123a7", "burn", 100}, {"128acb08", "swap", 132},
                   {"4f1eb3d8", "collect", 164}};
    // Each minimum is the four selector bytes plus 32 per static argument: burn 4 + 3·32 = 100,
    // mint and swap 4 + 4·32 = 132, collect 4 + 5·32 = 164. Mint's dynamic data is not required to
    // be present.
    for (const auto& l : lengths) {
        Bytes input = from_hex(l.selector);
        // Zero padding alone is enough to decode, since a zero word is a valid value for every
        // argument type here.
        input.resize(l.min, 0);
        EXPECT_TRUE(decode_pool_call(input)) << l.name;
        input.pop_back();
        // One byte short gives the length error, which names the function, the size given and the
        // size needed.
        EXPECT_EQ(decode_pool_call(input).error().message(),
                  fmt::format("call data of {} bytes is too short: {} needs {}", l.min - 1, l.name, l.min));
    }
}

TEST(PoolAbi, AddressFromBigEndianBytes) {
    // Inputs shorter than 20 bytes are right-aligned with zero bytes on the left. No bytes gives
    // the zero address, and 19 bytes of ab gain one leading 00. More than 20 bytes is an error.
    EXPECT_EQ(address_from_be_bytes({})->lower_hex(), "0x" + std::string(40, '0'));
    std::string nineteen_ab;
    for (int i = 0; i < 19; ++i) nineteen_ab += "ab";
    EXPECT_EQ(address_from_be_bytes(Bytes(19, 0xab))->lower_hex(), "0x00" + nineteen_ab);
    EXPECT_EQ(address_from_be_bytes(Bytes(21, 1)).error().message(), "input string has an invalid number of bytes");
}

TEST(PoolAbi, BlockRowOfABlockMessage) {
    // 4294967295 is the largest u32. It converts to a date in 2106 rather than a negative time, so
    // the seconds are taken as unsigned; the block number passes through unchanged.
    const types::BlockInfo row = timestamp_to_datetime(5, 4294967295U);
    EXPECT_EQ(row.number, 5U);
    EXPECT_EQ(row.timestamp.rfc3339(), "2106-02-07T06:28:15Z");
}

}  // namespace
}  // namespace kelvara::market_data::rows
