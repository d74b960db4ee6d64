/*
 * Defines the template writers and readers declared in market_rows.hpp, each handing the work to
 * codec::Shape<T> for its type. It instantiates them explicitly for every row type and for its
 * list, optional and optional-list forms, so callers link against these definitions without
 * including the codec. The msgpack and tree readers catch record::ReadError and return it as the
 * unexpected value; read_json returns codec::read_json_text as it is. CachedResult values map to
 * and from their names through one table indexed by the enum's value.
 */
#include "market_data/rows/market_rows.hpp"

#include "record/msgpack_stream.hpp"
#include "market_data/rows/row_json.hpp"
#include "market_data/rows/row_tables.hpp"

namespace kelvara::market_data::rows {

template <class T>
void write_json(record::JsonOut& out, const T& value) {
    codec::Shape<T>::json(out, value);
}

template <class T>
std::string to_pretty_json(const T& value) {
    std::string out;
    // The true flag selects the pretty form; to_compact_json below passes false to get the same
    // values with no blanks.
    record::JsonOut o(out, true);
    codec::Shape<T>::json(o, value);
    return out;
}

template <class T>
std::string to_compact_json(const T& value) {
    std::string out;
    record::JsonOut o(out, false);
    codec::Shape<T>::json(o, value);
    return out;
}

template <class T>
void write_msgpack(std::vector<std::uint8_t>& out, const T& value) {
    record::MsgPackWriter w(out);
    codec::Shape<T>::msgpack(w, value);
}

template <class T>
std::vector<std::uint8_t> to_msgpack(const T& value) {
    std::vector<std::uint8_t> out;
    write_msgpack(out, value);
    return out;
}

template <class T>
std::expected<T, record::ReadError> read_json(std::string_view text) {
    return codec::read_json_text<T>(text);
}

template <class T>
std::expected<T, record::ReadError> read_msgpack(std::span<const std::uint8_t> bytes) {
    record::MsgPackReader in(bytes);
    // Only record::ReadError becomes the expected's error; any other exception leaves the function
    // as thrown.
    try {
        return codec::Shape<T>::from_msgpack(in);
    } catch (record::ReadError& e) {
        return std::unexpected(std::move(e));
    }
}

template <class T>
record::Value to_tree(const T& value) {
    return codec::Shape<T>::tree(value);
}

template <class T>
std::expected<T, record::ReadError> from_tree(const record::Value& node) {
    try {
        return codec::Shape<T>::from_tree(node);
    } catch (record::ReadError& e) {
        return std::unexpected(std::move(e));
    }
}

template <class Row>
std::optional<std::size_t> field_position(std::string_view name) {
    const std::size_t i = codec::field_index<Row>(name);
    // kIgnoredField is the codec's mark for a name that the row does not have; it becomes no
    // position, and the readers then skip that key with its value.
    if (i == codec::kIgnoredField) return std::nullopt;
    return i;
}

#define KELVARA_MARKET_RESULT(T)                                                                       \
    template void write_json<T>(record::JsonOut&, const T&);                                           \
    template std::string to_pretty_json<T>(const T&);                                                  \
    template std::string to_compact_json<T>(const T&);                                                 \
    template void write_msgpack<T>(std::vector<std::uint8_t>&, const T&);                              \
    template std::vector<std::uint8_t> to_msgpack<T>(const T&);                                        \
    template std::expected<T, record::ReadError> read_json<T>(std::string_view);                       \
    template std::expected<T, record::ReadError> read_msgpack<T>(std::span<const std::uint8_t>);       \
    template record::Value to_tree<T>(const T&);                                                       \
    template std::expected<T, record::ReadError> from_tree<T>(const record::Value&);

// Covers Row, std::vector<Row>, std::optional<Row> and std::optional<std::vector<Row>>, which are
// all the shapes CachedResultType uses; field_position is made for the bare row only. A row type
// missing from the list below has no definitions to link against.
#define KELVARA_MARKET_ROW(Row)                                                                        \
    KELVARA_MARKET_RESULT(Row)                                                                         \
    KELVARA_MARKET_RESULT(std::vector<Row>)                                                            \
    KELVARA_MARKET_RESULT(std::optional<Row>)                                                          \
    KELVARA_MARKET_RESULT(std::optional<std::vector<Row>>)                                             \
    template std::optional<std::size_t> field_position<Row>(std::string_view);

KELVARA_MARKET_ROW(TokenInfo)
KELVARA_MARKET_ROW(BlockInfo)
KELVARA_MARKET_ROW(UniswapV3PoolInfo)
KELVARA_MARKET_ROW(UniswapV3TokenPairPoolsRowData)
KELVARA_MARKET_ROW(UniswapV3PoolExchangeRateRowData)
KELVARA_MARKET_ROW(UniswapV3PoolCallsRowData)
KELVARA_MARKET_ROW(UniswapV3PoolLiquidityPositionsRowData)

#undef KELVARA_MARKET_ROW
#undef KELVARA_MARKET_RESULT

namespace {
// The order must follow CachedResult's enumerators, because both functions below use the enum's
// value as the index; for example, Blocks is 5 and so gets "blocks".
constexpr std::array<std::string_view, kCachedResultCount> kResultNames = {
    "token_info",    "all_token_info",         "uniswap_v3_pool_info",
    "uniswap_v3_token_pair_pools", "uniswap_v3_pool_exchange_rate", "blocks",
    "block_before_timestamp", "uniswap_v3_pool_calls", "uniswap_v3_pool_liquidity_positions",
};
}  // namespace

std::string_view cached_result_name(CachedResult kind) { return kResultNames[static_cast<std::size_t>(kind)]; }

std::optional<CachedResult> cached_result_from_name(std::string_view name) {
    // A linear search over the nine names with exact byte comparison, so "Blocks" or an unknown
    // name gives nullopt.
    for (std::size_t i = 0; i < kResultNames.size(); ++i) {
        if (kResultNames[i] == name) return static_cast<CachedResult>(i);
    }
    return std::nullopt;
}

}  // namespace kelvara::market_data::rows
