// HistoricalSpotOracle: the historical price process of a pair, priced from the exchange rates a
// real Uniswap V3 pool recorded, fetched window by window (100,000 blocks, up to 1,000,000 ahead
// of the clock) by the prefetch window from the block before the run's start block.
//
// The process is filed under the pool's own pair (its `info.tokens`); the rate is the price of
// token0 in token1. A block is priced by the point at it, else the last point before it, else
// the first point; with no point at all "No data source found for pair {pool pair}".
//
// Written form ("struct HistoricalSpotOracle"): {"cache" (the window, whose "gen" is
// {"data_source": "TarvixDataSource", "pool_address"}), "rates" ([block, RFC 3339 time, rate],
// the rate as the spot forms write a float: NaN as null, read back as NaN, an infinity as "inf" or
// "-inf"; ascending by block, one per block: reading refuses any other order), "info" (the pool
// description), "runtime": "StateRuntime"}. Reading binds the data
// source and the runtime to the process-wide ones (their build errors fail the read).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "instant/instant.hpp"
#include "simulator/prefetch/prefetch_window.hpp"
#include "runtime/runtime.hpp"
#include "simulator/spot/historical.hpp"
#include "simulator/spot/pool_info.hpp"
#include "market_data/query_cache/query_context.hpp"

namespace kelvara::sim {}
namespace kelvara::history::sources {}
namespace kelvara::history::spot {

using runtime::StateRuntime;

using namespace kelvara::sim;
using namespace kelvara::history::sources;
using kelvara::instant::Instant;
using kelvara::types::EthAddr;


inline constexpr std::uint64_t kRateChunkSize = 100'000;
inline constexpr std::uint64_t kRateMaxCache = 1'000'000;

struct RatePoint {
    std::uint64_t block = 0;
    Instant timestamp;
    double rate = 0.0;
};

// Sorts the points by block (stable) and keeps the first of each block.
void sort_rate_points(std::vector<RatePoint>& points);

class HistoricalFetcher final : public CacheFetcher<RatePoint> {
public:
    std::shared_ptr<const kelvara::market_data::query_cache::TarvixDataSource> data_source;
    EthAddr pool_address;

    HistoricalFetcher(std::shared_ptr<const kelvara::market_data::query_cache::TarvixDataSource> source, EthAddr pool)
        : data_source(std::move(source)), pool_address(pool) {}

    // The rates of blocks [start, end − 1]: "Generic error: …" when the query fails, "Tarvix error:
    // no pool for Asset { … }" when it has no data for the pool.
    FetchResult<RatePoint> fetch(std::uint64_t start, std::uint64_t end) const override;
    record::Value to_value() const;
    std::string debug() const;
    static std::shared_ptr<const HistoricalFetcher> from_value(const record::Value& node);
};

using RateWindow = Cache<RatePoint, HistoricalFetcher>;

class HistoricalSpotOracle final : public kelvara::spot::HistoricalProcess {
public:
    RateWindow cache;
    std::vector<RatePoint> rates;
    kelvara::spot::HistoricalPoolInfo info;
    StateRuntime runtime;

    HistoricalSpotOracle(RateWindow cache, std::vector<RatePoint> rates, kelvara::spot::HistoricalPoolInfo info, StateRuntime runtime)
        : cache(std::move(cache)), rates(std::move(rates)), info(std::move(info)), runtime(std::move(runtime)) {}

    // The process of `pair` for the run: its pool chosen (the caller waits), its first window
    // started in the background. Generic errors for a runtime or data context that cannot be had;
    // the pool lookup's error unchanged.
    static kelvara::spot::SpotResult<std::unique_ptr<HistoricalSpotOracle>> create(const kelvara::spot::SimulationTimeView& time,
                                                                          const types::TokenSymbolPair& pair);

    const types::TokenSymbolPair& pair() const override { return info.tokens; }
    kelvara::spot::SpotResult<double> spot_at(types::BlockNumber block) const override;
    kelvara::spot::SpotResult<void> prefetch(const kelvara::spot::SimulationTimeView& time, types::BlockNumber block) override;
    std::unique_ptr<kelvara::spot::HistoricalProcess> clone() const override;
    record::Value to_value() const override;
    // "HistoricalSpotOracle { cache: Cache { … }, rates: ExchangeRates([(block, time, rate), …]), info:
    // HistoricalPoolInfo { … }, runtime: StateRuntime(…) }".
    std::string debug() const override;

    // Throws record::ReadError.
    static std::unique_ptr<kelvara::spot::HistoricalProcess> from_value(const record::Value& node);
};

// Installs the oracle's reader, the builder's and the configuration's makers of historical
// processes. Further calls do nothing.
void register_historical_spot();

}  // namespace kelvara::history::spot
