// The shared cache settings: action and outcome texts, the setting readers with their WARN events,
// the call-log helpers and the local store of cache files (modes, links, atomic writes).
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../log_capture.hpp"
#include "support/log.hpp"
#include "market_data/data_source/cache_common.hpp"

using namespace kelvara::market_data::data_source;
namespace fs = std::filesystem;

namespace {

using kelvara::test::LogCapture;

// Creates a fresh, uniquely named directory under /tmp for one test and removes it with all its
// contents on destruction; the error_code overload keeps the destructor from throwing if removal
// fails.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/cache_common_testXXXXXX";
        // mkdtemp fills in the XXXXXX suffix in place, which is why tmpl is a writable array and
        // not a string literal.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads the whole file in binary mode, so the bytes come back exactly as written.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// lstat reports a symlink's own mode, not its target's; the mask keeps the permission, setuid,
// setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Sets the process umask for the scope of one test and restores the previous value on exit. With
// umask 0 no bits are masked, so the 0600 and 0700 checks show the modes the store itself asks
// for.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
};

}  // namespace

// Each action's text parses back to the same action; parsing is exact, so a lowercase spelling or
// an empty string fails.
TEST(CacheCommon, ActionAndOutcomeTexts) {
    for (auto [a, text] : std::vector<std::pair<CacheAction, std::string_view>>{{CacheAction::Cache, "Cache"},
                                                                                 {CacheAction::Write, "Write"},
                                                                                 {CacheAction::Read, "Read"},
                                                                                 {CacheAction::TryRead, "TryRead"},
                                                                                 {CacheAction::Verify, "Verify"}}) {
        EXPECT_EQ(cache_action_text(a), text);
        EXPECT_EQ(parse_cache_action(text), a);
    }
    EXPECT_EQ(parse_cache_action("verify").error(), "Matching variant not found");
    EXPECT_EQ(parse_cache_action("").error(), "Matching variant not found");
    EXPECT_EQ(CacheOutcome::none().text(), "None");
    EXPECT_EQ(CacheOutcome::write().text(), "Write");
    EXPECT_EQ(CacheOutcome::read().text(), "Read");
    // A mismatch prints its value as eight uppercase hex digits, zero-padded: 255 gives 000000FF.
    EXPECT_EQ(CacheOutcome::mismatch(255).text(), "Mismatch(000000FF)");
    EXPECT_EQ(CacheOutcome::mismatch(0xDEADBEEF).text(), "Mismatch(DEADBEEF)");
}

// Each row gives a setting value, the action it yields and the WARN line expected, if any. Unset
// and empty values give Cache silently. A value that matches no variant exactly, because of wrong
// case or a trailing space, falls back to Cache with one warning. Bytes that are not valid UTF-8
// give a different warning that shows them escaped.
TEST(CacheCommon, ActionSettingTable) {
    struct Row {
        EnvValue value;
        CacheAction action;
        std::string warn;  // empty: no event
    };
    const std::vector<Row> rows = {
        {EnvValue::unset(), CacheAction::Cache, ""},
        {EnvValue::of(""), CacheAction::Cache, ""},
        {EnvValue::of("Verify"), CacheAction::Verify, ""},
        {EnvValue::of("TryRead"), CacheAction::TryRead, ""},
        {EnvValue::of("Write"), CacheAction::Write, ""},
        {EnvValue::of("Read"), CacheAction::Read, ""},
        {EnvValue::of("cache"), CacheAction::Cache,
         " WARN cache_common::cache_store: Invalid TARVIX cache action 'cache': Matching variant not found; "
         "fallback to default Cache"},
        {EnvValue::of("Verify "), CacheAction::Cache,
         " WARN cache_common::cache_store: Invalid TARVIX cache action 'Verify ': Matching variant not found; "
         "fallback to default Cache"},
        {EnvValue::of("Re\xffz"), CacheAction::Cache,
         " WARN cache_common::cache_store: TARVIX cache action error: environment variable was not valid unicode: "
         "\"Re\\xFFz\"; fallback to default Cache"},
    };
    for (const auto& row : rows) {
        // Capture restarts for each row, so each row's line count belongs to that row alone: no
        // line or exactly one.
        LogCapture::start();
        EXPECT_EQ(read_cache_action_setting(row.value), row.action) << row.value.bytes;
        if (row.warn.empty()) {
            EXPECT_TRUE(LogCapture::lines().empty()) << row.value.bytes;
        } else {
            ASSERT_EQ(LogCapture::lines().size(), 1u) << row.value.bytes;
            EXPECT_EQ(LogCapture::lines()[0], row.warn);
        }
    }
}

