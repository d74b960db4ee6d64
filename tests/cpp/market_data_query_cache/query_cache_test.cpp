// The query cache's pieces below the wrapper: path joining and dump names, the data marker, the
// call-log lines of the worked example, and the wrapper over a store that fails or counts.
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "market_data/query_cache/cached_call.hpp"

using namespace kelvara::market_data;
using namespace kelvara::market_data::query_cache;
using kelvara::DynError;

// cache_file_path does not double a trailing slash and gives the bare name for an empty directory.
// with_extension_suffix appends after the whole name, keeps any extension and adds a dot unless
// the suffix starts with one. mismatch_tag_text pads to eight upper-case hex digits.
TEST(QueryCache, PathsAndDumpNames) {
    EXPECT_EQ(cache_file_path("/data/cache", "f-1"), fs::path("/data/cache/f-1"));
    EXPECT_EQ(cache_file_path("/data/cache/", "f-1"), fs::path("/data/cache/f-1"));
    EXPECT_EQ(cache_file_path("", "f-1"), fs::path("f-1"));
    EXPECT_EQ(with_extension_suffix("/c/blocks_by_number-00000000000000AB", "mismatch_1A2B3C4D"),
              fs::path("/c/blocks_by_number-00000000000000AB.mismatch_1A2B3C4D"));
    EXPECT_EQ(with_extension_suffix("/c/a.mismatch_1A2B3C4D", ".ref.json"), fs::path("/c/a.mismatch_1A2B3C4D.ref.json"));
    EXPECT_EQ(with_extension_suffix("/c/.hidden", "x"), fs::path("/c/.hidden.x"));
    EXPECT_EQ(mismatch_tag_text(0x1A), "mismatch_0000001A");
}

TEST(QueryCache, DataMarker) {
    EXPECT_EQ(parse_data_marker("__DATA(JSON)__"), CacheFormat::JSON);
    EXPECT_EQ(parse_data_marker("__DATA(MessagePack)__"), CacheFormat::MessagePack);
    // Any fault in the fixed __DATA( and )__ delimiters gives the delimiter error, including a
    // trailing carriage return, which is not trimmed.
    for (std::string_view bad : {"", "__DATA()_", "__DATA(JSON)_", "_DATA(JSON)__", "__DATA(JSON)__\r"})
        EXPECT_EQ(parse_data_marker(bad).error().message(), "Invalid DATA delimiter") << bad;
    // With correct delimiters, a format name that is empty or not an exact, case-sensitive match
    // gives the format error.
    for (std::string_view bad : {"__DATA()__", "__DATA(json)__", "__DATA(JSON )__"})
        EXPECT_EQ(parse_data_marker(bad).error().message(), "Invalid DATA format: Matching variant not found") << bad;
}

TEST(QueryCache, CallLogLinesOfTheWorkedExample) {
    using namespace std::chrono;
    const auto start = time_point_cast<Clock::duration>(sys_days{year{2024} / May / 1} + 12h + 123ms);
    const std::string call = "token_info(blockchain = Ethereum, descriptor = WETH)";
    EXPECT_EQ(will_call_line("4242", start, call),
              "[4242] 2024-05-01T12:00:00.123Z: WILL CALL token_info(blockchain = Ethereum, descriptor = WETH)\n");
    const fs::path path = "/data/cache/token_info-31BF97ED37F189F2";
    // 3700 µs prints as 3_ms, in whole milliseconds. A write outcome appends its kind and the file
    // path in brackets.
    EXPECT_EQ(call_result_line("4242", start, start + 3700us, CacheOutcome::write(), call, path, std::nullopt),
              "[4242] 2024-05-01T12:00:00.123Z: CALL token_info(blockchain = Ethereum, descriptor = WETH) -> Success "
              "in 3_ms [Write /data/cache/token_info-31BF97ED37F189F2]\n");
    EXPECT_EQ(call_result_line("", start, start - 2ms, CacheOutcome::mismatch(0xAB), call, path, "bad\nthing\x07"),
              "[] 2024-05-01T12:00:00.123Z: CALL token_info(blockchain = Ethereum, descriptor = WETH) -> "
              "Failure(bad thing\\u{7}) in -2_ms [Mismatch(000000AB) /data/cache/token_info-31BF97ED37F189F2]\n");
    // With no outcome and no path nothing follows the duration. A carriage return in the call text
    // is written as \r.
    EXPECT_EQ(call_result_line("7", start, start, CacheOutcome::none(), "f(a\rb)", std::nullopt, std::nullopt),
              "[7] 2024-05-01T12:00:00.123Z: CALL f(a\\rb) -> Success in 0_ms\n");
}

