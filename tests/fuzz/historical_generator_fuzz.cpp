// The replay generator's record in its tagged form ({"TarvixHistoricalGenerator": {...}}), read
// through the generator registry from JSON and written back as JSON. Its loader binds to an offline
// data context; the engine's components, the pool's payloads and the generator are registered as at
// module start.
#include "generator_round_trip.hpp"
#include "offline_market.hpp"
#include "history/univ3_replay/pool_data.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/engine/registries.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_offline_market();
    kelvara::sim::register_engine_components();
    kelvara::univ3::register_univ3_pool();
    kelvara::history::univ3_replay::register_historical_pools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz::generator_round_trip(data, size); }
