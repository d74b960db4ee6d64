// Query cache files through the cache-file reader: the first input byte chooses one of the nine
// cached results (modulo 9), the rest is the file, read for the call text of its own first line.
// What reads is written again in the format its marker names, and that file must read back and
// write the same bytes. A JSON payload must read as the value-tree road reads it. A pool-call file
// also reads straight into the replay's typed entries, which must be what its rows give.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "market_data/query_cache/cache_file.hpp"
#include "market_rows.hpp"

using namespace kelvara::market_data;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<rows::CachedResult>(data[0] % rows::kCachedResultCount);
    const std::string_view file = fuzz::text_of(data + 1, size - 1);
    const auto nl = file.find('\n');
    const std::string call(nl == std::string_view::npos ? std::string_view("q()") : file.substr(0, nl));
    rows::visit_cached_result(kind, [&]<class T>() {
        auto framed = query_cache::unframe_cache_file(call, file);
        auto first = query_cache::decode_cache_file<T>(call, file);
        if (framed && framed->format == query_cache::CacheFormat::JSON) {
            fuzz::same_as_tree_road<T>(framed->payload, rows::read_json<T>(framed->payload));
        }
        if (!first) return;
        if (!framed) fuzz::fail("a file read without a frame");
        const std::string written = query_cache::encode_cache_file(call, 0, *first, framed->format);
        auto again = query_cache::decode_cache_file<T>(call, written);
        if (!again) fuzz::fail("the written file does not read: " + again.error().message(), fuzz::printable(written));
        fuzz::same_form(written, query_cache::encode_cache_file(call, 0, *again, framed->format), "written twice");
        (void)query_cache::verify_text(*first);
    });
    if (kind == rows::CachedResult::PoolCalls) {
        fuzz::same_as_row_road(query_cache::decode_cache_file<rows::PoolCallEntries>(call, file),
                               query_cache::decode_cache_file<std::vector<rows::UniswapV3PoolCallsRowData>>(call, file), file);
    }
    return 0;
}
