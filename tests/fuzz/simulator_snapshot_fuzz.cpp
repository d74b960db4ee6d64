// The simulator's snapshot: JSON text to simulator and back. The components the simulator tests
// use are registered beside the system's own, so that the committed seeds (their snapshots) read.
#include "fuzz_support.hpp"
#include "offline_market.hpp"
#include "history/univ3_replay/pool_data.hpp"
#include "history/spot/historical_spot.hpp"
#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "../cpp/simulator_simulation/simulator_test_support.hpp"

using kelvara::sim::Simulator;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim_test::register_all();
    kelvara::univ3::register_univ3_pool();
    kelvara::univ3::register_execution_cost_estimators();
    kelvara::univ3::register_univ3_tx_transformer();
    // Historical processes and replay generators, bound to an offline data context.
    fuzz::install_offline_market();
    kelvara::history::univ3_replay::register_historical_pools();
    kelvara::history::spot::register_historical_spot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto sim = Simulator::from_json(fuzz::text_of(data, size));
    if (!sim) return 0;
    auto first = sim->to_json();
    if (!first) fuzz::fail("a simulator read does not write: " + first.error().chain());
    auto again = Simulator::from_json(*first);
    if (!again) fuzz::fail("written simulator does not read: " + again.error().message(), fuzz::printable(*first));
    auto second = again->to_json();
    if (!second) fuzz::fail("a simulator read back does not write: " + second.error().chain());
    fuzz::same_form(*first, *second, "simulator written twice");
    return 0;
}
