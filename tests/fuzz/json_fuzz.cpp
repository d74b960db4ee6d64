// The JSON front end: text to value tree, compact and pretty text back.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "record/json.hpp"

using namespace kelvara::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    const std::string first = to_json_string(*tree);
    auto again = parse_json(first);
    if (!again) fuzz::fail("written JSON does not read: " + again.error().message(), fuzz::printable(first));
    fuzz::same_form(first, to_json_string(*again), "JSON written twice");
    // The pretty form reads back to the same tree.
    auto pretty = parse_json(to_json_pretty(*tree));
    if (!pretty) fuzz::fail("pretty JSON does not read: " + pretty.error().message());
    fuzz::same_form(first, to_json_string(*pretty), "pretty JSON read back");
    return 0;
}
