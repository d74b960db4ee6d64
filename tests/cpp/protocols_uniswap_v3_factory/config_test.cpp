// The factory's configuration records read from documents: the two forms of a section, pool
// entries, custom and historical states, balance units and the one-pool state.
#include <gtest/gtest.h>

#include "factory_support.hpp"
#include "record/read.hpp"

using namespace factory_test;
using kelvara::record::read_json;

namespace {

// Turns a read into one string, "ok" on success or the error's text, so expected successes and
// failures sit side by side in one table.
template <class T>
std::string error_of_reading(std::string_view text) {
    auto r = read_json<T>(text);
    return r ? "ok" : r.error().text();
}

}  // namespace

// Both pool lists keep their entries in document order. The reader accepts fee tiers and amounts
// as JSON numbers or strings, a unit as a lowercase string or a single-key map, and an address
// without 0x in capitals. The unlisted "comment" key of a pool entry is passed over.
TEST(Univ3FactoryConfig, SimulationSectionKeepsEveryPoolInOrder) {
    auto section = read_json<SimulationOrBacktest>(R"({
      "initial_state": {
        "custom_state": {"pools": [
          {"pool_name": "a", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.0005,
           "initial_balance": {"amount": "1000.5", "unit": "token1"}, "decimals0": 18, "decimals1": null,
           "comment": "ignored"},
          {"symbol_token0": "WBTC", "symbol_token1": "USDC", "fee_tier": "0.003", "pool_name": "b",
           "initial_balance": {"amount": 7, "unit": {"token0": null}}}
        ]},
        "historical_state": {"pools": [{"pool_name": "c", "address": "88E6A0C2DDD26FEEB64F039A2C41296FCB3F5640"}]}
      },
      "random_generation_params": {"pools": []}
    })");
    // The error message is printed when the read fails, so a schema change shows its reason here.
    ASSERT_TRUE(section) << section.error().message();
    ASSERT_TRUE(section->is_simulation());
    // The Simulation form holds a UniswapV3Protocol in its variant; std::get throws if the other
    // form was read.
    const auto& initial = std::get<UniswapV3Protocol>(section->value).initial_state;
    ASSERT_EQ(initial.custom_state->pools.size(), 2u);
    const auto& a = initial.custom_state->pools[0];
    EXPECT_EQ(a.pool_name, pid("a"));
    EXPECT_EQ(a.state.symbol_token0, sym("WETH"));
    // The JSON number 0.0005 keeps its written digits as a decimal.
    EXPECT_EQ(a.state.fee_tier.to_string(), "0.0005");
    EXPECT_EQ(a.state.initial_balance.amount.to_string(), "1000.5");
    EXPECT_EQ(a.state.initial_balance.unit, BalanceUnit::Token1);
    EXPECT_EQ(a.state.decimals0, std::optional<std::uint8_t>(18));
    // A null decimals value reads as none, the same as leaving the key out.
    EXPECT_EQ(a.state.decimals1, std::nullopt);
    const auto& b = initial.custom_state->pools[1];
    EXPECT_EQ(b.pool_name, pid("b"));
    // The map form {"token0": null} names the unit by its single key.
    EXPECT_EQ(b.state.initial_balance.unit, BalanceUnit::Token0);
    EXPECT_EQ(b.state.initial_balance.amount.to_string(), "7");
    ASSERT_EQ(initial.historical_state->pools.size(), 1u);
    // The capitalised address without a prefix comes back as lowercase hex with 0x.
    EXPECT_EQ(initial.historical_state->pools[0].state.address.lower_hex(),
              "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640");

    // The backtest form is a bare pool list. A pool name written as an address is kept as an
    // address-kind name.
    auto backtest = read_json<SimulationOrBacktest>(
        R"({"pools": [{"pool_name": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640",
                       "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]})");
    ASSERT_TRUE(backtest) << backtest.error().message();
    EXPECT_FALSE(backtest->is_simulation());
    EXPECT_TRUE(std::get<1>(backtest->value).pools[0].pool_name.is_address());
}

