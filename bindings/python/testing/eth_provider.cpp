// kelvara._testing entries over the Ethereum JSON-RPC provider:
//   eth_provider(url, api_key=None)   a provider of that endpoint (timeouts and the cache settings
//                                     from the environment, as build_eth_provider reads them)
//   build_eth_provider()              the provider of the configured "eth-rpc" endpoint
//   EthProvider.read_pool_slot0(pool, block) -> dict; .read_block(block) -> dict;
//   EthProvider.request(method, params_json=None) -> the result's raw JSON text
//   decode_slot0_return(bytes) -> dict; parse_block_header(json) -> dict | None
//   canonical_params_text(json), rpc_cache_key(method, json), rpc_cache_path(key, dir)
//   node_address(url, api_key=None) -> dict
// A failed read raises RuntimeError(message, kind), kind one of "transport:{http,deadline,
// rate_limited,invalid_answer,refused}", "node:{code}", "block_not_found", "decode[:{abi kind}]";
// a failed build or decode raises ValueError(message[, kind]).
#include "bindings/python/testing/eth_provider.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/python/class_support.hpp"
#include "market_data/eth_rpc/cache_store.hpp"
#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/eth_rpc/eth_provider.hpp"
#include "record/json.hpp"
#include "market_data/eth_rpc/eth_answers.hpp"

