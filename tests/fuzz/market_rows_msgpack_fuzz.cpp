// The market-data results from MessagePack, written back as MessagePack. A pool-call payload also
// reads straight into typed entries, which must be what the row reader's rows give.
#include "market_rows.hpp"

using namespace kelvara::market_data::rows;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::market_rows_round_trip(
        data, size,
        []<class T>(const std::uint8_t* bytes, std::size_t n) { return read_msgpack<T>({bytes, n}); },
        [](const auto& value) { return to_msgpack(value); });
    if (size > 0 && static_cast<CachedResult>(data[0] % kCachedResultCount) == CachedResult::PoolCalls) {
        const std::span<const std::uint8_t> payload(data + 1, size - 1);
        fuzz::same_as_row_road(read_msgpack<PoolCallEntries>(payload),
                               read_msgpack<std::vector<UniswapV3PoolCallsRowData>>(payload),
                               fuzz::text_of(data + 1, size - 1));
    }
    return 0;
}
