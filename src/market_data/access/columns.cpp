/*
 * Turns vectors of row structs into column sets, one vector per column. Each `from_rows` first
 * reserves every column to the row count through `for_each`, then walks the rows once and pushes
 * one element into each column, in the order of the set's column table. Strings and nested values
 * are moved out of the rows where the loop holds them mutably, and everything else is copied.
 * Times become Unix seconds through `unix_seconds` or UTC text through `utc_text`, and addresses
 * become `lower_hex` text. Finally the consumed row vector is swapped with an empty one, so its
 * storage is freed before the columns are returned.
 */
#include "market_data/access/columns.hpp"

#include "market_data/access/point.hpp"
#include "market_data/access/answer_rows.hpp"

namespace kelvara::market_data::access {

namespace {

template <class Columns>
void reserve_all(Columns& columns, std::size_t n) {
    // Reserving each column to n up front means the push loops never reallocate; this only holds
    // for columns that `for_each` visits.
    columns.for_each([n](auto& column) { column.reserve(n); });
}

}  // namespace

AllTokenColumns AllTokenColumns::from_rows(std::vector<rows::TokenInfo>&& rows) {
    AllTokenColumns c;
    reserve_all(c, rows.size());
    for (rows::TokenInfo& row : rows) {
        c.address.push_back(row.address.lower_hex());
        // A missing name or symbol becomes an empty string rather than being skipped, so every
        // column keeps exactly one element per row.
        c.name.push_back(std::move(row.name).value_or(""));
        c.symbol.push_back(std::move(row.symbol).value_or(""));
        c.decimals.push_back(row.decimals);
        // Wrapped in `Flag` because `std::vector<bool>` is a packed specialization, not a plain
        // vector of elements.
        c.verified.push_back(Flag{row.verified});
    }
    // Swapping with a temporary frees the capacity, which `clear()` would keep, and leaves the
    // caller's moved-from vector empty.
    std::vector<rows::TokenInfo>().swap(rows);
    return c;
}

BlockInfoColumns BlockInfoColumns::from_rows(std::vector<rows::BlockInfo>&& rows) {
    BlockInfoColumns c;
    reserve_all(c, rows.size());
    for (const rows::BlockInfo& row : rows) {
        c.number.push_back(row.number);
        c.timestamp.push_back(unix_seconds(row.timestamp));
    }
    std::vector<rows::BlockInfo>().swap(rows);
    return c;
}

UniswapV3PoolCallsRowDataColumns UniswapV3PoolCallsRowDataColumns::from_rows(
    std::vector<rows::UniswapV3PoolCallsRowData>&& rows) {
    UniswapV3PoolCallsRowDataColumns c;
    reserve_all(c, rows.size());
    for (rows::UniswapV3PoolCallsRowData& row : rows) {
        c.timestamp.push_back(unix_seconds(row.timestamp));
        c.block_number.push_back(row.block_number);
        c.trace_index.push_back(row.trace_index);
        c.call_name.push_back(std::move(row.call_name));
        c.from.push_back(row.from);
        c.data.push_back(std::move(row.data));
    }
    std::vector<rows::UniswapV3PoolCallsRowData>().swap(rows);
    return c;
}

UniswapV3TokenPairPoolsRowDataColumns UniswapV3TokenPairPoolsRowDataColumns::from_rows(
    std::vector<rows::UniswapV3TokenPairPoolsRowData>&& rows) {
    UniswapV3TokenPairPoolsRowDataColumns c;
    reserve_all(c, rows.size());
    for (rows::UniswapV3TokenPairPoolsRowData& row : rows) {
        // Every column in this set is text or a number; unlike the call and position sets,
        // addresses here are stored as hex text, not as `EthAddr` values.
        c.pool_address.push_back(row.pool_address.lower_hex());
        c.created_at.push_back(utc_text(row.created_at));
        c.token0_address.push_back(row.token0_address.lower_hex());
        c.token0_symbol.push_back(std::move(row.token0_symbol).value_or(""));
        c.token0_decimals.push_back(row.token0_decimals);
        c.token1_address.push_back(row.token1_address.lower_hex());
        c.token1_symbol.push_back(std::move(row.token1_symbol).value_or(""));
        c.token1_decimals.push_back(row.token1_decimals);
        // The fee tier goes through `fee_tier_to_decimal` and is kept as text, so the bindings can
        // build a `decimal.Decimal` without a float rounding step.
        c.fee_tier.push_back(DecimalText{fee_tier_to_decimal(row.fee_tier)});
        c.evaluated_at.push_back(utc_text(row.evaluated_at));
        c.total_value_locked_usd.push_back(row.total_value_locked_usd);
        c.volume_usd.push_back(row.volume_usd);
        c.fees_usd.push_back(row.fees_usd);
    }
    std::vector<rows::UniswapV3TokenPairPoolsRowData>().swap(rows);
    return c;
}

UniswapV3PoolExchangeRateRowDataColumns UniswapV3PoolExchangeRateRowDataColumns::from_rows(
    std::vector<rows::UniswapV3PoolExchangeRateRowData>&& rows) {
    UniswapV3PoolExchangeRateRowDataColumns c;
    reserve_all(c, rows.size());
    // Here the rows are only read (const), because all three fields are scalars that are copied.
    for (const rows::UniswapV3PoolExchangeRateRowData& row : rows) {
        c.timestamp.push_back(unix_seconds(row.timestamp));
        c.block_number.push_back(row.block_number);
        c.exchange_rate.push_back(row.exchange_rate);
    }
    std::vector<rows::UniswapV3PoolExchangeRateRowData>().swap(rows);
    return c;
}

UniswapV3PoolLiquidityPositionsRowDataColumns UniswapV3PoolLiquidityPositionsRowDataColumns::from_rows(
    std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>&& rows) {
    UniswapV3PoolLiquidityPositionsRowDataColumns c;
    reserve_all(c, rows.size());
    for (const rows::UniswapV3PoolLiquidityPositionsRowData& row : rows) {
        c.token_id.push_back(row.token_id);
        c.owner.push_back(row.owner);
        c.tick_lower.push_back(row.tick_lower);
        c.tick_upper.push_back(row.tick_upper);
        c.lp_amount.push_back(row.lp_amount);
    }
    std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>().swap(rows);
    return c;
}

}  // namespace kelvara::market_data::access
