/*
 * Formats the call-log lines and appends each one to the settings' log file, which is opened anew
 * for every line. log_will_call and log_call_result do nothing without a log file, and a failed
 * append is reported through the ERROR log rather than returned.
 */
#include "market_data/query_cache/call_log.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace kelvara::market_data::query_cache {

namespace {

// Line feeds become spaces (as in the call text), then every other control character is escaped.
std::string one_line(std::string_view text) {
    // Line feeds become spaces first so the call text reads as it does in the cache file's first
    // line.
    std::string spaced(text);
    for (auto& c : spaced)
        if (c == '\n') c = ' ';
    return data_source::escape_log_field(spaced);
}

void append_or_report(const CacheSettings& settings, std::string_view call, const std::string& line) {
    // A failed append never reaches the caller; the query's own result stands.
    if (auto done = append_log_line(*settings.log_file, line); !done) {
        log::error(kCacheTarget, "Error logging call for {} in '{}': {}", one_line(call),
                   data_source::escape_log_field(settings.log_file->string()), done.error());
    }
}

}  // namespace

std::string will_call_line(std::string_view corr, Clock::time_point start, std::string_view call) {
    return fmt::format("[{}] {}: WILL CALL {}\n", data_source::escape_log_field(corr), data_source::rfc3339_millis_utc(start),
                       one_line(call));
}

std::string call_result_line(std::string_view corr, Clock::time_point start, Clock::time_point now,
                             CacheOutcome outcome, std::string_view call,
                             const std::optional<std::filesystem::path>& path,
                             const std::optional<std::string>& error) {
    // duration_cast truncates toward zero, so a call lasting 1.9 ms logs 1_ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    std::string line = fmt::format("[{}] {}: CALL {} -> ", data_source::escape_log_field(corr), data_source::rfc3339_millis_utc(start),
                                   one_line(call));
    if (error) {
        line += "Failure(";
        line += one_line(*error);
        line += ')';
    } else {
        line += "Success";
    }
    fmt::format_to(std::back_inserter(line), " in {}_ms", ms);
    // The outcome and path are added only when the call had a cache file, so a call without a
    // cache directory ends after its duration.
    if (path) fmt::format_to(std::back_inserter(line), " [{} {}]", outcome.text(), one_line(path->string()));
    line += '\n';
    return line;
}

void log_will_call(const CacheSettings& settings, Clock::time_point start, std::string_view call) {
    if (!settings.log_file) return;
    // The line is written before the live part runs, so a call that hangs or crashes still leaves
    // its WILL CALL line.
    append_or_report(settings, call, will_call_line(data_source::correlation_id(settings.correlation_id), start, call));
}

void log_call_result(const CacheSettings& settings, Clock::time_point start, CacheOutcome outcome,
                     std::string_view call, const std::optional<std::filesystem::path>& path,
                     const std::optional<std::string>& error) {
    if (!settings.log_file) return;
    const std::string corr = data_source::correlation_id(settings.correlation_id);
    append_or_report(settings, call, call_result_line(corr, start, Clock::now(), outcome, call, path, error));
}

std::expected<void, std::string> append_log_line(const std::filesystem::path& log_file, std::string_view line) {
    return data_source::append_whole_line(log_file.c_str(), line, 0666, false);
}

}  // namespace kelvara::market_data::query_cache
