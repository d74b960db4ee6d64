/*
 * Converts a UniswapV3Pool and its initial balance between the struct, the record value tree and
 * debug text, and builds the pool's protocol id. Writing inserts the eight keys in a fixed order,
 * with null for each absent optional. Reading collects every field into locals through one
 * RecordReader and assembles the pool only after read() has finished, so a failed read builds no
 * pool.
 */
#include "protocols/uniswap_v3/generators/pool_record.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;

// The amount is written as its decimal text and the unit as the name from balance_unit_text, the
// form UniswapV3InitialBalance::from_value reads back.
record::Value to_value(const UniswapV3InitialBalance& balance) {
    Value out = Value::map();
    out.insert("amount", Value::string(balance.amount.to_string()));
    out.insert("unit", Value::string(std::string(balance_unit_text(balance.unit))));
    return out;
}

std::string debug_text(const UniswapV3InitialBalance& balance) {
    // Only Token0 is tested: any other unit prints as "Token1".
    return fmt::format("UniswapV3InitialBalance {{ amount: {}, unit: {} }}", balance.amount.debug_string(),
                       balance.unit == BalanceUnit::Token0 ? "Token0" : "Token1");
}

std::string uniswap_v3_pool_protocol_id(const UniswapV3Pool& pool) {
    // For example, tokens WETH and USDC with fee tier 3000 give "univ3_WETH_USDC_3000"; the fee is
    // the raw millionths integer, not a percentage.
    return fmt::format("univ3_{}_{}_{}", pool.token0.view(), pool.token1.view(), pool.fee_tier.value);
}

std::string UniswapV3Pool::debug_text() const {
    const std::string block = block_number ? fmt::format("Some(BlockNumber({}))", block_number->value) : "None";
    const std::string balance =
        initial_balance ? fmt::format("Some({})", univ3::debug_text(*initial_balance)) : "None";
    return fmt::format(
        "UniswapV3Pool {{ address: {}, fee_tier: UniswapV3FeeTier({}), token0: {}, token1: {}, decimals0: {}, "
        "decimals1: {}, block_number: {}, initial_balance: {} }}",
        address.debug(), fee_tier.value, token0.debug(), token1.debug(), decimals0, decimals1, block, balance);
}

Value UniswapV3Pool::to_value() const {
    Value out = Value::map();
    out.insert("address", types::to_value(address.address));
    out.insert("fee_tier", Value::integer(fee_tier.value));
    out.insert("token0", types::to_value(token0));
    out.insert("token1", types::to_value(token1));
    out.insert("decimals0", Value::integer(decimals0));
    out.insert("decimals1", Value::integer(decimals1));
    // Absent optionals are written as null rather than left out, so the map always has all eight
    // keys.
    out.insert("block_number", block_number ? types::to_value(*block_number) : Value::null());
    out.insert("initial_balance", initial_balance ? univ3::to_value(*initial_balance) : Value::null());
    return out;
}

UniswapV3Pool UniswapV3Pool::from_value(const Value& node) {
    types::EthAddr address;
    UniswapV3FeeTier fee_tier;
    std::optional<types::TokenSymbol> token0;
    std::optional<types::TokenSymbol> token1;
    std::uint8_t decimals0 = 0;
    std::uint8_t decimals1 = 0;
    std::optional<types::BlockNumber> block_number;
    std::optional<UniswapV3InitialBalance> initial_balance;
    using Presence = RecordReader::Presence;
    // token0 and token1 are held as optionals because TokenSymbol is only known once decoded; the
    // dereferences below rely on read() throwing when a Required field is missing.
    RecordReader(node, "struct UniswapV3Pool")
        .field("address", [&](const Value& v) { address = record::decode<types::EthAddr>(v); }, Presence::Required)
        .field("fee_tier", [&](const Value& v) { fee_tier.value = record::decode<std::uint32_t>(v); },
               Presence::Required)
        .field("token0", [&](const Value& v) { token0 = record::decode<types::TokenSymbol>(v); }, Presence::Required)
        .field("token1", [&](const Value& v) { token1 = record::decode<types::TokenSymbol>(v); }, Presence::Required)
        .required("decimals0", decimals0)
        .required("decimals1", decimals1)
        .optional("block_number", block_number)
        .field(
            "initial_balance",
            [&](const Value& v) {
                // An explicit null is taken as no balance instead of being passed to the balance
                // decoder, so a written null reads back as none.
                if (v.is_null()) {
                    initial_balance.reset();
                } else {
                    initial_balance = UniswapV3InitialBalance::from_value(v);
                }
            },
            Presence::Optional)
        .read();
    // The plain address read from the record is wrapped back into types::Asset to match the
    // struct's field.
    return UniswapV3Pool{types::Asset{address}, fee_tier,  std::move(*token0), std::move(*token1),
                         decimals0,             decimals1, block_number,       std::move(initial_balance)};
}

}  // namespace kelvara::univ3
