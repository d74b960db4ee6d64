// Condition texts: text to tree and back to text (every sub-expression in parentheses); the debug
// form of what parses is written too.
#include "fuzz_support.hpp"
#include "micro_language/grammar.hpp"

using namespace kelvara::micro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto tree = parse_condition_text(text);
    if (!tree) return 0;
    const std::string first = to_text(*tree);
    if (debug_text(*tree).empty()) fuzz::fail("condition: empty debug form", fuzz::printable(first));
    auto again = parse_condition_text(first);
    if (!again) fuzz::fail("condition: written text does not parse: " + again.error().full(), fuzz::printable(first));
    fuzz::same_form(first, to_text(*again), "condition");
    return 0;
}
