// `TarvixDataProvider`: converts the arguments of its fifteen methods, runs the method's body (the
// queries of market_data/access/calls.hpp) on the bindings' runtime — the wait releases the
// interpreter's lock through the runtime's wait hook, so other Python threads run meanwhile, and
// Ctrl-C cancels it with KeyboardInterrupt — and turns the answer into Python objects or the failure
// into the method's exception.
#include <nanobind/stl/string.h>

#include <limits>

#include "bindings/python/error_py.hpp"
#include "bindings/python/fee/model_support.hpp"
#include "bindings/python/runtime.hpp"
#include "bindings/python/tarvix/tarvix_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "market_data/access/args.hpp"
#include "market_data/access/calls.hpp"

namespace kelvara::py {

namespace {

namespace calls = access::calls;
// The name with its signature, a line of --, and a blank line follow CPython's docstring
// convention, from which inspect reads a signature; the description after it is empty.
constexpr const char* kProviderDoc = "TarvixDataProvider(config_path=None)\n--\n\n";
using access::Method;

[[noreturn]] void raise_provider_error(const std::string& text) {
    // Every failure raised here becomes the module's TarvixDataProviderError carrying only the
    // text, with an empty second field. [[noreturn]] lets callers use it as the last step of a
    // branch.
    throw BindingsError::tarvix_data_provider(GeneralError{text, {}});
}

template <class T>
T parsed_or_raise(Method method, std::expected<T, std::string> parsed) {
    // with_prefix adds the method's name to the parser's message. Callers that only validate, as
    // token_info does with the chain, ignore the returned value.
    if (!parsed) raise_provider_error(access::with_prefix(method, parsed.error()));
    // The value is moved out because parsed is a by-value parameter that is not used again.
    return std::move(*parsed);
}

// Runs `body` on the provider's runtime and returns its answer (a signal handler's exception, as
// Ctrl-C's KeyboardInterrupt, cancels it and is raised as it is).
template <class F>
auto answer_of(const PyTarvixDataProvider& provider, F&& body) {
    // The guard is constructed before block_on and destroyed when answer_of returns, so its effect
    // spans the whole wait and nothing after it.
    runtime::InterruptibleWaits interruptible;
    return provider.runtime.block_on(std::forward<F>(body));
}

// Runs `body` as answer_of does and returns its answer, or raises its failure text.
template <class F>
auto run(const PyTarvixDataProvider& provider, F&& body) {
    auto result = answer_of(provider, std::forward<F>(body));
    // Unlike parsed_or_raise, this raises the body's failure text with no method prefix;
    // uniswap_v3_pool_info calls answer_of itself to add one.
    if (!result) raise_provider_error(result.error());
    return std::move(*result);
}

std::uint32_t to_u32(nb::handle value) {
    // Reading through to_u64 first lets its own errors stand. After that check, 4294967295 passes
    // while 4294967296 raises the OverflowError.
    const std::uint64_t v = to_u64(value);
    if (v > std::numeric_limits<std::uint32_t>::max()) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(v);
}

template <class F>
auto optional_argument(const char* name, nb::handle value, F&& convert) -> std::optional<decltype(convert(value))> {
    // None yields nullopt without calling convert, and the optional's element type is whatever
    // convert returns.
    if (value.is_none()) return std::nullopt;
    // argument_in_range ties any conversion error to the parameter's name.
    return argument_in_range(name, [&] { return convert(value); });
}

std::string text_argument(const char* name, nb::handle value) {
    return argument(name, [&] { return to_text(value); });
}

// A UTC datetime argument: each error of to_instant, the ValueError of another time zone included,
// raised again under the parameter's name.
instant::Instant time_argument(const char* name, nb::handle value) {
    try {
        return argument(name, [&] { return to_instant(value); });
    } catch (nb::python_error& e) {
        // Only a ValueError escaping argument is caught here; any other Python error propagates as
        // argument left it.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_argument_error(name, e, PyExc_ValueError);
    }
}

nb::list times_to_py(const std::vector<instant::Instant>& times) {
    nb::list out;
    // The order is kept, so element i of the list comes from times[i].
    for (const instant::Instant& t : times) out.append(instant_to_py(t));
    return out;
}

nb::list floats_to_py(const std::vector<double>& values) {
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    return out;
}

// Returning the shared_ptr by value gives each query lambda its own reference, so the data source
// stays alive for the whole block_on.
std::shared_ptr<const market_data::query_cache::TarvixDataSource> context_of(const PyTarvixDataProvider& p) { return p.data_context; }

// The arguments of a query over a pool's calls in a window of blocks: the contract's address, the
// window's bounds, and the page (limit, offset), read in that order.
struct PoolWindow {
    types::EthAddr address;
    access::BlockNumberOrTimestamp first;
    // This is empty when end was None, and the query receives it as nullopt.
    std::optional<access::BlockNumberOrTimestamp> last;
    // limit and offset are empty when passed as None; otherwise to_u32 has checked that they fit
    // in 32 bits.
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
};

PoolWindow pool_window(Method method, nb::handle contract, nb::handle begin, nb::handle end, nb::handle limit,
                       nb::handle offset) {
    // Every argument is converted before the address text is parsed, so a caller passing
    // contract="xyz" with limit=-1 sees the error about limit, not the one about the address.
    const std::string contract_text = text_argument("contract", contract);
    const auto first = extract_block_number_or_timestamp(begin, "begin");
    std::optional<access::BlockNumberOrTimestamp> last;
    if (!end.is_none()) last = extract_block_number_or_timestamp(end, "end");
    // to_u32 bounds limit and offset at 4294967295, and None for either stays empty.
    const auto lim = optional_argument("limit", limit, [](nb::handle v) { return to_u32(v); });
    const auto off = optional_argument("offset", offset, [](nb::handle v) { return to_u32(v); });
    // The address is parsed last and its failure carries the method's prefix, so the two window
    // methods report it under their own names.
    return PoolWindow{parsed_or_raise(method, access::parse_eth_address(contract_text)), first, last, lim, off};
}

}  // namespace

const PyTarvixDataProvider& extract_data_provider(nb::handle self) {
    // The type is checked before self_record because methods receive self as a plain handle;
    // raise_wrong_class names the expected class in the error.
    if (!nb::isinstance<PyTarvixDataProvider>(self)) raise_wrong_class(self, "TarvixDataProvider");
    return self_record<PyTarvixDataProvider>(self);
}

void register_data_provider(nb::module_& tarvix) {
    auto cls = nb::class_<PyTarvixDataProvider>(tarvix, "TarvixDataProvider", kProviderDoc, nb::is_final());
    // self points to storage that nanobind leaves unbuilt until the placement new below. Every
    // failure raises before that line, so no half-made provider exists.
    cls.def("__init__", [](PyTarvixDataProvider* self, nb::handle config_path) {
        auto path = optional_argument("config_path", config_path, [](nb::handle v) { return to_text(v); });
        // Without a config_path the default cache settings are used; with one, the settings are
        // read from that path. Either failure is raised with the text that init_error_text makes
        // of it.
        auto context = path ? market_data::query_cache::cache_settings_from_path(*path) : market_data::query_cache::cache_settings();
        if (!context) raise_provider_error(access::init_error_text(context.error().message()));
        // A runtime that cannot be obtained fails construction with its own error text, without
        // the init_error_text wording used for settings.
        auto runtime = bindings_runtime();
        if (!runtime) raise_provider_error(runtime.error().message());
        // The node configuration follows the same choice: Context when a path was given,
        // Environment otherwise.
        new (self) PyTarvixDataProvider{std::move(*context), std::move(*runtime),
                                        path ? calls::NodeConfiguration::Context : calls::NodeConfiguration::Environment};
    }, nb::arg("config_path").none() = nb::none(), nb::sig("def __init__(self, config_path: str | None = None) -> None"));

    cls.def("token_info", [](nb::handle self, nb::handle blockchain, nb::handle token) -> nb::object {
        // Every method first checks self, then converts its arguments in parameter order, then
        // parses them, and only then runs the query. As a result, argument errors are raised
        // before any wait on the runtime.
        const auto& p = extract_data_provider(self);
        const std::string chain_text = text_argument("blockchain", blockchain);
        const std::string token_text = text_argument("token", token);
        // The chain is parsed only to reject bad text; its value is dropped, and the query takes
        // no chain.
        parsed_or_raise(Method::TokenInfo, access::parse_blockchain(chain_text));
        auto descriptor = parsed_or_raise(Method::TokenInfo, access::parse_token_descriptor(token_text));
        // ctx and descriptor are captured by value so the body owns everything it reads while
        // block_on runs it. An empty row is returned as None.
        auto row = run(p, [ctx = context_of(p), descriptor] { return calls::token_info(*ctx, descriptor); });
        if (!row) return nb::none();
        // from_row turns the row into the TokenInfoRow shape before make_token_info wraps it for
        // Python.
        return make_token_info(access::TokenInfoRow::from_row(std::move(*row)));
    }, nb::arg("blockchain").none(), nb::arg("token").none(),
       nb::sig("def token_info(self, blockchain: str, token: str) -> TokenInfo | None"));

    cls.def("all_token_info", [](nb::handle self, nb::handle blockchain) {
        const auto& p = extract_data_provider(self);
        const std::string chain_text = text_argument("blockchain", blockchain);
        parsed_or_raise(Method::AllTokenInfo, access::parse_blockchain(chain_text));
        auto rows = run(p, [ctx = context_of(p)] { return calls::all_token_info(*ctx); });
        return make_columns(access::AllTokenColumns::from_rows(std::move(rows)));
    }, nb::arg("blockchain").none(), nb::sig("def all_token_info(self, blockchain: str) -> AllTokenColumns"));

    cls.def("blocks_by_number", [](nb::handle self, nb::handle blockchain, nb::handle begin, nb::handle end) {
        const auto& p = extract_data_provider(self);
        const std::string chain_text = text_argument("blockchain", blockchain);
        // begin and end are converted before the chain text is checked, so a wrong integer is
        // reported ahead of an unknown chain.
        const std::uint64_t first = argument_in_range("begin", [&] { return to_u64(begin); });
        const auto last = optional_argument("end", end, [](nb::handle v) { return to_u64(v); });
        parsed_or_raise(Method::Blocks, access::parse_blockchain(chain_text));
        // last stays nullopt when end is None, and the query receives it that way.
        auto rows = run(p, [ctx = context_of(p), first, last] { return calls::blocks_by_number(*ctx, first, last); });
        return make_columns(access::BlockInfoColumns::from_rows(std::move(rows)));
    }, nb::arg("blockchain").none(), nb::arg("begin").none(), nb::arg("end").none() = nb::none(),
       nb::sig("def blocks_by_number(self, blockchain: str, begin: int, end: int | None = None) -> BlockInfoColumns"));

    cls.def("blocks_by_timestamp", [](nb::handle self, nb::handle blockchain, nb::handle begin, nb::handle end) {
        const auto& p = extract_data_provider(self);
        const std::string chain_text = text_argument("blockchain", blockchain);
        const instant::Instant first = time_argument("begin", begin);
        std::optional<instant::Instant> last;
        // An end in another time zone raises ValueError under the name end, and None skips
        // conversion entirely.
        if (!end.is_none()) last = time_argument("end", end);
        parsed_or_raise(Method::Blocks, access::parse_blockchain(chain_text));
        auto rows = run(p, [ctx = context_of(p), first, last] { return calls::blocks_by_timestamp(*ctx, first, last); });
        return make_columns(access::BlockInfoColumns::from_rows(std::move(rows)));
    }, nb::arg("blockchain").none(), nb::arg("begin").none(), nb::arg("end").none() = nb::none(),
       nb::sig("def blocks_by_timestamp(self, blockchain: str, begin: datetime.datetime, "
               "end: datetime.datetime | None = None) -> BlockInfoColumns"));

    cls.def("get_timestamps_from_interval", [](nb::handle self, nb::handle timestamp_start, nb::handle timestamp_end) {
        const auto& p = extract_data_provider(self);
        // Both bounds are required here, unlike in blocks_by_timestamp.
        const instant::Instant first = time_argument("timestamp_start", timestamp_start);
        const instant::Instant last = time_argument("timestamp_end", timestamp_end);
        auto times = run(p, [ctx = context_of(p), first, last] { return calls::timestamps_from_interval(*ctx, first, last); });
        return times_to_py(times);
    }, nb::arg("timestamp_start").none(), nb::arg("timestamp_end").none(),
       nb::sig("def get_timestamps_from_interval(self, timestamp_start: datetime.datetime, "
               "timestamp_end: datetime.datetime) -> list[datetime.datetime]"));

    cls.def("uniswap_v3_pool_slot0_data", [](nb::handle self, nb::handle contract, nb::handle date) {
        const auto& p = extract_data_provider(self);
        const std::string contract_text = text_argument("contract", contract);
        const auto point = extract_block_number_or_timestamp(date, "date");
        const auto address = parsed_or_raise(Method::PoolSlot0Data, access::parse_eth_address(contract_text));
        // p.node, the node configuration fixed in __init__, is copied into the body alongside the
        // data context.
        auto record = run(p, [ctx = context_of(p), node = p.node, address, point] {
            return calls::pool_slot0_data(*ctx, node, address, point);
        });
        return make_pool_slot0(access::PoolSlot0Row::from_row(std::move(record)));
    }, nb::arg("contract").none(), nb::arg("date").none(),
       nb::sig("def uniswap_v3_pool_slot0_data(self, contract: str, date: BlockNumberOrTimestamp) -> UniswapV3PoolSlot0Data"));

    cls.def("uniswap_v3_pool_info", [](nb::handle self, nb::handle contract) -> nb::object {
        const auto& p = extract_data_provider(self);
        const std::string contract_text = text_argument("contract", contract);
        const auto address = parsed_or_raise(Method::PoolInfo, access::parse_eth_address(contract_text));
        // answer_of is used instead of run so that the failure text gets the PoolInfo prefix.
        // result holds a possibly empty row inside a possibly failed answer.
        auto result = answer_of(p, [ctx = context_of(p), a = address] { return calls::pool_info(*ctx, a); });
        if (!result) raise_provider_error(access::with_prefix(Method::PoolInfo, result.error()));
        // A successful answer holding no row gives None rather than an error.
        if (!*result) return nb::none();
        return make_pool_info(access::PoolInfoRow::from_row(std::move(**result)));
    }, nb::arg("contract").none(), nb::sig("def uniswap_v3_pool_info(self, contract: str) -> UniswapV3PoolInfo | None"));

    cls.def("uniswap_v3_token_pair_pools", [](nb::handle self, nb::handle token0, nb::handle token1) {
        const auto& p = extract_data_provider(self);
        std::string first = text_argument("token0", token0);
        // The token texts are passed on unparsed, and a token1 of None reaches the query as
        // nullopt.
        auto second = optional_argument("token1", token1, [](nb::handle v) { return to_text(v); });
        auto rows = run(p, [ctx = context_of(p), first, second] { return calls::token_pair_pools(*ctx, first, second); });
        return make_columns(access::UniswapV3TokenPairPoolsRowDataColumns::from_rows(std::move(rows)));
    }, nb::arg("token0").none(), nb::arg("token1").none() = nb::none(),
       nb::sig("def uniswap_v3_token_pair_pools(self, token0: str, token1: str | None = None) "
               "-> UniswapV3TokenPairPoolsRowDataColumns"));

    cls.def("get_univ3_pool_info", [](nb::handle self, nb::handle token0, nb::handle token1, nb::handle token0_address,
                                      nb::handle token1_address) {
        const auto& p = extract_data_provider(self);
        std::string t0 = text_argument("token0", token0);
        std::string t1 = text_argument("token1", token1);
        std::string a0 = text_argument("token0_address", token0_address);
        std::string a1 = text_argument("token1_address", token1_address);
        // All four texts are converted before the query, so a bad type never reaches the runtime.
        auto chosen = run(p, [ctx = context_of(p), t0, t1, a0, a1] { return calls::pool_info_by_pair(*ctx, t0, t1, a0, a1); });
        // Python errors while building the dict, from text_to_py or item assignment, are turned
        // into the provider's error with the PoolInfoByPair prefix instead of escaping as they
        // are.
        try {
            nb::dict out;
            nb::list spot;
            spot.append(text_to_py(chosen.token0));
            spot.append(text_to_py(chosen.token1));
            out["spot"] = spot;
            out["pool_address"] = text_to_py(chosen.pool_address);
            out["fee_tier"] = nb::float_(chosen.fee_tier);
            out["TVL"] = nb::float_(chosen.tvl);
            // protocol_name and calibration_param are fixed strings, the same for every answer.
            out["protocol_name"] = nb::str("amm_uniswap_v3");
            out["calibration_param"] = nb::str("max_tvl");
            return out;
        } catch (nb::python_error& e) {
            raise_provider_error(access::with_prefix(Method::PoolInfoByPair, py_exception_text(e.value().ptr())));
        }
    }, nb::arg("token0").none(), nb::arg("token1").none(), nb::arg("token0_address").none(), nb::arg("token1_address").none(),
       nb::sig("def get_univ3_pool_info(self, token0: str, token1: str, token0_address: str, token1_address: str) "
               "-> dict[str, Any]"));

    cls.def("uniswap_v3_pool_exchange_rate", [](nb::handle self, nb::handle contract, nb::handle begin, nb::handle end,
                                                nb::handle limit, nb::handle offset) {
        const auto& p = extract_data_provider(self);
        // pool_window does all the conversion and address parsing, tagging address errors with
        // PoolExchangeRate.
        const PoolWindow w = pool_window(Method::PoolExchangeRate, contract, begin, end, limit, offset);
        auto rows = run(p, [ctx = context_of(p), w] {
            return calls::pool_exchange_rate(*ctx, w.address, w.first, w.last, w.limit, w.offset);
        });
        // A successful answer with no rows is itself an error here. It is raised with the fixed
        // kNoExchangeRateAnswer text and no method prefix.
        if (!rows) raise_provider_error(std::string(access::kNoExchangeRateAnswer));
        return make_columns(access::UniswapV3PoolExchangeRateRowDataColumns::from_rows(std::move(*rows)));
    }, nb::arg("contract").none(), nb::arg("begin").none(), nb::arg("end").none() = nb::none(),
       nb::arg("limit").none() = nb::none(), nb::arg("offset").none() = nb::none(),
       nb::sig("def uniswap_v3_pool_exchange_rate(self, contract: str, begin: BlockNumberOrTimestamp, "
               "end: BlockNumberOrTimestamp | None = None, limit: int | None = None, offset: int | None = None) "
               "-> UniswapV3PoolExchangeRateRowDataColumns"));

    cls.def("get_spot_values", [](nb::handle self, nb::handle pool_address, nb::handle begin, nb::handle end,
                                  nb::handle limit) {
        const auto& p = extract_data_provider(self);
        const std::string pool_text = text_argument("pool_address", pool_address);
        // begin and end are taken as text and parsed as block numbers, unlike the pool-window
        // methods that take BlockNumberOrTimestamp. All four arguments are converted before any
        // parsing.
        const std::string begin_text = text_argument("begin", begin);
        const auto end_text = optional_argument("end", end, [](nb::handle v) { return to_text(v); });
        const auto lim = optional_argument("limit", limit, [](nb::handle v) { return to_u32(v); });
        const auto pool = parsed_or_raise(Method::SpotValues, access::parse_asset_address(pool_text));
        const auto first = parsed_or_raise(Method::SpotValues, access::parse_block_number_text(begin_text));
        std::optional<std::uint64_t> last;
        if (end_text) last = parsed_or_raise(Method::SpotValues, access::parse_block_number_text(*end_text));
        auto values = run(p, [ctx = context_of(p), pool, first, last, lim] { return calls::spot_values(*ctx, pool, first, last, lim); });
        // The answer comes back as a tuple of two lists, times then values, each in the order the
        // query returned them.
        return nb::make_tuple(times_to_py(values.times), floats_to_py(values.values));
    }, nb::arg("pool_address").none(), nb::arg("begin").none(), nb::arg("end").none() = nb::none(),
       nb::arg("limit").none() = nb::none(),
       nb::sig("def get_spot_values(self, pool_address: str, begin: str, end: str | None = None, limit: int | None = None) "
               "-> tuple[list[datetime.datetime], list[float]]"));

    cls.def("get_spot_values_at_timestamps", [](nb::handle self, nb::handle pool_address, nb::handle timestamps) {
        const auto& p = extract_data_provider(self);
        const std::string pool_text = text_argument("pool_address", pool_address);
        std::vector<instant::Instant> times;
        // Each element of the converted sequence is checked with time_argument under the name
        // timestamps, and the first bad one stops the call before any query.
        for (const nb::object& item : argument("timestamps", [&] { return to_objects(timestamps); })) {
            times.push_back(time_argument("timestamps", item));
        }
        const auto pool = parsed_or_raise(Method::SpotValuesAtTimestamps, access::parse_asset_address(pool_text));
        // times is moved into the body, since the vector is not used here again.
        auto values = run(p, [ctx = context_of(p), pool, times = std::move(times)] {
            return calls::spot_values_at_timestamps(*ctx, pool, times);
        });
        return floats_to_py(values);
    }, nb::arg("pool_address").none(), nb::arg("timestamps").none(),
       nb::sig("def get_spot_values_at_timestamps(self, pool_address: str, timestamps: Sequence[datetime.datetime]) "
               "-> list[float]"));

    cls.def("uniswap_v3_pool_calls", [](nb::handle self, nb::handle contract, nb::handle begin, nb::handle end,
                                        nb::handle limit, nb::handle offset) {
        const auto& p = extract_data_provider(self);
        // pool_window converts and parses exactly as for the exchange-rate method, but tags
        // address errors with PoolCalls.
        const PoolWindow w = pool_window(Method::PoolCalls, contract, begin, end, limit, offset);
        auto rows = run(p, [ctx = context_of(p), w] {
            return calls::pool_calls(*ctx, w.address, w.first, w.last, w.limit, w.offset);
        });
        // Unlike uniswap_v3_pool_exchange_rate, the answer is not checked for presence before
        // conversion.
        return make_columns(access::UniswapV3PoolCallsRowDataColumns::from_rows(std::move(rows)));
    }, nb::arg("contract").none(), nb::arg("begin").none(), nb::arg("end").none() = nb::none(),
       nb::arg("limit").none() = nb::none(), nb::arg("offset").none() = nb::none(),
       nb::sig("def uniswap_v3_pool_calls(self, contract: str, begin: BlockNumberOrTimestamp, "
               "end: BlockNumberOrTimestamp | None = None, limit: int | None = None, offset: int | None = None) "
               "-> UniswapV3PoolCallsRowDataColumns"));

    cls.def("uniswap_v3_pool_liquidity_positions_by_number", [](nb::handle self, nb::handle contract, nb::handle block_number) {
        const auto& p = extract_data_provider(self);
        const std::string contract_text = text_argument("contract", contract);
        // block_number is converted by to_u64 and reported under its own name on failure.
        const std::uint64_t block = argument_in_range("block_number", [&] { return to_u64(block_number); });
        const auto address = parsed_or_raise(Method::LiquidityPositions, access::parse_eth_address(contract_text));
        auto rows = run(p, [ctx = context_of(p), address, block] { return calls::liquidity_positions_by_number(*ctx, address, block); });
        return make_columns(access::UniswapV3PoolLiquidityPositionsRowDataColumns::from_rows(std::move(rows)));
    }, nb::arg("contract").none(), nb::arg("block_number").none(),
       nb::sig("def uniswap_v3_pool_liquidity_positions_by_number(self, contract: str, block_number: int) "
               "-> UniswapV3PoolLiquidityPositionsRowDataColumns"));

    cls.def("uniswap_v3_pool_liquidity_positions_by_timestamp", [](nb::handle self, nb::handle contract, nb::handle timestamp) {
        const auto& p = extract_data_provider(self);
        const std::string contract_text = text_argument("contract", contract);
        // A timestamp in another time zone raises ValueError under the name timestamp, before the
        // contract address is parsed.
        const instant::Instant at = time_argument("timestamp", timestamp);
        // Both liquidity methods share the LiquidityPositions prefix for a bad address.
        const auto address = parsed_or_raise(Method::LiquidityPositions, access::parse_eth_address(contract_text));
        auto rows = run(p, [ctx = context_of(p), address, at] { return calls::liquidity_positions_by_timestamp(*ctx, address, at); });
        return make_columns(access::UniswapV3PoolLiquidityPositionsRowDataColumns::from_rows(std::move(rows)));
    }, nb::arg("contract").none(), nb::arg("timestamp").none(),
       nb::sig("def uniswap_v3_pool_liquidity_positions_by_timestamp(self, contract: str, timestamp: datetime.datetime) "
               "-> UniswapV3PoolLiquidityPositionsRowDataColumns"));

    // These text signatures mark self positional-only with $self and /, and give the optional
    // parameters their None defaults. Each entry must agree with the nb::sig given where that
    // method is defined.
    finish_class(cls, "kelvara", kProviderDoc,
                 {{"__init__", "($self, /, config_path=None)"},
                  {"uniswap_v3_pool_liquidity_positions_by_number", "($self, contract, block_number)"},
                  {"uniswap_v3_pool_liquidity_positions_by_timestamp", "($self, contract, timestamp)"},
                  {"uniswap_v3_pool_exchange_rate", "($self, contract, begin, end=None, limit=None, offset=None)"},
                  {"uniswap_v3_token_pair_pools", "($self, token0, token1=None)"},
                  {"uniswap_v3_pool_calls", "($self, contract, begin, end=None, limit=None, offset=None)"},
                  {"blocks_by_number", "($self, blockchain, begin, end=None)"},
                  {"blocks_by_timestamp", "($self, blockchain, begin, end=None)"},
                  {"all_token_info", "($self, blockchain)"},
                  {"get_spot_values", "($self, pool_address, begin, end=None, limit=None)"},
                  {"get_spot_values_at_timestamps", "($self, pool_address, timestamps)"},
                  {"get_timestamps_from_interval", "($self, timestamp_start, timestamp_end)"},
                  {"get_univ3_pool_info", "($self, token0, token1, token0_address, token1_address)"},
                  {"uniswap_v3_pool_slot0_data", "($self, contract, date)"},
                  {"token_info", "($self, blockchain, token)"},
                  {"uniswap_v3_pool_info", "($self, contract)"}});
}

void register_tarvix_module(nb::module_& parent) {
    nb::module_ m = models::add_submodule(parent, "tarvix");
    register_data_provider(m);
    register_block_number_or_timestamp(m);
    // nanobind made the classes attributes as it registered them; adding them again puts them in
    // __all__ in this order.
    models::add_to_all(m, "TarvixDataProvider", nb::getattr(m, "TarvixDataProvider"));
    models::add_to_all(m, "BlockNumberOrTimestamp", nb::getattr(m, "BlockNumberOrTimestamp"));
    // The error class comes from the bindings' table of exception kinds, the same kind
    // raise_provider_error throws, so callers can catch it from this module.
    models::add_to_all(m, "TarvixDataProviderError", nb::handle(exception_class(BindingsErrorKind::TarvixDataProvider)));
}

}  // namespace kelvara::py
