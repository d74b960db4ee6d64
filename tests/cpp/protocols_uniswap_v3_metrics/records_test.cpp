// The persisted form of the collector and its records: the written form at construction, round
// trips through JSON text and MessagePack (NaN metrics included), reading errors, date-time texts
// and diagnostic texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "helpers.hpp"
#include "record/decode.hpp"
#include "record/read.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"

using namespace metrics_test;
using kelvara::record::Value;

namespace {

// Every text handed in here must be well-formed JSON, since `.value()` is taken without a check.
// Only the tree is passed on: the decoders read trees, not text.
Value tree(const std::string& json) {
    Value v = kelvara::record::parse_json(json).value();
    v.detach();  // messages without positions
    return v;
}

// Turns both outcomes into one string for `EXPECT_EQ`: "(read)" when decoding succeeds, the error
// message otherwise. Its signature must stay `std::string(const std::string&)`, because the `Case`
// table below stores instantiations of it as function pointers.
template <class T>
std::string read_error(const std::string& json) {
    auto r = kelvara::record::try_decode<T>(tree(json));
    return r ? std::string("(read)") : r.error().message();
}

// Nanoseconds since the Unix epoch, signed, so negative values fall before 1970; for example, -5
// is five nanoseconds before midnight on 1970-01-01.
UtcTime at_ns(std::int64_t unix_ns) { return UtcTime(std::chrono::nanoseconds(unix_ns)); }

// A collector with two owners, labels, open tranches and a metric that could not be computed.
UniswapV3MetricsCollector populated() {
    // Last tick -60 at its square-root price, active liquidity 7, net +5 at tick -120 and -5 at
    // tick 60, decimals 18 and 6. The diagnostic test reads these values back in this order.
    UniswapV3MetricsCollector c = make_collector(sqrt_at(-60), 7, {{-120, 5}, {60, -5}}, {18, 6});
    // A NaN inside a token pair, so both round trips must carry a non-number through.
    c.total_volume = {1.25, std::numeric_limits<double>::quiet_NaN()};
    c.total_fee = {0.5, 0.0};
    c.lvr.current_vol_delta = 0.03;
    // 1,700,000,000.123 s, so the written time needs a millisecond fraction.
    PositionMetrics m = PositionMetrics::create(at_ns(1'700'000'000'123'000'000), sqrt_at(-60), {-120, 60}, 18, 6);
    m.label = SharedText("lp-1");
    // 2^100 does not fit in 64 bits, so the full 128-bit hex form is exercised.
    m.tokens_owed = {U128{1} << 100, 3};
    m.fees_owed = {4, 1};
    // All 256 bits set, the widest value a fee-growth field can hold.
    m.fee_growth_inside_last_x128 = {U256_MAX, u256("12345")};
    m.liquidity = 99;
    m.il_open_positions.push_back({1.5, 90});
    m.il_open_positions.push_back({2.5, 9});
    m.abs_pl_num = std::numeric_limits<double>::quiet_NaN();
    m.lvr = {3.5, 0.0, 0.125};
    // Stored by copy, so the changes to `m` below only affect the second entry.
    c.positions[addr(1)][TickRange{-120, 60}] = m;
    // Without its label and with a pre-1970 time, the full-range entry differs from the first in
    // both optional and date-time fields.
    m.label.reset();
    m.last_lvr_update = at_ns(-5);  // before 1970, with nanoseconds
    c.positions[addr(1)][TickRange{-887220, 887220}] = m;
    // `operator[]` creates an empty inner map, checking that an owner with no positions survives
    // writing and reading.
    c.positions[addr(2)];  // an owner without positions
    // Two labels point at the same range. "lp-0" is inserted after "lp-1", yet the diagnostic test
    // expects it listed first, so labels are kept in sorted order.
    c.labeled_positions[addr(1)][SharedText("lp-1")] = TickRange{-120, 60};
    c.labeled_positions[addr(1)][SharedText("lp-0")] = TickRange{-120, 60};
    return c;
}

}  // namespace

