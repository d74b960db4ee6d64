// Reading steps shared by the raw and the user-level actions (internal to this component).
//
// Both action kinds are adjacently tagged: {"name": tag, "args": {...}} with the keys in either
// order and other keys skipped, or the two-element sequence [tag, args]. Their arguments are one
// flat map: some keys belong to the variant itself ("direct" keys, read as they are met), the
// others are left for the nested records that stand flat in the map, read afterwards.
//
// Every step takes a record::Reading: a loud reading throws the error of the first fault met, a
// quiet one (one alternative of an untagged choice) returns false at that point and builds no
// text. Both meet the faults in the same order, so a quiet failure is exactly a loud throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "decimal/decimal.hpp"
#include "record/read_error.hpp"
#include "record/reading.hpp"
#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "support/shared_text.hpp"

namespace kelvara::univ3::detail {

using record::Reading;
using types::EthAddr;

// The text of a map key (a string, or bytes), none for other kinds.
inline std::optional<std::string_view> key_text(const record::Value& key) {
    if (key.kind() == record::Kind::String) return std::string_view(key.as_string());
    if (key.kind() == record::Kind::Bytes) {
        const auto& b = key.as_bytes();
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return std::nullopt;
}

// The position of `name` in `names`, or names.size(). Inline: the readers match every key against a
// few names, most of which differ from it in length.
inline std::size_t name_index(std::string_view name, std::span<const std::string_view> names) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    return i;
}

// The position of `key` in `names`, or names.size().
inline std::size_t key_index(const record::Value& key, std::span<const std::string_view> names) {
    const auto text = key_text(key);
    return text ? name_index(*text, names) : names.size();
}

// ---- the outer form -----------------------------------------------------------------------------

// A variant's tag inside the map form: a variant name, a one-key map {name: null} (as
// record::read_variant with the expectation "string or map", then a unit variant), or a variant
// index ("variant index 0 <= i < {k}").
bool read_tag_in_map(const Reading& r, const record::Value& tag, std::span<const std::string_view> names,
                     std::size_t& index);
// A variant's tag inside the sequence form: a name or a variant index ("variant index 0 <= i < {k}").
bool read_tag_in_seq(const Reading& r, const record::Value& tag, std::span<const std::string_view> names,
                     std::size_t& index);

// The failures of the outer form, built only when they happen.
bool fail_length(const Reading& r, const record::Value& node, std::size_t length, std::string_view enum_name);
bool fail_too_many(const Reading& r, const record::Value& node);
bool fail_not_tagged(const Reading& r, const record::Value& node, std::string_view enum_name);
bool fail_duplicate(const Reading& r, const record::Value& key, std::string_view field);
bool fail_missing(const Reading& r, const record::Value& node, std::string_view field);

// Reads the tag and the arguments of an adjacently tagged value and hands them to
// `read_args(reading, variant index, arguments node) -> bool` as soon as both are known. Errors:
//   map form: "duplicate field `name`" / "duplicate field `args`"; "missing field `name`" /
//     "missing field `args`"; the tag is a variant name or a one-key map {name: null} (see
//     record::read_variant with the expectation "string or map"), or a variant index;
//   sequence form: "invalid length {n}, expected adjacently tagged enum {enum}" for fewer than two
//     elements; the tag is a name or a variant index ("variant index 0 <= i < {k}"); more than two
//     elements fail with "invalid length {n}, expected 2 elements in sequence" once the first two
//     have been read;
//   other kinds: "invalid type: {}, expected adjacently tagged enum {enum}".
template <class ReadArgs>
bool read_adjacently_tagged(const Reading& r, const record::Value& node, std::string_view enum_name,
                            std::span<const std::string_view> names, ReadArgs&& read_args) {
    std::size_t index = 0;
    if (node.is_seq()) {
        const record::Value::Seq& items = node.items();
        if (items.empty()) return fail_length(r, node, 0, enum_name);
        if (!read_tag_in_seq(r, items[0], names, index)) return false;
        if (items.size() < 2) return fail_length(r, node, 1, enum_name);
        if (!read_args(r, index, items[1])) return false;
        if (items.size() > 2) return fail_too_many(r, node);
        return true;
    }
    if (!node.is_map()) return fail_not_tagged(r, node, enum_name);

    bool have_index = false;
    const record::Value* args = nullptr;
    bool args_read = false;
    for (const record::MapEntry& entry : node.entries()) {
        const auto key = key_text(entry.key);
        if (key == "name") {
            if (have_index) return fail_duplicate(r, entry.key, "name");
            if (!read_tag_in_map(r, entry.value, names, index)) return false;
            have_index = true;
        } else if (key == "args") {
            if (args != nullptr) return fail_duplicate(r, entry.key, "args");
            args = &entry.value;
            if (have_index) {
                if (!read_args(r, index, *args)) return false;
                args_read = true;
            }
        }
    }
    if (!have_index) return fail_missing(r, node, "name");
    if (args == nullptr) return fail_missing(r, node, "args");
    if (!args_read) return read_args(r, index, *args);
    return true;
}

// ---- a variant's arguments ------------------------------------------------------------------------

// The arguments map of a struct variant with its direct keys (at most 32). A node that is not a
// map fails with "invalid type: {}, expected struct variant {enum}::{variant}".
class ArgsMap {
public:
    ArgsMap(const record::Value& node, std::span<const std::string_view> direct) : node_(&node), direct_(direct) {}

