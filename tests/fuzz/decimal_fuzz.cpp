// Decimal text: the system's reading (`from_text`) and the plain and scientific readers, written
// back with `to_string`.
#include "fuzz_support.hpp"
#include "decimal/decimal.hpp"

using kelvara::decimal::Decimal;

namespace {

template <class Parse>
void round_trip(std::string_view text, Parse parse, std::string_view what) {
    auto read = parse(text);
    if (!read) return;
    const std::string first = read->to_string();
    auto again = Decimal::from_text(first);
    if (!again) fuzz::fail(std::string(what) + ": written text does not read", fuzz::printable(first));
    fuzz::same_form(first, again->to_string(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    round_trip(text, Decimal::from_text, "decimal from_text");
    round_trip(text, Decimal::parse_plain, "decimal parse_plain");
    round_trip(text, Decimal::parse_scientific, "decimal parse_scientific");
    return 0;
}
