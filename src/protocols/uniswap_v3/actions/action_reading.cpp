/*
 * Out-of-line reading steps for adjacently tagged actions: tag readers for the map and the
 * sequence form, builders of the outer-form failures, helpers over the argument map, and value
 * readers. Each failure is built inside a lambda handed to r.fail, so a quiet reading never
 * formats an error text. The value readers first accept the kind they expect directly. When that
 * fails, a quiet reading returns false, while a loud one hands the value to the record layer's own
 * reader so that the thrown error is the record layer's.
 */
#include "protocols/uniswap_v3/actions/action_reading.hpp"

#include <limits>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator/wallet/persistence.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3::detail {

using record::Kind;
using record::MapEntry;
using record::ReadError;
using record::Unexpected;
using record::Value;

namespace {

std::string tagged_expecting(std::string_view enum_name) { return fmt::format("adjacently tagged enum {}", enum_name); }

}  // namespace

namespace {

// A variant index: below the number of variants ("variant index 0 <= i < {k}" otherwise).
bool read_tag_index(const Reading& r, const Value& tag, std::span<const std::string_view> names, std::size_t& index) {
    // For three names, tag 2 gives index 2, while tag 3 fails with "variant index 0 <= i < 3",
    // placed at the tag.
    if (tag.as_u64() >= names.size()) {
        return r.fail([&] {
            return std::move(ReadError::invalid_value(Unexpected::integer(tag.as_u64()),
                                                      fmt::format("variant index 0 <= i < {}", names.size()))
                                 .at(tag));
        });
    }
    index = static_cast<std::size_t>(tag.as_u64());
    return true;
}

}  // namespace

bool read_tag_in_map(const Reading& r, const Value& tag, std::span<const std::string_view> names,
                     std::size_t& index) {
    // Only unsigned integers take the index road; every other kind is matched by name below.
    if (tag.kind() == Kind::U64) return read_tag_index(r, tag, names, index);
    // As record::read_variant (expectation "string or map") then Variant::unit, without throwing.
    std::size_t found = names.size();
    if (tag.is_string()) {
        found = name_index(tag.as_string(), names);
    } else if (tag.is_map() && tag.entries().size() == 1) {
        const MapEntry& entry = tag.entries().front();
        if (entry.key.is_string() && entry.value.is_null()) found = name_index(entry.key.as_string(), names);
    }
    if (found < names.size()) {
        index = found;
        return true;
    }
    // A quiet reading stops here with no error built; the same tags that fail the checks above
    // reach the loud road below.
    if (!r.is_loud()) return false;
    // The record layer's own reading throws its error here.
    const record::Variant v = record::read_variant(tag, "string or map", names);
    v.unit();
    index = v.index;
    return true;
}

bool read_tag_in_seq(const Reading& r, const Value& tag, std::span<const std::string_view> names, std::size_t& index) {
    // Names are tried before indices; unlike the map form, a one-key map is not a tag here and
    // fails as "variant identifier".
    if (tag.is_string()) {
        const std::size_t found = name_index(tag.as_string(), names);
        if (found < names.size()) {
            index = found;
            return true;
        }
        // An unknown name is placed at the end of the tag, not at its start.
        return r.fail([&] { return std::move(ReadError::unknown_variant(tag.as_string(), names).at_end_of(tag)); });
    }
    if (tag.kind() == Kind::U64) return read_tag_index(r, tag, names, index);
    return r.fail([&] { return std::move(ReadError::invalid_type(Unexpected::of(tag), "variant identifier").at(tag)); });
}

bool fail_length(const Reading& r, const Value& node, std::size_t length, std::string_view enum_name) {
    return r.fail([&] { return std::move(ReadError::invalid_length(length, tagged_expecting(enum_name)).at_end_of(node)); });
}

bool fail_too_many(const Reading& r, const Value& node) {
    // The same text on every road (JSON text, YAML text or a value tree).
    return r.fail([&] {
        // The full length is reported: [tag, args, extra] gives "invalid length 3".
        return std::move(ReadError::invalid_length(node.items().size(), "2 elements in sequence").at_end_of(node));
    });
}

