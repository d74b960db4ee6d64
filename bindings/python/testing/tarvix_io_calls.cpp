// kelvara._testing entries over the pool ABI, the pool-call decoder and the typed pool calls:
//   pool_call_selectors()        the four selectors of the embedded ABI, as 8 hex digits
//   decode_pool_call(data)       bytes of call data -> (function name, argument dict in order)
//   read_pool_call(value)        {"name": ..., "data": ...} -> the call written back as a dict
// Failures raise ValueError with the decoder's or reader's message.
#include "bindings/python/testing/tarvix_io_calls.hpp"

#include <string>

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/python/class_support.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/pool_calls.hpp"

namespace kelvara::py {

namespace rows = market_data::rows;

void register_tarvix_io_calls_testing(nb::module_& testing) {
    testing.def("pool_call_selectors", []() {
        const auto& abi = rows::uniswap_v3_pool_abi();
        if (!abi) raise(PyExc_ValueError, abi.error().message());
        std::vector<std::string> out;
        for (const auto& s : abi->selectors) out.push_back(fmt::format("{:02x}{:02x}{:02x}{:02x}", s[0], s[1], s[2], s[3]));
        return out;
    });
    testing.def("decode_pool_call", [](nb::bytes data) {
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        auto decoded = rows::decode_pool_call(std::span<const std::uint8_t>(bytes, data.size()));
        if (!decoded) raise(PyExc_ValueError, decoded.error().message());
        return nb::make_tuple(nb::str(decoded->function->name.c_str()), json_value_to_py(decoded->arguments));
    });
    testing.def("read_pool_call", [](nb::handle value) {
        auto call = rows::UniswapV3PoolCall::read_json(py_to_value(value, kDocumentValues));
        if (!call) raise(PyExc_ValueError, call.error().message());
        return json_value_to_py(call->to_value());
    });
}

}  // namespace kelvara::py
