// kelvara._testing entries over the typed market-data queries:
//   market_query(config, name, *args) -> {"result": rows as JSON values, "call": call text,
//                                         "file": cache file name}
// runs the cached query `name` with a data context made for this call from the data-source TOML
// text `config` (None: a configuration without any table) and the cache settings read from the
// environment now; a failure raises ValueError with the error's text. Arguments: descriptors and
// chain names as texts, pools as address texts, block bounds as ints, times as RFC 3339 texts,
// absent ones as None.
//   sort_indices_by_timestamp(times) -> list of positions
//   pair_pool_info(pair) -> the pair description a new stochastic process of `pair` gets
//   token_description(symbol) -> (decimals, symbol) of the installed token-info source, or None
#include "bindings/python/testing/market_queries.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings/python/class_support.hpp"
#include "bindings/python/py_value.hpp"
#include "runtime/runtime.hpp"
#include "simulator/spot/pool_lookup.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "simulator/wallet/token_info.hpp"
#include "market_data/queries/typed_queries.hpp"
#include "market_data/query_cache/cache_file.hpp"
#include "market_data/rows/market_rows.hpp"

namespace kelvara::py {

namespace {

namespace queries = market_data::queries;
namespace rows = market_data::rows;
namespace data_source = market_data::data_source;

// Reads the value as a Python str and parses it as an RFC 3339 time; a string that fails to parse
// raises ValueError quoting the text, and a non-string fails in the cast itself.
instant::Instant instant_of(nb::handle value) {
    const auto text = nb::cast<std::string>(value);
    auto t = instant::Instant::parse_rfc3339(text);
    if (!t) raise(PyExc_ValueError, "not an RFC 3339 time: " + text);
    return *t;
}

// A str is taken as a time and anything else as a block number, so 17 becomes block 17; a negative
// or non-integer value fails the unsigned cast.
types::BlockNumberOrTimestamp bound_of(nb::handle value) {
    if (nb::isinstance<nb::str>(value)) return instant_of(value);
    return nb::cast<std::uint64_t>(value);
}

// None means an open bound; any other value is read as in bound_of.
std::optional<types::BlockNumberOrTimestamp> optional_bound(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return bound_of(value);
}

// None means absent; an integer outside the 32-bit unsigned range fails in the cast.
std::optional<std::uint32_t> optional_u32(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return nb::cast<std::uint32_t>(value);
}

// Unwraps a query-layer result and turns its error into ValueError with the error's message, so
// parse failures surface the same way as the other argument errors.
template <class T>
T checked(queries::QueryResult<T> value) {
    if (!value) raise(PyExc_ValueError, value.error().message());
    return *std::move(value);
}

// Parses the descriptor text with the query layer's own parser, so its rules apply here unchanged.
queries::TokenDescriptor descriptor_of(nb::handle value) { return checked(queries::parse_token_descriptor(nb::cast<std::string>(value))); }

// None stays absent instead of failing descriptor parsing.
std::optional<queries::TokenDescriptor> optional_descriptor(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return descriptor_of(value);
}

queries::BlockchainId chain_of(nb::handle value) { return checked(queries::parse_blockchain_id(nb::cast<std::string>(value))); }

// Hex address text becomes the query's Asset; a text that is not an address raises ValueError
// repeating the text.
queries::Asset asset_of(nb::handle value) {
    const auto text = nb::cast<std::string>(value);
    auto a = rows::EthAddr::from_hex(text);
    if (!a) raise(PyExc_ValueError, "not an address: " + text);
    return queries::Asset{*a};
}

// Keeps the call's name and argument text apart from the deferred query, so the call text and
// cache file name can be built from them before the query runs.
struct Outcome {
    std::string function;
    std::string args;
    std::function<nb::object()> run;  // on the runtime, returns Python rows
};

// The type T only fixes the row type handed to to_tree; the closure blocks on the global runtime,
// and a missing runtime or a failed query raises ValueError, otherwise the rows go through a JSON
// tree into Python values.
template <class T>
std::function<nb::object()> runner(std::function<queries::QueryResult<T>()> query) {
    return [query]() -> nb::object {
        auto rt = runtime::global_runtime();
        if (!rt) raise(PyExc_ValueError, rt.error().message());
        auto result = rt->block_on(query);
        if (!result) raise(PyExc_ValueError, result.error().message());
        return json_value_to_py(rows::to_tree(*result));
    };
}

nb::object market_query(nb::handle config, const std::string& name, nb::args args) {
    // A default DataSource is used when config is None; a parsed TOML replaces it, and a parse
    // error raises ValueError.
    data_source::DataSource source;
    if (!config.is_none()) {
        auto parsed = data_source::parse_data_source(nb::cast<std::string>(config));
        if (!parsed) raise(PyExc_ValueError, parsed.error().message());
        source = *std::move(parsed);
    }
    // The cache settings are read from the environment on each call, so a test may change them
    // between calls; the shared pointers are captured by value in the query closures and keep the
    // context alive until the run.
    const auto context = std::make_shared<const queries::TarvixDataSource>(market_data::query_cache::CacheSettings::from_env(),
                                                                     std::make_shared<const data_source::DataSource>(source));
    // Required positional arguments are fetched by index; with only a chain given to token_info,
    // asking for index 1 raises TypeError "token_info: missing argument 1".
    const auto arg = [&](std::size_t i) -> nb::handle {
        if (i >= args.size()) raise(PyExc_TypeError, name + ": missing argument " + std::to_string(i));
        return args[i];
    };
    Outcome o;
    o.function = name;
    // Each branch parses all its arguments first, so a bad argument raises before any query runs,
    // then records the argument text through the query layer's matching *_args helper.
    if (name == "token_info") {
        const auto chain = chain_of(arg(0));
        const auto d = descriptor_of(arg(1));
        o.args = queries::token_info_args(chain, d);
        o.run = runner<std::optional<rows::TokenInfo>>([=] { return queries::token_info(*context, chain, d); });
    } else if (name == "all_token_info") {
        const auto chain = chain_of(arg(0));
        o.args = queries::all_token_info_args(chain);
        o.run = runner<std::vector<rows::TokenInfo>>([=] { return queries::all_token_info(*context, chain); });
    } else if (name == "blocks_by_number") {
        const auto chain = chain_of(arg(0));
        const auto begin = nb::cast<std::uint64_t>(arg(1));
        const auto end = nb::cast<std::optional<std::uint64_t>>(arg(2));
        o.args = queries::blocks_by_number_args(chain, begin, end);
        o.run = runner<std::vector<rows::BlockInfo>>([=] { return queries::blocks_by_number(*context, chain, begin, end); });
    } else if (name == "blocks_by_timestamp") {
        const auto chain = chain_of(arg(0));
        const auto begin = instant_of(arg(1));
        // None leaves the range open-ended; any other value must be an RFC 3339 text.
        const auto end = arg(2).is_none() ? std::optional<instant::Instant>() : instant_of(arg(2));
        o.args = queries::blocks_by_timestamp_args(chain, begin, end);
        o.run = runner<std::vector<rows::BlockInfo>>([=] { return queries::blocks_by_timestamp(*context, chain, begin, end); });
    } else if (name == "block_before_timestamp") {
        const auto chain = chain_of(arg(0));
        const auto at = instant_of(arg(1));
        o.args = queries::block_before_timestamp_args(chain, at);
        o.run = runner<std::optional<rows::BlockInfo>>([=] { return queries::block_before_timestamp(*context, chain, at); });
    } else if (name == "uniswap_v3_pool_info") {
        const auto contract = asset_of(arg(0));
        o.args = queries::uniswap_v3_pool_info_args(contract);
        o.run = runner<std::optional<rows::UniswapV3PoolInfo>>([=] { return queries::uniswap_v3_pool_info(*context, contract); });
    } else if (name == "uniswap_v3_token_pair_pools") {
        const auto t0 = descriptor_of(arg(0));
        const auto t1 = optional_descriptor(arg(1));
        o.args = queries::uniswap_v3_token_pair_pools_args(t0, t1);
        o.run = runner<std::vector<rows::UniswapV3TokenPairPoolsRowData>>(
            [=] { return queries::uniswap_v3_token_pair_pools(*context, t0, t1); });
    } else if (name == "uniswap_v3_pool_exchange_rate" || name == "uniswap_v3_pool_calls") {
        const auto contract = asset_of(arg(0));
        const auto begin = bound_of(arg(1));
        const auto end = optional_bound(arg(2));
        // Limit and offset may be left out entirely, unlike arg(), which would raise for a missing
        // position; passed as None they are absent too.
        const auto limit = args.size() > 3 ? optional_u32(args[3]) : std::nullopt;
        const auto offset = args.size() > 4 ? optional_u32(args[4]) : std::nullopt;
        o.args = queries::range_query_args(contract, begin, end, limit, offset);
        if (name == "uniswap_v3_pool_calls") {
            o.run = runner<std::vector<rows::UniswapV3PoolCallsRowData>>(
                [=] { return queries::uniswap_v3_pool_calls(*context, contract, begin, end, limit, offset); });
        } else {
            // This query's result type wraps the row list in an optional, unlike pool_calls.
            o.run = runner<std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>>(
                [=] { return queries::uniswap_v3_pool_exchange_rate(*context, contract, begin, end, limit, offset); });
        }
    } else if (name == "uniswap_v3_pool_liquidity_positions_by_number") {
        const auto contract = asset_of(arg(0));
        const auto at = nb::cast<std::uint64_t>(arg(1));
        o.args = queries::positions_by_number_args(contract, at);
        o.run = runner<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>>(
            [=] { return queries::uniswap_v3_pool_liquidity_positions_by_number(*context, contract, at); });
    } else if (name == "uniswap_v3_pool_liquidity_positions_by_timestamp") {
        const auto contract = asset_of(arg(0));
        const auto at = instant_of(arg(1));
        o.args = queries::positions_by_timestamp_args(contract, at);
        o.run = runner<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>>(
            [=] { return queries::uniswap_v3_pool_liquidity_positions_by_timestamp(*context, contract, at); });
    } else {
        // An unknown name raises before any call text or file name is built.
        raise(PyExc_ValueError, "unknown query " + name);
    }
    nb::dict out;
    // For name "all_token_info" and argument text A the call text is "all_token_info(A)".
    out["call"] = o.function + "(" + o.args + ")";
    // Derived from the same function and argument text as the call text, giving the cache file
    // name for this call.
    out["file"] = market_data::query_cache::cache_file_name(o.function, o.args);
    // The query runs last; if it raises, no dictionary is returned at all.
    out["result"] = o.run();
    return out;
}

}  // namespace

void register_market_queries_testing(nb::module_& testing) {
    // .none() lets config be passed as None.
    testing.def("market_query", &market_query, nb::arg("config").none(), nb::arg("name"), nb::arg("args"));
    // Every text is parsed before sorting, so one bad time raises ValueError and nothing is
    // sorted; the result is a list of positions into the given list.
    testing.def("sort_indices_by_timestamp", [](const std::vector<std::string>& times) {
        std::vector<instant::Instant> parsed;
        // The text is turned back into a Python str so that instant_of's cast and error message
        // apply.
        for (const auto& t : times) parsed.push_back(instant_of(nb::str(t.c_str())));
        return queries::sort_indices_by_timestamp(parsed);
    });
    // Parses "BASE/QUOTE" and resolves it as a new stochastic process would; historical pairs
    // report decimals, pool address, fee tier, TVL and reversed flag, and any other pair gets only
    // tokens and kind "custom".
    testing.def("pair_pool_info", [](const std::string& text) -> nb::object {
        auto pair = types::TokenSymbolPair::from_str(text);
        if (!pair) raise(PyExc_ValueError, pair.error().message());
        auto info = spot::resolve_pair_info(*pair);
        if (!info) raise(PyExc_ValueError, info.error().message());
        nb::dict out;
        out["tokens"] = info->tokens().str();
        if (const auto* h = info->historical()) {
            out["kind"] = "historical";
            // Decimals are given in the order of token_decimals, index 0 then 1.
            out["decimals"] = nb::make_tuple(h->token_decimals[0], h->token_decimals[1]);
            // The pool address is given as lower-case hex.
            out["pool"] = h->pool_address.lower_hex();
            out["fee_tier"] = h->fee_tier;
            out["tvl"] = h->tvl;
            out["reversed"] = h->reversed;
        } else {
            out["kind"] = "custom";
        }
        return out;
    });
    testing.def("token_description", [](const std::string& text) -> nb::object {
        // Without an installed source the result is None even for a symbol that would not
        // validate, because the check comes first.
        const auto source = sim::installed_token_info_source();
        if (!source) return nb::none();
        auto symbol = types::TokenSymbol::create(text);
        if (!symbol) raise(PyExc_ValueError, symbol.error().text());
        auto rt = runtime::global_runtime();
        if (!rt) raise(PyExc_ValueError, rt.error().message());
        // The lookup blocks on the global runtime; an error raises ValueError, and a symbol the
        // source does not know gives None.
        auto found = rt->block_on([&] { return source->token_info(*symbol); });
        if (!found) raise(PyExc_ValueError, found.error().message());
        if (!*found) return nb::none();
        return nb::make_tuple((*found)->decimals, (*found)->symbol);
    });
}

}  // namespace kelvara::py