// The log-file setting treats unset and empty alike as no log, while the cache-dir setting keeps
// an empty value as an empty path, distinct from unset. Invalid UTF-8 in either gives nullopt and
// one WARN naming its fallback.
TEST(CacheCommon, LogFileAndCacheDirSettings) {
    LogCapture::start();
    EXPECT_EQ(read_log_file_setting(EnvValue::unset()), std::nullopt);
    EXPECT_EQ(read_log_file_setting(EnvValue::of("")), std::nullopt);
    EXPECT_EQ(read_log_file_setting(EnvValue::of("/tmp/calls.log")), fs::path("/tmp/calls.log"));
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(read_log_file_setting(EnvValue::of("/tmp/\x80.log")), std::nullopt);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0],
              " WARN cache_common::cache_store: TARVIX log filename error: environment variable was not valid "
              "unicode: \"/tmp/\\x80.log\"; fallback to no log");

    LogCapture::start();
    EXPECT_EQ(read_cache_dir_setting(EnvValue::unset()), std::nullopt);
    EXPECT_EQ(read_cache_dir_setting(EnvValue::of("")), fs::path(""));
    EXPECT_EQ(read_cache_dir_setting(EnvValue::of("/data/cache")), fs::path("/data/cache"));
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(read_cache_dir_setting(EnvValue::of("\xc3(")), std::nullopt);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0],
              " WARN tarvix_cache::settings: TARVIX cache directory error: environment variable was not valid "
              "unicode: \"\\xC3(\"; fallback to no cache usage");
}

TEST(CacheCommon, CorrelationIdRules) {
    LogCapture::start();
    // Correlation ids are trimmed of Unicode whitespace at both ends, tabs and U+3000 included,
    // but inner spaces are kept; an all-blank value gives an empty string and an unset value gives
    // nullopt.
    EXPECT_EQ(read_correlation_id_setting(EnvValue::of("  run-7\t\xe3\x80\x80")), "run-7");  // U+3000 trimmed
    EXPECT_EQ(read_correlation_id_setting(EnvValue::of("   ")), "");
    EXPECT_EQ(read_correlation_id_setting(EnvValue::of("a b")), "a b");
    EXPECT_EQ(read_correlation_id_setting(EnvValue::unset()), std::nullopt);
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(read_correlation_id_setting(EnvValue::of("\xff")), std::nullopt);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0],
              " WARN tarvix_cache::settings: TARVIX correlation id error: environment variable was not valid "
              "unicode: \"\\xFF\"; fallback to default process id");

    ::unsetenv("TARVIX_CORRELATION_ID");
    // With the environment variable unset, correlation_id() falls back to the process id, and a
    // stored value passed in is used as given.
    EXPECT_EQ(correlation_id(), std::to_string(::getpid()));
    EXPECT_EQ(correlation_id(std::string("stored")), "stored");
    ::setenv("TARVIX_CORRELATION_ID", " now ", 1);
    // Once the environment variable is set, its trimmed value takes precedence over the stored
    // one; the variable is unset again afterwards so other tests see the default.
    EXPECT_EQ(correlation_id(std::string("stored")), "now");
    ::unsetenv("TARVIX_CORRELATION_ID");
}