TEST(QueryCache, CallTextAndPath) {
    CacheSettings s;
    s.cache_dir = "/c";
    // The call text is the name with the arguments in parentheses, the newline turned into a
    // space.
    auto c = CacheCall::make(s, "token_info", "a\nb");
    EXPECT_EQ(c.call, "token_info(a b)");
    EXPECT_NE(c.path, CacheCall::make(s, "token_info", "a b").path);  // the file name hashes the text as given
    s.cache_dir.reset();
    // Without a cache directory there is no file path.
    EXPECT_EQ(CacheCall::make(s, "token_info", "x").path, std::nullopt);
}

namespace {

// A store in memory that can be told to fail.
class MemoryStore final : public data_source::CacheFileStore {
public:
    std::map<fs::path, std::string> files;
    bool fail_writes = false;

    // A missing file is an empty optional, not an error.
    std::expected<std::optional<std::string>, DynError> read(const fs::path& p) override {
        auto it = files.find(p);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    // Reports whether a file was created: emplace leaves an existing file untouched and gives
    // false.
    std::expected<bool, DynError> create_if_absent(const fs::path& p, std::string_view bytes) override {
        if (fail_writes) return std::unexpected(DynError("no storage space", DynError(std::string(data_source::kStoreOpenStage))));
        return files.emplace(p, std::string(bytes)).second;
    }
    std::expected<void, DynError> replace(const fs::path& p, std::string_view bytes) override {
        if (fail_writes) return std::unexpected(DynError("disk gone", DynError(std::string(data_source::kStoreWriteStage))));
        files[p] = std::string(bytes);
        return {};
    }
};

using Blocks = std::vector<rows::BlockInfo>;

}  // namespace

TEST(QueryCache, WrapperOverAnotherStore) {
    MemoryStore store;
    CacheSettings s;
    s.cache_dir = "/mem";
    int live_calls = 0;
    const Blocks rows = {rows::BlockInfo{7, kelvara::instant::Instant::from_unix(70)}};
    LivePart<Blocks> live = [&]() -> std::expected<Blocks, DynError> {
        ++live_calls;
        return rows;
    };
    // The first call runs the live part and stores its rows. The second, with the same text, is
    // answered from the store, so live_calls stays 1.
    EXPECT_EQ(rows::to_compact_json(cached_call(s, "blocks", "n = 7", live, store).value()), rows::to_compact_json(rows));
    EXPECT_EQ(rows::to_compact_json(cached_call(s, "blocks", "n = 7", live, store).value()), rows::to_compact_json(rows));
    EXPECT_EQ(live_calls, 1);
    ASSERT_EQ(store.files.size(), 1u);
    EXPECT_EQ(store.files.begin()->first, fs::path("/mem/" + cache_file_name("blocks", "n = 7")));

    // A store that cannot write: the live value is still the answer.
    store.fail_writes = true;
    // With the store failing, a forced write still returns the live rows and adds no file.
    s.action = CacheAction::Write;
    EXPECT_EQ(rows::to_compact_json(cached_call(s, "blocks", "n = 8", live, store).value()), rows::to_compact_json(rows));
    EXPECT_EQ(store.files.size(), 1u);

    // A live part that throws is a failure, not a crash.
    LivePart<Blocks> throwing = []() -> std::expected<Blocks, DynError> { throw std::runtime_error("boom"); };
    s.action = CacheAction::TryRead;
    // The exception's what() text becomes the error message.
    EXPECT_EQ(cached_call(s, "blocks", "n = 9", throwing, store).error().message(), "boom");
}