TEST(Univ3MetricsRecords, CollectorAtConstructionIsWrittenFieldByField) {
    // Price 1 (Q96), no liquidity and default decimals 6 and 6. The expected text fixes each
    // encoding: the fee in hex (0xbb8 = 3000), tick spacing and ticks as signed decimal strings,
    // liquidities in hex, floats as JSON numbers, and 2^96 as 0x1 followed by 24 hex zeros.
    const UniswapV3MetricsCollector c = make_collector(U160(Q96), 0, {{-60, 1000}, {60, -1000}});
    EXPECT_EQ(kelvara::record::to_json_string(c.to_value()),
              R"({"id":"pool","fee":"0xbb8","tick_spacing":"60","tokens":["WETH","USDC"],"token_decimals":[6,6],)"
              R"("last_tick":"0","last_liquidity":"0x0","last_sqrt_price_x96":"0x1000000000000000000000000",)"
              R"("ticks_liquidity_net":{"-60":"1000","60":"-1000"},"total_volume":[0.0,0.0],"total_fee":[0.0,0.0],)"
              R"("lvr":{"last_block":100,"last_price":1.0,"last_price_before":1.0,"current_vol_delta":0.0,)"
              R"("volatility":0.0},"positions":{},"labeled_positions":{}})");
    // Even a small liquidity such as 3 is written as a hex string ("0x3"), while the price stays a
    // number.
    const ImpermanentLossOpenPosition tranche{0.5, 3};
    EXPECT_EQ(kelvara::record::to_json_string(tranche.to_value()), R"({"price":0.5,"liquidity":"0x3"})");
}

TEST(Univ3MetricsRecords, CollectorsRoundTripThroughJsonAndMessagePack) {
    const UniswapV3MetricsCollector c = populated();
    const std::string text = kelvara::record::to_json_string(c.to_value());
    auto from_json = kelvara::record::read_json<UniswapV3MetricsCollector>(text);
    ASSERT_TRUE(from_json) << from_json.error().message() << "\n" << text;
    EXPECT_EQ(*from_json, c);
    // The equality above already passed; this check shows the value came back as NaN and not as
    // some number.
    EXPECT_TRUE(std::isnan(from_json->total_volume.token1));
    // Writing what was read gives the same text byte for byte, so the written form does not drift
    // over repeated round trips.
    EXPECT_EQ(kelvara::record::to_json_string(from_json->to_value()), text);

    // The same tree through the binary encoding, read with `from_value` rather than `read_json`.
    auto from_msgpack = kelvara::record::parse_msgpack(kelvara::record::to_msgpack(c.to_value()));
    ASSERT_TRUE(from_msgpack);
    EXPECT_EQ(UniswapV3MetricsCollector::from_value(*from_msgpack), c);

    // The positions of an owner are [range, metrics] pairs; a map keyed by ranges reads too.
    Value keyed = c.to_value();
    // Rebuilds each owner's positions from a sequence of [range, metrics] pairs into a map keyed
    // by range, the other layout the reader accepts.
    for (auto& entry : keyed.entries()) {
        if (entry.key != Value::string("positions")) continue;
        for (auto& owner : entry.value.entries()) {
            Value by_range = Value::map();
            // `items()[0]` is the range and `items()[1]` is its metrics, matching the pair order
            // written by `to_value`.
            for (const Value& pair : owner.value.items()) by_range.insert(pair.items()[0], pair.items()[1]);
            owner.value = std::move(by_range);
        }
    }
    EXPECT_EQ(UniswapV3MetricsCollector::from_value(keyed), c);

    // Records also read from sequences of their fields.
    EXPECT_EQ(ProtocolLvr::from_value(tree(R"([7, 1.5, 2, 0.25, null])")).last_block, BlockNumber{7});
    EXPECT_TRUE(std::isnan(ProtocolLvr::from_value(tree(R"([7, 1.5, 2, 0.25, null])")).volatility));
    // Tick texts are read both as signed decimal and as hex: "0x10" gives 16.
    EXPECT_EQ(read_tick_range_form(tree(R"(["-887272", "0x10"])")), (TickRange{-887272, 16}));
}