    bool is_map(const Reading& r, std::string_view enum_name, std::string_view variant) const;

    // Reads the direct keys as they come with `read(reading, direct index, value) -> bool`; a second
    // occurrence fails with "duplicate field" before its value is read. Other keys are left.
    template <class Read>
    bool scan(const Reading& r, Read&& read) {
        for (const record::MapEntry& entry : node_->entries()) {
            const std::size_t i = key_index(entry.key, direct_);
            if (i == direct_.size()) continue;
            if (seen_ & (1u << i)) return fail_duplicate(r, entry.key, direct_[i]);
            seen_ |= 1u << i;
            if (!read(r, i, entry.value)) return false;
        }
        return true;
    }

    bool seen(std::size_t i) const noexcept { return (seen_ & (1u << i)) != 0; }
    // "missing field `key`" at the end of the map unless direct key `i` was met.
    bool require(const Reading& r, std::size_t i) const {
        return seen(i) || fail_missing(r, *node_, direct_[i]);
    }
    // Whether an entry is left for the nested records (its key is no direct key).
    bool is_rest(const record::MapEntry& entry) const { return key_index(entry.key, direct_) == direct_.size(); }
    const record::Value& node() const noexcept { return *node_; }

private:
    const record::Value* node_;
    std::span<const std::string_view> direct_;
    std::uint32_t seen_ = 0;
};

// One field of a record standing flat among the left entries: its key and its reader
// `read(reading, value) -> bool`.
template <class Read>
struct Flat {
    std::string_view name;
    Read read;
};
template <class Read>
Flat(std::string_view, Read) -> Flat<Read>;

// Whether every key is among the left entries: a flat record lacking one cannot read.
template <std::size_t N>
bool has_keys(const ArgsMap& args, const std::array<std::string_view, N>& keys) {
    std::array<bool, N> found{};
    std::size_t count = 0;
    for (const record::MapEntry& entry : args.node().entries()) {
        const std::size_t i = key_index(entry.key, keys);
        if (i == N || found[i] || !args.is_rest(entry)) continue;
        found[i] = true;
        if (++count == N) return true;
    }
    return false;
}

// A record whose fields stand flat among the left entries: the first entry of each field is read,
// a second fails with "duplicate field", other keys are ignored; then the first field (in the
// given order) that was not met fails with "missing field" at the end of `where`.
template <class... Read>
bool read_flat(const Reading& r, const ArgsMap& args, const record::Value& where, Flat<Read>... fields) {
    constexpr std::size_t n = sizeof...(Read);
    const std::array<std::string_view, n> names{fields.name...};
    std::array<bool, n> seen{};
    auto read_field = [&](std::size_t i, const record::Value& value) {
        std::size_t k = 0;
        bool ok = true;
        ((k++ == i ? (ok = fields.read(r, value)) : false), ...);
        return ok;
    };
    for (const record::MapEntry& entry : args.node().entries()) {
        const std::size_t i = key_index(entry.key, names);
        if (i == n || !args.is_rest(entry)) continue;
        if (seen[i]) return fail_duplicate(r, entry.key, names[i]);
        seen[i] = true;
        if (!read_field(i, entry.value)) return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!seen[i]) return fail_missing(r, where, names[i]);
    }
    return true;
}

