// kelvara._testing entries over the live queries of the market-data service. Each takes the
// data-source document as TOML text (read for this call only, not the process-wide configuration),
// runs the query on the runtime (the calling thread waits without the interpreter's lock) and
// returns the rows in their JSON form as Python values; a failure raises ValueError with the
// error's text. Block bounds are ints, time bounds RFC 3339 texts.
//   service_blocks_by_number(config, begin, end)        list of rows
//   service_blocks_by_number_count(config, begin, end)  the number of rows (no Python rows made)
//   service_blocks_by_timestamp(config, begin, end)     list of rows
//   service_block_before_timestamp(config, at)          row or None
//   service_pool_calls(config, pool, begin, end, limit, offset)
//   service_exchange_rates(config, pool, begin, end, limit, offset)   list of rows or None
//   service_liquidity_positions(config, pool, at)
//   exchange_rate_from_sqrt_price(bytes, divisor, factor)
//   grpc_status_text(code, message, [(name, value), ...])
//   client_error_text(variant, text) -> (display text, debug form)
#include "bindings/python/testing/market_service.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/python/class_support.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/service_rows.hpp"
#include "market_data/service/errors.hpp"
#include "market_data/service/live_queries.hpp"
#include "runtime/runtime.hpp"

namespace kelvara::py {

namespace {

namespace rows = market_data::rows;
namespace data_source = market_data::data_source;
namespace service = market_data::service;

// Reads the data-source TOML for this one call; a parse failure raises ValueError with the
// parser's own message, and the parsed document is moved out of the expected.
data_source::DataSource source_of(const std::string& text) {
    auto parsed = data_source::parse_data_source(text);
    if (!parsed) raise(PyExc_ValueError, parsed.error().message());
    return *std::move(parsed);
}

// Accepts only RFC 3339 text; the ValueError message carries the rejected text as given.
instant::Instant instant_of(const std::string& text) {
    auto t = instant::Instant::parse_rfc3339(text);
    if (!t) raise(PyExc_ValueError, "not an RFC 3339 time: " + text);
    return *t;
}

// Picks the bound's kind from the Python type: a str is read as an RFC 3339 time (for example
// "2021-05-05T00:00:00Z" gives a timestamp bound), while anything else is cast to an unsigned
// 64-bit block number (for example 12345678 gives a block bound).
types::BlockNumberOrTimestamp bound_of(nb::handle value) {
    if (nb::isinstance<nb::str>(value)) return instant_of(nb::cast<std::string>(value));
    return nb::cast<std::uint64_t>(value);
}

// None leaves the range open at that end; any other value goes through bound_of.
std::optional<types::BlockNumberOrTimestamp> optional_bound(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return bound_of(value);
}

// Reads a hex address; text that does not read raises ValueError quoting it.
rows::EthAddr address_of(const std::string& text) {
    auto a = rows::EthAddr::from_hex(text);
    if (!a) raise(PyExc_ValueError, "not an address: " + text);
    return *a;
}

// Runs `query` on the runtime and returns its rows as Python values.
template <class F>
nb::object run(F&& query) {
    // The shared runtime may fail to come up, and its error is turned into ValueError before any
    // query is started.
    auto rt = runtime::global_runtime();
    if (!rt) raise(PyExc_ValueError, rt.error().message());
    auto result = rt->block_on(std::forward<F>(query));
    if (!result) raise(PyExc_ValueError, result.error().message());
    // Rows go through their record tree, so Python receives the same values as json.loads of the
    // row's JSON form.
    return json_value_to_py(rows::to_tree(*result));
}

}  // namespace

// Every entry parses its TOML, times, bounds and addresses before calling run, so malformed
// arguments raise before any query reaches the service. The query lambdas capture these locals by
// reference, which holds because block_on waits for the query to finish.
void register_market_service_testing(nb::module_& testing) {
    testing.def("service_blocks_by_number", [](const std::string& config, std::uint64_t begin,
                                               std::optional<std::uint64_t> end) {
        const auto source = source_of(config);
        return run([&] { return service::blocks_by_number_uncached(source, begin, end); });
    });
    // Repeats the runtime and error handling of run but returns only rows->size(), so a large
    // block range can be counted without building one Python object per row.
    testing.def("service_blocks_by_number_count", [](const std::string& config, std::uint64_t begin,
                                                     std::optional<std::uint64_t> end) {
        const auto source = source_of(config);
        auto rt = runtime::global_runtime();
        if (!rt) raise(PyExc_ValueError, rt.error().message());
        auto rows = rt->block_on([&] { return service::blocks_by_number_uncached(source, begin, end); });
        if (!rows) raise(PyExc_ValueError, rows.error().message());
        return rows->size();
    });
    testing.def("service_blocks_by_timestamp", [](const std::string& config, const std::string& begin,
                                                  std::optional<std::string> end) {
        const auto source = source_of(config);
        const auto b = instant_of(begin);
        // The end time is parsed only when given; None keeps the range open.
        const auto e = end ? std::optional<instant::Instant>(instant_of(*end)) : std::nullopt;
        return run([&] { return service::blocks_by_timestamp_uncached(source, b, e); });
    });
    testing.def("service_block_before_timestamp", [](const std::string& config, const std::string& at) {
        const auto source = source_of(config);
        const auto t = instant_of(at);
        return run([&] { return service::block_before_timestamp_uncached(source, t); });
    });
    // Here begin may be a block number or an RFC 3339 time (see bound_of); end must be passed but
    // may be None, and limit and offset default to None.
    testing.def(
        "service_pool_calls",
        [](const std::string& config, const std::string& pool, nb::handle begin, nb::handle end,
           std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
            const auto source = source_of(config);
            const auto contract = address_of(pool);
            const auto b = bound_of(begin);
            const auto e = optional_bound(end);
            return run([&] { return service::uniswap_v3_pool_calls_uncached(source, contract, b, e, limit, offset); });
        },
        nb::arg("config"), nb::arg("pool"), nb::arg("begin"), nb::arg("end").none(), nb::arg("limit").none() = nb::none(),
        nb::arg("offset").none() = nb::none());
    testing.def(
        "service_exchange_rates",
        [](const std::string& config, const std::string& pool, nb::handle begin, nb::handle end,
           std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
            const auto source = source_of(config);
            const auto contract = address_of(pool);
            const auto b = bound_of(begin);
            const auto e = optional_bound(end);
            return run([&] { return service::uniswap_v3_pool_exchange_rate_uncached(source, contract, b, e, limit, offset); });
        },
        nb::arg("config"), nb::arg("pool"), nb::arg("begin"), nb::arg("end").none(), nb::arg("limit").none() = nb::none(),
        nb::arg("offset").none() = nb::none());
    // This query takes its point in time as a block number only.
    testing.def("service_liquidity_positions", [](const std::string& config, const std::string& pool, std::uint64_t at) {
        const auto source = source_of(config);
        const auto contract = address_of(pool);
        return run([&] { return service::uniswap_v3_pool_liquidity_positions_by_number_uncached(source, contract, at); });
    });
    // The bytes object's buffer is handed over as a span without copying; divisor and factor are
    // forwarded unchanged.
    testing.def("exchange_rate_from_sqrt_price", [](nb::bytes value, double divisor, double factor) {
        const auto* data = static_cast<const std::uint8_t*>(value.data());
        return rows::exchange_rate_from_sqrt_price({data, value.size()}, divisor, factor);
    });
    // Builds a Status from the code, the message and the metadata pairs in their given order, and
    // returns only its formatted text.
    testing.def("grpc_status_text", [](int code, const std::string& message,
                                       std::vector<std::pair<std::string, std::string>> metadata) {
        return service::status_text(service::Status{code, message, std::move(metadata)});
    });
    // Maps the variant's name to the matching TarvixClientError factory, and the returned pair
    // lets a test check the display text and the debug form side by side.
    testing.def("client_error_text", [](const std::string& variant, const std::string& text) {
        using E = service::TarvixClientError;
        std::optional<E> e;
        // The Status variant wraps the text as the message of a Status with code kUnknown and no
        // metadata; a name that matches none of the eight branches raises.
        if (variant == "Io") e = E::io(text);
        else if (variant == "Parquet") e = E::parquet(text);
        else if (variant == "Common") e = E::common(text);
        else if (variant == "Address") e = E::address(text);
        else if (variant == "Internal") e = E::internal(text);
        else if (variant == "InvalidArgument") e = E::invalid_argument(text);
        else if (variant == "Transport") e = E::transport(text);
        else if (variant == "Status") e = E::status(service::Status{service::kUnknown, text, {}});
        else raise(PyExc_ValueError, "unknown variant: " + variant);
        // Every branch that gets this far has set e, since the last else raises.
        return std::make_pair(service::grpc_error(*e).message(), e->debug());
    });
}

}  // namespace kelvara::py
