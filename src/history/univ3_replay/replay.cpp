/*
 * Turns recorded pool-call rows into replay entries and keeps the queue a replay drains.
 * pool_calls_to_tx_requests converts each row through pool_call_to_raw_action and builds its
 * request from the template. store_pool_call_rows appends a fetched batch, dropping leading
 * entries whose block the queue already covers. take_block later drains the queue's front up to a
 * given block. Both queue functions look only at the ends, so they rely on the queue staying in
 * ascending block order.
 */
#include "history/univ3_replay/replay.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "simulator/address_book/address_book.hpp"
#include "support/log.hpp"
#include "market_data/rows/pool_calls.hpp"

namespace kelvara::history::univ3_replay {

namespace {

// Built once, on the first call, from kUnknownCaller; every later call returns the same address.
const EthAddr& unknown_caller() {
    static const EthAddr address = sim::address_from_text(kUnknownCaller);
    return address;
}

EthAddr recipient_or_unknown(const std::optional<EthAddr>& recipient) { return recipient ? *recipient : unknown_caller(); }

// Converts both bounds from I24 to plain 32-bit ticks, lower first.
PrefixTick ticks(I24 lower, I24 upper) { return PrefixTick{static_cast<std::int32_t>(lower), static_cast<std::int32_t>(upper)}; }

}  // namespace

std::expected<RawUniswapV3Action, DynError> pool_call_to_raw_action(const PoolCallEntry& row) {
    // A call that failed to read is reported with the reader's own error, before any conversion.
    if (!row.call) return std::unexpected(DynError(row.call.error()));
    return std::visit(
        [&row](const auto& c) -> std::expected<RawUniswapV3Action, DynError> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, market_data::rows::PoolCallMint>) {
                return RawMint{recipient_or_unknown(c.recipient), ticks(c.tick_lower, c.tick_upper), c.amount, std::nullopt};
            } else if constexpr (std::is_same_v<T, market_data::rows::PoolCallBurn>) {
                return RawBurn{row.from, ticks(c.tick_lower, c.tick_upper), c.amount};
            } else if constexpr (std::is_same_v<T, market_data::rows::PoolCallSwap>) {
                // The limit is checked before narrowing to U160, so an out-of-range value fails
                // instead of being cut down.
                if (!fits_u160(c.sqrt_price_limit_x96)) {
                    return std::unexpected(DynError("sqrtPriceLimitX96 does not fit 160 bits"));
                }
                return RawSwap{recipient_or_unknown(c.recipient), c.zero_for_one, c.amount_specified,
                               U160(c.sqrt_price_limit_x96)};
            } else {
                // Every alternative not named above is built as a collect, acting for the row's
                // caller.
                return RawCollect{row.from, ticks(c.tick_lower, c.tick_upper),
                                  AmountRequested{c.amount0_requested, c.amount1_requested}};
            }
        },
        row.call->call);
}

std::expected<RawUniswapV3Action, DynError> pool_call_to_raw_action(const PoolCallRow& row) {
    return pool_call_to_raw_action(market_data::rows::pool_call_entry(row));
}

std::expected<std::vector<ReplayEntry>, DynError> pool_calls_to_tx_requests(std::span<const PoolCallRow> rows,
                                                                           TxRequestTemplate tmpl) {
    return pool_calls_to_tx_requests(market_data::rows::pool_call_entries(rows), std::move(tmpl));
}

std::expected<std::vector<ReplayEntry>, DynError> pool_calls_to_tx_requests(std::span<const PoolCallEntry> rows,
                                                                           TxRequestTemplate tmpl) {
    std::vector<ReplayEntry> out;
    out.reserve(rows.size());
    for (const PoolCallEntry& row : rows) {
        auto action = pool_call_to_raw_action(row);
        // Stops at the first failure, and the entries already converted are dropped.
        if (!action) return std::unexpected(std::move(action.error()));
        // The template is reused across rows, so its sender is overwritten for each row before the
        // request is built. An action with no actor is sent by the unknown caller.
        tmpl.sender = action->from().value_or(unknown_caller());
        out.push_back(ReplayEntry{row.block_number, row.trace_index, tx_request_from_template(tmpl, std::move(*action))});
    }
    return out;
}

// ---- the queue of a replay ----------------------------------------------------------------------------------

void store_pool_call_rows(std::deque<ReplayEntry>& queue, std::vector<ReplayEntry>&& rows) {
    auto it = rows.begin();
    // Only the leading run is skipped. With the newest queued block at 100 and fetched blocks 99,
    // 100 and 101, only 101 is appended.
    if (!queue.empty()) {
        const std::uint64_t last = queue.back().block;
        while (it != rows.end() && it->block <= last) ++it;
    }
    for (; it != rows.end(); ++it) queue.push_back(std::move(*it));
}

std::vector<sim::TxRequest> take_block(std::deque<ReplayEntry>& queue, std::uint64_t block, std::string_view generator) {
    std::vector<sim::TxRequest> out;
    // Each pass drains one block's group. For example, a queue of 5, 5, 7, 9 with block 8 returns
    // three requests, warns for block 5 (2 calls) and block 7 (1 call), and leaves 9 queued.
    while (!queue.empty() && queue.front().block <= block) {
        const std::uint64_t b = queue.front().block;
        std::size_t n = 0;
        while (!queue.empty() && queue.front().block == b) {
            out.push_back(std::move(queue.front().request));
            queue.pop_front();
            ++n;
        }
        if (b < block) {
            log::warn(kReplayLogTarget, "{}: replaying {} call(s) recorded at block {} at the later block {}", generator, n,
                      b, block);
        }
    }
    return out;
}

}  // namespace kelvara::history::univ3_replay
