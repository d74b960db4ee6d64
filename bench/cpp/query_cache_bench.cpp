// A cache hit of the query result cache next to the same query made live. A 10^5-row exchange-rate
// list (the rows of market_rows_bench) answered from its cache file through the cached-call wrapper
// (action Cache, no call log), in MessagePack and in JSON: the file is written once before timing;
// each iteration reads it whole, checks the header and decodes the rows; the live part never runs.
// Beside them, the same call without a cache directory, whose live part is the service client's
// exchange-rate query against bench/market_service_server (the C++ service, built beside this
// program, started as a child process on 127.0.0.1 and serving 10^5 rates): each iteration opens a
// channel, drains the stream and makes the rows. After the runs the program prints the ratios of
// the wall-time medians (or of the single runs without repetitions) and the load average.
//
// Usage: query_cache_bench [--benchmark_* options]
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>

#include <benchmark/benchmark.h>

#include "market_data/service/live_queries.hpp"
#include "market_data/query_cache/cached_call.hpp"

extern char** environ;

namespace {

using namespace kelvara::market_data;
using Rows = std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>;

constexpr std::size_t kRows = 100'000;
constexpr std::string_view kArgs =
    "contract = Asset { address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 }, begin = BlockNumber(12370000), "
    "end = None, limit = None, offset = None";

const Rows& rows() {
    static const Rows r = [] {
        std::vector<rows::UniswapV3PoolExchangeRateRowData> out;
        out.reserve(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            out.push_back({kelvara::instant::Instant::from_unix(1'600'000'000 + 12 * static_cast<std::int64_t>(i)),
                           12'370'000 + i, static_cast<double>(i + 1) / 7.0});
        }
        return Rows(std::move(out));
    }();
    return r;
}

void cache_hit(benchmark::State& state, query_cache::CacheFormat format) {
    char tmpl[] = "/tmp/query_cache_benchXXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    query_cache::CacheSettings settings;
    settings.cache_dir = dir;
    settings.format = format;
    query_cache::LivePart<Rows> live = [] { return std::expected<Rows, kelvara::DynError>(rows()); };
    auto first = query_cache::cached_call<Rows>(settings, "uniswap_v3_pool_exchange_rate", kArgs, live);  // writes
    if (!first) state.SkipWithError(first.error().what());
    live = []() -> std::expected<Rows, kelvara::DynError> { std::abort(); };
    for (auto _ : state) {
        auto hit = query_cache::cached_call<Rows>(settings, "uniswap_v3_pool_exchange_rate", kArgs, live);
        if (!hit || (*hit)->size() != kRows) state.SkipWithError("cache miss");
        benchmark::DoNotOptimize(hit);
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(
        dir / query_cache::cache_file_name("uniswap_v3_pool_exchange_rate", kArgs)));
    std::filesystem::remove_all(dir);
}

void BM_CacheHitMsgPack(benchmark::State& state) { cache_hit(state, query_cache::CacheFormat::MessagePack); }
void BM_CacheHitJson(benchmark::State& state) { cache_hit(state, query_cache::CacheFormat::JSON); }

// The market-data service as a child process: started at first use, stopped (its standard input
// closed, then waited for) at exit.
class LoopbackService {
public:
    static const LoopbackService& get() {
        static const LoopbackService service;
        return service;
    }
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;
    ~LoopbackService() {
        if (to_child_ >= 0) ::close(to_child_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    const std::string& url() const { return url_; }      // "http://127.0.0.1:PORT"; empty when not running
    const std::string& error() const { return error_; }  // why it is not running

private:
    LoopbackService() {
        const auto server = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "market_service_server";
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string path = server.string();
        std::string count = std::to_string(kRows);
        char* argv[] = {path.data(), count.data(), nullptr};
        const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        if (spawned != 0) {
            pid_ = 0;
            ::close(out[0]);
            error_ = "cannot start " + path + " (build the target market_service_server)";
            return;
        }
        // The first line is the address; the server writes nothing more.
        if (FILE* from_child = ::fdopen(out[0], "r")) {
            char line[128] = {};
            if (std::fgets(line, sizeof line, from_child)) url_ = line;
            std::fclose(from_child);
        } else {
            ::close(out[0]);
        }
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        if (url_.empty()) error_ = path + " gave no address";
    }

    pid_t pid_ = 0;
    int to_child_ = -1;
    std::string url_;
    std::string error_;
};

void BM_LiveExchangeRate(benchmark::State& state) {
    const auto& service = LoopbackService::get();
    if (service.url().empty()) {
        state.SkipWithError(service.error().c_str());
        return;
    }
    auto source = data_source::parse_data_source("[grpc]\nurl = \"" + service.url() + "\"\n");
    if (!source) {
        state.SkipWithError(source.error().message().c_str());
        return;
    }
    const auto contract = *rows::EthAddr::from_hex("0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640");
    const query_cache::CacheSettings settings;  // no cache directory: every call runs live
    const query_cache::LivePart<Rows> live = [&] {
        return kelvara::market_data::service::uniswap_v3_pool_exchange_rate_uncached(
            *source, contract, kelvara::types::BlockNumberOrTimestamp(std::uint64_t{12'370'000}), std::nullopt,
            std::nullopt, std::nullopt);
    };
    // The live rows are the cached ones but for the timestamps (the live query makes none).
    auto first = query_cache::cached_call<Rows>(settings, "uniswap_v3_pool_exchange_rate", kArgs, live);
    if (!first || !*first || (*first)->size() != kRows) {
        state.SkipWithError(first ? "not 10^5 rows" : first.error().message().c_str());
        return;
    }
    for (std::size_t i = 0; i < kRows; ++i) {
        const auto& got = (**first)[i];
        const auto& want = (*rows())[i];
        if (got.block_number != want.block_number ||
            std::abs(got.exchange_rate - want.exchange_rate) > 1e-12 * want.exchange_rate) {
            state.SkipWithError("the live rows differ from the cached ones");
            return;
        }
    }
    for (auto _ : state) {
        auto answer = query_cache::cached_call<Rows>(settings, "uniswap_v3_pool_exchange_rate", kArgs, live);
        if (!answer || !*answer || (*answer)->size() != kRows) {
            state.SkipWithError("live query failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}

// The console output, then the ratios of the wall times: each benchmark's median when repeated,
// else its single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") median_[name] = run.GetAdjustedRealTime();
            } else {
                single_[name] = run.GetAdjustedRealTime();
            }
        }
    }

    // The ratios of the benchmarks that ran.
    void print_ratios() const {
        const auto wall = [&](const std::string& name) -> std::optional<double> {
            if (auto it = median_.find(name); it != median_.end()) return it->second;
            if (auto it = single_.find(name); it != single_.end()) return it->second;
            return std::nullopt;
        };
        const auto msgpack = wall("BM_CacheHitMsgPack");
        const auto json = wall("BM_CacheHitJson");
        const auto live = wall("BM_LiveExchangeRate");
        const auto ratio = [](const char* what, std::optional<double> a, std::optional<double> b) {
            if (a && b) std::printf("  %s: %.1f\n", what, *a / *b);
        };
        std::printf("wall-time ratios (%s):\n", median_.empty() ? "single runs" : "medians");
        ratio("live query / MessagePack hit", live, msgpack);
        ratio("live query / JSON hit", live, json);
        ratio("JSON hit / MessagePack hit", json, msgpack);
    }

private:
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
};

void print_load(const char* when) {
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

BENCHMARK(BM_CacheHitMsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHitJson)->Unit(benchmark::kMillisecond);
// Wall time: the client mostly waits for the stream.
BENCHMARK(BM_LiveExchangeRate)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_load("before");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_load("after");
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
