// Differential resume: a simulator built from a generated configuration document (see
// document_generator.hpp) runs a number of steps uninterrupted; the same simulator cut after some
// of them, written, read back and continued, and a copy taken at the cut and continued, must give
// the same observations (or the same errors) and end in the same written state.
#include "document_generator.hpp"
#include "fuzz_support.hpp"

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string written(const kelvara::sim::Simulator& sim) {
    auto text = sim.to_json();
    return text ? *text : "unwritable: " + text.error().chain();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::register_system_components();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string text = fuzz::DocumentGenerator(in).json();
    const std::size_t total = in.ConsumeIntegralInRange<std::size_t>(1, 8);
    const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(0, total);

    auto whole = fuzz::simulator_of(text);
    if (!whole) return 0;
    const std::vector<std::string> expected = fuzz::run_steps(*whole, total);
    const std::string end_state = written(*whole);

    // Cut, written, read back and continued.
    auto first = fuzz::simulator_of(text);
    if (!first) fuzz::fail("a document built once does not build again", fuzz::printable(text));
    std::vector<std::string> observed = fuzz::run_steps(*first, cut);
    const bool ended = !observed.empty() && observed.back() == "end";
    auto saved = first->to_json();
    if (saved) {
        auto read = kelvara::sim::Simulator::from_json(*saved);
        if (!read) fuzz::fail("a written simulator does not read: " + read.error().message(), fuzz::printable(text));
        if (written(*read) != *saved) fuzz::fail("a simulator read back writes another text", fuzz::printable(text));
        std::vector<std::string> rest = ended ? std::vector<std::string>{} : fuzz::run_steps(*read, total - cut);
        std::vector<std::string> resumed = observed;
        resumed.insert(resumed.end(), rest.begin(), rest.end());
        if (resumed != expected) {
            fuzz::fail("the resumed run differs from the uninterrupted one",
                       "document: " + fuzz::printable(text) + "\ncut after " + std::to_string(cut) + "\nexpected:\n" +
                           joined(expected) + "resumed:\n" + joined(resumed));
        }
        if (written(*read) != end_state) fuzz::fail("the resumed run ends in another state", fuzz::printable(text));
    }

    // A copy taken at the cut and continued.
    kelvara::sim::Simulator copy = first->copy();
    std::vector<std::string> rest = ended ? std::vector<std::string>{} : fuzz::run_steps(copy, total - cut);
    observed.insert(observed.end(), rest.begin(), rest.end());
    if (observed != expected) {
        fuzz::fail("the copy's run differs from the uninterrupted one",
                   "document: " + fuzz::printable(text) + "\ncut after " + std::to_string(cut) + "\nexpected:\n" +
                       joined(expected) + "copy:\n" + joined(observed));
    }
    if (written(copy) != end_state) fuzz::fail("the copy's run ends in another state", fuzz::printable(text));
    return 0;
}
