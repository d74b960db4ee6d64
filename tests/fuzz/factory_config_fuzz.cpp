// The document road's checks of a protocol entry: the JSON value checked against the section's
// schema (the report rendered), read as the section, checked by the typed rules (generation
// parameters included) and rendered; and the same value compiled as a schema of its own and
// checked against itself. Read only: each step must end in a value, a report or an error.
#include "fuzz_support.hpp"
#include "json_schema/validator.hpp"
#include "protocols/uniswap_v3/factory/config_schema.hpp"
#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const json_schema::CompiledSchema section = *json_schema::CompiledSchema::compile(univ3::section_config_schema());
    auto tree = record::parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    tree->detach();
    (void)univ3::format_validation_report(section.validate(*tree));
    if (auto read = record::try_decode<univ3::SimulationOrBacktest>(*tree)) {
        const types::ValidationReport report = univ3::validate_factory_config(*read);
        if (!report.empty()) (void)report.text();
    }
    if (auto own = json_schema::CompiledSchema::compile(*tree)) {
        for (const auto& e : own->validate(*tree).errors) (void)e.debug();
    }
    return 0;
}
