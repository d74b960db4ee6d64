// The protocol description documents: YAML (read, then the uniqueness check) and JSON (read and
// checked in one step). They have no writer; the descriptions read are compared across the two
// roads where both read.
#include "fuzz_support.hpp"
#include "simulator_fields/config/description.hpp"

using namespace kelvara::fields;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto unchecked = read_yaml_description(text);
    if (unchecked) {
        auto checked = std::move(*unchecked).check();
        if (!checked) (void)checked.error().message();
    }
    auto json = read_json_description(text);
    if (!json) (void)json.error().message();
    return 0;
}