bool fail_not_tagged(const Reading& r, const Value& node, std::string_view enum_name) {
    return r.fail([&] { return std::move(ReadError::invalid_type(Unexpected::of(node), tagged_expecting(enum_name)).at(node)); });
}

bool fail_duplicate(const Reading& r, const Value& key, std::string_view field) {
    return r.fail([&] { return std::move(ReadError::duplicate_field(field).at(key)); });
}

bool fail_missing(const Reading& r, const Value& node, std::string_view field) {
    return r.fail([&] { return std::move(ReadError::missing_field(field).at_end_of(node)); });
}

bool ArgsMap::is_map(const Reading& r, std::string_view enum_name, std::string_view variant) const {
    if (node_->is_map()) return true;
    return r.fail([&] {
        return std::move(
            ReadError::invalid_type(Unexpected::of(*node_), fmt::format("struct variant {}::{}", enum_name, variant)).at(*node_));
    });
}

std::optional<std::string> naming_argument(const ReadError& error, const Value& args) {
    // Only the first entry whose value the error is about is considered; when its key is neither a
    // string nor bytes, nothing is returned and later entries are not tried.
    if (!args.is_map()) return std::nullopt;
    for (const MapEntry& entry : args.entries()) {
        if (!error.is_about(entry.value)) continue;
        const auto key = key_text(entry.key);
        if (!key) return std::nullopt;
        return fmt::format("{}: {}", *key, error.text());
    }
    return std::nullopt;
}

const Value* find_last(const ArgsMap& args, std::string_view key) {
    const Value* found = nullptr;
    for (const MapEntry& entry : args.node().entries()) {
        // The loop keeps overwriting `found`, so the last match wins; direct keys are skipped, and
        // a key with no text never equals `key`.
        if (key_text(entry.key) == key && args.is_rest(entry)) found = &entry.value;
    }
    return found;
}

bool read_i32(const Reading& r, const Value& v, std::int32_t& out) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    // Unsigned values up to 2147483647 read; 2147483648 falls through, as does an I64 of
    // -2147483649, while -2147483648 reads.
    if (v.kind() == Kind::U64 && v.as_u64() <= static_cast<std::uint64_t>(hi)) {
        out = static_cast<std::int32_t>(v.as_u64());
        return true;
    }
    // As the record layer reads it: the signed kind holds negative values only.
    if (v.kind() == Kind::I64 && v.as_i64() >= lo) {
        out = static_cast<std::int32_t>(v.as_i64());
        return true;
    }
    if (!r.is_loud()) return false;
    out = record::decode<std::int32_t>(v);  // throws the record layer's error
    return true;
}

bool read_bool(const Reading& r, const Value& v, bool& out) {
    if (v.kind() == Kind::Bool) {
        out = v.as_bool();
        return true;
    }
    if (!r.is_loud()) return false;
    out = record::read_bool(v, "a boolean");  // throws the record layer's error
    return true;
}

// Decimals are read by the wallet persistence reader, under the same loud or quiet reading.
bool read_decimal(const Reading& r, const Value& v, decimal::Decimal& out) { return sim::read_decimal_value(r, v, out); }

bool read_from(const Reading& r, const Value& v, std::optional<EthAddr>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    EthAddr address;
    // The address is probed quietly, so a malformed one makes no error here; a loud reading gets
    // its error only from record::decode below.
    if (types::read_eth_addr(Reading::quiet(), v, address)) {
        out = address;
        return true;
    }
    if (!r.is_loud()) return false;
    out = record::decode<std::optional<EthAddr>>(v);  // throws the record layer's error, placed as it places it
    return true;
}

bool read_token_id(const Reading& r, const Value& v, std::optional<SharedText>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    // Any string is taken as it stands and copied into SharedText; null was handled above as none.
    if (v.kind() == Kind::String) {
        out = SharedText(v.as_string());
        return true;
    }
    if (!r.is_loud()) return false;
    out = SharedText(record::read_string(v, "a string"));  // throws the record layer's error
    return true;
}

bool fail_untagged(const Reading& r, std::string_view enum_name, const Value& where) {
    // The error is placed at the end of `where`, with the enum name in its text.
    return r.fail([&] { return std::move(ReadError::untagged(enum_name).at_end_of(where)); });
}

}  // namespace kelvara::univ3::detail
