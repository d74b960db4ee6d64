// The market-data results from JSON, written back as pretty JSON (and compact JSON, which must read
// back to the same pretty form).
#include "market_rows.hpp"

using namespace kelvara::tarvix::io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = []<class T>(const auto* bytes, std::size_t n) {
        return read_json<T>(std::string_view(reinterpret_cast<const char*>(bytes), n));
    };
    fuzz::market_rows_round_trip(data, size, read, [](const auto& value) { return to_pretty_json(value); });
    fuzz::market_rows_round_trip(data, size, read, [](const auto& value) { return to_compact_json(value); });
    return 0;
}
