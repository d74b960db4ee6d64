// The configuration document, from YAML and from JSON. It has no writer: a document that reads is
// validated and rendered in its debug form, which must not fail either.
#include "fuzz_support.hpp"
#include "simulator_config/document/debug.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/document/validation.hpp"

using kelvara::config::ConfigFile;

namespace {

void use(const ConfigFile& file) {
    (void)kelvara::config::validate(file);
    (void)kelvara::config::debug(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (auto file = ConfigFile::deserialize_yaml(text)) use(*file);
    if (auto file = ConfigFile::deserialize_json(text)) use(*file);
    return 0;
}
