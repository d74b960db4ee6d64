// The readers' rule for a key given twice in one map, and what they share to find and name one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "record/read_error.hpp"
#include "record/value.hpp"

namespace kelvara::record {

// Finds a key given twice in one map while the map is read: a scan of the entries read so far
// while the map is small, a set of its text keys once it grows (a map of many keys costs one
// lookup per key).
class RepeatedKeyFinder {
public:
    // Whether `key` is the key of one of `entries`, the map's entries read so far (in order, each
    // call seeing the entries of the calls before).
    bool repeated(const Value& key, std::span<const MapEntry> entries);

private:
    static constexpr std::size_t kScanned = 16;
    std::unique_ptr<std::unordered_set<std::string>> texts_;
    std::size_t indexed_ = 0;  // entries whose text keys are in `texts_`
};

// The steps of a place in a document, as an error names it: "pools[1].data".
void append_key_step(std::string& path, const Value& key);
void append_index_step(std::string& path, std::size_t index);

// "duplicate key `{key}` in {path}", placed at the repeated key.
ReadError repeated_key_error(const Value& key, std::string_view path, Position at);

}  // namespace kelvara::record