namespace kelvara::py {

namespace eth_rpc = market_data::eth_rpc;
namespace data_source = market_data::data_source;

namespace {

// Holds the provider through a shared_ptr, so every copy of the handle drives the same provider,
// with its request state.
struct ProviderHandle {
    std::shared_ptr<eth_rpc::EthProvider> provider;
};

// Gives the part of a transport failure's kind that follows "transport:".
std::string transport_kind(eth_rpc::TransportError::Kind kind) {
    switch (kind) {
        case eth_rpc::TransportError::Kind::Http: return "http";
        case eth_rpc::TransportError::Kind::Deadline: return "deadline";
        case eth_rpc::TransportError::Kind::RateLimited: return "rate_limited";
        case eth_rpc::TransportError::Kind::InvalidAnswer: return "invalid_answer";
        case eth_rpc::TransportError::Kind::Refused: return "refused";
        case eth_rpc::TransportError::Kind::Cancelled: return "cancelled";
    }
    // Reached only for a value outside the enumerators, which is then reported as "http".
    return "http";
}

[[noreturn]] void raise_pair(PyObject* type, const std::string& message, const std::string& kind) {
    // The exception's args become the tuple (message, kind), so Python code can read the kind as
    // e.args[1].
    nb::object args = nb::make_tuple(nb::str(message.c_str(), message.size()), nb::str(kind.c_str(), kind.size()));
    // For an exception type, CPython takes a tuple value as the argument list instead of a single
    // argument.
    PyErr_SetObject(type, args.ptr());
    // python_error captures the error just set, and nanobind restores it when the exception
    // reaches Python.
    throw nb::python_error();
}

[[noreturn]] void raise_eth(const eth_rpc::EthError& e) {
    std::string kind;
    switch (e.kind) {
        // The transport detail is read through the optional without a check, so an error of this
        // kind must carry it.
        case eth_rpc::EthError::Kind::Transport: kind = "transport:" + transport_kind(*e.transport); break;
        // The node's numeric code is part of the kind: code -32000 gives "node:-32000".
        case eth_rpc::EthError::Kind::Node: kind = fmt::format("node:{}", *e.node_code); break;
        case eth_rpc::EthError::Kind::BlockNotFound: kind = "block_not_found"; break;
        case eth_rpc::EthError::Kind::Decode:
            // A decode failure names the ABI error kind when there is one ("decode:" followed by
            // its text), and is plain "decode" when there is none.
            kind = e.abi ? "decode:" + std::string(eth_rpc::abi_decode_error_kind_text(*e.abi)) : "decode";
            break;
    }
    raise_pair(PyExc_RuntimeError, e.message, kind);
}

// Parses base-10 text into an arbitrary-precision Python int, so values wider than 64 bits keep
// every digit.
nb::object py_int(const std::string& decimal) {
    return nb::steal(PyLong_FromString(decimal.c_str(), nullptr, 10));
}

nb::dict slot0_dict(const eth_rpc::Slot0Return& s) {
    nb::dict d;
    // sqrt_price_x96 goes through its decimal text because it does not fit a native integer.
    d["sqrt_price_x96"] = py_int(s.sqrt_price_x96.str());
    d["tick"] = s.tick;
    d["observation_index"] = s.observation_index;
    d["observation_cardinality"] = s.observation_cardinality;
    d["observation_cardinality_next"] = s.observation_cardinality_next;
    d["fee_protocol"] = s.fee_protocol;
    d["unlocked"] = s.unlocked;
    return d;
}

nb::dict header_dict(const eth_rpc::BlockHeader& h) {
    nb::dict d;
    d["number"] = h.number;
    // Both hashes are given as hex text through to_hex_data, not as raw bytes.
    d["hash"] = eth_rpc::to_hex_data(h.hash);
    d["parent_hash"] = eth_rpc::to_hex_data(h.parent_hash);
    d["timestamp"] = h.timestamp;
    return d;
}

record::Value json_arg(const std::string& text) {
    // Used for the JSON arguments of the cache entries; a parse failure raises ValueError with the
    // parser's message.
    auto v = record::parse_json(text);
    if (!v) raise(PyExc_ValueError, v.error().message());
    return std::move(*v);
}

}  // namespace

void register_eth_provider_testing(nb::module_& testing) {
    auto provider = nb::class_<ProviderHandle>(testing, "EthProvider", nb::is_final());
    provider.def("read_pool_slot0",
             [](ProviderHandle& self, const std::string& pool, std::uint64_t block) {
                 // The address is checked before any request, so bad text raises ValueError
                 // without touching the network.
                 auto addr = types::EthAddr::from_hex(pool);
                 if (!addr) raise(PyExc_ValueError, "not an address: " + pool);
                 // A failed read is turned by raise_eth into RuntimeError(message, kind).
                 auto slot = eth_rpc::read_pool_slot0(*self.provider, *addr, block);
                 if (!slot) raise_eth(slot.error());
                 return slot0_dict(*slot);
             })
        .def("read_block",
             [](ProviderHandle& self, std::uint64_t block) {
                 auto header = eth_rpc::read_block(*self.provider, block);
                 if (!header) raise_eth(header.error());
                 return header_dict(*header);
             })
        .def(
            "request",
            [](ProviderHandle& self, const std::string& method, std::optional<std::string> params) {
                // A params of None reaches the provider as an empty optional; the answer is
                // returned as the raw JSON text of the result.
                auto result = self.provider->request(method, std::move(params));
                if (!result) raise_eth(result.error());
                return *result;
            },
            nb::arg("method"), nb::arg("params") = nb::none())
        .def_prop_ro("shown_url", [](ProviderHandle& self) { return self.provider->address().shown_url; })
        .def_prop_ro("local", [](ProviderHandle& self) { return self.provider->local(); })
        .def_prop_ro("polling_interval_ms", [](ProviderHandle& self) { return self.provider->polling_interval_ms(); })
        .def_prop_ro("next_id", [](ProviderHandle& self) { return self.provider->next_id(); });
    finish_class(provider, "kelvara._testing", "", {});

    testing.def(
        "eth_provider",
        [](const std::string& url, std::optional<std::string> api_key) {
            // Only url and api_key are set from the arguments; the provider settings come from the
            // environment through ProviderSettings::from_env.
            data_source::EndpointDescriptor endpoint;
            endpoint.url = url;
            endpoint.api_key = std::move(api_key);
            auto provider = eth_rpc::build_eth_provider_for(endpoint, eth_rpc::ProviderSettings::from_env());
            if (!provider) raise(PyExc_ValueError, provider.error().message());
            return ProviderHandle{std::move(*provider)};
        },
        nb::arg("url"), nb::arg("api_key") = nb::none());
    testing.def("build_eth_provider", []() {
        // Builds from the configured endpoint; a failure of the configuration or of the build
        // raises ValueError with its message.
        auto provider = eth_rpc::build_eth_provider();
        if (!provider) raise(PyExc_ValueError, provider.error().message());
        return ProviderHandle{std::move(*provider)};
    });
    testing.def("decode_slot0_return", [](nb::bytes data) {
        // The span views the bytes object's buffer without a copy; it stays valid because `data`
        // lives for the whole call.
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        auto slot = eth_rpc::decode_slot0_return(std::span<const std::uint8_t>(bytes, data.size()));
        // A decode failure raises ValueError(message, kind), with kind the ABI error kind text and
        // no "decode:" prefix.
        if (!slot) raise_pair(PyExc_ValueError, slot.error().message, std::string(eth_rpc::abi_decode_error_kind_text(slot.error().kind)));
        return slot0_dict(*slot);
    });
    testing.def("parse_block_header", [](const std::string& raw) -> nb::object {
        // Three outcomes: a parse error raises ValueError, an empty result gives None, and a
        // header gives a dict.
        auto header = eth_rpc::parse_block_header(raw);
        if (!header) raise(PyExc_ValueError, header.error().message());
        if (!*header) return nb::none();
        return header_dict(**header);
    });
    // The JSON text is parsed first, so malformed JSON raises ValueError before any canonical text
    // or key is computed.
    testing.def("canonical_params_text", [](const std::string& json) { return eth_rpc::canonical_params_text(json_arg(json)); });
    testing.def("rpc_cache_key",
                [](const std::string& method, const std::string& json) { return eth_rpc::rpc_cache_key(method, json_arg(json)); });
    // Without a dir, an empty optional goes to rpc_cache_path; when that gives no path, Python
    // gets None.
    testing.def("rpc_cache_path", [](const std::string& key, std::optional<std::string> dir) -> std::optional<std::string> {
        std::optional<std::filesystem::path> d;
        if (dir) d = std::filesystem::path(*dir);
        auto path = eth_rpc::rpc_cache_path(key, d);
        if (!path) return std::nullopt;
        return path->string();
    });
    testing.def(
        "node_address",
        [](const std::string& url, std::optional<std::string> api_key) {
            // A failed address check raises ValueError; otherwise the dict holds the request and
            // shown URLs and the three boolean traits.
            auto address = eth_rpc::node_address(url, api_key);
            if (!address) raise(PyExc_ValueError, address.error().message());
            nb::dict d;
            d["request_url"] = address->request_url;
            d["shown_url"] = address->shown_url;
            d["local"] = address->local;
            d["loopback"] = address->loopback;
            d["https"] = address->https;
            return d;
        },
        nb::arg("url"), nb::arg("api_key") = nb::none());
}

}  // namespace kelvara::py
