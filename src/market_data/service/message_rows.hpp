// Rows from the service's reply messages (market_data/proto/messages.hpp). The field values go through market_data/rows's conversions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "market_data/proto/messages.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/service_rows.hpp"

namespace kelvara::market_data::service {

inline std::span<const std::uint8_t> message_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The block row: the number widened, the Unix seconds as a UTC instant.
inline market_data::rows::BlockInfo block_row(const proto::chain::v1::BlockInfo& block) {
    return market_data::rows::timestamp_to_datetime(block.number(), block.timestamp());
}

inline market_data::rows::TraceFields trace_fields(const proto::index::v1::TraceRow& trace) {
    return {trace.block_number(), trace.tx_index(), message_bytes(trace.address_from()), trace.has_error(),
            message_bytes(trace.input())};
}

// The pool-call row of a trace, none for a skipped trace (a failed call, block 0).
inline std::expected<std::optional<market_data::rows::UniswapV3PoolCallsRowData>, market_data::rows::PoolCallError> pool_call_row(
    const market_data::rows::PoolAbi& abi, const proto::index::v1::TraceRow& trace) {
    return market_data::rows::pool_call_row(abi, trace_fields(trace));
}

// The square-root price's divisor: 2^96.
inline constexpr double kSqrtPriceDivisor = 79228162514264337593543950336.0;

inline market_data::rows::UniswapV3PoolExchangeRateRowData exchange_rate_row(const proto::protocols::v1::ExchangeRate& rate,
                                                                      double divisor, double factor) {
    return {instant::Instant(), rate.block_number(),
            market_data::rows::exchange_rate_from_sqrt_price(message_bytes(rate.sqrt_price_x96()), divisor, factor)};
}

inline std::expected<market_data::rows::UniswapV3PoolLiquidityPositionsRowData, market_data::rows::PoolCallError> position_row(
    const proto::protocols::v1::SelectedPoolPosition& position) {
    return market_data::rows::position_row_from_message(
        {position.tick_lower(), position.tick_upper(), message_bytes(position.liquidity()),
         message_bytes(position.owner()),
         position.has_token_id() ? std::optional<std::uint64_t>(position.token_id()) : std::nullopt});
}

}  // namespace kelvara::market_data::service
