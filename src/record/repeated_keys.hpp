// The readers' rule for a key given twice in one map, and what they share to find and name one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "record/read_error.hpp"
#include "record/value.hpp"

namespace kelvara::record {

// One step of the place of a map in a text: the key of a map's member (`key` set) or the position
// of a list's member.
struct PlaceStep {
    const Value* key = nullptr;
    std::size_t index = 0;
};

// What a text reader does with a key given twice in one map: as `keys` says, except that with
// RefusedBelowTop a key that `left_to_reader` takes for the map at `place` (the steps from the
// top-level value to that map) is kept like any other, for the map's own reader to judge (a
// record's reader refuses a field given twice in its own words).
struct RepeatedKeyRule {
    using LeftToReader = std::function<bool(std::span<const PlaceStep> place, const Value& key)>;

    RepeatedKeyRule(RepeatedKeys keys = RepeatedKeys::Kept) : keys(keys) {}  // NOLINT(google-explicit-constructor)
    RepeatedKeyRule(RepeatedKeys keys, LeftToReader left) : keys(keys), left_to_reader(std::move(left)) {}

    // Whether the second `key` of the map at `place` is refused by the text reader.
    bool refused(std::span<const PlaceStep> place, const Value& key) const {
        return keys == RepeatedKeys::RefusedBelowTop && !(left_to_reader && left_to_reader(place, key));
    }

    RepeatedKeys keys;
    LeftToReader left_to_reader;
};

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

// "duplicate key `{key}` in {path}", placed at the repeated key; "duplicate key `{key}`" for a map
// with no path (a key of the top-level map).
ReadError repeated_key_error(const Value& key, std::string_view path, Position at);

}  // namespace kelvara::record
