// Recorded pool calls into raw actions and requests: who each call acts for, the decoded values and
// the reader's refusals.
#include <gtest/gtest.h>

#include "history/univ3_replay/replay.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "record/json.hpp"
#include "simulator/address_book/address_book.hpp"

namespace {

using namespace kelvara;
using namespace kelvara::univ3;
using namespace kelvara::history::univ3_replay;

// Every row built by row() is sent from kCaller, so a burn or collect, which names no acting
// recipient, is expected to act for this address.
const EthAddr kCaller = *EthAddr::from_hex("0x1111111111111111111111111111111111111111");
const EthAddr kRecipient = *EthAddr::from_hex("0x2222222222222222222222222222222222222222");

// Builds a recorded call at block 7 and trace index 3 unless given; the data text must parse,
// since the parse result is dereferenced without a check.
PoolCallRow row(std::string name, std::string_view data, std::uint64_t block = 7, std::uint32_t trace = 3) {
    PoolCallRow r;
    r.block_number = block;
    r.trace_index = trace;
    r.call_name = std::move(name);
    r.from = kCaller;
    r.data = *record::parse_json(data);
    return r;
}

const std::string kRecipientText = "\"0x2222222222222222222222222222222222222222\"";

// The acting address depends on the call kind: mint and swap act for their recipient, burn and
// collect for the caller. A mint without a recipient acts for the address the address book derives
// from "--unknown--". "Mint" and "Swap" decode like their lower-case names, and amounts are read
// from JSON strings or numbers alike.
TEST(Replay, EachCallActsForItsOwnerOnChain) {
    const EthAddr unknown = sim::address_from_text("--unknown--");
    struct Case {
        std::string name;
        std::string data;
        RawUniswapV3Action want;
    };
    // The collect's amount0Requested is the decimal text of the largest U128, matched against
    // ~U128{0}, so decimal strings are read up to the full 128 bits.
    const std::vector<Case> cases{
        {"mint", R"({"recipient":)" + kRecipientText + R"(,"tickLower":-887220,"tickUpper":60,"amount":"1000"})",
         RawMint{kRecipient, {-887220, 60}, 1000, std::nullopt}},
        {"Mint", R"({"tickLower":-60,"tickUpper":60,"amount":5})", RawMint{unknown, {-60, 60}, 5, std::nullopt}},
        // A burn names no recipient: it acts for the caller, who owns the position.
        {"burn", R"({"tickLower":-60,"tickUpper":60,"amount":"77"})", RawBurn{kCaller, {-60, 60}, 77}},
        // A collect's recipient only receives the tokens: the caller's position is collected.
        {"collect",
         R"({"recipient":)" + kRecipientText +
             R"(,"tickLower":-60,"tickUpper":60,"amount0Requested":"340282366920938463463374607431768211455","amount1Requested":9})",
         RawCollect{kCaller, {-60, 60}, {~U128{0}, 9}}},
        {"swap",
         R"({"recipient":)" + kRecipientText +
             R"(,"zeroForOne":true,"amountSpecified":"-123","sqrtPriceLimitX96":"4295128740"})",
         RawSwap{kRecipient, true, I256(-123), U160(4295128740ULL)}},
        {"Swap",
         R"({"recipient":)" + kRecipientText +
             R"(,"zeroForOne":true,"amountSpecified":"-123","sqrtPriceLimitX96":"4295128740"})",
         RawSwap{kRecipient, true, I256(-123), U160(4295128740ULL)}},
    };
    for (const auto& c : cases) {
        auto action = pool_call_to_raw_action(row(c.name, c.data));
        ASSERT_TRUE(action) << c.name << ": " << action.error().message();
        EXPECT_EQ(*action, c.want) << c.name << ": " << action->debug_text();
    }
}

TEST(Replay, RefusedCalls) {
    // Returns the refusal message, or "ok" when the call is accepted, so each check below prints
    // readable text either way.
    auto fails = [](std::string name, std::string_view data) {
        auto a = pool_call_to_raw_action(row(std::move(name), data));
        return a ? std::string("ok") : a.error().message();
    };
    // Refusals: an unknown call name even with empty data, a missing tick bound named in the
    // message, and a hex price limit wider than 160 bits with an exact message.
    EXPECT_NE(fails("flash", R"({})").find("unknown variant `flash`"), std::string::npos);
    EXPECT_NE(fails("burn", R"({"tickLower":-60,"amount":"1"})").find("tickUpper"), std::string::npos);
    EXPECT_EQ(fails("swap", R"({"zeroForOne":true,"amountSpecified":"1","sqrtPriceLimitX96":"0x1000000000000000000000000000000000000000000"})"),
              "sqrtPriceLimitX96 does not fit 160 bits");
}

// Each row becomes one entry with the row's block and trace index, in input order. The sender is
// the acting address, so the burn sends from kCaller and the mint from its recipient; order,
// source and protocol come from the template.
TEST(Replay, RequestsKeepRowOrderAndSendFromTheActingAddress) {
    const std::vector<PoolCallRow> rows{
        row("burn", R"({"tickLower":-60,"tickUpper":60,"amount":"1"})", 120, 0),
        row("mint", R"({"recipient":)" + kRecipientText + R"(,"tickLower":-60,"tickUpper":60,"amount":"2"})", 121, 4),
    };
    TxRequestTemplate tmpl = tx_request_template_new(types::IdentifierOrAddr::from_str("pool").value(),
                                                     SharedText("0x00000000000000000000000000000000000000aa"));
    auto entries = pool_calls_to_tx_requests(rows, tmpl);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].block, 120u);
    EXPECT_EQ((*entries)[1].trace_index, 4u);
    EXPECT_EQ((*entries)[0].request.sender, kCaller);
    EXPECT_EQ((*entries)[1].request.sender, kRecipient);
    for (const auto& e : *entries) {
        EXPECT_EQ(e.request.order, 0.0);
        EXPECT_EQ(e.request.source.view(), "0x00000000000000000000000000000000000000aa");
        EXPECT_EQ(e.request.protocol.view(), "pool");
        EXPECT_NE(e.request.payload->as<RawActionPayload>(), nullptr);
    }
    // One bad row fails the whole list.
    std::vector<PoolCallRow> bad = rows;
    // The appended flash row is refused, so not even the two good rows come back.
    bad.push_back(row("flash", "{}"));
    EXPECT_FALSE(pool_calls_to_tx_requests(bad, tmpl));
}

}  // namespace

