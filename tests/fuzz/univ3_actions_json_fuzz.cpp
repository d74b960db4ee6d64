// Uniswap V3 actions read from JSON text, written as JSON.
#include "record/json.hpp"
#include "univ3_actions.hpp"

using namespace kelvara::record;

// Inputs that are not JSON are skipped. Any parsed tree goes through the raw, user and raw-or-user
// readers, and each action that reads is written as JSON text and read back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    // The reading lambda must return a tree, so a written action that does not parse is reported
    // through fuzz::fail.
    fuzz::actions_round_trip(*tree, kelvara::univ3::ActionForm::Text, to_json_string, [](const std::string& text) {
        auto again = parse_json(text);
        if (!again) fuzz::fail("written action is not JSON: " + again.error().message(), fuzz::printable(text));
        return *std::move(again);
    });
    return 0;
}
