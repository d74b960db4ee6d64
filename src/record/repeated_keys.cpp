#include "record/repeated_keys.hpp"

#include <fmt/format.h>

namespace kelvara::record {

namespace {

// A key as a place names it: a text as it is, a plain YAML scalar other than a null as written,
// another value by its description.
std::string key_text(const Value& key) {
    if (key.is_string()) return key.as_string();
    if (!key.is_null() && !key.raw_text().empty()) return std::string(key.raw_text());
    return Unexpected::of(key).text();
}

}  // namespace

bool RepeatedKeyFinder::repeated(const Value& key, std::span<const MapEntry> entries) {
    if (!texts_ && entries.size() < kScanned) {
        for (const MapEntry& e : entries) {
            if (e.key == key) return true;
        }
        return false;
    }
    if (!texts_) texts_ = std::make_unique<std::unordered_set<std::string>>();
    for (; indexed_ < entries.size(); ++indexed_) {
        if (entries[indexed_].key.is_string()) texts_->insert(entries[indexed_].key.as_string());
    }
    if (key.is_string()) return texts_->contains(key.as_string());
    for (const MapEntry& e : entries) {  // keys that are no text are rare: scanned
        if (!e.key.is_string() && e.key == key) return true;
    }
    return false;
}

void append_key_step(std::string& path, const Value& key) {
    if (!path.empty()) path += '.';
    path += key_text(key);
}

void append_index_step(std::string& path, std::size_t index) { path += fmt::format("[{}]", index); }

ReadError repeated_key_error(const Value& key, std::string_view path, Position at) {
    // A map without a place of its own (a key of the top-level map) is named by its key alone.
    std::string text = path.empty() ? fmt::format("duplicate key `{}`", key_text(key))
                                    : fmt::format("duplicate key `{}` in {}", key_text(key), path);
    return ReadError(std::move(text), at, ReadError::Category::DuplicateField);
}

}  // namespace kelvara::record
