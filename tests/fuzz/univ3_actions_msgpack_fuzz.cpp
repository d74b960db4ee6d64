// Uniswap V3 actions read from MessagePack, written in the binary form.
#include "record/msgpack.hpp"
#include "univ3_actions.hpp"

using namespace kelvara::record;

// Bytes that are not MessagePack are skipped. Any other tree goes through the same action checks
// as the JSON target, with actions written in the binary form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_msgpack(fuzz::bytes_of(data, size));
    if (!tree) return 0;
    // Writing goes through to_msgpack and gives a byte vector, so same_form compares bytes. The
    // reading lambda turns those bytes back into a tree and reports through fuzz::fail when they
    // do not parse.
    fuzz::actions_round_trip(
        *tree, kelvara::univ3::ActionForm::Binary, [](const Value& v) { return to_msgpack(v); },
        [](const std::vector<std::uint8_t>& bytes) {
            auto again = parse_msgpack(bytes);
            if (!again) fuzz::fail("written action is not MessagePack: " + again.error().message(), fuzz::printable(bytes));
            return *std::move(again);
        });
    return 0;
}
