// Writing and reading 10^5 exchange-rate rows in each form of the market-data codec. The same
// rows are timed with PyPI msgpack and Python's json by market_rows_vs_python.py.
#include <benchmark/benchmark.h>

#include "record/json.hpp"
#include "market_data/rows/market_rows.hpp"

namespace {

using namespace kelvara::market_data::rows;
using Rows = std::vector<UniswapV3PoolExchangeRateRowData>;

constexpr std::size_t kRows = 100'000;

// Block 12370000 + i at 1600000000 + 12·i seconds, rate (i + 1) / 7.
const Rows& rows() {
    static const Rows r = [] {
        Rows out;
        out.reserve(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            out.push_back({kelvara::instant::Instant::from_unix(1'600'000'000 + 12 * static_cast<std::int64_t>(i)),
                           12'370'000 + i, static_cast<double>(i + 1) / 7.0});
        }
        return out;
    }();
    return r;
}

void BM_EncodeMsgPack(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(to_msgpack(rows()));
}
void BM_DecodeMsgPack(benchmark::State& state) {
    const auto bytes = to_msgpack(rows());
    for (auto _ : state) benchmark::DoNotOptimize(read_msgpack<Rows>(bytes));
}
void BM_EncodePrettyJson(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(to_pretty_json(rows()));
}
void BM_EncodeCompactJson(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(rows()));
}
void BM_DecodePrettyJson(benchmark::State& state) {
    const auto text = to_pretty_json(rows());
    for (auto _ : state) benchmark::DoNotOptimize(read_json<Rows>(text));
}
void BM_DecodeCompactJson(benchmark::State& state) {
    const auto text = to_compact_json(rows());
    for (auto _ : state) benchmark::DoNotOptimize(read_json<Rows>(text));
}

// The record layer's JSON reader alone (text to value tree), the first half of BM_DecodeCompactJson.
void BM_ParseCompactJsonTree(benchmark::State& state) {
    const auto text = to_compact_json(rows());
    for (auto _ : state) benchmark::DoNotOptimize(kelvara::record::parse_json(text));
}

}  // namespace

BENCHMARK(BM_EncodeMsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePrettyJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCompactJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePrettyJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCompactJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCompactJsonTree)->Unit(benchmark::kMillisecond);
