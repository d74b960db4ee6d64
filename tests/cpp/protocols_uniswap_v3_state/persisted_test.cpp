// The persisted form of the pool state: exact texts, the integer forms, reading errors with their
// texts, and round trips of random states (positions included) through JSON text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "helpers.hpp"
#include "wide_int/int_form.hpp"
#include "random_state.hpp"
#include "record/json.hpp"
#include "record/read.hpp"

using namespace univ3_test;
using kelvara::record::parse_json;
using kelvara::record::read_json;
using kelvara::record::ReadError;
using kelvara::record::to_json_string;
using kelvara::record::Value;

namespace {

// Parses `text` for a test case; on a parse failure it adds a non-fatal test failure and hands
// back a default Value, so the read that follows still runs and reports its own error.
Value json(std::string_view text) {
    auto v = parse_json(text);
    if (!v) ADD_FAILURE() << "not JSON: " << text << ": " << v.error().message();
    return v ? *v : Value();
}

// The text of the error that reading `text` with `read` gives, or "" when it reads.
template <class Read>
std::string read_error(std::string_view text, Read read) {
    // Only ReadError is turned into its message; any other exception thrown by `read` still leaves
    // the test, and the value `read` returns is dropped because only whether it throws matters.
    try {
        read(json(text));
        return "";
    } catch (const ReadError& e) {
        return e.message();
    }
}

// A hand-built state shared by the text, error and diagnostic tests: one owner with one range, the
// two ticks of that range and one observation, with fields chosen to show each written form (hex
// unsigned, decimal signed, the all-ones 256-bit value, empty protocol fees).
UniswapV3State small_state() {
    UniswapV3State s;
    s.liquidity = 1000;
    s.fee_growth_global_x128 = {u256("1"), U256_MAX};
    // The price is Q96 itself, so the expected texts show it as 0x1 followed by 24 zeros and as
    // its decimal value in the debug text.
    s.slot0 = Slot0{U160(Q96), -60, 0, 1, 1, 0, true};
    // Owed amounts of 0 and 3 and a fee growth of 16 make the position's pairs show as
    // ["0x0","0x3"] and ["0x10","0x0"] in the written text.
    s.positions.map[addr(1)][TickRange{-60, 60}] = Position{1000, {u256("16"), u256("0")}, {U128{0}, U128{3}}};
    s.ticks.map[60] = Tick{1000, -1000, {u256("0"), u256("0")}, 0, U160(0), 0, true};
    // Liquidity net is +1000 at the lower tick and -1000 at the upper one, so the texts show a
    // positive and a negative signed 128-bit value side by side.
    s.ticks.map[-60] = Tick{1000, 1000, {u256("2"), u256("3")}, -7, U160(1), 4, true};
    // Word -1 holds only its top bit and word 0 only bit 1, so the written bitmap shows both a
    // 64-digit word and a one-digit word.
    s.tick_bitmap.map[-1] = U256(1) << 255;
    s.tick_bitmap.map[0] = U256(2);
    // The timestamp is written in hex (0x6553f100) while the signed tick cumulative -42 stays a
    // decimal string.
    s.observations.map[0] = Observation{1700000000, -42, U160(5), true};
    return s;
}

}  // namespace

