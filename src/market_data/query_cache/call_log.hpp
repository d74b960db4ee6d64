// The call log: one "CALL" line per cached call, and "WILL CALL" lines before live calls, appended
// to the file of TARVIX_LOG. Every field is escaped onto the one line (no control character gets
// through). A failed append is logged (ERROR, target tarvix_cache) and never fails the call.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "market_data/query_cache/settings.hpp"

namespace kelvara::market_data::query_cache {

using Clock = std::chrono::system_clock;

// "[{corr}] {time}: WILL CALL {call}\n"
std::string will_call_line(std::string_view corr, Clock::time_point start, std::string_view call);
// "[{corr}] {time}: CALL {call} -> {status} in {ms}_ms" then " [{outcome} {path}]\n" or "\n";
// the status is "Success" or "Failure({error})".
std::string call_result_line(std::string_view corr, Clock::time_point start, Clock::time_point now,
                             CacheOutcome outcome, std::string_view call,
                             const std::optional<std::filesystem::path>& path,
                             const std::optional<std::string>& error);

void log_will_call(const CacheSettings& settings, Clock::time_point start, std::string_view call);
void log_call_result(const CacheSettings& settings, Clock::time_point start, CacheOutcome outcome,
                     std::string_view call, const std::optional<std::filesystem::path>& path,
                     const std::optional<std::string>& error);

// Opens `log_file` for appending (created with mode 0666 less the umask), writes `line` in one
// write and closes it; the os error text on failure, when a part of the line that the file took is
// taken back (data_source::append_whole_line).
std::expected<void, std::string> append_log_line(const std::filesystem::path& log_file, std::string_view line);

}  // namespace kelvara::market_data::query_cache
