// The configuration document, from YAML and from JSON. It has no writer: a document that reads is
// validated and rendered in its debug form, which must not fail either; its benchmarks and custom
// price paths become their typed values (written as JSON and read back, which must not fail). The
// text read as one JSON value also goes to the typed readers themselves.
#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "simulator_config/document/debug.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/event_tx_generator/actor_values.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "simulator_config/document/validation.hpp"

using kelvara::config::ConfigFile;

namespace {

void use(const ConfigFile& file) {
    (void)kelvara::config::validate(file);
    (void)kelvara::config::debug(file);
    for (const auto& actor : file.version100.actors) (void)kelvara::config::ActorValue::from_config(actor);
    if (const auto& spot = file.version100.spot) {
        for (const auto& entry : spot->spot_list) {
            if (const auto* custom = std::get_if<kelvara::config::CustomSpotConfig>(&entry.params)) {
                (void)kelvara::config::custom_spot_of(*custom);
            }
        }
    }
}

template <class T>
void read_as(const kelvara::record::Value& value) {
    (void)kelvara::record::try_decode<T>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (auto file = ConfigFile::deserialize_yaml(text)) use(*file);
    if (auto file = ConfigFile::deserialize_json(text)) use(*file);
    if (auto value = kelvara::record::parse_json(text)) {
        read_as<kelvara::config::Benchmark>(*value);
        read_as<kelvara::config::BenchmarkParams>(*value);
        read_as<kelvara::config::BenchmarkStrategy>(*value);
        read_as<kelvara::config::CustomSpot>(*value);
    }
    return 0;
}