// Pins the whole text: keys in declared field order, unsigned values as lowercase hex strings
// without leading zeros, signed ones as decimal strings, pairs as two-element arrays, positions as
// owner to a list of [range, position] pairs, and stores keyed by decimal text; the metrics
// collector's part is taken from a default collector's own output, so its form is not fixed here.
TEST(Univ3StatePersisted, StateIsWrittenFieldByFieldInDeclaredOrder) {
    EXPECT_EQ(
        to_json_string(small_state().to_value()),
        R"({"liquidity":"0x3e8","fee_growth_global_x128":["0x1","0x)" + std::string(64, 'f') +
            R"("],"protocol_fees":["0x0","0x0"],)"
            R"("positions":{"0x0000000000000000000000000000000000000001":[[{"lower":"-60","upper":"60"},)"
            R"({"liquidity":"0x3e8","fee_growth_inside_last_x128":["0x10","0x0"],"tokens_owed":["0x0","0x3"]}]]},)"
            R"("ticks":{"-60":{"liquidity_gross":"0x3e8","liquidity_net":"1000","fee_growth_outside_x128":["0x2","0x3"],)"
            R"("tick_cumulative_outside":"-7","seconds_per_liquidity_outside_x128":"0x1","seconds_outside":"0x4",)"
            R"("initialized":true},"60":{"liquidity_gross":"0x3e8","liquidity_net":"-1000",)"
            R"("fee_growth_outside_x128":["0x0","0x0"],"tick_cumulative_outside":"0",)"
            R"("seconds_per_liquidity_outside_x128":"0x0","seconds_outside":"0x0","initialized":true}},)"
            R"("tick_bitmap":{"-1":"0x8)" + std::string(63, '0') + R"(","0":"0x2"},)"
            R"("observations":{"0":{"block_timestamp":"0x6553f100","tick_cumulative":"-42",)"
            R"("seconds_per_liquidity_cumulative_x128":"0x5","initialized":true}},)"
            R"("slot0":{"sqrt_price_x96":"0x1000000000000000000000000","tick":"-60","observation_index":"0x0",)"
            R"("observation_cardinality":"0x1","observation_cardinality_next":"0x1","fee_protocol":"0x0",)"
            R"("unlocked":true},"metrics_collector":)" + to_json_string(UniswapV3MetricsCollector{}.to_value()) + "}");
}

// Seed 77 makes the 500 states the same on every run; each must read back, compare equal to the
// original and write the same text again, so the written form is a fixed point of read then write.
TEST(Univ3StatePersisted, RandomStatesRoundTripThroughJsonText) {
    Gen g(77);
    std::size_t with_positions = 0;
    for (int i = 0; i < 500; ++i) {
        const UniswapV3State state = g.state();
        // Counts owners with at least one range across all states, not states, so a single state
        // with several owners adds more than one.
        for (const auto& [owner, ranges] : state.positions.map) with_positions += ranges.empty() ? 0 : 1;
        const std::string text = to_json_string(state.to_value());
        auto back = read_json<UniswapV3State>(text);
        ASSERT_TRUE(back) << back.error().message() << "\n" << text;
        ASSERT_EQ(*back, state) << text;
        ASSERT_EQ(to_json_string(back->to_value()), text);
    }
    // Guards against a generator change that would leave positions unexercised by the round trip.
    EXPECT_GT(with_positions, 100u);
}

TEST(Univ3StatePersisted, RecordsAlsoReadFromSequencesAndSkipUnknownKeys) {
    // Slot0 fields in order: price, tick, observation index, cardinality, next cardinality, fee
    // protocol, unlocked.
    const Slot0 slot{U160(7), -16, 1, 2, 3, 0x45, false};
    // The sequence form is read by position, and each number may carry its own prefix: "-0x10" is
    // -16, "0b11" is 3 and "0x45" is 69.
    EXPECT_EQ(Slot0::from_value(json(R"(["0x7", "-0x10", 1, "2", "0b11", "0x45", false])")), slot);
    // The map form ignores an unknown key whatever its shape, and mixes decimal, octal ("0o2" is
    // 2) and bare JSON numbers (69 equals the 0x45 above).
    EXPECT_EQ(Slot0::from_value(json(
                  R"({"comment": [1, {"x": 2}], "sqrt_price_x96": "7", "tick": "-16", "observation_index": "0x1",
                      "observation_cardinality": "0o2", "observation_cardinality_next": 3, "fee_protocol": 69,
                      "unlocked": false})")),
              slot);
    const Observation observation{5, -1, U160(2), true};
    EXPECT_EQ(Observation::from_value(json(R"(["0x5", "-1", "0x2", true])")), observation);
    const Position position{U128{9}, {u256("1"), u256("2")}, {U128{3}, U128{4}}};
    EXPECT_EQ(Position::from_value(json(R"(["0x9", ["0x1", "0x2"], ["0x3", "0x4"]])")), position);

    // Inner maps of positions: pairs, a map keyed by ranges (as a value tree may hold it), or the
    // empty object that a state without positions of an owner was written with.
    Value keyed = Value::map();
    Value inner = Value::map();
    inner.insert(json(R"({"lower": "-60", "upper": "60"})"), position.to_value());
    keyed.insert("0x0000000000000000000000000000000000000002", inner);
    Positions expected;
    expected.map[addr(2)][TickRange{-60, 60}] = position;
    EXPECT_EQ(Positions::from_value(keyed), expected);
    // Indexing the map creates an empty inner map for addr(3), so the expected store holds the
    // owner with no ranges; reading "{}" must keep that owner rather than drop it.
    Positions empty_owner;
    empty_owner.map[addr(3)];
    EXPECT_EQ(Positions::from_value(json(R"({"0x0000000000000000000000000000000000000003": {}})")), empty_owner);
}

