// Recorded pool calls: the input as call data through decode_pool_call (what decodes must read as a
// typed call that writes back the same object), and as JSON text through UniswapV3PoolCall::read_json
// (what reads is written, read again equal and written once more the same).
#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/pool_calls.hpp"

namespace io = kelvara::tarvix::io;
using kelvara::record::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = io::decode_pool_call(fuzz::bytes_of(data, size));
    if (decoded) {
        Value object = Value::map();
        object.insert(std::string("name"), Value::string(std::string(io::to_text(decoded->kind))));
        object.insert(std::string("data"), decoded->arguments);
        const auto call = io::UniswapV3PoolCall::read_json(object);
        if (!call) fuzz::fail("decoded arguments do not read as a typed call", call.error().message());
        if (!(call->to_value() == object)) {
            fuzz::fail("a decoded call writes back otherwise", kelvara::record::to_json_string(call->to_value()));
        }
    }
    const auto tree = kelvara::record::parse_json(fuzz::text_of(data, size));
    if (!tree) return 0;
    const auto call = io::UniswapV3PoolCall::read_json(*tree);
    if (!call) return 0;
    const std::string first = kelvara::record::to_json_string(call->to_value());
    const auto again = io::UniswapV3PoolCall::read_json(call->to_value());
    if (!again) fuzz::fail("a written call does not read", first);
    if (!(*again == *call)) fuzz::fail("a written call reads as another call", first);
    fuzz::same_form(first, kelvara::record::to_json_string(again->to_value()), "pool call JSON");
    return 0;
}