// Each case reads one document into one record type and compares the whole error text, "ok"
// included, so a changed wording fails the case.
TEST(Univ3FactoryConfig, ReadingFailures) {
    struct Case {
        const char* name;
        std::string error;
        std::string expected;
    };
    // Every field of a custom state except the two symbols, so each case below adds only the
    // fields it tests.
    const std::string custom_tail = R"("fee_tier": 0.003, "initial_balance": {"amount": 1, "unit": "token0"})";
    // The reads run while the table is built; the loop only compares the stored results.
    const Case cases[] = {
        {"neither form", error_of_reading<SimulationOrBacktest>(R"({"initial_state": {}, "pools": []})"),
         "data did not match any variant of untagged enum SimulationOrBacktest"},
        {"unknown key of the initial state", error_of_reading<Uniswapv3InitialState>(R"({"custom": null})"),
         "unknown field `custom`, expected `custom_state` or `historical_state`"},
        {"unknown key of a pool list", error_of_reading<Pools<UniswapV3HistoricalState>>(R"({"pool": []})"),
         "unknown field `pool`, expected `pools`"},
        {"pool entry without a name",
         error_of_reading<Pool<UniswapV3HistoricalState>>(R"({"address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"})"),
         "missing field `pool_name`"},
        {"pool entry given twice a name",
         error_of_reading<Pool<UniswapV3HistoricalState>>(R"({"pool_name": "a", "pool_name": "b"})"),
         "duplicate field `pool_name`"},
        {"pool entry that is no map", error_of_reading<Pool<UniswapV3HistoricalState>>(R"([1])"),
         "invalid type: sequence, expected struct Pool"},
        {"missing symbol first", error_of_reading<UniswapV3CustomState>("{" + custom_tail + "}"),
         "missing field `symbol_token0`"},
        {"decimals beyond u8",
         error_of_reading<UniswapV3CustomState>(R"({"symbol_token0": "A", "symbol_token1": "B", "decimals0": 256, )" +
                                                custom_tail + "}"),
         "invalid value: integer `256`, expected u8"},
        {"decimals as text",
         error_of_reading<UniswapV3CustomState>(R"({"symbol_token0": "A", "symbol_token1": "B", "decimals1": "6", )" +
                                                custom_tail + "}"),
         "invalid type: string \"6\", expected u8"},
        {"unit in capitals", error_of_reading<UniswapV3InitialBalance>(R"({"amount": 1, "unit": "Token0"})"),
         "unknown variant `Token0`, expected `token0` or `token1`"},
        {"unit map of two keys",
         error_of_reading<UniswapV3InitialBalance>(R"({"amount": 1, "unit": {"token0": null, "token1": null}})"),
         "invalid value: map, expected map with a single key"},
        {"balance as a short sequence", error_of_reading<UniswapV3InitialBalance>(R"([1])"),
         "invalid length 1, expected struct UniswapV3InitialBalance with 2 elements"},
        // The protocol's section needs its initial state; the generation parameters have a default.
        {"protocol section as an empty sequence", error_of_reading<UniswapV3Protocol>(R"([])"),
         "invalid length 0, expected struct UniswapV3Protocol with 2 elements"},
        {"protocol section of its initial state alone",
         error_of_reading<UniswapV3Protocol>(R"([{"custom_state": {"pools": []}}])"), "ok"},
        {"one-pool state as bare text", error_of_reading<InitialState>(R"("Custom")"),
         "invalid type: unit variant, expected newtype variant"},
        {"one-pool state of an unknown case", error_of_reading<InitialState>(R"({"Other": {}})"),
         "unknown variant `Other`, expected `Custom` or `Historical`"},
    };
    // SCOPED_TRACE puts the case name on any failure, because the texts alone do not say which
    // case broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, c.expected);
    }
}

// Both tags of the one-pool state, each holding a complete inner record.
TEST(Univ3FactoryConfig, OnePoolStateReadsEitherCase) {
    auto custom_state = read_json<InitialState>(
        R"({"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": "0.01",
                       "initial_balance": {"amount": 0, "unit": "token0"}, "decimals0": 18, "decimals1": 6}})");
    ASSERT_TRUE(custom_state) << custom_state.error().message();
    // A decimals value given as the integer 6 is kept as present.
    EXPECT_EQ(std::get<UniswapV3CustomState>(custom_state->value).decimals1, std::optional<std::uint8_t>(6));
    auto historical = read_json<InitialState>(R"({"Historical": {"address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}})");
    ASSERT_TRUE(historical) << historical.error().message();
    // The Historical document lands in the variant's second alternative.
    EXPECT_EQ(historical->value.index(), 1u);
}