// Checks that JSON numbers and strings both read, that strings take decimal, 0x, 0X, 0o and 0b
// forms, and that values one past the width fail; the column in each message is that of the
// value's last character, e.g. the two-character -1 gives column 2.
TEST(Univ3StatePersisted, UnsignedFormsReadEveryPrefixAndFitTheirWidth) {
    struct Case {
        std::string text;
        unsigned bytes;  // 16: U128, 32: U256, else read_unsigned_form
        std::string expected;  // the value in decimal, or the error text
    };
    // 2^128 - 1, the value 32 hex f's give; one more, as text or with a 33rd hex digit, must be
    // rejected.
    const std::string max128 = "340282366920938463463374607431768211455";
    const Case cases[] = {
        {"1000", 16, "1000"},
        {R"("1000")", 16, "1000"},
        {R"("0x3e8")", 16, "1000"},
        {R"("0X3E8")", 16, "1000"},
        {R"("0o1750")", 16, "1000"},
        {R"("0b1111101000")", 16, "1000"},
        {R"("0x)" + std::string(32, 'f') + R"(")", 16, max128},
        {R"("0x1)" + std::string(32, '0') + R"(")", 16,
         R"(invalid value: string "0x1)" + std::string(32, '0') + R"(", expected a 16 byte hex string at line 1 column 37)"},
        {R"("340282366920938463463374607431768211456")", 16,
         R"(invalid value: string "340282366920938463463374607431768211456", expected a 16 byte hex string at line 1 column 41)"},
        {"18446744073709551615", 16, "18446744073709551615"},
        {"18446744073709551616", 16,
         "invalid type: floating point `18446744073709552000.0`, expected a 16 byte hex string at line 1 column 20"},
        {"-1", 16, "invalid type: integer `-1`, expected a 16 byte hex string at line 1 column 2"},
        {"1.5", 16, "invalid type: floating point `1.5`, expected a 16 byte hex string at line 1 column 3"},
        {"true", 16, "invalid type: boolean `true`, expected a 16 byte hex string at line 1 column 4"},
        {R"("")", 16, R"(invalid value: string "", expected a 16 byte hex string at line 1 column 2)"},
        {R"("0x")", 16, R"(invalid value: string "0x", expected a 16 byte hex string at line 1 column 4)"},
        {R"("0b102")", 16, R"(invalid value: string "0b102", expected a 16 byte hex string at line 1 column 7)"},
        {R"(" 1")", 16, R"(invalid value: string " 1", expected a 16 byte hex string at line 1 column 4)"},
        {R"("0x)" + std::string(64, 'f') + R"(")", 32, "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
        {R"("0x1)" + std::string(64, '0') + R"(")", 32,
         R"(invalid value: string "0x1)" + std::string(64, '0') + R"(", expected a 32 byte hex string at line 1 column 69)"},
        {"255", 1, "255"},
        {"256", 1, "invalid value: integer `256`, expected a 1 byte hex string at line 1 column 3"},
        {R"("0x100")", 1, R"(invalid value: string "0x100", expected a 1 byte hex string at line 1 column 7)"},
        {R"("0xffffff")", 3, "16777215"},
        {R"("0xffff")", 2, "65535"},
        {R"("0x10000")", 2, R"(invalid value: string "0x10000", expected a 2 byte hex string at line 1 column 9)"},
        {R"("4294967295")", 4, "4294967295"},
        {"null", 4, "invalid type: unit value, expected a 4 byte hex string at line 1 column 4"},
    };
    // The parse sits inside the try as well, so each case yields either a decimal text or an error
    // message to compare.
    for (const Case& c : cases) {
        std::string got;
        try {
            const Value v = json(c.text);
            // Byte counts other than 16 and 32 go through the generic reader, whose result fits
            // std::to_string; 255 fits one byte and 256 does not, 0xffff fits two and 0x10000 does
            // not.
            switch (c.bytes) {
                case 16: got = decimal_text(read_u128_form(v)); break;
                case 32: got = decimal_text(read_u256_form(v)); break;
                default: got = std::to_string(read_unsigned_form(v, c.bytes));
            }
        } catch (const ReadError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// A leading "-" or "+" may precede any unsigned text form; the ranges are two's complement, e.g.
// 24 bits take -8388608 to 8388607, and 56 bits take -2^55 but not +2^55.
TEST(Univ3StatePersisted, SignedFormsReadASignAndAnyUnsignedText) {
    struct Case {
        std::string text;
        unsigned bits;
        std::string expected;
    };
    const Case cases[] = {
        {R"("-0x10")", 24, "-16"},
        {R"("+60")", 24, "60"},
        {R"("-887272")", 24, "-887272"},
        {"-60", 24, "-60"},
        {"60", 24, "60"},
        {R"("-8388608")", 24, "-8388608"},
        {R"("8388607")", 24, "8388607"},
        {R"("8388608")", 24, R"(invalid value: string "8388608", expected a 24 bit signed integer at line 1 column 9)"},
        {R"("-8388609")", 24, R"(invalid value: string "-8388609", expected a 24 bit signed integer at line 1 column 10)"},
        {"8388608", 24, "invalid value: integer `8388608`, expected a 24 bit signed integer at line 1 column 7"},
        {"-8388609", 24, "invalid value: integer `-8388609`, expected a 24 bit signed integer at line 1 column 8"},
        {R"("-")", 24, R"(invalid value: string "-", expected a 24 bit signed integer at line 1 column 3)"},
        {R"("--1")", 24, R"(invalid value: string "--1", expected a 24 bit signed integer at line 1 column 5)"},
        {"1.0", 24, "invalid type: floating point `1.0`, expected a 24 bit signed integer at line 1 column 3"},
        {R"("-36028797018963968")", 56, "-36028797018963968"},
        {R"("36028797018963968")", 56,
         R"(invalid value: string "36028797018963968", expected a 56 bit signed integer at line 1 column 19)"},
        {R"("-170141183460469231731687303715884105728")", 128, "-170141183460469231731687303715884105728"},
        {R"("0x7)" + std::string(31, 'f') + R"(")", 128, "170141183460469231731687303715884105727"},
        {R"("170141183460469231731687303715884105728")", 128,
         R"(invalid value: string "170141183460469231731687303715884105728", expected a 128 bit signed integer at line 1 column 41)"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            const Value v = json(c.text);
            // The 128-bit case needs its own reader and decimal printing; narrower widths come
            // back as a built-in integer.
            got = c.bits == 128 ? decimal_text(read_i128_form(v)) : std::to_string(read_signed_form(v, c.bits));
        } catch (const ReadError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Checks the exact error texts, with the column where the reader stopped.
TEST(Univ3StatePersisted, ReadingErrorsUseTheFrameworkTexts) {
    const std::string slot_fields =
        R"("sqrt_price_x96": "0x1", "tick": "0", "observation_index": "0x0", "observation_cardinality": "0x1",
           "observation_cardinality_next": "0x1", "fee_protocol": "0x0")";
    auto slot0 = [](const Value& v) { return Slot0::from_value(v); };
    auto state = [](const Value& v) { return UniswapV3State::from_value(v); };
    auto tick = [](const Value& v) { return Tick::from_value(v); };
    auto position = [](const Value& v) { return Position::from_value(v); };
    auto observation = [](const Value& v) { return Observation::from_value(v); };
    auto positions = [](const Value& v) { return Positions::from_value(v); };
    auto ticks = [](const Value& v) { return TicksMap::from_value(v); };
    auto bitmap = [](const Value& v) { return TickBitmap::from_value(v); };
    auto observations = [](const Value& v) { return ObservationArray::from_value(v); };
    // Returns the prefix when the message begins with it, else the whole message, so a mismatch
    // shows the full text while the column after a missing or duplicate Slot0 field is left
    // unpinned.
    auto starts = [](const std::string& message, std::string_view prefix) {
        return message.substr(0, prefix.size()) == prefix ? std::string(prefix) : message;
    };

    EXPECT_EQ(starts(read_error("{" + slot_fields + "}", slot0), "missing field `unlocked`"), "missing field `unlocked`");
    // A field given twice fails even though every field is present, here "tick" appearing again
    // after "unlocked".
    EXPECT_EQ(starts(read_error("{" + slot_fields + R"(, "unlocked": true, "tick": "1"})", slot0),
                     "duplicate field `tick`"),
              "duplicate field `tick`");
    // Six elements where Slot0 has seven; column 40 is the closing bracket of the sequence.
    EXPECT_EQ(read_error(R"(["0x1", "0", "0x0", "0x1", "0x1", "0x0"])", slot0),
              "invalid length 6, expected struct Slot0 with 7 elements at line 1 column 40");
    EXPECT_EQ(read_error(R"("x")", state), R"(invalid type: string "x", expected struct UniswapV3State at line 1 column 3)");
    EXPECT_EQ(read_error("[]", state), "invalid length 0, expected struct UniswapV3State with 9 elements at line 1 column 2");
    EXPECT_EQ(read_error("[]", tick), "invalid length 0, expected struct Tick with 7 elements at line 1 column 2");
    EXPECT_EQ(read_error("7", tick), "invalid type: integer `7`, expected struct Tick at line 1 column 1");
    EXPECT_EQ(read_error(R"(["0x1"])", position), "invalid length 1, expected struct Position with 3 elements at line 1 column 7");
    // A one-element inner array fails as a Pair; column 15 is the bracket closing `["0x1"]`.
    EXPECT_EQ(read_error(R"(["0x1", ["0x1"], ["0x1", "0x2"]])", position),
              "invalid length 1, expected tuple struct Pair with 2 elements at line 1 column 15");
    EXPECT_EQ(read_error(R"(["0x1", "0x1", ["0x1", "0x2"]])", position),
              R"(invalid type: string "0x1", expected tuple struct Pair at line 1 column 13)");
    // A missing field is reported at the column of the object's closing brace, 71 here.
    EXPECT_EQ(read_error(R"({"block_timestamp": "0x1", "tick_cumulative": "0", "initialized": true})", observation),
              "missing field `seconds_per_liquidity_cumulative_x128` at line 1 column 71");
    EXPECT_EQ(read_error(R"(["0x1", "0", "0x0"])", observation),
              "invalid length 3, expected struct Observation with 4 elements at line 1 column 19");
    // Keys of the stores.
    EXPECT_EQ(read_error(R"({"sixty": {}})", ticks), R"(invalid value: string "sixty", expected i32 at line 1 column 8)");
    // Bitmap keys must fit i16, so 32768, one past its maximum, fails; observation keys are u16,
    // so "-1" fails, and a position owner key too short for a 20-byte address fails with a length
    // error.
    EXPECT_EQ(read_error(R"({"32768": "0x0"})", bitmap), R"(invalid value: string "32768", expected i16 at line 1 column 8)");
    EXPECT_EQ(read_error(R"({"-1": {}})", observations), R"(invalid value: string "-1", expected u16 at line 1 column 5)");
    EXPECT_EQ(read_error(R"({"0x01": []})", positions), "Invalid string length at line 1 column 7");
    // Positions of an owner: [range, position] pairs.
    const std::string owner = R"("0x0000000000000000000000000000000000000001")";
    // Each entry in an owner's list must be a [range, position] pair: one element, a range missing
    // its upper bound, or a bare number each fail.
    EXPECT_EQ(read_error("{" + owner + R"(: [[{"lower": "0", "upper": "60"}]]})", positions),
              "invalid length 1, expected a tuple of size 2 at line 1 column 79");
    EXPECT_EQ(read_error("{" + owner + R"(: [[{"lower": "0"}, {}]]})", positions),
              "missing field `upper` at line 1 column 63");
    EXPECT_EQ(read_error("{" + owner + R"(: 5})", positions),
              "invalid type: integer `5`, expected a sequence of [range, value] pairs at line 1 column 48");
    // An error deep inside the state names its place.
    std::string text = to_json_string(small_state().to_value());
    // The replaced text is 23 characters: the 16 of the key with its colon and the 7 of the quoted
    // "-1000".
    text.replace(text.find(R"("liquidity_net":"-1000")"), 23, R"("liquidity_net":"x")");
    // find gives the zero-based offset of the opening quote of "x"; that three-character string
    // ends two places later, so its one-based column is the offset plus 3.
    EXPECT_EQ(read_error(text, state), R"(invalid value: string "x", expected a 128 bit signed integer at line 1 column )" +
                                           std::to_string(text.find(R"("x")") + 3));
}

// Diagnostic texts name records as Name { field: value } and stores as Name({key: value}), with
// pairs as Pair(a, b) and every number in decimal.
TEST(Univ3StatePersisted, DiagnosticTextsNameRecordsAndFields) {
    EXPECT_EQ((TickRange{-887272, 887272}).debug_text(), "TickRange { lower: -887272, upper: 887272 }");
    EXPECT_EQ(small_state().slot0.debug_text(),
              "Slot0 { sqrt_price_x96: 79228162514264337593543950336, tick: -60, observation_index: 0, "
              "observation_cardinality: 1, observation_cardinality_next: 1, fee_protocol: 0, unlocked: true }");
    EXPECT_EQ(small_state().positions.debug_text(),
              "Positions({EthAddr(0x0000000000000000000000000000000000000001): {TickRange { lower: -60, upper: 60 }: Position { "
              "liquidity: 1000, fee_growth_inside_last_x128: Pair(16, 0), tokens_owed: Pair(0, 3) }}})");
    // The top bit of word -1 prints as 2^255 in decimal.
    EXPECT_EQ(small_state().tick_bitmap.debug_text(),
              "TickBitmap({-1: 57896044618658097711785492504343953926634992332820282019728792003956564819968, 0: 2})");
    // Only the start and two inner pieces of the whole state's text are checked, so the rest of
    // the positions and the metrics collector's text are not pinned here.
    const std::string text = small_state().debug_text();
    EXPECT_TRUE(text.starts_with("UniswapV3State { liquidity: 1000, fee_growth_global_x128: Pair(1, 115792089237316195"
                                 "423570985008687907853269984665640564039457584007913129639935), protocol_fees: "
                                 "Pair(0, 0), positions: Positions({EthAddr(0x"))
        << text;
    EXPECT_NE(text.find(", ticks: TicksMap({-60: Tick { liquidity_gross: 1000, liquidity_net: 1000, "), std::string::npos);
    EXPECT_NE(text.find(", observations: ObservationArray({0: Observation { block_timestamp: 1700000000, "
                        "tick_cumulative: -42, seconds_per_liquidity_cumulative_x128: 5, initialized: true }}), slot0: "),
              std::string::npos);
}