namespace {

// Builds one queue entry per listed block from the same burn call, with trace indexes 0, 1, 2 in
// list order; the conversion is dereferenced unchecked, as a burn is always accepted here.
std::vector<ReplayEntry> entries_at(std::initializer_list<std::uint64_t> blocks) {
    const PoolCallRow burn = row("burn", R"({"tickLower":-60,"tickUpper":60,"amount":"1"})");
    std::vector<ReplayEntry> out;
    std::uint32_t trace = 0;
    for (std::uint64_t b : blocks) {
        PoolCallRow r = burn;
        r.block_number = b;
        r.trace_index = trace++;
        auto e = pool_calls_to_tx_requests(std::vector{r}, tx_request_template_new(
                                                               types::IdentifierOrAddr::from_str("pool").value(),
                                                               SharedText("src")));
        out.push_back(std::move(e->front()));
    }
    return out;
}

// Lists the block of each queued entry, front to back, so a whole queue is compared in one check.
std::vector<std::uint64_t> blocks_of(const std::deque<ReplayEntry>& q) {
    std::vector<std::uint64_t> out;
    for (const auto& e : q) out.push_back(e.block);
    return out;
}

}  // namespace

// With 110 and 120 queued, the fetch 118, 120, 121, 119 drops 118 and 120, which are not past the
// last queued block 120, then keeps 121 and every row after it, 119 included. An empty queue has
// no last block, so both rows of block 5 stay.
TEST(ReplayQueue, ARangeFetchedTwiceQueuesNothingTwice) {
    std::deque<ReplayEntry> q;
    store_pool_call_rows(q, entries_at({110, 120}));
    // Rows of blocks already queued are skipped only at the front of the fetch.
    store_pool_call_rows(q, entries_at({118, 120, 121, 119}));
    EXPECT_EQ(blocks_of(q), (std::vector<std::uint64_t>{110, 120, 121, 119}));
    std::deque<ReplayEntry> empty;
    store_pool_call_rows(empty, entries_at({5, 5}));
    EXPECT_EQ(blocks_of(empty), (std::vector<std::uint64_t>{5, 5}));
}

// take_block removes and returns the entries whose block is at or before the given one: at 9 none,
// at 10 both block-10 entries, at 11 none since 12 is ahead, at 14 the overdue 12, leaving 15
// queued.
TEST(ReplayQueue, TakesTheBlockAndHandsOutPastBlocks) {
    std::deque<ReplayEntry> q;
    store_pool_call_rows(q, entries_at({10, 10, 12, 15}));
    EXPECT_TRUE(take_block(q, 9, "g").empty());
    auto at10 = take_block(q, 10, "g");
    EXPECT_EQ(at10.size(), 2u);
    EXPECT_TRUE(take_block(q, 11, "g").empty());
    // The clock passed block 12: its call comes out at 14 (with a WARN), 15 stays queued.
    auto late = take_block(q, 14, "g");
    EXPECT_EQ(late.size(), 1u);
    EXPECT_EQ(blocks_of(q), (std::vector<std::uint64_t>{15}));
}
