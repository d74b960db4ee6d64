// Fields, field parsers and the simulator registry in their stored forms, from JSON and from
// MessagePack: each read is written in the same format, read again and written once more; the two
// written forms must be equal. Every field kind and parser of the system is registered, as at
// module start.
#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_fields/register.hpp"
#include "simulator_fields/registry.hpp"

using namespace kelvara::fields;
using namespace kelvara::record;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_field_components();
    return 0;
}

namespace {

// A written form of a tree: JSON text or MessagePack bytes, with its reader.
struct JsonFormat {
    using Form = std::string;
    static Form write(const Value& v) { return to_json_string(v); }
    static std::expected<Value, ReadError> read(const Form& f) { return parse_json(f); }
};
struct MsgPackFormat {
    using Form = std::vector<std::uint8_t>;
    static Form write(const Value& v) { return to_msgpack(v); }
    static std::expected<Value, ReadError> read(const Form& f) { return parse_msgpack(f); }
};

template <class Format, class Read>
void round_trip(const Value& tree, Read read, std::string_view what) {
    typename Format::Form first;
    try {
        first = Format::write(read(tree));
    } catch (const ReadError&) {
        return;
    }
    auto again = Format::read(first);
    if (!again) fuzz::fail(std::string(what) + ": written form does not parse: " + again.error().message(),
                           fuzz::printable(first));
    try {
        fuzz::same_form(first, Format::write(read(*again)), what);
    } catch (const ReadError& e) {
        fuzz::fail(std::string(what) + ": written form does not read: " + e.message(), fuzz::printable(first));
    }
}

template <class Format>
void all_readers(const Value& tree) {
    round_trip<Format>(tree, [](const Value& v) { return read_dyn_field(v).to_value(Form::Readable); },
                       "field (readable form)");
    round_trip<Format>(tree, [](const Value& v) { return read_dyn_field(v).to_value(Form::Compact); },
                       "field (compact form)");
    round_trip<Format>(tree, [](const Value& v) { return parser_to_value(*read_field_parser(v)); }, "field parser");
    round_trip<Format>(tree, [](const Value& v) { return SimulatorRegistry::from_value(v).to_value(); },
                       "simulator registry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto tree = parse_json(fuzz::text_of(data, size))) all_readers<JsonFormat>(*tree);
    if (auto tree = parse_msgpack(fuzz::bytes_of(data, size))) all_readers<MsgPackFormat>(*tree);
    return 0;
}
