// The field tables of the market-data rows: names, order and kinds of every field. A new row type
// gets its RowTraits here and its instantiations in market_rows.cpp.
#pragma once

#include <string_view>
#include <tuple>

#include "market_data/rows/row_codec.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::rows::codec {

// Each entry pairs a member pointer with the kind that writes and reads it and the key it is
// written under, so the tuple order here sets the field order of a TokenInfo in every form.
template <>
struct RowTraits<TokenInfo> {
    using R = TokenInfo;
    static constexpr std::string_view name = "TokenInfo";
    // The tuple type is deduced from the `field` entries; `name` and `symbol` use OptTextKind
    // because the members are `std::optional<std::string>`, and `decimals` uses
    // UIntKind<std::uint8_t> to match its member.
    static constexpr auto fields = std::tuple{
        field<&R::address, AddressKind>("address"),
        field<&R::name, OptTextKind>("name"),
        field<&R::symbol, OptTextKind>("symbol"),
        field<&R::decimals, UIntKind<std::uint8_t>>("decimals"),
        field<&R::verified, BoolKind>("verified"),
    };
};

template <>
struct RowTraits<BlockInfo> {
    using R = BlockInfo;
    static constexpr std::string_view name = "BlockInfo";
    // Only `number` and `timestamp` of the engine's BlockInfo are written and read, under these
    // keys.
    static constexpr auto fields = std::tuple{
        field<&R::number, UIntKind<std::uint64_t>>("number"),
        field<&R::timestamp, TimestampKind>("timestamp"),
    };
};

template <>
struct RowTraits<UniswapV3PoolInfo> {
    using R = UniswapV3PoolInfo;
    static constexpr std::string_view name = "UniswapV3PoolInfo";
    // `created_at_block` goes through BlockNumberKind because its member is `types::BlockNumber`,
    // and `tick_spacing` is signed, read and written as SIntKind<std::int64_t>.
    static constexpr auto fields = std::tuple{
        field<&R::token0, AddressKind>("token0"),
        field<&R::token1, AddressKind>("token1"),
        field<&R::token0_symbol, OptTextKind>("token0_symbol"),
        field<&R::token1_symbol, OptTextKind>("token1_symbol"),
        field<&R::token0_decimals, UIntKind<std::uint8_t>>("token0_decimals"),
        field<&R::token1_decimals, UIntKind<std::uint8_t>>("token1_decimals"),
        field<&R::created_at_timestamp, TimestampKind>("created_at_timestamp"),
        field<&R::created_at_block, BlockNumberKind>("created_at_block"),
        field<&R::fee_tier, UIntKind<std::uint32_t>>("fee_tier"),
        field<&R::tick_spacing, SIntKind<std::int64_t>>("tick_spacing"),
    };
};

template <>
struct RowTraits<UniswapV3TokenPairPoolsRowData> {
    using R = UniswapV3TokenPairPoolsRowData;
    static constexpr std::string_view name = "UniswapV3TokenPairPoolsRowData";
    // Thirteen fields in the member order of the struct; the three USD figures are doubles through
    // F64Kind.
    static constexpr auto fields = std::tuple{
        field<&R::pool_address, AddressKind>("pool_address"),
        field<&R::created_at, TimestampKind>("created_at"),
        field<&R::token0_address, AddressKind>("token0_address"),
        field<&R::token0_symbol, OptTextKind>("token0_symbol"),
        field<&R::token0_decimals, UIntKind<std::uint8_t>>("token0_decimals"),
        field<&R::token1_address, AddressKind>("token1_address"),
        field<&R::token1_symbol, OptTextKind>("token1_symbol"),
        field<&R::token1_decimals, UIntKind<std::uint8_t>>("token1_decimals"),
        field<&R::fee_tier, UIntKind<std::uint32_t>>("fee_tier"),
        field<&R::evaluated_at, TimestampKind>("evaluated_at"),
        field<&R::total_value_locked_usd, F64Kind>("total_value_locked_usd"),
        field<&R::volume_usd, F64Kind>("volume_usd"),
        field<&R::fees_usd, F64Kind>("fees_usd"),
    };
};

template <>
struct RowTraits<UniswapV3PoolExchangeRateRowData> {
    using R = UniswapV3PoolExchangeRateRowData;
    static constexpr std::string_view name = "UniswapV3PoolExchangeRateRowData";
    // Here `block_number` is a plain `std::uint64_t` through UIntKind, unlike the BlockNumberKind
    // of `created_at_block`.
    static constexpr auto fields = std::tuple{
        field<&R::timestamp, TimestampKind>("timestamp"),
        field<&R::block_number, UIntKind<std::uint64_t>>("block_number"),
        field<&R::exchange_rate, F64Kind>("exchange_rate"),
    };
};

// The fields of a pool-call row, of UniswapV3PoolCallsRowData or of another row with the same
// members whose `data` is read by `DataKind`.
template <class R, class DataKind>
constexpr auto pool_call_row_fields() {
    // Every row type gets the same six keys and kinds except `data`, whose kind comes from the
    // caller; being constexpr, the result can initialize a static constexpr `fields` member.
    return std::tuple{
        field<&R::timestamp, TimestampKind>("timestamp"),
        field<&R::block_number, UIntKind<std::uint64_t>>("block_number"),
        field<&R::trace_index, UIntKind<std::uint32_t>>("trace_index"),
        field<&R::call_name, TextKind>("call_name"),
        field<&R::from, AddressKind>("from"),
        field<&R::data, DataKind>("data"),
    };
}

template <>
struct RowTraits<UniswapV3PoolCallsRowData> {
    static constexpr std::string_view name = "UniswapV3PoolCallsRowData";
    // The decoded call arguments in `data` are a `record::Value` map, read and written through
    // JsonObjectKind.
    static constexpr auto fields = pool_call_row_fields<UniswapV3PoolCallsRowData, JsonObjectKind>();
};

template <>
struct RowTraits<UniswapV3PoolLiquidityPositionsRowData> {
    using R = UniswapV3PoolLiquidityPositionsRowData;
    static constexpr std::string_view name = "UniswapV3PoolLiquidityPositionsRowData";
    // `token_id` is optional through OptU64Kind, the ticks are 32-bit signed, and `lp_amount` is a
    // U128 through U128AmountKind.
    static constexpr auto fields = std::tuple{
        field<&R::token_id, OptU64Kind>("token_id"),
        field<&R::owner, AddressKind>("owner"),
        field<&R::tick_lower, SIntKind<std::int32_t>>("tick_lower"),
        field<&R::tick_upper, SIntKind<std::int32_t>>("tick_upper"),
        field<&R::lp_amount, U128AmountKind>("lp_amount"),
    };
};

}  // namespace kelvara::market_data::rows::codec
