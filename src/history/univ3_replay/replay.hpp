// A real pool's recorded calls as raw pool actions and transaction requests.
//
// Who a replayed call acts for: a mint for its recipient (the position's owner on chain), a swap
// for its recipient, a burn and a collect for the row's `from` (the caller the pool saw, which owns
// the position on chain; a burn names no recipient, and a collect's recipient only receives the
// tokens). A mint or swap without a recipient acts for the address of "--unknown--". Each request
// is sent by the address it acts for.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "protocols/uniswap_v3/generators/tx_request_template.hpp"
#include "simulator/engine/tx_request.hpp"
#include "support/dyn_error.hpp"
#include "market_data/rows/pool_call_entries.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::univ3 {}
namespace kelvara::history::sources {}
namespace kelvara::history::univ3_replay {

using namespace kelvara::univ3;
using namespace kelvara::history::sources;


using PoolCallRow = market_data::rows::UniswapV3PoolCallsRowData;

// The text whose derived address acts for a call without a known actor.
inline constexpr std::string_view kReplayLogTarget = "uniswap_v3::historical_generator";
inline constexpr std::string_view kUnknownCaller = "--unknown--";

// One replayed call: its block, its trace index (carried and written, never read) and its request.
struct ReplayEntry {
    std::uint64_t block = 0;
    std::uint32_t trace_index = 0;
    sim::TxRequest request;
};

using PoolCallEntry = market_data::rows::PoolCallEntry;

// The entry's call as a raw action; the reader's message when the call did not read.
std::expected<RawUniswapV3Action, DynError> pool_call_to_raw_action(const PoolCallEntry& entry);
// The row's call ({"name": call_name, "data": data} read as a pool call) the same way.
std::expected<RawUniswapV3Action, DynError> pool_call_to_raw_action(const PoolCallRow& row);

// The replay entries of `calls` in order, each request from `tmpl` with the sender set to the
// address its action acts for; the first call that does not convert fails the whole list.
std::expected<std::vector<ReplayEntry>, DynError> pool_calls_to_tx_requests(std::span<const PoolCallEntry> calls,
                                                                           TxRequestTemplate tmpl);
std::expected<std::vector<ReplayEntry>, DynError> pool_calls_to_tx_requests(std::span<const PoolCallRow> rows,
                                                                           TxRequestTemplate tmpl);

// The store step: appends the fetched entries, except leading ones at or below the block of the
// newest queued entry (a range fetched twice queues nothing twice).
void store_pool_call_rows(std::deque<ReplayEntry>& queue, std::vector<ReplayEntry>&& rows);

// Takes the entries of blocks up to `block` from the front of the queue (those of earlier blocks
// with a WARN naming their block), in queue order.
std::vector<sim::TxRequest> take_block(std::deque<ReplayEntry>& queue, std::uint64_t block, std::string_view generator);

}  // namespace kelvara::history::univ3_replay
