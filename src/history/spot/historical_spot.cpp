/*
 * Prices a token pair over a simulation from the exchange rates of the Uniswap V3 pool chosen for
 * it. create resolves the pool through the installed pair lookup and sets up a RateWindow whose
 * HistoricalFetcher pulls rates block range by block range. prefetch advances that window and
 * merges each delivered batch into the sorted rates vector, which spot_at searches. Serialization
 * writes the window, the rates, the pool info and a runtime marker. Reading rebinds the data
 * source and runtime to the process-wide ones and rejects rates that are not strictly ascending by
 * block.
 */
#include "history/spot/historical_spot.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/number_text.hpp"
#include "record/read_error.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "simulator/random/forms.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator/spot/forms.hpp"
#include "simulator/spot/pool_lookup.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "simulator_types/forms.hpp"
#include "market_data/queries/typed_queries.hpp"
#include "market_data/rows/scalars.hpp"

namespace kelvara::history::spot {

namespace queries = kelvara::market_data::queries;
using record::ReadError;
using record::Value;

namespace {

// Wraps an engine error so it can travel inside a SpotError.
kelvara::spot::SpotError engine_error(SimulatorError e) { return kelvara::spot::SpotError::engine(std::make_shared<const SimulatorError>(std::move(e))); }


// Keeps rates sorted with one point per block, as spot_at's binary search requires.
void store_rate_points(std::vector<RatePoint>& rates, std::vector<RatePoint>&& points) {
    // Windows follow each other: new points normally land after the old ones, and then nothing
    // needs sorting.
    const bool after = rates.empty() || points.empty() || points.front().block > rates.back().block;
    // The append happens first; a batch that overlaps or precedes the existing points is then
    // fixed by a full sort.
    rates.insert(rates.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
    // On overlap, the stable sort plus dedup keeps the point already stored over the newly fetched
    // one for the same block.
    if (!after) sort_rate_points(rates);
}

// The text's content is ignored; any string binds to the process-wide data source, and a build
// failure becomes a read error at that value.
std::shared_ptr<const kelvara::market_data::query_cache::TarvixDataSource> read_data_source(const Value& v) {
    if (!v.is_string()) throw ReadError::invalid_type(record::Unexpected::of(v), "a string").at(v);
    auto context = kelvara::market_data::query_cache::cache_settings();
    if (!context) throw ReadError::custom(context.error().message()).at(v);
    return *context;
}

// As with the data source, only the value's type is checked; the result is always the global
// runtime.
StateRuntime read_runtime(const Value& v) {
    if (!v.is_string()) throw ReadError::invalid_type(record::Unexpected::of(v), "a string").at(v);
    auto runtime = runtime::global_runtime();
    if (!runtime) throw ReadError::custom(runtime.error().message()).at(v);
    return *runtime;
}

}  // namespace

// Example: blocks 5(a), 3(b), 5(c) become 3(b), 5(a); stable order makes the earlier duplicate
// survive unique.
void sort_rate_points(std::vector<RatePoint>& points) {
    std::stable_sort(points.begin(), points.end(), [](const RatePoint& a, const RatePoint& b) { return a.block < b.block; });
    points.erase(std::unique(points.begin(), points.end(), [](const RatePoint& a, const RatePoint& b) { return a.block == b.block; }),
                 points.end());
}

// ---- the row source -----------------------------------------------------------------------------

FetchResult<RatePoint> HistoricalFetcher::fetch(std::uint64_t start, std::uint64_t end) const {
    // Converts the half-open range [start, end) to the query's inclusive block bounds.
    const types::Asset asset{pool_address};
    // Index 0 selects the block-number alternative for both bounds. For start 100 and end 200 the
    // query covers blocks 100 through 199, and end 0 is clamped to 0 instead of wrapping around.
    auto rows = queries::uniswap_v3_pool_exchange_rate(*data_source, asset, BlockNumberOrTimestamp(std::in_place_index<0>, start),
                                                  BlockNumberOrTimestamp(std::in_place_index<0>, end == 0 ? 0 : end - 1),
                                                  std::nullopt, std::nullopt);
    if (!rows) return std::unexpected(SimulatorError::generic(std::move(rows.error())));
    // A successful query with no result means the pool is unknown; this becomes a Tarvix error,
    // not a Generic one.
    if (!*rows) return std::unexpected(SimulatorError::tarvix(DynError("no pool for " + asset.debug())));
    std::vector<RatePoint> points;
    points.reserve((*rows)->size());
    for (const auto& row : **rows) points.push_back(RatePoint{row.block_number, row.timestamp, row.exchange_rate});
    // The rows are sorted and deduplicated here, so store_rate_points can append without sorting
    // when batches follow each other.
    sort_rate_points(points);
    return std::optional<std::vector<RatePoint>>(std::move(points));
}

// Writes only the data source's type name, not its settings; reading rebinds to whatever the
// process-wide source is then.
Value HistoricalFetcher::to_value() const {
    Value out = Value::map();
    out.insert("data_source", Value::string(std::string(kelvara::market_data::query_cache::kTarvixDataSourceName)));
    out.insert("pool_address", types::to_value(pool_address));
    return out;
}

std::string HistoricalFetcher::debug() const {
    return "HistoricalFetcher { data_source: " + kelvara::market_data::query_cache::TarvixDataSource::debug_text() +
           ", pool_address: " + pool_address.debug() + " }";
}

// Both fields are required; the data source comes from read_data_source, not from the stored text.
std::shared_ptr<const HistoricalFetcher> HistoricalFetcher::from_value(const Value& node) {
    std::shared_ptr<const kelvara::market_data::query_cache::TarvixDataSource> source;
    EthAddr pool;
    record::RecordReader(node, "struct HistoricalFetcher")
        .field("data_source", [&](const Value& v) { source = read_data_source(v); }, record::RecordReader::Presence::Required)
        .required("pool_address", pool)
        .read();
    return std::make_shared<const HistoricalFetcher>(std::move(source), pool);
}

// ---- the process --------------------------------------------------------------------------------

kelvara::spot::SpotResult<std::unique_ptr<HistoricalSpotOracle>> HistoricalSpotOracle::create(const kelvara::spot::SimulationTimeView& time,
                                                                                     const types::TokenSymbolPair& pair) {
    // The runtime and data context are fetched before the lookup, so their build errors surface as
    // Generic errors ahead of any pool resolution.
    auto runtime = runtime::global_runtime();
    if (!runtime) return std::unexpected(kelvara::spot::SpotError::generic(std::move(runtime.error())));
    auto context = kelvara::market_data::query_cache::cache_settings();
    if (!context) return std::unexpected(kelvara::spot::SpotError::generic(std::move(context.error())));
    const auto ctx = *context;
    // The pair's pool through the engine's installed lookup (which runs its query on the runtime).
    const auto lookup = kelvara::spot::installed_pair_pool_lookup();
    // With no lookup installed, or with one that answers none (such as when unconfigured), the
    // error is the same no-data-source error for the requested pair.
    if (!lookup) return std::unexpected(kelvara::spot::SpotError(kelvara::spot::SpotValidationError::no_data_source(pair)));
    auto found = lookup->resolve(pair);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(kelvara::spot::SpotError(kelvara::spot::SpotValidationError::no_data_source(pair)));
    std::optional<kelvara::spot::HistoricalPoolInfo> info = std::move(*found);
    // The fetcher is tied to the chosen pool's address, whichever token order that pool uses.
    auto fetcher = std::make_shared<const HistoricalFetcher>(ctx, info->pool_address);
    // Starts one block before the run's start block, clamped at 0, so the start block can already
    // be priced by an earlier point.
    const std::uint64_t first = time.start_block() == 0 ? 0 : time.start_block() - 1;
    RateWindow window = RateWindow::create(std::move(fetcher), first, kRateChunkSize, kRateMaxCache, false,
                                           time.stop_block(), *runtime);
    // rates starts empty, so spot_at fails until prefetch has stored a batch.
    return std::make_unique<HistoricalSpotOracle>(std::move(window), std::vector<RatePoint>{}, *std::move(info), *runtime);
}

// Example with points at blocks 10 and 20: block 15 and block 5 take the rate at 10, block 25
// takes the rate at 20, and block 20 takes its own rate.
kelvara::spot::SpotResult<double> HistoricalSpotOracle::spot_at(types::BlockNumber block) const {
    if (rates.empty()) return std::unexpected(kelvara::spot::SpotValidationError::no_data_source(info.tokens));
    const std::uint64_t b = block.value;
    // lower_bound finds the first point at or after the block; this needs rates to be sorted by
    // block.
    auto it = std::lower_bound(rates.begin(), rates.end(), b, [](const RatePoint& p, std::uint64_t x) { return p.block < x; });
    if (it != rates.end() && it->block == b) return it->rate;
    if (it == rates.begin()) return rates.front().rate;
    return std::prev(it)->rate;
}

// The window calls back with each fetched batch, and the callback merges it into rates under the
// sort-and-dedup rule.
kelvara::spot::SpotResult<void> HistoricalSpotOracle::prefetch(const kelvara::spot::SimulationTimeView& time, types::BlockNumber block) {
    auto done = cache.prefetch([this](std::vector<RatePoint>&& points) { store_rate_points(rates, std::move(points)); },
                               time.stop_block(), block.value, runtime);
    if (!done) return std::unexpected(engine_error(std::move(done.error())));
    return {};
}

// Copies the window and gives it its own copy of the fetcher, so the clone does not share that
// fetcher object; the rates are copied too.
std::unique_ptr<kelvara::spot::HistoricalProcess> HistoricalSpotOracle::clone() const {
    RateWindow window = cache;
    if (cache.gen) window.gen = std::make_shared<const HistoricalFetcher>(*cache.gen);
    return std::make_unique<HistoricalSpotOracle>(std::move(window), rates, info, runtime);
}

std::string HistoricalSpotOracle::debug() const {
    // Each point is printed with an RFC 3339 time and the debug float form of its rate.
    std::string out = "HistoricalSpotOracle { cache: " + cache.debug() + ", rates: ExchangeRates([";
    const char* sep = "";
    for (const RatePoint& p : rates) {
        out += sep;
        out += fmt::format("({}, {}, {})", p.block, kelvara::market_data::rows::to_rfc3339(p.timestamp),
                           record::format_debug_float(p.rate));
        sep = ", ";
    }
    out += "]), info: " + info.debug() + ", runtime: " + runtime.debug() + " }";
    return out;
}

// The runtime is written as a fixed marker, since reading always rebinds to the global runtime.
Value HistoricalSpotOracle::to_value() const {
    Value out = Value::map();
    out.insert("cache", cache.to_value());
    Value points = Value::sequence();
    for (const RatePoint& p : rates) {
        Value point = Value::sequence();
        point.push(Value::integer(p.block));
        point.push(Value::string(kelvara::market_data::rows::to_rfc3339(p.timestamp)));
        // Uses the spot forms' float writer, so NaN and infinities survive the round trip as
        // described in the header.
        point.push(kelvara::random::float_value(p.rate));
        points.push(std::move(point));
    }
    out.insert("rates", std::move(points));
    out.insert("info", kelvara::spot::to_value(info));
    out.insert("runtime", Value::string("StateRuntime"));
    return out;
}

// The optionals start unset; every field is Required, and the dereferences at the end rely on
// read() having filled them.
std::unique_ptr<kelvara::spot::HistoricalProcess> HistoricalSpotOracle::from_value(const Value& node) {
    std::optional<RateWindow> window;
    std::vector<RatePoint> rates;
    std::optional<kelvara::spot::HistoricalPoolInfo> info;
    std::optional<StateRuntime> runtime;
    using P = record::RecordReader::Presence;
    record::RecordReader(node, "struct HistoricalSpotOracle")
        .field("cache", [&](const Value& v) { window = RateWindow::from_value(v, &HistoricalFetcher::from_value); }, P::Required)
        .field("rates",
               [&](const Value& v) {
                   // Each item must be exactly [block, RFC 3339 text, rate].
                   for (const Value& item : record::read_seq(v)) {
                       record::SeqReader seq(item, "a tuple of size 3", 3);
                       RatePoint p;
                       p.block = seq.next<std::uint64_t>();
                       const Value& text = seq.next();
                       if (!text.is_string()) throw ReadError::invalid_type(record::Unexpected::of(text), "a string").at(text);
                       auto t = kelvara::market_data::rows::parse_rfc3339(text.as_string());
                       if (!t) throw ReadError::custom(t.error()).at(text);
                       p.timestamp = *t;
                       p.rate = kelvara::random::read_float(seq.next());  // null: NaN
                       seq.finish();
                       // Pricing searches the points by block: they must ascend, one per block.
                       if (!rates.empty() && p.block <= rates.back().block) {
                           throw ReadError::custom(fmt::format("historical rates out of order: block {} follows block {}",
                                                               p.block, rates.back().block))
                               .at(item);
                       }
                       rates.push_back(p);
                   }
               },
               P::Required)
        .field("info", [&](const Value& v) { info = record::decode<kelvara::spot::HistoricalPoolInfo>(v); }, P::Required)
        .field("runtime", [&](const Value& v) { runtime = read_runtime(v); }, P::Required)
        .read();
    // The window is rebuilt with HistoricalFetcher::from_value as its fetcher reader, so it is
    // rebound to the process-wide data source as well.
    return std::make_unique<HistoricalSpotOracle>(std::move(*window), std::move(rates), std::move(*info), std::move(*runtime));
}

// The initializer of a function-local static runs once, so the three installs happen only on the
// first call.
void register_historical_spot() {
    static const bool done = [] {
        // Lets stored processes be read back as HistoricalSpotOracle.
        kelvara::spot::install_historical_reader(&HistoricalSpotOracle::from_value);
        // Maker for the spot builder, taking a SimulationTimeView directly; it upcasts the result
        // to HistoricalProcess.
        kelvara::spot::install_historical_process_maker(
            [](const types::TokenSymbolPair& pair,
               const kelvara::spot::SimulationTimeView& time) -> kelvara::spot::SpotResult<std::unique_ptr<kelvara::spot::HistoricalProcess>> {
                auto p = HistoricalSpotOracle::create(time, pair);
                if (!p) return std::unexpected(std::move(p.error()));
                return std::unique_ptr<kelvara::spot::HistoricalProcess>(std::move(*p));
            });
        // Maker for the configuration layer, taking a full SimulationTime; it converts that to the
        // spot view and builds through the same create.
        config::install_historical_spot_maker(
            [](const SimulationTime& time,
               const types::TokenSymbolPair& pair) -> kelvara::spot::SpotResult<std::unique_ptr<kelvara::spot::HistoricalProcess>> {
                auto p = HistoricalSpotOracle::create(time.spot_view(), pair);
                if (!p) return std::unexpected(std::move(p.error()));
                return std::unique_ptr<kelvara::spot::HistoricalProcess>(std::move(*p));
            });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::history::spot
