// The single-record answers of the data provider as the Python row classes hold them: addresses
// as lower-case text, absent texts as empty text, fees as exact decimal text; with their text forms.
#pragma once

#include <cstdint>
#include <string>

#include "instant/instant.hpp"
#include "wide_int/big_uint.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::access {

// A fee in millionths as the exact decimal fee / 1000000 in plain positional text without trailing
// fractional zeros: 3000 gives "0.003", 1500000 gives "1.5", 0 gives "0".
std::string fee_tier_to_decimal(std::uint32_t fee);

struct TokenInfoRow {
    std::string address;
    std::string name;
    std::string symbol;
    std::uint8_t decimals = 0;
    bool verified = false;

    static TokenInfoRow from_row(rows::TokenInfo&& row);
    // "TokenInfo(address='0x…', name='…', symbol='…', decimals=18, verified=true)".
    std::string text() const;
};

// A UTC time as the rows hold it: whole seconds and nanoseconds, which may reach 10^9 or more
// for a leap second (shown to Python as the same second, with a warning).
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    static UtcTime from(const instant::Instant& t) { return {t.unix_seconds(), t.subsec_nanos()}; }
    bool leap_second() const { return nanos >= 1'000'000'000; }
    // The instant, the leap second folded into the second it extends.
    instant::Instant instant() const { return instant::Instant::from_unix(seconds, leap_second() ? nanos - 1'000'000'000 : nanos); }
};

struct PoolInfoRow {
    std::string token0;
    std::string token1;
    std::string token0_symbol;
    std::string token1_symbol;
    std::uint8_t token0_decimals = 0;
    std::uint8_t token1_decimals = 0;
    UtcTime created_at_timestamp;
    std::uint64_t created_at_block = 0;
    std::string fee_tier;  // decimal text
    std::int64_t tick_spacing = 0;

    static PoolInfoRow from_row(rows::UniswapV3PoolInfo&& row);
    // "UniswapV3PoolInfo(token0='…', token1='…', token0_symbol='…', token1_symbol=…, …)": the
    // second symbol without quotes, no created_at_block.
    std::string text() const;
};

// The slot 0 of a pool at a block, as the slot 0 read gives it.
struct PoolSlot0Record {
    instant::Instant timestamp;
    std::uint64_t block_number = 0;
    std::int32_t tick = 0;
    wide_int::BigUint sqrt_price_ratio_x96;
};

struct PoolSlot0Row {
    std::int64_t timestamp = 0;  // whole seconds since 1970
    std::uint64_t block_number = 0;
    std::int32_t tick = 0;
    wide_int::BigUint sqrt_price_ratio_x96;

    static PoolSlot0Row from_row(PoolSlot0Record&& row);
    // "UniswapV3PoolSlot0Data(timestamp=…, block_number=…, tick=…, sqrt_price_ratio_x96=…)".
    std::string text() const;
};

}  // namespace kelvara::market_data::access
