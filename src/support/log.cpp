/*
 * Installs and serves the process-wide logger. install stores a parsed Filter and either a console
 * logger or a test line sink, then publishes g_installed and the filter's most verbose level in
 * g_max_level. The header's enabled() compares against that level before enabled_slow asks the
 * filter. emit prefixes the thread's open span names and the target, then hands the line to the
 * test sink or the logger. ConsoleLines writes each console line under a lock that fork handlers
 * also take.
 */
#include "support/log.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <pthread.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kelvara::log {

namespace detail {
// Starts at Off (5), so enabled() rejects every real level (0 to 4) without touching the filter
// until install lowers it.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}

namespace {

std::mutex g_install_mutex;
// Stored with release only after g_filter, g_logger and g_line_sink are written; readers load it
// with acquire before touching g_filter.
std::atomic<bool> g_installed{false};
// Written once under g_install_mutex before g_installed is published, never changed after.
Filter* g_filter = nullptr;
spdlog::logger* g_logger = nullptr;
LineSink g_line_sink = nullptr;

// A per-thread stack of span names, outermost first, pushed and popped by Span and read by emit.
thread_local std::vector<std::string> t_spans;

// The lock of the console's lines: one line is written at a time, whole. Made at first use and
// never freed, since the fork handlers use it until the process ends.
std::mutex& line_mutex() {
    static std::mutex* made = new std::mutex();
    return *made;
}

// Plain functions, because pthread_atfork takes function pointers: prepare locks, and both parent
// and child unlock.
void lock_lines() { line_mutex().lock(); }
void unlock_lines() { line_mutex().unlock(); }

// The console sink behind line_mutex, which a fork takes (lock_lines_at_fork): the console lock of
// the logging library's own sinks lies in that library, where no fork handler of ours reaches it.
class ConsoleLines final : public spdlog::sinks::sink {
public:
    // The colour mode is fixed to always or never, with no terminal detection.
    explicit ConsoleLines(bool color) : inner_(color ? spdlog::color_mode::always : spdlog::color_mode::never) {}
    void log(const spdlog::details::log_msg& msg) override {
        // Each override holds line_mutex, so a formatter or pattern change cannot race a line
        // being written.
        std::lock_guard lock(line_mutex());
        inner_.log(msg);
    }
    void flush() override {
        std::lock_guard lock(line_mutex());
        inner_.flush();
    }
    void set_pattern(const std::string& pattern) override {
        std::lock_guard lock(line_mutex());
        inner_.set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(line_mutex());
        inner_.set_formatter(std::move(formatter));
    }

private:
    spdlog::sinks::ansicolor_stdout_sink_st inner_;  // takes no lock of its own
};

// Matches case-insensitively, and "warning" is accepted as well as "warn": "WARN" gives Warn.
// Anything else is nullopt, which Filter::parse uses to drop the item or read it as a target.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Only letters, digits, '_', ':' and '-' are allowed, so "bad target" (with a space) or "a.b" is
// dropped by Filter::parse.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

// The match must end at a "::" boundary: directive "simulator" matches "simulator" and
// "simulator::pool" but not "simulators".
bool target_matches(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Fills the '*' pattern flag with the five-character level_label; spdlog's err, critical and off
// all map to 4 (Error) through the default branch.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto label = level_label(static_cast<Level>(spdlog_to_level(msg.level)));
        dest.append(label.data(), label.data() + label.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
    static int spdlog_to_level(spdlog::level::level_enum l) {
        switch (l) {
            case spdlog::level::trace: return 0;
            case spdlog::level::debug: return 1;
            case spdlog::level::info: return 2;
            case spdlog::level::warn: return 3;
            default: return 4;
        }
    }
};

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// UTC timestamps with a fractional-second field; %^ and %$ bound the coloured range around the
// level label.
std::unique_ptr<spdlog::pattern_formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return f;
}

// The whole install runs under g_install_mutex, so of two racing calls only one installs and the
// other gets kAlreadySet.
std::expected<Level, std::string> install(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, LineSink line_sink) {
    std::lock_guard lock(g_install_mutex);
    if (g_installed.load(std::memory_order_acquire)) return std::unexpected(std::string(kAlreadySet));
    Level max = filter.max_level();
    g_filter = new Filter(std::move(filter));  // lives for the rest of the process
    if (sink) {
        sink->set_formatter(make_formatter());
        g_logger = new spdlog::logger("kelvara", std::move(sink));
        // The logger passes everything at trace and flushes after every line, since the Filter has
        // already decided which events reach it.
        g_logger->set_level(spdlog::level::trace);
        g_logger->flush_on(spdlog::level::trace);
    }
    g_line_sink = line_sink;
    g_installed.store(true, std::memory_order_release);
    // Lowered only after g_installed is published; a thread that still reads the old value just
    // drops that event.
    detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
    return max;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "trace";
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
        case Level::Off: break;
    }
    return "off";
}

std::string_view level_label(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "  OFF";
}

// Items are split on commas, trimmed, and empty ones are skipped. For "info, simulator=debug,x="
// the result is a bare Info and simulator=Debug, while "x=" is dropped because its level does not
// parse.
Filter Filter::parse(std::string_view spec) {
    Filter f;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(item)) {
                f.directives_.push_back({"", *l});
            } else if (valid_target(item)) {
                f.directives_.push_back({std::string(item), Level::Trace});  // a bare target enables everything
            }
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (level && valid_target(target)) f.directives_.push_back({std::string(target), *level});
    }
    return f;
}

