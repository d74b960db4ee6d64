/*
 * Turns the service's plain message fields into rows: big-endian byte strings become a double
 * price or a 128-bit liquidity, and a call trace becomes a raw row and then, through the pool ABI
 * decoder, a named pool call. pool_call_row runs pool_call_row_from_trace first and stops at the
 * first error, so an unreadable sender is reported before the call data is looked at.
 */
#include "market_data/rows/service_rows.hpp"

#include <bit>
#include <cmath>

namespace kelvara::market_data::rows {

namespace {

// The value of big-endian bytes as the nearest double (ties to even).
double to_double(std::span<const std::uint8_t> bytes) {
    // Leading zero bytes are dropped first so the length test and the bit count below see only
    // significant bytes; an empty or all-zero span ends up empty and gives 0.
    std::size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    bytes = bytes.subspan(start);
    // Up to 8 bytes fit a uint64 exactly, and the single conversion to double does the rounding.
    if (bytes.size() <= 8) {
        std::uint64_t v = 0;
        for (auto b : bytes) v = (v << 8) | b;
        return static_cast<double>(v);
    }
    // The top 64 bits, the lowest of them set when any bit below is set (round to odd), so that
    // one rounding to double gives the correctly rounded value.
    const int lead = std::countl_zero(bytes[0]);  // leading zero bits of the first (non-zero) byte
    // Example: 9 bytes starting with 0x01 have lead 7, so bits is 65 and one bit is discarded.
    const std::size_t bits = bytes.size() * 8 - static_cast<std::size_t>(lead);
    const std::size_t discarded = bits - 64;
    std::uint64_t top = 0;
    bool sticky = false;
    for (std::size_t bit = 0; bit < bits; ++bit) {
        const std::size_t index = static_cast<std::size_t>(lead) + bit;
        const bool set = (bytes[index / 8] >> (7 - index % 8)) & 1;
        if (bit < 64) {
            top = (top << 1) | (set ? 1 : 0);
        } else if (set) {
            sticky = true;
        }
    }
    if (sticky) top |= 1;
    // With at least 1025 bits discarded the value is at least 2^1088, past the largest double;
    // returning here also keeps the exponent passed to ldexp within int.
    if (discarded >= 1025) return INFINITY;
    return std::ldexp(static_cast<double>(top), static_cast<int>(discarded));
}

}  // namespace

double exchange_rate_from_sqrt_price(std::span<const std::uint8_t> sqrt_price, double divisor, double factor) {
    // Example: a square-root price of 2^96 with a divisor of 2^96 gives q = 1 and r = 1, so the
    // result is factor itself.
    const double q = to_double(sqrt_price) / divisor;
    const double r = q * q;
    return factor * r;
}

std::expected<RawPoolCallRow, PoolCallError> pool_call_row_from_trace(const TraceFields& trace) {
    auto from = address_from_be_bytes(trace.address_from);
    if (!from) return std::unexpected(std::move(from.error()));
    RawPoolCallRow row;
    row.input.assign(trace.input.begin(), trace.input.end());
    // A failed trace gets block number 0, which pool_call_row treats as no row.
    row.block_number = trace.has_error ? 0 : trace.block_number;
    row.trace_index = trace.tx_index;
    row.from = *from;
    return row;
}

std::expected<std::optional<UniswapV3PoolCallsRowData>, PoolCallError> pool_call_row(const PoolAbi& abi,
                                                                                   const TraceFields& trace) {
    auto raw = pool_call_row_from_trace(trace);
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Tested before decoding, so a failed trace's input is never decoded and gives no error.
    if (raw->block_number == 0) return std::nullopt;
    auto decoded = decode_pool_call(abi, raw->input);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto kind = pool_call_kind_from_text(decoded->function->name);
    if (!kind) return std::unexpected(std::move(kind.error()));
    std::string name(to_text(*kind));
    // Capitalises a lowercase first letter by shifting it by 'A' - 'a': "swap" becomes "Swap".
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return UniswapV3PoolCallsRowData{raw->timestamp, raw->block_number, raw->trace_index, std::move(name), raw->from,
                                     std::move(decoded->arguments)};
}

std::expected<UniswapV3PoolLiquidityPositionsRowData, PoolCallError> position_row_from_message(
    const PositionFields& position) {
    auto owner = address_from_be_bytes(position.owner);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The length is tested, not the value, so 17 bytes are refused even when the first one is
    // zero.
    if (position.liquidity.size() > 16) return std::unexpected(PoolCallError("Value too large for Uint"));
    U128 amount = 0;
    // Big-endian: the bytes 0x01 0x00 give 256.
    for (auto b : position.liquidity) amount = (amount << 8) | b;
    return UniswapV3PoolLiquidityPositionsRowData{position.token_id, *owner, position.tick_lower, position.tick_upper,
                                                  amount};
}

}  // namespace kelvara::market_data::rows
