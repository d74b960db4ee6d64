// The derived operations' own steps, apart from their queries: the choice of a pair's pool and the
// rates in force at given times.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "market_data/access/calls.hpp"

namespace kelvara::market_data::access::calls {

CallResult<std::size_t> choose_pool(const std::vector<rows::UniswapV3TokenPairPoolsRowData>& rows,
                                    const std::string& token0, const std::string& token1, const types::EthAddr& address0,
                                    const types::EthAddr& address1) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A row matches in the given order or swapped, with addresses and symbols both having to
        // agree. Because the row symbols are optional, a row with no symbol never matches.
        const bool same = row.token0_address == address0 && row.token1_address == address1 &&
                          row.token0_symbol == token0 && row.token1_symbol == token1;
        const bool swapped = row.token0_address == address1 && row.token1_address == address0 &&
                             row.token0_symbol == token1 && row.token1_symbol == token0;
        if (!same && !swapped) continue;
        // NaN is skipped because any comparison with it is false, which would stall the `>=` test
        // below.
        if (std::isnan(row.total_value_locked_usd)) continue;
        // With `>=`, a tie goes to the later row: for kept TVLs of 5, 7 and 7, index 2 is chosen.
        if (!chosen || row.total_value_locked_usd >= rows[*chosen].total_value_locked_usd) chosen = i;
    }
    if (!chosen) return std::unexpected(std::string("No valid pools found for the given token pair"));
    return *chosen;
}

std::vector<double> rates_at(std::vector<Instant> row_times, std::vector<double> row_rates,
                             const std::vector<Instant>& requested) {
    // Rows that are already in order skip the index sort and the copying entirely.
    if (!std::is_sorted(row_times.begin(), row_times.end())) {
        std::vector<std::size_t> order(row_times.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Sorting indices stably keeps rows with equal times in their original order, so the last
        // of them is the one `upper_bound` lands behind.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return row_times[a] < row_times[b]; });
        std::vector<Instant> times;
        std::vector<double> rates;
        times.reserve(order.size());
        rates.reserve(order.size());
        for (std::size_t i : order) {
            times.push_back(row_times[i]);
            rates.push_back(row_rates[i]);
        }
        row_times = std::move(times);
        row_rates = std::move(rates);
    }
    std::vector<double> out;
    out.reserve(requested.size());
    for (const Instant& t : requested) {
        if (row_times.empty()) {
            out.push_back(std::nan(""));
            continue;
        }
        // `upper_bound` finds the first row strictly after t, so the row before it is the last one
        // at or before t. For row times 10, 20, 30: t=25 gives index 1, t=20 gives index 1, and
        // t=5 falls before every row and takes index 0.
        const auto after = std::upper_bound(row_times.begin(), row_times.end(), t);
        const std::size_t i = after == row_times.begin() ? 0 : static_cast<std::size_t>(after - row_times.begin()) - 1;
        out.push_back(row_rates[i]);
    }
    return out;
}

}  // namespace kelvara::market_data::access::calls
