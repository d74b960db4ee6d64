/*
 * Builds the Python objects of the tarvix bindings (token info, pool info, slot0 and column sets)
 * from rows given as JSON text. Each row goes through the access layer's from_row or from_rows
 * conversion before its make_* wrapper, so tests exercise the same conversion path as real data.
 * JSON that does not read as the expected row type raises ValueError with the reader's message.
 * One extra entry builds exchange-rate columns of any length without JSON.
 */
#include "bindings/python/testing/tarvix_data.hpp"

#include <nanobind/stl/string.h>

#include "bindings/python/tarvix/tarvix_py.hpp"
#include "market_data/access/calls.hpp"
#include "market_data/rows/market_rows.hpp"

namespace kelvara::py {

namespace {

namespace rows = market_data::rows;

// Reads JSON text as T and raises ValueError with the reader's message when it does not read.
template <class T>
T read(const std::string& json) {
    auto value = rows::read_json<T>(json);
    if (!value) raise(PyExc_ValueError, value.error().message());
    return std::move(*value);
}

}  // namespace

void register_tarvix_data_testing(nb::module_& testing) {
    // The row is read as an optional, so JSON null reads cleanly and is then refused with the
    // message "null".
    testing.def("tarvix_token_info", [](const std::string& json) {
        auto row = read<std::optional<rows::TokenInfo>>(json);
        if (!row) raise(PyExc_ValueError, "null");
        return make_token_info(access::TokenInfoRow::from_row(std::move(*row)));
    });
    // `leap_second`: the creation time falls in a leap second (its nanoseconds past 10^9).
    testing.def("tarvix_pool_info", [](const std::string& json, bool leap_second) {
        auto row = read<std::optional<rows::UniswapV3PoolInfo>>(json);
        if (!row) raise(PyExc_ValueError, "null");
        auto pool = access::PoolInfoRow::from_row(std::move(*row));
        // The extra second is added after from_row has converted the row. For example, nanos of 5
        // become 1000000005, which is outside the usual 0 to 999999999 range.
        if (leap_second) pool.created_at_timestamp.nanos += 1'000'000'000;
        return make_pool_info(std::move(pool));
    }, nb::arg("json"), nb::arg("leap_second") = false);
    // The price is decimal text read as a BigUint; a bad time or a bad price raises the same
    // single message.
    testing.def("tarvix_slot0", [](const std::string& rfc3339, std::uint64_t block, std::int32_t tick, const std::string& price) {
        auto t = instant::Instant::parse_rfc3339(rfc3339);
        auto p = wide_int::BigUint::from_decimal(price);
        if (!t || !p) raise(PyExc_ValueError, "bad time or price");
        return make_pool_slot0(access::PoolSlot0Row::from_row(access::PoolSlot0Record{*t, block, tick, std::move(*p)}));
    });
    testing.def("tarvix_columns", [](const std::string& kind, const std::string& json) -> nb::object {
        if (kind == "AllTokenColumns") return make_columns(access::AllTokenColumns::from_rows(read<std::vector<rows::TokenInfo>>(json)));
        if (kind == "BlockInfoColumns") return make_columns(access::BlockInfoColumns::from_rows(read<std::vector<rows::BlockInfo>>(json)));
        if (kind == "UniswapV3PoolCallsRowDataColumns") {
            return make_columns(access::UniswapV3PoolCallsRowDataColumns::from_rows(read<std::vector<rows::UniswapV3PoolCallsRowData>>(json)));
        }
        if (kind == "UniswapV3TokenPairPoolsRowDataColumns") {
            return make_columns(
                access::UniswapV3TokenPairPoolsRowDataColumns::from_rows(read<std::vector<rows::UniswapV3TokenPairPoolsRowData>>(json)));
        }
        if (kind == "UniswapV3PoolExchangeRateRowDataColumns") {
            // Only this column set accepts JSON null, which it treats as an empty list of rows.
            auto rows = read<std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>>(json);
            return make_columns(access::UniswapV3PoolExchangeRateRowDataColumns::from_rows(std::move(rows).value_or(std::vector<rows::UniswapV3PoolExchangeRateRowData>{})));
        }
        if (kind == "UniswapV3PoolLiquidityPositionsRowDataColumns") {
            return make_columns(access::UniswapV3PoolLiquidityPositionsRowDataColumns::from_rows(
                read<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>>(json)));
        }
        // Reached when kind names none of the six column classes above.
        raise(PyExc_ValueError, "unknown column class " + kind);
    });
    // n exchange-rate rows (block i at 1600000000 + 12 i seconds, rate i / 7) as their column set.
    testing.def("tarvix_exchange_rate_columns", [](std::size_t n) {
        std::vector<rows::UniswapV3PoolExchangeRateRowData> rows(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Row i is spaced 12 seconds apart; for example, i = 3 gives time 1600000036, block 3
            // and rate 3/7 ≈ 0.4286, and n = 0 gives an empty column set.
            rows[i] = {instant::Instant::from_unix(1600000000 + 12 * static_cast<std::int64_t>(i)), i, static_cast<double>(i) / 7};
        }
        return make_columns(access::UniswapV3PoolExchangeRateRowDataColumns::from_rows(std::move(rows)));
    });
}

}  // namespace kelvara::py
