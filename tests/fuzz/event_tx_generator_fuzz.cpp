// An actor's event-based generator in its tagged form ({"EventBasedTxGenerator": {...}}), read
// through the generator registry from JSON and written back as JSON. The system's generators are
// registered as at module start.
#include "fuzz_support.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "simulator_fields/register.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"

using namespace kelvara::record;
using kelvara::sim::generator_registry;
using kelvara::sim::write_registered;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvara::sim::register_engine_components();
    kelvara::fields::register_field_components();
    kelvara::config::register_event_tx_generator();
    return 0;
}

namespace {

std::string read_and_write(const Value& tree) { return to_json_string(write_registered(*generator_registry().read(tree))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    std::string first;
    try {
        first = read_and_write(*tree);
    } catch (const ReadError&) {
        return 0;
    }
    auto again = parse_json(first);
    if (!again) fuzz::fail("written generator is not JSON: " + again.error().message(), fuzz::printable(first));
    try {
        fuzz::same_form(first, read_and_write(*again), "generator written twice");
    } catch (const ReadError& e) {
        fuzz::fail("written generator does not read: " + e.message(), fuzz::printable(first));
    }
    return 0;
}