TEST(Univ3MetricsRecords, ReadingRejectsIncompleteRecords) {
    // The metrics of the first range in owner 1's inner map, written once and edited below as a
    // tree.
    const std::string metrics =
        kelvara::record::to_json_string(populated().positions.at(addr(1)).begin()->second.to_value());
    // Returns the metrics text with one top-level key removed, keeping the other keys in their
    // order.
    auto without = [&](const std::string& field) {
        Value v = tree(metrics);
        Value out = Value::map();
        for (const auto& entry : v.entries()) {
            if (entry.key != Value::string(field)) out.insert(entry.key, entry.value);
        }
        return kelvara::record::to_json_string(out);
    };
    // `label` is optional, so its absence reads as no label, while a missing `liquidity` is an
    // error.
    auto unlabeled = kelvara::record::try_decode<PositionMetrics>(tree(without("label")));
    ASSERT_TRUE(unlabeled);
    EXPECT_FALSE(unlabeled->label.has_value());
    EXPECT_EQ(read_error<PositionMetrics>(without("liquidity")), "missing field `liquidity`");
    // `substr(1)` drops the opening brace so that `"x": 1` becomes the first key. The outcome
    // "(read)" shows that unknown keys are skipped.
    EXPECT_EQ(read_error<PositionMetrics>(R"({"x": 1, )" + metrics.substr(1)), "(read)");  // unknown keys skipped

    struct Case {
        std::string json;
        std::string (*read)(const std::string&);
        std::string error;
    };
    // The length errors give each record's field count in sequence form: ProtocolLvr 5,
    // PositionLvr 3, ImpermanentLossOpenPosition 2, PositionMetrics 15, collector 14. Floats
    // written as strings and negative liquidity texts are rejected.
    const Case cases[] = {
        {R"({"last_block": 1, "last_block": 2})", read_error<ProtocolLvr>, "duplicate field `last_block`"},
        {"[1, 2.0]", read_error<ProtocolLvr>, "invalid length 2, expected struct ProtocolLvr with 5 elements"},
        {"[1.0]", read_error<PositionLvr>, "invalid length 1, expected struct PositionLvr with 3 elements"},
        {"[1.0]", read_error<ImpermanentLossOpenPosition>,
         "invalid length 1, expected struct ImpermanentLossOpenPosition with 2 elements"},
        {"[]", read_error<PositionMetrics>, "invalid length 0, expected struct PositionMetrics with 15 elements"},
        {R"(["pool"])", read_error<UniswapV3MetricsCollector>,
         "invalid length 1, expected struct UniswapV3MetricsCollector with 14 elements"},
        {"5", read_error<UniswapV3MetricsCollector>,
         "invalid type: integer `5`, expected struct UniswapV3MetricsCollector"},
        {R"("x")", read_error<PositionLvr>, R"(invalid type: string "x", expected struct PositionLvr)"},
        {R"({"price": "1.0", "liquidity": "0x1"})", read_error<ImpermanentLossOpenPosition>,
         R"(invalid type: string "1.0", expected f64)"},
        {R"({"price": 1.0, "liquidity": "-1"})", read_error<ImpermanentLossOpenPosition>,
         R"(invalid value: string "-1", expected a 16 byte hex string)"},
        {R"({"active_liquidity": [1.0], "last_delta": 0, "lvr": 0})", read_error<PositionLvr>,
         "invalid type: sequence, expected f64"},
    };
    for (const Case& k : cases) EXPECT_EQ(k.read(k.json), k.error) << k.json;

    // A pair with one element, a tick out of 24 bits and a date that does not exist, inside a collector.
    auto collector_with = [](const std::string& field, const std::string& value) {
        // Replaces one top-level field of the populated collector's tree with the given JSON and
        // reports what reading the result gives.
        Value v = populated().to_value();
        for (auto& entry : v.entries()) {
            if (entry.key == Value::string(field)) entry.value = tree(value);
        }
        return read_error<UniswapV3MetricsCollector>(kelvara::record::to_json_string(v));
    };
    EXPECT_EQ(collector_with("total_fee", "[1.0]"), "invalid length 1, expected tuple struct Pair with 2 elements");
    // 8388608 is 2^23, one past the largest 24-bit signed tick, 8388607.
    EXPECT_EQ(collector_with("last_tick", R"("8388608")"),
              R"(invalid value: string "8388608", expected a 24 bit signed integer)");
    // 0x1000000 is 2^24 and needs four bytes, one more than a fee may have.
    EXPECT_EQ(collector_with("fee", R"("0x1000000")"),
              R"(invalid value: string "0x1000000", expected a 3 byte hex string)");
    // February 30 passes the text pattern but is not a real date, so it must be rejected by
    // calendar checking.
    Value bad_time = tree(metrics);
    for (auto& entry : bad_time.entries()) {
        if (entry.key == Value::string("last_lvr_update")) entry.value = Value::string("2023-02-30T00:00:00Z");
    }
    EXPECT_EQ(read_error<PositionMetrics>(kelvara::record::to_json_string(bad_time)),
              R"(invalid value: string "2023-02-30T00:00:00Z", expected an RFC 3339 date and time)");
}

