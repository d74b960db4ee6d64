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

// parse_yaml is parse_yaml_document refusing a text of more than one document: the same tree, or
// the same error.
void same_as_first_document(std::string_view text, const std::expected<Value, ReadError>& tree) {
    auto document = parse_yaml_document(text);
    if (!document) {
        if (tree || tree.error().message() != document.error().message()) {
            fuzz::fail("the first document's reading failed otherwise", fuzz::printable(text));
        }
        return;
    }
    if (document->more_documents) {
        if (tree || tree.error().message() != document->more_documents->message()) {
            fuzz::fail("a second document was not refused", fuzz::printable(text));
        }
        return;
    }
    if (!tree || to_json_string(*tree) != to_json_string(document->root)) {
        fuzz::fail("one document read otherwise", fuzz::printable(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto tree = parse_yaml(text);
    try {
        same_as_first_document(text, tree);
    } catch (const std::invalid_argument&) {
        // deeper than JSON takes: compared below where it can be
    }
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
