/*
 * Turns the cache's environment variables into one CacheSettings value. from_env reads the log
 * file, the log options, the cache directory, the format, the action and the correlation id in
 * that order. Four of them come from data_source readers. TARVIX_LOG_OPTIONS and
 * TARVIX_CACHE_FORMAT are read here through EnvValue. Each of the two local readers turns an
 * unset, non-Unicode or unrecognised value into its default, logging a warning for the last two,
 * so building the settings cannot fail.
 */
#include "market_data/query_cache/settings.hpp"

#include "support/log.hpp"

namespace kelvara::market_data::query_cache {

using data_source::EnvValue;

// Every value other than JSON yields "MessagePack", so the two-member enum maps one-to-one onto
// its words.
std::string_view cache_format_text(CacheFormat format) {
    return format == CacheFormat::JSON ? "JSON" : "MessagePack";
}

std::expected<CacheFormat, std::string> parse_cache_format(std::string_view text) {
    if (text == "JSON") return CacheFormat::JSON;
    if (text == "MessagePack") return CacheFormat::MessagePack;
    return std::unexpected(std::string(data_source::kNoMatchingVariant));
}

namespace {

// Only the exact text "precall" turns pre-call log lines on; "Precall" or "precall " warns and
// yields false.
bool read_log_options(const EnvValue& value) {
    switch (value.state) {
        case EnvValue::State::Unset: return false;
        case EnvValue::State::NotUnicode:
            log::warn(kSettingsTarget, "TARVIX log options error: {}; fallback to default log options",
                      data_source::not_unicode_text(value.bytes));
            return false;
        case EnvValue::State::Text: break;
    }
    if (value.bytes == "precall") return true;
    log::warn(kSettingsTarget, "TARVIX log options error: invalid options '{}'; fallback to default log options",
              value.bytes);
    return false;
}

CacheFormat read_format(const EnvValue& value) {
    switch (value.state) {
        case EnvValue::State::Unset: return CacheFormat::MessagePack;
        case EnvValue::State::NotUnicode:
            log::warn(kSettingsTarget, "TARVIX cache format error: {}; fallback to MessagePack",
                      data_source::not_unicode_text(value.bytes));
            return CacheFormat::MessagePack;
        case EnvValue::State::Text: break;
    }
    // An empty value counts as unset: it yields the default with no warning, unlike any other
    // unknown word.
    if (value.bytes.empty()) return CacheFormat::MessagePack;
    auto parsed = parse_cache_format(value.bytes);
    if (parsed) return *parsed;
    log::warn(kSettingsTarget, "Invalid TARVIX cache format '{}': {}; fallback to MessagePack", value.bytes,
              parsed.error());
    return CacheFormat::MessagePack;
}

}  // namespace

CacheSettings CacheSettings::from_env() {
    CacheSettings s;
    s.log_file = data_source::read_log_file_setting();
    s.log_precall = read_log_options(EnvValue::read("TARVIX_LOG_OPTIONS"));
    s.cache_dir = data_source::read_cache_dir_setting();
    s.format = read_format(EnvValue::read("TARVIX_CACHE_FORMAT"));
    s.action = data_source::read_cache_action_setting();
    s.correlation_id = data_source::read_correlation_id_setting();
    return s;
}

}  // namespace kelvara::market_data::query_cache
