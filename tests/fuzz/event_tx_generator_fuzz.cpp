// An actor's event-based generator in its tagged form ({"EventBasedTxGenerator": {...}}), read
// through the generator registry from JSON and written back as JSON. The system's generators are
// registered as at module start.
#include "generator_round_trip.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "simulator_fields/register.hpp"
#include "simulator/engine/registries.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvara::sim::register_engine_components();
    kelvara::fields::register_field_components();
    kelvara::config::register_event_tx_generator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz::generator_round_trip(data, size); }
