// The YAML front end: text to value tree, written as JSON (the system writes no YAML), then read
// back with the JSON reader. The JSON reader takes integers beyond 64 bits as floats that keep
// their text (their decoders read them exactly), so a tree holding one is written the same only
// from the second round on.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"

using namespace kelvara::record;

namespace {

bool has_wide_integer(const Value& v) {
    switch (v.kind()) {
        case Kind::U128:
        case Kind::I128: return true;
        case Kind::Seq:
            for (const Value& item : v.items()) {
                if (has_wide_integer(item)) return true;
            }
            return false;
        case Kind::Map:
            for (const MapEntry& e : v.entries()) {
                if (has_wide_integer(e.key) || has_wide_integer(e.value)) return true;
            }
            return false;
        default: return false;
    }
}

std::string json_round(const std::string& text) {
    auto again = parse_json(text);
    if (!again) fuzz::fail("JSON written from YAML does not read: " + again.error().message(), fuzz::printable(text));
    return to_json_string(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_yaml(fuzz::text_of(data, size));
    if (!tree) return 0;
    std::string first;
    try {
        first = to_json_string(*tree);
    } catch (const std::invalid_argument&) {
        return 0;  // deeper than JSON takes: YAML reads one level more
    }
    const std::string second = json_round(first);
    if (has_wide_integer(*tree)) {
        fuzz::same_form(second, json_round(second), "JSON written from YAML, from the second round on");
    } else {
        fuzz::same_form(first, second, "JSON written from YAML, twice");
    }
    return 0;
}