TEST(Univ3MetricsRecords, DateTimesAreRfc3339InUtc) {
    struct Case {
        std::int64_t unix_ns;
        std::string written;
    };
    // 1,700,000,000 seconds expressed in nanoseconds.
    const std::int64_t s = 1'700'000'000LL * 1'000'000'000LL;
    // The fraction takes 3, 6 or 9 digits, whichever is the fewest that are exact, and is left out
    // for whole seconds. One second before the epoch is written as 23:59:59 on the previous day.
    const Case cases[] = {
        {s, "2023-11-14T22:13:20Z"},
        {s + 5'000'000, "2023-11-14T22:13:20.005Z"},
        {s + 5'000, "2023-11-14T22:13:20.000005Z"},
        {s + 5, "2023-11-14T22:13:20.000000005Z"},
        {-1'000'000'000, "1969-12-31T23:59:59Z"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(utc_time_form(at_ns(k.unix_ns)).as_string(), k.written);
        // Each written text reads back to the same instant, so writing and reading are inverse on
        // these cases.
        EXPECT_EQ(read_utc_time_form(Value::string(k.written)), at_ns(k.unix_ns));
    }
    // The +01:30 offset is subtracted: 23:43:20.5 becomes 22:13:20.5 UTC, that is s plus 0.5 s.
    EXPECT_EQ(read_utc_time_form(Value::string("2023-11-14T23:43:20.5+01:30")), at_ns(s + 500'000'000));
    for (const char* bad :
         {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z"}) {
        EXPECT_THROW(read_utc_time_form(Value::string(bad)), kelvara::record::ReadError) << bad;
    }
}

TEST(Univ3MetricsRecords, DiagnosticTextsNameEveryField) {
    EXPECT_EQ((TickRange{-887272, 887272}).debug_text(), "TickRange { lower: -887272, upper: 887272 }");
    // Floats always show a decimal part ("2.0", "0.0"), and NaN is written as `NaN`.
    EXPECT_EQ((ProtocolLvr{BlockNumber{3}, 1.5, 2.0, 0.0, std::numeric_limits<double>::quiet_NaN()}).debug_text(),
              "ProtocolLvr { last_block: 3, last_price: 1.5, last_price_before: 2.0, current_vol_delta: 0.0, "
              "volatility: NaN }");
    const std::string text = populated().debug_text();
    // `rfind(..., 0) == 0` tests for a prefix. Here the fee is shown in decimal (3000), not in the
    // hex used by JSON.
    EXPECT_EQ(text.rfind("UniswapV3MetricsCollector { id: \"pool\", fee: 3000, tick_spacing: 60, tokens: "
                         "Pair(TokenSymbol(SharedText(\"WETH\")), TokenSymbol(SharedText(\"USDC\"))), "
                         "token_decimals: Pair(18, 6), last_tick: -60, last_liquidity: 7, ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("label: Some(\"lp-1\")"), std::string::npos);
    // `labeled_positions` is the last field, so the text ends with its closing braces. The address
    // is written as 40 hex digits.
    EXPECT_NE(text.find("labeled_positions: {EthAddr(0x0000000000000000000000000000000000000001): {\"lp-0\": TickRange { "
                        "lower: -120, upper: 60 }, \"lp-1\": TickRange { lower: -120, upper: 60 }}} }"),
              std::string::npos)
        << text;
}
