// The market-data results from MessagePack, written back as MessagePack.
#include "market_rows.hpp"

using namespace kelvara::tarvix::io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::market_rows_round_trip(
        data, size,
        []<class T>(const std::uint8_t* bytes, std::size_t n) { return read_msgpack<T>({bytes, n}); },
        [](const auto& value) { return to_msgpack(value); });
    return 0;
}
