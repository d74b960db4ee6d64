// The Uniswap V3 arbitrager's record in its tagged form ({"UniswapV3Arbitrager": {...}}), read
// through the generator registry from JSON and written back as JSON. The system's generators are
// registered as at module start.
#include "generator_round_trip.hpp"
#include "protocols/uniswap_v3/generators/arbitrager.hpp"
#include "simulator/engine/registries.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvara::sim::register_engine_components();
    kelvara::univ3::register_univ3_generators();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz::generator_round_trip(data, size); }
