// Recorded pool calls as the replay takes them: each row's place, caller and call, the call read as
// a typed pool call (market_data/rows/pool_calls.hpp).
//
// A cached list of pool-call rows reads straight into these entries: the MessagePack or JSON payload
// is read as the row readers read a list of UniswapV3PoolCallsRowData (the same rows accepted, the
// same errors) and each row's call as UniswapV3PoolCall::read_json reads {"name": call_name, "data":
// data}, without building the argument object (only an argument given as an array or an object is
// built as a value). A call that does not read is no failure of the list:
// the entry keeps the reader's message, and the first such entry is the replay's error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/read_error.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/pool_calls.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::rows {

struct PoolCallEntry {
    std::uint64_t block_number = 0;
    std::uint32_t trace_index = 0;
    EthAddr from;
    std::expected<UniswapV3PoolCall, std::string> call;  // or the reader's message
    friend bool operator==(const PoolCallEntry&, const PoolCallEntry&) = default;
};
using PoolCallEntries = std::vector<PoolCallEntry>;

// The entry of a row held in memory (a live row): its call read with UniswapV3PoolCall::read_json.
PoolCallEntry pool_call_entry(const UniswapV3PoolCallsRowData& row);
PoolCallEntries pool_call_entries(std::span<const UniswapV3PoolCallsRowData> rows);

// The cached forms of a list of pool-call rows (MessagePack, JSON) read straight into entries.
template <>
std::expected<PoolCallEntries, record::ReadError> read_msgpack<PoolCallEntries>(std::span<const std::uint8_t> bytes);
template <>
std::expected<PoolCallEntries, record::ReadError> read_json<PoolCallEntries>(std::string_view text);

}  // namespace kelvara::market_data::rows