// escape_log_field leaves printable text untouched, including non-ASCII text, quotes and
// backslashes, and escapes only what could break a log line.
TEST(CacheCommon, EscapeLogFieldKeepsOneLine) {
    EXPECT_EQ(escape_log_field("plain text, ünïcode €"), "plain text, ünïcode €");
    EXPECT_EQ(escape_log_field("a\nb\rc\td"), "a\\nb\\rc\\td");
    EXPECT_EQ(escape_log_field(std::string_view("\x00\x1b[31m\x7f", 7)), "\\u{0}\\u{1b}[31m\\u{7f}");
    EXPECT_EQ(escape_log_field("next\xc2\x85line"), "next\\u{85}line");  // C1 NEL
    // A byte that is not valid UTF-8 is written as \x followed by two uppercase hex digits.
    EXPECT_EQ(escape_log_field("bad\xff"), "bad\\xFF");
    EXPECT_EQ(escape_log_field("quote\" and \\ stay"), "quote\" and \\ stay");
    // Every C0 control comes out starting with a backslash and never as a raw CR or LF.
    for (int c = 0; c < 0x20; ++c) {
        const std::string out = escape_log_field(std::string(1, static_cast<char>(c)));
        EXPECT_EQ(out.find_first_of("\n\r"), std::string::npos);
        EXPECT_EQ(out[0], '\\');
    }
}

