// The protocol description documents: YAML (read, then the uniqueness check) and JSON (read and
// checked in one step). A description that reads is registered as an observable registers it
// (ConfigFieldParser::from_config and ObservableRegistration::add_protocol, with fixed token
// lists); the written form of each parser built reads back to the same parser and the same form.
#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "simulator_fields/config/description.hpp"
#include "simulator_fields/observable_registration.hpp"

using namespace kelvara::fields;

namespace {

// Two token lists, the first with a repeated symbol: one per component, the rest ignored.
const kelvara::record::Value& params() {
    static const kelvara::record::Value value = [] {
        kelvara::record::Value v = *kelvara::record::parse_json(R"([["A", "B", "A"], ["C"], "ignored"])");
        v.detach();
        return v;
    }();
    return value;
}

void register_described(const ProtocolParserConfig& description) {
    auto parsers = ConfigFieldParser::from_config(description, params().items());
    if (!parsers) fuzz::fail("from_config refused token arrays", parsers.error().chain());
    for (const ConfigFieldParser* parser : {&parsers->first, &parsers->second}) {
        const std::string first = kelvara::record::to_json_string(parser->to_value());
        const ConfigFieldParser back = ConfigFieldParser::from_value(*kelvara::record::parse_json(first));
        if (!(back == *parser)) fuzz::fail("described parser read back differs", first);
        fuzz::same_form(first, kelvara::record::to_json_string(back.to_value()), "described parser");
    }
    ObservableRegistration registration;
    if (!registration.add_protocol(description, "p", params().items()) || registration.protocol_entries.size() != 1) {
        fuzz::fail("add_protocol refused a description that reads");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto unchecked = read_yaml_description(text);
    if (unchecked) {
        auto checked = std::move(*unchecked).check();
        if (!checked) {
            (void)checked.error().message();
        } else {
            register_described(*checked);
        }
    }
    auto json = read_json_description(text);
    if (!json) {
        (void)json.error().message();
    } else {
        register_described(*json);
    }
    return 0;
}