// One alternative of an untagged choice of flat records, read quietly: false at once when one of
// its keys is not among the left entries, else as read_flat.
template <class... Read>
bool try_flat(const ArgsMap& args, const record::Value& where, Flat<Read>... fields) {
    return has_keys(args, std::array<std::string_view, sizeof...(Read)>{fields.name...}) &&
           read_flat(Reading::quiet(), args, where, fields...);
}

// The error of an untagged member's first alternative whose keys are all given but which does not
// read, read loudly: what names the argument at fault when the member fails. Kept only when a
// failure is being explained (the readers take a null pointer otherwise).
using FirstFault = std::optional<record::ReadError>;

// try_flat; when explaining (`kExplain`), keeping in `fault` (when still empty) the loud error of an
// alternative whose keys are all given but which does not read. The reading itself takes no part
// in it: its instance does exactly what try_flat does.
template <bool kExplain, class... Read>
bool try_alternative(const ArgsMap& args, const record::Value& where, FirstFault* fault, Flat<Read>... fields) {
    if (try_flat(args, where, fields...)) return true;
    if constexpr (!kExplain) return false;
    if (!*fault && has_keys(args, std::array<std::string_view, sizeof...(Read)>{fields.name...})) {
        try {
            read_flat(Reading::loud(), args, where, fields...);
        } catch (record::ReadError& e) {
            *fault = std::move(e);
        }
    }
    return false;
}

// "{key}: {error}" when `error` is about the value of one of the map's entries, else none.
std::optional<std::string> naming_argument(const record::ReadError& error, const record::Value& args);

// The value of the last left entry with this key (a later key replaces an earlier one), or none.
const record::Value* find_last(const ArgsMap& args, std::string_view key);

// Value readers for Flat and ArgsMap::scan.
bool read_i32(const Reading& r, const record::Value& v, std::int32_t& out);
bool read_bool(const Reading& r, const record::Value& v, bool& out);
bool read_decimal(const Reading& r, const record::Value& v, decimal::Decimal& out);
// "from": null is none, else an address.
bool read_from(const Reading& r, const record::Value& v, std::optional<EthAddr>& out);
// "token_id": null is none, else a string ("a string").
bool read_token_id(const Reading& r, const record::Value& v, std::optional<SharedText>& out);

// ---- a whole action ------------------------------------------------------------------------------

// The action `read(reading, node, out) -> bool` reads from `node`, read loudly: throws
// record::ReadError at the first fault.
template <class Action, class Read>
Action read_loudly(const record::Value& node, Read&& read) {
    std::optional<Action> out;
    read(Reading::loud(), node, out);
    return *std::move(out);
}

// The same reading done quietly: none when it fails, with no error built or thrown.
template <class Action, class Read>
std::optional<Action> read_quietly(const record::Value& node, Read&& read) {
    std::optional<Action> out;
    if (!read(Reading::quiet(), node, out)) return std::nullopt;
    return out;
}

// The arguments of the variant at `name_index` among Action::kNames (its size when the name is
// none of them) read quietly into `out` by `read_args(reading, index, args, out) -> bool`: false,
// with `out` left empty, when they do not read.
template <class Action, class ReadArgs>
bool args_read_into(std::size_t name_index, const record::Value& args, std::optional<Action>& out, ReadArgs&& read_args) {
    if (name_index >= std::size(Action::kNames)) return false;
    if (read_args(Reading::quiet(), name_index, args, out)) return true;
    out.reset();
    return false;
}

// "data did not match any variant of untagged enum {enum}" at the end of `where`.
bool fail_untagged(const Reading& r, std::string_view enum_name, const record::Value& where);

}  // namespace kelvara::univ3::detail
