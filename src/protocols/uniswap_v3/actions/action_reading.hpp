// Reading steps shared by the raw and the user-level actions (internal to this component).
//
// Both action kinds are adjacently tagged: {"name": tag, "args": {...}} with the keys in either
// order and other keys skipped, or the two-element sequence [tag, args]. Their arguments are one
// flat map: some keys belong to the variant itself ("direct" keys, read as they are met), the
// others are set aside and read afterwards by the nested records that stand flat in the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decimal/decimal.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"

namespace kelvara::univ3::detail {

using Entries = std::vector<const record::MapEntry*>;
using ReadInto = std::function<void(const record::Value&)>;

// The text of a map key (a string, or bytes), none for other kinds.
std::optional<std::string_view> key_text(const record::Value& key);

// Reads the tag and the arguments of an adjacently tagged value and hands them to `read_args`
// (variant index, arguments node) as soon as both are known. Errors:
//   map form: "duplicate field `name`" / "duplicate field `args`"; "missing field `name`" /
//     "missing field `args`"; the tag is a variant name or a one-key map {name: null} (see
//     record::read_variant with the expectation "string or map");
//   sequence form: "invalid length {n}, expected adjacently tagged enum {enum}" for fewer than two
//     elements; the tag is a name or a variant index ("variant index 0 <= i < {k}"); elements
//     after the second fail as the record layer reports left-over elements;
//   other kinds: "invalid type: {}, expected adjacently tagged enum {enum}".
void read_adjacently_tagged(const record::Value& node, std::string_view enum_name,
                            std::span<const std::string_view> names,
                            const std::function<void(std::size_t, const record::Value&)>& read_args);

// The arguments map of a struct variant. `scan` reads the direct keys as they come (a second
// occurrence fails with "duplicate field" before its value is read) and sets every other entry
// aside, in order. A node that is not a map fails with "invalid type: {}, expected {expecting}".
class ArgsMap {
public:
    ArgsMap(const record::Value& node, std::string expecting);

    ArgsMap& direct(std::string_view key, ReadInto read);
    ArgsMap& scan();

    bool seen(std::string_view key) const;
    // "missing field `key`" at the end of the map unless the key was met.
    void require(std::string_view key) const;
    const Entries& rest() const noexcept { return rest_; }
    const record::Value& node() const noexcept { return *node_; }

private:
    struct Direct {
        std::string_view key;
        ReadInto read;
        bool seen = false;
    };
    const record::Value* node_;
    std::vector<Direct> direct_;
    Entries rest_;
};

struct FlatField {
    std::string_view name;
    ReadInto read;
};

// A record whose fields stand flat among set-aside entries: the first entry of each field is read,
// a second fails with "duplicate field", other keys are ignored; then the first field (in the
// given order) that was not met fails with "missing field" at the end of `where`.
void read_flat(const Entries& entries, std::initializer_list<FlatField> fields, const record::Value& where);
// The same, reporting only whether it succeeded.
bool try_flat(const Entries& entries, std::initializer_list<FlatField> fields, const record::Value& where);

// The value of the last entry with this key (a later key replaces an earlier one), or none.
const record::Value* find_last(const Entries& entries, std::string_view key);

// Value readers for FlatField and ArgsMap::direct.
ReadInto into_i32(std::int32_t& out);
ReadInto into_decimal(decimal::Decimal& out);

[[noreturn]] void fail_untagged(std::string_view enum_name, const record::Value& where);

}  // namespace kelvara::univ3::detail
