// Composed identifiers, patterns and mappings: text to parsed form and back to text.
#include "composed_identifier/parser.hpp"
#include "fuzz_support.hpp"

using namespace kelvara::cid;

namespace {

// Text that fails the first parse is skipped; text that parses must be written to a text that
// parses again, and writing that second result must match the first written text under
// fuzz::same_form.
template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write, std::string_view what) {
    auto read = parse(text);
    if (!read) return;
    const std::string first = write(*read);
    auto again = parse(first);
    if (!again) fuzz::fail(std::string(what) + ": written text does not parse: " + again.error().message(),
                           fuzz::printable(first));
    fuzz::same_form(first, write(*again), what);
}

}  // namespace

// Each input goes to all three parsers; identifiers and patterns share one writer, and a mapping
// is written as its two sides joined by " -> ".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto id_text = [](const ComposedIdentifier& id) { return id.to_string(); };
    round_trip(text, parse_composed_identifier, id_text, "composed identifier");
    round_trip(text, parse_composed_identifier_pattern, id_text, "composed identifier pattern");
    round_trip(
        text, parse_composed_identifier_mapping,
        [](const ComposedIdentifierMapping& m) { return m.first.to_string() + " -> " + m.second.to_string(); },
        "composed identifier mapping");
    return 0;
}
