// The written forms of the arbitrager, its pool entries and their nested records, and the
// request template.
#include <gtest/gtest.h>

#include "arb_support.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/engine/registries.hpp"

using namespace arb_test;
using kelvara::record::Value;

namespace {

// Every optional key is filled here. The key order matters: the round trip compares the written
// JSON with this text character for character.
const std::string kPoolFull =
    R"({"address":"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640","fee_tier":500,"token0":"USDC","token1":"WETH",)"
    R"("decimals0":6,"decimals1":18,"block_number":12376729,"initial_balance":{"amount":"1.5","unit":"token1"}})";
// Both optional fields are written as null, in the same key order as kPoolFull.
// SequenceShapesAndAbsentOptionals expects a pool read without those keys to write exactly this
// text.
const std::string kPoolBare =
    R"({"address":"0x0000000000000000000000000000000000000001","fee_tier":3000,"token0":"WETH","token1":"USDC",)"
    R"("decimals0":18,"decimals1":6,"block_number":null,"initial_balance":null})";
// The full pool comes first and the bare one second, so one arbitrager round trip covers both
// present and absent optionals.
const std::string kArb = R"({"id":"arb","pools":[)" + kPoolFull + "," + kPoolBare + R"(],"interval":5})";

// A JSON syntax failure becomes std::runtime_error, not ReadError. read_error does not catch it,
// so a malformed case text ends the test with an exception instead of yielding a message.
Value parse(std::string_view text) {
    auto v = kelvara::record::parse_json(text);
    if (!v) throw std::runtime_error(v.error().message());
    return *v;
}

UniswapV3Arbitrager read_arb(std::string_view text) { return UniswapV3Arbitrager::from_value(parse(text)); }

// Reads the text as a single pool when `pool` is true, otherwise as an arbitrager. It returns the
// ReadError's message, or "no error" when reading succeeds, so a case expected to fail then fails
// its contains check.
std::string read_error(std::string_view text, bool pool) {
    try {
        if (pool) {
            UniswapV3Pool::from_value(parse(text));
        } else {
            read_arb(text);
        }
    } catch (const kelvara::record::ReadError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace

// Registration must come before write_registered and generator_registry().read, which resolve the
// tagged form through the registry.
TEST(ArbitragerRecords, RoundTripsThroughJsonMessagePackAndTheRegistry) {
    register_all();
    const UniswapV3Arbitrager arb = read_arb(kArb);
    // The written text is the one read: keys in order, optional fields written as null.
    EXPECT_EQ(kelvara::record::to_json_string(arb.to_value()), kArb);
    ASSERT_EQ(arb.pools.size(), 2u);
    EXPECT_EQ(arb.pools[0].block_number, kelvara::types::BlockNumber{12376729});
    ASSERT_TRUE(arb.pools[0].initial_balance);
    EXPECT_EQ(arb.pools[0].initial_balance->unit, BalanceUnit::Token1);
    EXPECT_FALSE(arb.pools[1].block_number);
    EXPECT_FALSE(arb.pools[1].initial_balance);

    // MessagePack: the address becomes 20 raw bytes and reads back.
    const auto bytes = kelvara::record::to_msgpack(arb.to_value());
    // Writing the MessagePack read-back as JSON must give kArb again, so the byte form loses no
    // field, order or null.
    const auto back = UniswapV3Arbitrager::from_value(*kelvara::record::parse_msgpack(bytes));
    EXPECT_EQ(kelvara::record::to_json_string(back.to_value()), kArb);

    // Through the generator registry, in its tagged form.
    const Value tagged = kelvara::sim::write_registered(arb);
    // The tagged form wraps the untagged record in a one-key map named after the type.
    EXPECT_EQ(kelvara::record::to_json_string(tagged), R"({"UniswapV3Arbitrager":)" + kArb + "}");
    auto generic = kelvara::sim::generator_registry().read(tagged);
    // The registry hands back a generic generator. Matching its debug text against the original
    // shows every field survived, not just the id.
    EXPECT_EQ(generic->debug_text(), arb.debug_text());
    EXPECT_EQ(generic->id().view(), "arb");
}

TEST(ArbitragerRecords, SequenceShapesAndAbsentOptionals) {
    // A pool as the sequence of its eight values; a map without the optional keys reads them as none.
    const auto seq = UniswapV3Pool::from_value(
        parse(R"(["0x0000000000000000000000000000000000000001",3000,"WETH","USDC",18,6,7,["2","token0"]])"));
    // Sequence order is: address, fee_tier, token0, token1, decimals0, decimals1, block_number,
    // initial_balance. The balance is itself [amount, unit].
    EXPECT_EQ(seq.block_number, kelvara::types::BlockNumber{7});
    EXPECT_EQ(seq.initial_balance->amount, dec("2"));
    // The keys come out of order, the optional keys are missing and an unknown "other" key is
    // present. The pool still reads, and writes back in field order with nulls.
    const auto bare = UniswapV3Pool::from_value(parse(
        R"({"token1":"USDC","address":"0x0000000000000000000000000000000000000001","fee_tier":3000,"token0":"WETH",)"
        R"("decimals0":18,"decimals1":6,"other":[1,2]})"));
    EXPECT_EQ(kelvara::record::to_json_string(bare.to_value()), kPoolBare);
    // An arbitrager as the sequence [id, pools, interval]. 18446744073709551615 is 2^64 − 1, the
    // largest u64, and it must read without loss.
    const auto arb = read_arb(R"(["arb",[],18446744073709551615])");
    EXPECT_EQ(arb.interval, 18446744073709551615ULL);
}

TEST(ArbitragerRecords, ReadingFailuresCarryTheFrameworkTexts) {
    struct Case {
        std::string text;
        bool pool;
        std::string message;
    };
    const std::string addr = R"("address":"0x0000000000000000000000000000000000000001")";
    const std::string rest = R"("fee_tier":3000,"token0":"WETH","token1":"USDC","decimals0":18,"decimals1":6)";
    const std::vector<Case> cases = {
        {R"({"fee_tier":3000,"token1":"USDC","decimals0":18,"decimals1":6})", true, "missing field `address`"},
        {R"(["0x0000000000000000000000000000000000000001",3000,"WETH","USDC",18,6,null])", true,
         "invalid length 7, expected struct UniswapV3Pool with 8 elements"},
        {"{" + addr + "," + rest + R"(,"fee_tier":500})", true, "duplicate field `fee_tier`"},
        {"{" + addr + "," + rest + R"(,"initial_balance":{"amount":"1","unit":"Token0"}})", true,
         "unknown variant `Token0`, expected `token0` or `token1`"},
        {"{" + addr + "," + rest + R"(,"initial_balance":["1"]})", true,
         "invalid length 1, expected struct UniswapV3InitialBalance with 2 elements"},
        {"{" + addr + R"(,"fee_tier":3000,"token0":"WETH","token1":"USDC","decimals0":256,"decimals1":6})", true,
         "invalid value: integer `256`, expected u8"},
        {R"({"id":"arb","pools":[]})", false, "missing field `interval`"},
        {R"(["arb",[]])", false, "invalid length 2, expected struct UniswapV3Arbitrager with 3 elements"},
        {R"({"id":"not valid!","pools":[],"interval":1})", false, "does not match pattern"},
        // An interval of 0 would ask for the block being processed, for ever.
        {R"({"id":"arb","pools":[],"interval":0})", false, "interval must be at least 1 block at line 1 column 35"},
        {R"(["arb",[],0])", false, "interval must be at least 1 block"},
        {R"({"id":"arb","pools":[],"interval":-1})", false, "invalid value: integer `-1`, expected u64"},
    };
    for (const Case& c : cases) EXPECT_PRED2(contains, read_error(c.text, c.pool), c.message) << c.text;

    // Keys that are not fields are skipped: "metric_cache" included.
    const auto arb = read_arb(R"({"metric_cache":[[1,2,3]],"id":"arb","pools":[],"interval":1,"x":null})");
    EXPECT_TRUE(arb.metric_cache.empty());
}

TEST(ArbitragerRecords, DebugForms) {
    // A single-pool arbitrager keeps the expected debug text short.
    const UniswapV3Arbitrager arb = read_arb(R"({"id":"arb","pools":[)" + kPoolFull + R"(],"interval":5})");
    EXPECT_EQ(arb.debug_text(),
              "UniswapV3Arbitrager { id: Identifier(SharedText(\"arb\")), pools: [UniswapV3Pool { address: Asset { "
              "address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 }, fee_tier: UniswapV3FeeTier(500), token0: "
              "TokenSymbol(SharedText(\"USDC\")), token1: TokenSymbol(SharedText(\"WETH\")), decimals0: 6, decimals1: "
              "18, block_number: Some(BlockNumber(12376729)), initial_balance: Some(UniswapV3InitialBalance { amount: "
              "Normal(1.5), unit: Token1 }) }], interval: 5, metric_cache: [] }");
    // The id is built from token0, token1 and fee_tier in record order: USDC, WETH, 500 gives
    // "univ3_USDC_WETH_500".
    EXPECT_EQ(uniswap_v3_pool_protocol_id(arb.pools[0]), "univ3_USDC_WETH_500");
}

TEST(RequestTemplate, FillsTheFieldsItFixesAndTheDefaults) {
    register_all();
    // One fixed swap is shared by both cases, so the payload check compares against the same
    // action.
    const RawUniswapV3Action swap = RawSwap{std::nullopt, true, I256(5), U160(7)};
    struct Case {
        std::optional<double> order;
        std::optional<EthAddr> sender;
    };
    const EthAddr someone = *EthAddr::from_hex("0x00000000000000000000000000000000000000aa");
    // There are two cases: the template left at its defaults, and both order and sender
    // overridden.
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{2.5, someone}}) {
        // A fresh template each time, so values set in the first case cannot leak into the second.
        TxRequestTemplate t = tx_request_template_new(pid("univ3_WETH_USDC_3000"), SharedText("replay"));
        EXPECT_FALSE(t.order);
        EXPECT_FALSE(t.sender);
        t.order = c.order;
        t.sender = c.sender;
        const kelvara::sim::TxRequest r = tx_request_from_template(t, swap);
        EXPECT_EQ(r.protocol, pid("univ3_WETH_USDC_3000"));
        EXPECT_EQ(r.source.view(), "replay");
        // With no sender, the request's sender is derived from the source text "replay". An unset
        // order becomes 0.0.
        EXPECT_EQ(r.sender, c.sender.value_or(kelvara::sim::address_from_text("replay")));
        EXPECT_EQ(r.order, c.order.value_or(0.0));
        EXPECT_FALSE(r.system_origin);
        // The payload must be a RawActionPayload carrying the swap unchanged. Checking for null
        // first keeps the next line from dereferencing a wrong type.
        ASSERT_NE(r.payload->as<RawActionPayload>(), nullptr);
        EXPECT_EQ(r.payload->as<RawActionPayload>()->action, swap);
    }
}
