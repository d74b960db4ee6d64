// The market-data results from JSON, written back as pretty JSON (and compact JSON, which must read
// back to the same pretty form). The reader must read every input as the value-tree road does (a
// text that is no JSON in reading order, see same_as_tree_road). A
// pool-call text also reads straight into typed entries, which must be what the rows give.
#include "market_rows.hpp"

using namespace kelvara::market_data::rows;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0) {
        visit_cached_result(static_cast<CachedResult>(data[0] % kCachedResultCount), [&]<class T>() {
            const std::string_view text = fuzz::text_of(data + 1, size - 1);
            fuzz::same_as_tree_road<T>(text, read_json<T>(text));
        });
        if (static_cast<CachedResult>(data[0] % kCachedResultCount) == CachedResult::PoolCalls) {
            const std::string_view text = fuzz::text_of(data + 1, size - 1);
            fuzz::same_as_row_road(read_json<PoolCallEntries>(text), read_json<std::vector<UniswapV3PoolCallsRowData>>(text),
                                   text);
        }
    }
    auto read = []<class T>(const auto* bytes, std::size_t n) {
        return read_json<T>(std::string_view(reinterpret_cast<const char*>(bytes), n));
    };
    fuzz::market_rows_round_trip(data, size, read, [](const auto& value) { return to_pretty_json(value); });
    fuzz::market_rows_round_trip(data, size, read, [](const auto& value) { return to_compact_json(value); });
    return 0;
}
