// The Uniswap V3 pool's persisted form (JSON): the pool state alone and the pool protocol that
// holds one, written back as JSON.
#include "fuzz_support.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "record/json.hpp"

using namespace kelvara::record;

namespace {

// `read` turns a tree into a state or pool that has to_value. A ReadError on the first read means
// the input is not one and is skipped. A ReadError on the written form is reported as a failure.
template <class Read>
void round_trip(const Value& tree, Read read, std::string_view what) {
    std::string first;
    try {
        first = to_json_string(read(tree).to_value());
    } catch (const ReadError&) {
        return;
    }
    // The written JSON is parsed again and read with the same reader. Writing that result must
    // give identical text, so the form holds steady after one round.
    auto again = parse_json(first);
    if (!again) fuzz::fail(std::string(what) + ": written form is not JSON: " + again.error().message());
    try {
        fuzz::same_form(first, to_json_string(read(*again).to_value()), what);
    } catch (const ReadError& e) {
        fuzz::fail(std::string(what) + ": written form does not read: " + e.message(), fuzz::printable(first));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    // The same tree is tried both as a bare pool state and as a whole pool. Each check stands
    // alone, so one failing to read does not skip the other.
    round_trip(*tree, [](const Value& v) { return kelvara::univ3::UniswapV3State::from_value(v); }, "pool state");
    round_trip(*tree, [](const Value& v) { return kelvara::univ3::UniswapV3::from_value(v); }, "pool");
    return 0;
}