Filter Filter::errors_only() {
    Filter f;
    f.directives_.push_back({"", Level::Error});
    return f;
}

// Example with directives info, simulator=debug, simulator::pool=warn: Debug from
// "simulator::pool::tick" is decided by simulator::pool (Warn), and Debug is below Warn, so it is
// refused. Ties go to the later directive (>=). An empty filter or an Off on either side refuses.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    const Directive* fallback = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty()) {
            fallback = &d;  // the last bare level wins
        } else if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    const Directive* decide = best ? best : fallback;
    if (!decide || decide->level == Level::Off || level == Level::Off) return false;
    return level >= decide->level;
}

// Takes the smallest numeric level; an empty filter gives Off. For info plus simulator=debug it
// gives Debug.
Level Filter::max_level() const {
    Level max = Level::Off;
    for (const auto& d : directives_) {
        if (d.level < max) max = d.level;
    }
    return max;
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
    if (!g_installed.load(std::memory_order_acquire)) return false;
    // The acquire load pairs with install's release store, so g_filter is fully built when read
    // here.
    return g_filter->allows(level, target);
}

// With spans ["fetch"], target "pool" and message "ok" at Info, the test sink receives " INFO
// fetch: pool: ok" with no timestamp. The spdlog formatter adds the timestamp and label itself.
void emit(Level level, std::string_view target, std::string_view message) {
    std::string body;
    for (const auto& s : t_spans) {
        body += s;
        body += ": ";
    }
    body += target;
    body += ": ";
    body += message;
    if (g_line_sink) {
        std::string line = fmt::format("{} {}", level_label(level), body);
        g_line_sink(line);
        return;
    }
    if (g_logger) g_logger->log(to_spdlog(level), std::string_view(body));
}

}  // namespace detail

// Pushes only when the span's level is enabled at entry; entered_ makes the destructor pop only
// its own push, which relies on scoped spans ending in reverse order.
Span::Span(Level level, std::string_view target, std::string_view name) {
    if (enabled(level, target)) {
        t_spans.emplace_back(name);
        entered_ = true;
    }
}

Span::~Span() {
    if (entered_) t_spans.pop_back();
}

void lock_lines_at_fork() {
    static std::once_flag registered;
    // call_once registers the handlers a single time. line_mutex() is called first so the mutex
    // exists before any handler can lock it.
    std::call_once(registered, [] {
        line_mutex();
        pthread_atfork(&lock_lines, &unlock_lines, &unlock_lines);
    });
}

std::expected<Level, std::string> activate(Filter filter, bool color) {
    // Runs even when install then refuses a second logger; call_once makes that repeat harmless.
    lock_lines_at_fork();
    return install(std::move(filter), std::make_shared<ConsoleLines>(color), nullptr);
}

// Neither fork handlers nor line_mutex are involved: lines go straight to the sink.
std::expected<Level, std::string> activate_with_sink(Filter filter, LineSink sink) {
    return install(std::move(filter), nullptr, sink);
}

}  // namespace kelvara::log
