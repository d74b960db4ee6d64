// The spot oracle's snapshot form: JSON text to oracle, written back with `serialize`.
#include "fuzz_support.hpp"
#include "record/read.hpp"
#include "simulator/spot/forms.hpp"
#include "simulator/spot/oracle.hpp"

using kelvara::spot::SpotOracle;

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
