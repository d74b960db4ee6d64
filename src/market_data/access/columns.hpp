// The list answers of the data provider as column sets: one vector per column, in the order of the
// column table of each set, which is also the order of its descriptions and of the keys of the
// Python dict they move into. `from_rows` consumes the rows and cannot fail.
//
// Elements whose Python value differs from what they hold are of the small types below, so that
// the bindings convert each column by its element type alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/value.hpp"
#include "market_data/rows/row_types.hpp"

namespace kelvara::market_data::access {

// A column's description: its name (the dict key) and its declared type text.
struct ColumnDesc {
    // The key under which this column appears in the resulting Python dict.
    std::string_view name;
    // The declared type text, e.g. "Sequence[int]", used only as a description of the column.
    std::string_view type;
};

// A boolean element (std::vector<bool> is no plain vector).
struct Flag {
    bool value = false;
};
// An arbitrary-precision decimal element, held as its plain text ("0.003").
struct DecimalText {
    std::string text;
};

// After `from_rows`, all five vectors have the same length: one element per token row.
struct AllTokenColumns {
    static constexpr std::string_view kName = "AllTokenColumns";
    // Adding a column means adding it at the same position in `kColumns`, as a field, in
    // `for_each` and in `from_rows`. A column left out of `for_each` is neither reserved nor
    // released.
    static constexpr std::array<ColumnDesc, 5> kColumns{{
        {"address", "Sequence[str]"},
        {"name", "Sequence[str]"},
        {"symbol", "Sequence[str]"},
        {"decimals", "Sequence[int]"},
        {"verified", "Sequence[bool]"},
    }};
    std::vector<std::string> address, name, symbol;
    std::vector<std::uint8_t> decimals;
    std::vector<Flag> verified;

    static AllTokenColumns from_rows(std::vector<rows::TokenInfo>&& rows);
    template <class F>
    void for_each(F&& f) {
        // The comma operator runs the calls left to right, so `f` sees the columns in table order.
        f(address), f(name), f(symbol), f(decimals), f(verified);
    }
};

struct BlockInfoColumns {
    static constexpr std::string_view kName = "BlockInfoColumns";
    static constexpr std::array<ColumnDesc, 2> kColumns{{
        {"number", "Sequence[int]"},
        {"timestamp", "Sequence[int]"},
    }};
    std::vector<std::uint64_t> number;
    // Signed seconds since the Unix epoch, so times before 1970 are negative rather than wrapping.
    std::vector<std::int64_t> timestamp;

    static BlockInfoColumns from_rows(std::vector<rows::BlockInfo>&& rows);
    template <class F>
    void for_each(F&& f) {
        f(number), f(timestamp);
    }
};

struct UniswapV3PoolCallsRowDataColumns {
    static constexpr std::string_view kName = "UniswapV3PoolCallsRowDataColumns";
    static constexpr std::array<ColumnDesc, 6> kColumns{{
        {"timestamp", "Sequence[int]"},
        {"block_number", "Sequence[int]"},
        {"trace_index", "Sequence[int]"},
        {"call_name", "Sequence[str]"},
        {"from", "Sequence[PyWallet]"},
        {"data", "Sequence[PyJsonMap]"},
    }};
    std::vector<std::int64_t> timestamp;
    std::vector<std::uint64_t> block_number;
    std::vector<std::uint32_t> trace_index;
    std::vector<std::string> call_name;
    // Addresses are kept as `EthAddr` values here, not text, and are described as `PyWallet`.
    std::vector<types::EthAddr> from;
    // The call's data as a `record::Value`, moved from the row, described as a `PyJsonMap`.
    std::vector<record::Value> data;

