// The spot oracle's snapshot form: JSON text to oracle, written back with `serialize`; historical
// processes included.
#include "fuzz_support.hpp"
#include "offline_market.hpp"
#include "history/spot/historical_spot.hpp"
#include "record/read.hpp"
#include "simulator/spot/forms.hpp"
#include "simulator/spot/oracle.hpp"

using kelvara::spot::SpotOracle;

// Historical processes read too, bound to an offline data context.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_offline_market();
    kelvara::history::spot::register_historical_spot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto oracle = kelvara::record::read_json<SpotOracle>(fuzz::text_of(data, size));
    if (!oracle) return 0;
    std::string first;
    oracle->serialize(first);
    auto again = kelvara::record::read_json<SpotOracle>(first);
    if (!again) fuzz::fail("written oracle does not read: " + again.error().message(), fuzz::printable(first));
    std::string second;
    again->serialize(second);
    fuzz::same_form(first, second, "oracle written twice");
    return 0;
}
