/*
 * Turns the provider's raw rows into the flat row objects the header describes and renders each as
 * its text form. Each from_row consumes an rvalue row, moving its optional strings out and putting
 * empty text where they are absent. Addresses become lower-case hex, and the pool's fee becomes
 * exact decimal text through fee_tier_to_decimal.
 */
#include "market_data/access/answer_rows.hpp"

#include <fmt/format.h>

#include "market_data/access/point.hpp"

namespace kelvara::market_data::access {

std::string fee_tier_to_decimal(std::uint32_t fee) {
    // Splits the fee into whole units and millionths: 3000 gives "0" and 3000, padded to "003000"
    // and trimmed to "003", giving "0.003".
    std::string out = std::to_string(fee / 1'000'000);
    std::uint32_t fraction = fee % 1'000'000;
    if (fraction == 0) return out;
    std::string digits = fmt::format("{:06}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
    return out;
}

TokenInfoRow TokenInfoRow::from_row(rows::TokenInfo&& row) {
    return TokenInfoRow{row.address.lower_hex(), std::move(row.name).value_or(""), std::move(row.symbol).value_or(""),
                        row.decimals, row.verified};
}

std::string TokenInfoRow::text() const {
    return fmt::format("TokenInfo(address='{}', name='{}', symbol='{}', decimals={}, verified={})", address, name, symbol,
                       decimals, verified ? "true" : "false");
}

// UtcTime::from keeps the nanoseconds as the instant reports them, so a leap second survives until
// text() folds it through instant().
PoolInfoRow PoolInfoRow::from_row(rows::UniswapV3PoolInfo&& row) {
    return PoolInfoRow{row.token0.lower_hex(),
                       row.token1.lower_hex(),
                       std::move(row.token0_symbol).value_or(""),
                       std::move(row.token1_symbol).value_or(""),
                       row.token0_decimals,
                       row.token1_decimals,
                       UtcTime::from(row.created_at_timestamp),
                       row.created_at_block.value,
                       fee_tier_to_decimal(row.fee_tier),
                       row.tick_spacing};
}

std::string PoolInfoRow::text() const {
    return fmt::format(
        "UniswapV3PoolInfo(token0='{}', token1='{}', token0_symbol='{}', token1_symbol={}, token0_decimals={}, "
        "token1_decimals={}, created_at_timestamp={}, fee_tier={}, tick_spacing={})",
        token0, token1, token0_symbol, token1_symbol, token0_decimals, token1_decimals,
        utc_text(created_at_timestamp.instant()), fee_tier, tick_spacing);
}

PoolSlot0Row PoolSlot0Row::from_row(PoolSlot0Record&& row) {
    // Only the whole seconds of the slot-0 timestamp are kept; the sub-second nanoseconds are
    // dropped.
    return PoolSlot0Row{row.timestamp.unix_seconds(), row.block_number, row.tick, std::move(row.sqrt_price_ratio_x96)};
}

std::string PoolSlot0Row::text() const {
    return fmt::format("UniswapV3PoolSlot0Data(timestamp={}, block_number={}, tick={}, sqrt_price_ratio_x96={})", timestamp,
                       block_number, tick, sqrt_price_ratio_x96.to_decimal());
}

}  // namespace kelvara::market_data::access
