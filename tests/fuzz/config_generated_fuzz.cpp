// Configuration documents built from the fuzzer's bytes (see document_generator.hpp): each one is
// read from JSON and from YAML (the same text), validated and rendered; one that builds runs a
// few steps, and its snapshot reads back and writes the same text. A document that does not read,
// validate or build is no finding; a step may fail with an error (a failing condition, a refused
// action): crashes, sanitizer reports, exceptions out of the engine and snapshots that do not
// read back are.
#include "document_generator.hpp"
#include "fuzz_support.hpp"
#include "simulator_config/document/debug.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::register_system_components();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string text = fuzz::DocumentGenerator(in).json();
    auto yaml = kelvara::config::ConfigFile::deserialize_yaml(text);
    auto json = kelvara::config::ConfigFile::deserialize_json(text);
    if (json) {
        (void)kelvara::config::validate(*json);
        (void)kelvara::config::debug(*json);
    }
    if (yaml) (void)kelvara::config::debug(*yaml);
    auto sim = fuzz::simulator_of(text);
    if (!sim) return 0;
    (void)fuzz::run_steps(*sim, in.ConsumeIntegralInRange<std::size_t>(1, 4));
    auto first = sim->to_json();
    if (!first) return 0;  // a value without a written form (NaN where a number is due) may refuse
    auto again = kelvara::sim::Simulator::from_json(*first);
    if (!again) fuzz::fail("written simulator does not read: " + again.error().message(), fuzz::printable(text));
    auto second = again->to_json();
    if (!second) fuzz::fail("a simulator read back does not write: " + second.error().chain());
    fuzz::same_form(*first, *second, "simulator written twice");
    return 0;
}