// Times come out as RFC 3339 UTC with exactly three fraction digits, truncated rather than
// rounded: 999999 µs gives .999.
TEST(CacheCommon, TimeTextHasThreeFractionDigits) {
    using namespace std::chrono;
    const sys_days day = year{2024} / May / 1;
    EXPECT_EQ(rfc3339_millis_utc(day + 12h + 123ms), "2024-05-01T12:00:00.123Z");
    EXPECT_EQ(rfc3339_millis_utc(day + 3h + 4min + 5s), "2024-05-01T03:04:05.000Z");
    EXPECT_EQ(rfc3339_millis_utc(time_point_cast<system_clock::duration>(day + 999999us)), "2024-05-01T00:00:00.999Z");
    EXPECT_EQ(rfc3339_millis_utc(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// Maps errno values to kind texts. EACCES and EPERM share one text, and an errno without a kind of
// its own, such as EMFILE, gives the uncategorized text.
TEST(CacheCommon, ErrorKindTexts) {
    const std::vector<std::pair<int, std::string_view>> table = {
        {ENOENT, "entity not found"},
        {EACCES, "permission denied"},
        {EPERM, "permission denied"},
        {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},
        {EROFS, "read-only filesystem or storage medium"},
        {ENOSPC, "no storage space"},
        {EDQUOT, "quota exceeded"},
        {ENAMETOOLONG, "invalid filename"},
        {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
        {ENOMEM, "out of memory"},
        {EINVAL, "invalid input parameter"},
        {EMFILE, "uncategorized error"},
    };
    for (auto [err, text] : table) EXPECT_EQ(io_error_kind_text(err), text) << err;
    // os_error_text adds the errno number in parentheses after the system message.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

// Walks one entry through its life under umask 0: absent, created once, refused a second creation,
// then replaced. The mode stays 0600 each time.
TEST(CacheCommon, StoreCreatesOnceAndReplacesAtomically) {
    TempDir tmp;
    UmaskGuard umask(0);
    auto& store = local_file_store();
    const fs::path p = tmp.path / "entry";

    // read returns a result holding an optional, so a missing file is a success with no content
    // rather than an error.
    auto missing = store.read(p);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);

    EXPECT_EQ(store.create_if_absent(p, "first"), true);
    // create_if_absent reports whether it wrote; when an entry already exists it returns false and
    // keeps the old body.
    EXPECT_EQ(store.create_if_absent(p, "second"), false);
    EXPECT_EQ(slurp(p), "first");
    EXPECT_EQ(mode_of(p), 0600u);

    ASSERT_TRUE(store.replace(p, "third"));
    EXPECT_EQ(slurp(p), "third");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(store.read(p)->value(), "third");

    // No temporary file is left behind.
    std::vector<std::string> names;
    // Listing the directory afterwards shows that replace leaves only the entry, with no temporary
    // sibling.
    for (const auto& e : fs::directory_iterator(tmp.path)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"entry"});

    // ensure_cache_dir creates every missing level, each with mode 0700.
    ASSERT_TRUE(ensure_cache_dir(tmp.path / "a" / "b"));
    EXPECT_EQ(mode_of(tmp.path / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp.path / "a" / "b"), 0700u);
}

// The store acts on the link itself: reading through it fails with a symlink-loop error,
// create_if_absent treats it as an existing entry, and replace swaps the link for a regular file,
// leaving the target's contents unchanged.
TEST(CacheCommon, StoreFollowsNoLinks) {
    TempDir tmp;
    auto& store = local_file_store();
    const fs::path target = tmp.path / "target";
    const fs::path link = tmp.path / "link";
    { std::ofstream(target) << "secret"; }
    fs::create_symlink(target, link);

    auto r = store.read(link);
    ASSERT_FALSE(r);
    // The read error names the cache file path and then the OS text with errno 40.
    EXPECT_EQ(r.error().message(),
              "Error reading cache file '" + link.string() + "': Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(store.create_if_absent(link, "x"), false);  // the link counts as an existing entry
    EXPECT_EQ(slurp(target), "secret");
    ASSERT_TRUE(store.replace(link, "new"));  // the link itself is replaced, not its target
    EXPECT_EQ(slurp(target), "secret");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "new");
}

// Shows the shapes of store errors. Reading a directory gives only the OS text. A failed open
// during create or replace gives the kind text, with kStoreOpenStage as its cause.
TEST(CacheCommon, StoreErrors) {
    TempDir tmp;
    auto& store = local_file_store();
    // A directory opens and fails as reading it does: the os error alone, not the failed open's form.
    auto dir = store.read(tmp.path);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
    // A missing directory: the open fails with its kind.
    auto created = store.create_if_absent(tmp.path / "missing" / "entry", "x");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "entity not found");
    ASSERT_NE(created.error().cause(), nullptr);
    EXPECT_EQ(created.error().cause()->message(), kStoreOpenStage);
    // Replacing a directory fails where the file would be put at its path: no entry can be made
    // there, an open-stage failure of its kind; nothing is left behind.
    fs::create_directory(tmp.path / "sub");
    auto replaced = store.replace(tmp.path / "sub", "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "is a directory");
    ASSERT_NE(replaced.error().cause(), nullptr);
    EXPECT_EQ(replaced.error().cause()->message(), kStoreOpenStage);
    // Only the sub directory remains, so the failed replace created no file.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator{}), 1);
}

// A directory made 0777 under umask 0 is writable by group and others; the store warns about it on
// the first write there and not again for the second file.
TEST(CacheCommon, StoreWarnsOnSharedDirectory) {
    TempDir tmp;
    UmaskGuard umask(0);
    const fs::path shared = tmp.path / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    LogCapture::start();
    EXPECT_EQ(local_file_store().create_if_absent(shared / "e", "x"), true);
    EXPECT_EQ(local_file_store().create_if_absent(shared / "f", "x"), true);
    ASSERT_EQ(LogCapture::lines().size(), 1u);  // once per directory
    EXPECT_NE(LogCapture::lines()[0].find(" WARN cache_common::cache_store: cache directory '" + shared.string() +
                                          "' is writable by group or others"),
              std::string::npos)
        << LogCapture::lines()[0];
}

// Eight threads race to create the same entry, each with a different 100000-byte body. Exactly one
// must report creation, the file must be whole and come from a single writer, and no temporary
// file may remain.
TEST(CacheCommon, ConcurrentCreatorsLeaveOneWholeFile) {
    TempDir tmp;
    const fs::path p = tmp.path / "entry";
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const std::string body(100000, static_cast<char>('a' + i));
            // value_or(false) counts an error the same as not having created the entry.
            if (local_file_store().create_if_absent(p, body).value_or(false)) created.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    const std::string body = slurp(p);
    ASSERT_EQ(body.size(), 100000u);
    // Every byte equals the first one, so no two writers' bodies were mixed.
    EXPECT_EQ(body, std::string(100000, body[0]));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator{}), 1);
}