    static UniswapV3PoolCallsRowDataColumns from_rows(std::vector<rows::UniswapV3PoolCallsRowData>&& rows);
    template <class F>
    void for_each(F&& f) {
        f(timestamp), f(block_number), f(trace_index), f(call_name), f(from), f(data);
    }
};

struct UniswapV3TokenPairPoolsRowDataColumns {
    static constexpr std::string_view kName = "UniswapV3TokenPairPoolsRowDataColumns";
    // Thirteen entries, matched one-to-one by the thirteen vectors below and by the thirteen calls
    // in `for_each`.
    static constexpr std::array<ColumnDesc, 13> kColumns{{
        {"pool_address", "Sequence[str]"},
        {"created_at", "Sequence[str]"},
        {"token0_address", "Sequence[str]"},
        {"token0_symbol", "Sequence[str]"},
        {"token0_decimals", "Sequence[int]"},
        {"token1_address", "Sequence[str]"},
        {"token1_symbol", "Sequence[str]"},
        {"token1_decimals", "Sequence[int]"},
        {"fee_tier", "Sequence[decimal.Decimal]"},
        {"evaluated_at", "Sequence[str]"},
        {"total_value_locked_usd", "Sequence[float]"},
        {"volume_usd", "Sequence[float]"},
        {"fees_usd", "Sequence[float]"},
    }};
    std::vector<std::string> pool_address, created_at, token0_address, token0_symbol;
    std::vector<std::uint8_t> token0_decimals;
    std::vector<std::string> token1_address, token1_symbol;
    std::vector<std::uint8_t> token1_decimals;
    // `DecimalText` instead of `double`, so the bindings can tell this column apart by element
    // type alone.
    std::vector<DecimalText> fee_tier;
    std::vector<std::string> evaluated_at;
    // The three USD figures are plain doubles and may hold NaN.
    std::vector<double> total_value_locked_usd, volume_usd, fees_usd;

    static UniswapV3TokenPairPoolsRowDataColumns from_rows(std::vector<rows::UniswapV3TokenPairPoolsRowData>&& rows);
    template <class F>
    void for_each(F&& f) {
        f(pool_address), f(created_at), f(token0_address), f(token0_symbol), f(token0_decimals), f(token1_address),
            f(token1_symbol), f(token1_decimals), f(fee_tier), f(evaluated_at), f(total_value_locked_usd),
            f(volume_usd), f(fees_usd);
    }
};

struct UniswapV3PoolExchangeRateRowDataColumns {
    static constexpr std::string_view kName = "UniswapV3PoolExchangeRateRowDataColumns";
    static constexpr std::array<ColumnDesc, 3> kColumns{{
        {"timestamp", "Sequence[int]"},
        {"block_number", "Sequence[int]"},
        {"exchange_rate", "Sequence[float]"},
    }};
    std::vector<std::int64_t> timestamp;
    std::vector<std::uint64_t> block_number;
    std::vector<double> exchange_rate;

    static UniswapV3PoolExchangeRateRowDataColumns from_rows(std::vector<rows::UniswapV3PoolExchangeRateRowData>&& rows);
    template <class F>
    void for_each(F&& f) {
        f(timestamp), f(block_number), f(exchange_rate);
    }
};

struct UniswapV3PoolLiquidityPositionsRowDataColumns {
    static constexpr std::string_view kName = "UniswapV3PoolLiquidityPositionsRowDataColumns";
    static constexpr std::array<ColumnDesc, 5> kColumns{{
        {"token_id", "Sequence[Optional[int]]"},
        {"owner", "Sequence[PyWallet]"},
        {"tick_lower", "Sequence[int]"},
        {"tick_upper", "Sequence[int]"},
        {"lp_amount", "Sequence[PyBigInt]"},
    }};
    // A position may have no token id; an empty optional maps to `Optional[int]`'s `None`.
    std::vector<std::optional<std::uint64_t>> token_id;
    std::vector<types::EthAddr> owner;
    std::vector<std::int32_t> tick_lower, tick_upper;
    // A 128-bit amount, too wide for an int64 column, described as `PyBigInt`.
    std::vector<record::U128> lp_amount;

    static UniswapV3PoolLiquidityPositionsRowDataColumns from_rows(
        std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>&& rows);
    template <class F>
    void for_each(F&& f) {
        f(token_id), f(owner), f(tick_lower), f(tick_upper), f(lp_amount);
    }
};

// Empties every column of `columns`, releasing its storage.
template <class Columns>
void release_all(Columns& columns) {
    // The lambda's parameter deduces as a reference, so `remove_reference_t` is needed to name the
    // vector type. Swapping with a default-constructed vector drops the capacity as well as the
    // elements.
    columns.for_each([](auto& column) { std::remove_reference_t<decltype(column)>().swap(column); });
}

}  // namespace kelvara::market_data::access
