// A cache hit of the query result cache: a 10^5-row exchange-rate list (the rows of
// market_rows_bench) answered from its cache file through the cached-call wrapper (action Cache,
// no call log), in MessagePack and in JSON. The file is written once before timing; each
// iteration reads it whole, checks the header and decodes the rows. The live part never runs.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "tarvix/cache/cached_call.hpp"

namespace {

using namespace kelvara::tarvix;
using Rows = std::optional<std::vector<io::UniswapV3PoolExchangeRateRowData>>;

constexpr std::size_t kRows = 100'000;
constexpr std::string_view kArgs =
    "contract = Asset { address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 }, begin = BlockNumber(12370000), "
    "end = None, limit = None, offset = None";

const Rows& rows() {
    static const Rows r = [] {
        std::vector<io::UniswapV3PoolExchangeRateRowData> out;
        out.reserve(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            out.push_back({kelvara::sim::Instant::from_unix(1'600'000'000 + 12 * static_cast<std::int64_t>(i)),
                           12'370'000 + i, static_cast<double>(i + 1) / 7.0});
        }
        return Rows(std::move(out));
    }();
    return r;
}

void cache_hit(benchmark::State& state, cache::CacheFormat format) {
    char tmpl[] = "/tmp/query_cache_benchXXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    cache::CacheSettings settings;
    settings.cache_dir = dir;
    settings.format = format;
    cache::LivePart<Rows> live = [] { return std::expected<Rows, kelvara::DynError>(rows()); };
    auto first = cache::cached_call<Rows>(settings, "uniswap_v3_pool_exchange_rate", kArgs, live);  // writes
    if (!first) state.SkipWithError(first.error().what());
    live = []() -> std::expected<Rows, kelvara::DynError> { std::abort(); };
    for (auto _ : state) {
        auto hit = cache::cached_call<Rows>(settings, "uniswap_v3_pool_exchange_rate", kArgs, live);
        if (!hit || (*hit)->size() != kRows) state.SkipWithError("cache miss");
        benchmark::DoNotOptimize(hit);
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(
        dir / cache::cache_file_name("uniswap_v3_pool_exchange_rate", kArgs)));
    std::filesystem::remove_all(dir);
}

void BM_CacheHitMsgPack(benchmark::State& state) { cache_hit(state, cache::CacheFormat::MessagePack); }
void BM_CacheHitJson(benchmark::State& state) { cache_hit(state, cache::CacheFormat::JSON); }

}  // namespace

BENCHMARK(BM_CacheHitMsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHitJson)->Unit(benchmark::kMillisecond);
