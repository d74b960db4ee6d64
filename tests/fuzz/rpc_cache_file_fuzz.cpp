// JSON-RPC response cache files: the input as a file's content through parse_rpc_cache_file and
// cached_response; what reads is written as a file again (rpc_cache_file_text with the call line's
// own method and parameters when they read, else fixed ones), read back equal, and written once more
// the same.
#include "fuzz_support.hpp"
#include "market_data/eth_rpc/cache_store.hpp"
#include "record/json.hpp"

namespace eth_rpc = kelvara::market_data::eth_rpc;
using kelvara::record::Value;

namespace {

// The call line's method and parameters, when it reads as "{method}({json})".
std::pair<std::string, Value> call_of(std::string_view line) {
    const auto open = line.find('(');
    if (open != std::string_view::npos && line.ends_with(')')) {
        const std::string method(line.substr(0, open));
        if (eth_rpc::valid_method_name(method)) {
            if (auto params = kelvara::record::parse_json(line.substr(open + 1, line.size() - open - 2)))
                return {method, std::move(*params)};
        }
    }
    return {"eth_call", Value::null()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = eth_rpc::parse_rpc_cache_file(fuzz::text_of(data, size));
    if (!parts) return 0;
    const auto cached = eth_rpc::cached_response(parts->body);
    if (!cached) return 0;
    auto [method, params] = call_of(parts->call_line);
    std::string first;
    try {
        first = eth_rpc::rpc_cache_file_text(method, params, *cached);
    } catch (const std::exception& e) {
        fuzz::fail("writing a cache file failed", e.what());
    }
    const auto parts_again = eth_rpc::parse_rpc_cache_file(first);
    if (!parts_again) fuzz::fail("a written cache file has no valid header", first);
    const auto again = eth_rpc::cached_response(parts_again->body);
    if (!again) fuzz::fail("a written cache file does not read", first + "\n" + again.error().message());
    if (!(*again == *cached)) fuzz::fail("a written cache file reads back otherwise", first);
    auto [method2, params2] = call_of(parts_again->call_line);
    fuzz::same_form(first, eth_rpc::rpc_cache_file_text(method2, params2, *again), "cache file text");
    (void)eth_rpc::rpc_cache_key(method, params);
    return 0;
}
