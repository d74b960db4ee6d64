/*
 * Reads typed values out of a record::Value tree and throws a ReadError placed at the offending
 * node. The scalar readers switch on the node's kind and turn wrong kinds or out-of-range integers
 * into invalid-type or invalid-value errors. read_u128 and read_i128 also accept wide integers
 * that a JSON source held as floats, by reparsing their raw text. RecordReader collects field
 * callbacks by name, then reads either a map, by name or numeric index, or a sequence, by
 * position. SeqReader and read_variant serve positional tuples and variants given as a bare name
 * or a single-key map.
 */
#include "record/decode.hpp"

#include <fmt/format.h>

#include "record/number_text.hpp"

namespace kelvara::record {

namespace {

// Both helpers never return, so the switch cases that call them need neither break nor return.
[[noreturn]] void invalid_type(const Value& node, std::string_view expected) {
    throw std::move(ReadError::invalid_type(Unexpected::of(node), expected).at(node));
}

[[noreturn]] void invalid_value(const Value& node, const Unexpected& found, std::string_view expected) {
    throw std::move(ReadError::invalid_value(found, expected).at(node));
}

// A Float that a JSON text held as a bare integer too wide for 64 bits.
std::string_view wide_integer_text(const Value& node) {
    // Only a JSON float qualifies, and only when its raw text is an optional minus followed by
    // digits; "-0" and text with a dot or exponent give an empty view.
    if (node.kind() != Kind::Float || node.source() != Source::Json) return {};
    std::string_view raw = node.raw_text();
    if (raw.empty() || raw == "-0") return {};
    for (char c : raw.substr(raw.front() == '-' ? 1 : 0)) {
        if (c < '0' || c > '9') return {};
    }
    return raw;
}

}  // namespace

bool read_bool(const Value& node, std::string_view expected) {
    if (node.kind() != Kind::Bool) invalid_type(node, expected);
    return node.as_bool();
}

// Only a U64 no greater than max is accepted; an I64 node is always an invalid value, and 128-bit
// kinds are rejected whatever they hold.
std::uint64_t read_unsigned(const Value& node, std::uint64_t max, std::string_view expected) {
    switch (node.kind()) {
        case Kind::U64:
            if (node.as_u64() > max) invalid_value(node, Unexpected::integer(node.as_u64()), expected);
            return node.as_u64();
        case Kind::I64: invalid_value(node, Unexpected::integer(node.as_i64()), expected);
        case Kind::U128:
            invalid_value(node, Unexpected::other("integer `" + to_decimal(node.as_u128()) + "` as u128"), expected);
        case Kind::I128:
            invalid_value(node, Unexpected::other("integer `" + to_decimal(node.as_i128()) + "` as i128"), expected);
        default: invalid_type(node, expected);
    }
}

// A U64 node is checked only against max and an I64 node only against min; both 128-bit kinds are
// rejected as values.
std::int64_t read_signed(const Value& node, std::int64_t min, std::int64_t max, std::string_view expected) {
    switch (node.kind()) {
        case Kind::U64:
            if (node.as_u64() > static_cast<std::uint64_t>(max)) {
                invalid_value(node, Unexpected::integer(node.as_u64()), expected);
            }
            return static_cast<std::int64_t>(node.as_u64());
        case Kind::I64:
            if (node.as_i64() < min) invalid_value(node, Unexpected::integer(node.as_i64()), expected);
            return node.as_i64();
        case Kind::U128:
            invalid_value(node, Unexpected::other("integer `" + to_decimal(node.as_u128()) + "` as u128"), expected);
        case Kind::I128:
            invalid_value(node, Unexpected::other("integer `" + to_decimal(node.as_i128()) + "` as i128"), expected);
        default: invalid_type(node, expected);
    }
}

// Negative kinds are invalid values, and other kinds fall through to the wide-text path below.
U128 read_u128(const Value& node, std::string_view expected) {
    switch (node.kind()) {
        case Kind::U64: return node.as_u64();
        case Kind::U128: return node.as_u128();
        case Kind::I64: invalid_value(node, Unexpected::integer(node.as_i64()), expected);
        case Kind::I128: invalid_value(node, Unexpected::integer(node.as_i128()), expected);
        default: break;
    }
    if (std::string_view raw = wide_integer_text(node); !raw.empty()) {
        // Wide JSON text with a minus is rejected, and text above 2^128 − 1 is reported as out of
        // range.
        if (raw.front() == '-') invalid_value(node, Unexpected::other("integer `" + std::string(raw) + "`"), expected);
        if (auto n = parse_u128(raw)) return *n;
        throw std::move(ReadError("number out of range", ReadError::Category::InvalidValue).at(node));
    }
    invalid_type(node, expected);
}

I128 read_i128(const Value& node, std::string_view expected) {
    switch (node.kind()) {
        case Kind::U64: return node.as_u64();
        case Kind::I64: return node.as_i64();
        case Kind::I128: return node.as_i128();
        case Kind::U128:
            // Example: 2^127 fails this check and 2^127 − 1 passes.
            if (node.as_u128() > static_cast<U128>(std::numeric_limits<I128>::max())) {
                invalid_value(node, Unexpected::integer(node.as_u128()), expected);
            }
            return static_cast<I128>(node.as_u128());
        default: break;
    }
    if (std::string_view raw = wide_integer_text(node); !raw.empty()) {
        if (auto n = parse_i128(raw)) return *n;
        throw std::move(ReadError("number out of range", ReadError::Category::InvalidValue).at(node));
    }
    invalid_type(node, expected);
}

// Integer kinds convert to double with rounding and no range check.
double read_f64(const Value& node, std::string_view expected) {
    switch (node.kind()) {
        case Kind::Float: return node.as_double();
        case Kind::U64: return static_cast<double>(node.as_u64());
        case Kind::I64: return static_cast<double>(node.as_i64());
        case Kind::U128: return static_cast<double>(node.as_u128());
        case Kind::I128: return static_cast<double>(node.as_i128());
        default: invalid_type(node, expected);
    }
}

const std::string& read_string(const Value& node, std::string_view expected) {
    if (node.kind() != Kind::String) invalid_type(node, expected);
    return node.as_string();
}

std::string_view read_text(const Value& node, std::string_view expected) {
    if (node.kind() == Kind::String) return node.as_string();
    // Any non-null plain scalar is returned as its raw text, without conversion.
    if (node.is_plain_scalar() && !node.is_null()) return node.raw_text();
    invalid_type(node, expected);
}

Value::Bytes read_bytes(const Value& node, std::string_view expected) {
    switch (node.kind()) {
        case Kind::Bytes: return node.as_bytes();
        // A string gives its characters as bytes, unchanged.
        case Kind::String: return Value::Bytes(node.as_string().begin(), node.as_string().end());
        case Kind::Seq: {
            Value::Bytes out;
            out.reserve(node.items().size());
            for (const Value& item : node.items()) {
                // Each item must read as an unsigned value of at most 255.
                out.push_back(static_cast<std::uint8_t>(read_unsigned(item, 255, "u8")));
            }
            return out;
        }
        default: invalid_type(node, expected);
    }
}

void read_unit(const Value& node, std::string_view expected) {
    if (!node.is_null()) invalid_type(node, expected);
}

const Value::Seq& read_seq(const Value& node, std::string_view expected) {
    if (node.kind() != Kind::Seq) invalid_type(node, expected);
    return node.items();
}

const Value::Map& read_map(const Value& node, std::string_view expected) {
    // A static, so the reference returned for an empty document stays valid.
    static const Value::Map kEmpty;
    if (node.is_empty_document()) return kEmpty;
    if (node.kind() != Kind::Map) invalid_type(node, expected);
    return node.entries();
}

// The error depends on the source: JSON gets a syntax error at the extra element, while YAML and
// trees get a length error at the sequence's end, each with its own wording.
ReadError too_many_elements(const Value& seq, std::size_t expected_count) {
    const std::size_t total = seq.items().size();
    switch (seq.source()) {
        case Source::Json: {
            // Requires total > expected_count, so the first extra element exists.
            Position p = seq.items()[expected_count].begin();
            if (p.known()) {
                p.column += 1;  // the first byte of the extra element is where reading stops
                return ReadError("trailing characters", p, ReadError::Category::Syntax);
            }
            break;
        }
        case Source::Yaml: {
            ReadError e = ReadError::invalid_length(
                total, expected_count == 1 ? std::string("sequence of 1 element")
                                           : fmt::format("sequence of {} elements", expected_count));
            e.at_end_of(seq);
            return e;
        }
        case Source::Tree: break;
    }
    ReadError e = ReadError::invalid_length(
        total, expected_count == 1 ? std::string("1 element in sequence")
                                   : fmt::format("{} elements in sequence", expected_count));
    e.at_end_of(seq);
    return e;
}

// ---------------------------------------------------------------------------------------------

SeqReader::SeqReader(const Value& node, std::string length_expected, std::size_t count)
    : node_(&node), length_expected_(std::move(length_expected)), count_(count) {
    // Only a sequence is accepted; length_expected_ doubles as the expected type in the error.
    if (!node.is_seq()) throw std::move(ReadError::invalid_type(Unexpected::of(node), length_expected_).at(node));
    items_ = &node.items();
}

const Value& SeqReader::next() {
    // Reading past the end reports the actual length against length_expected_.
    if (index_ >= items_->size()) {
        throw std::move(ReadError::invalid_length(items_->size(), length_expected_).at_end_of(*node_));
    }
    return (*items_)[index_++];
}

void at_most_elements(const Value& node, std::size_t count) {
    // A non-sequence passes; only a sequence longer than count throws.
    if (node.is_seq() && node.items().size() > count) {
        throw std::move(ReadError::invalid_length(node.items().size(), "fewer elements in array").at_end_of(node));
    }
}

void SeqReader::finish() const {
    // Too few items were already caught by next(), so only a surplus is checked here.
    if (items_->size() > count_) throw too_many_elements(*node_, count_);
}

// ---------------------------------------------------------------------------------------------

RecordReader::RecordReader(const Value& node, std::string expecting) : node_(&node), expecting_(std::move(expecting)) {}

// The order of the calls fixes each field's index, which serves both as its position in a sequence
// and as its numeric map key.
RecordReader& RecordReader::field(std::string_view name, std::function<void(const Value&)> read, Presence presence) {
    names_.push_back(name);
    slots_.push_back(Slot{std::move(read), presence});
    return *this;
}

void RecordReader::read() {
    const Value& node = *node_;
    // An empty document reads as a map with no entries, so each required field is then reported as
    // missing.
    if (node.is_empty_document()) {
        read_map({});
    } else if (node.is_map()) {
        read_map(node.entries());
    } else if (node.is_seq() && !map_only_) {
        read_seq(node.items());
    } else {
        invalid_type(node, expecting_);
    }
}

// A key may be a string or bytes matched by name, or a U64 index; unknown keys give kUnknown
// unless deny_unknown_ makes them errors.
std::size_t RecordReader::identify(const Value& key) const {
    std::string_view name;
    switch (key.kind()) {
        case Kind::String: name = key.as_string(); break;
        case Kind::Bytes:
            name = std::string_view(reinterpret_cast<const char*>(key.as_bytes().data()), key.as_bytes().size());
            break;
        case Kind::U64: {
            // Example: with three fields, key 2 picks the third and key 3 is unknown.
            if (key.as_u64() < slots_.size()) return static_cast<std::size_t>(key.as_u64());
            if (deny_unknown_) {
                invalid_value(key, Unexpected::integer(key.as_u64()),
                              fmt::format("field index 0 <= i < {}", slots_.size()));
            }
            return kUnknown;
        }
        default: invalid_type(key, "field identifier");
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return i;
    }
    if (deny_unknown_) throw std::move(ReadError::unknown_field(name, names_).at_end_of(key));
    return kUnknown;
}

void RecordReader::read_map(const Value::Map& entries) {
    for (const MapEntry& entry : entries) {
        std::size_t i = identify(entry.key);
        if (i == kUnknown) {
            // Unknown entries are handed to the caller when unknown_out_ is set; otherwise they
            // are skipped.
            if (unknown_out_) unknown_out_->push_back(&entry);
            continue;
        }
        Slot& slot = slots_[i];
        // A field given twice, whether by name or by index, is a duplicate.
        if (slot.seen) throw std::move(ReadError::duplicate_field(names_[i]).at_end_of(entry.key));
        slot.seen = true;
        slot.read(entry.value);
    }
    // Checked after all entries are read, so a field is reported missing only if no entry named
    // it.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].seen && slots_[i].presence == Presence::Required) {
            throw std::move(ReadError::missing_field(names_[i]).at_end_of(*node_));
        }
    }
}

void RecordReader::read_seq(const Value::Seq& items) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // Items fill fields by position; a short sequence passes only if every missing field is
        // Defaulted, and an Optional field still counts as missing.
        if (i < items.size()) {
            slots_[i].read(items[i]);
        } else if (slots_[i].presence != Presence::Defaulted) {
            // The length message counts counted_ fields when that is set, and all fields
            // otherwise.
            const std::size_t counted = counted_ == kUnknown ? slots_.size() : counted_;
            ReadError e = ReadError::invalid_length(items.size(), with_elements(expecting_, counted));
            throw std::move(e.at_end_of(*node_));
        }
    }
    // A surplus of items is reported only after every field has been read.
    if (items.size() > slots_.size()) throw too_many_elements(*node_, slots_.size());
}

// ---------------------------------------------------------------------------------------------

std::size_t variant_index(std::string_view name, std::span<const std::string_view> names, const Value& where) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    throw std::move(ReadError::unknown_variant(name, names).at_end_of(where));
}

void Variant::unit() const {
    // A unit variant must have no content or null content.
    if (content && !content->is_null()) invalid_type(*content, "unit");
}

const Value& Variant::content_for(std::string_view kind) const {
    // A variant given as a bare name has no content, so asking for content is a type error.
    if (!content) throw std::move(ReadError::invalid_type(Unexpected::unit_variant(), kind).at(*node));
    return *content;
}

ReadError& place_at_extra_entry(ReadError& error, const Value& map) {
    const auto& entries = map.entries();
    // Points at the second key when there are several, and at the map's end when there are none.
    return entries.size() > 1 ? error.at(entries[1].key) : error.at_end_of(map);
}

Variant read_variant(const Value& node, std::string_view expecting, std::span<const std::string_view> names) {
    Variant v;
    v.node = &node;
    if (node.is_string()) {
        v.name = node.as_string();
        v.index = variant_index(v.name, names, node);
        return v;
    }
    if (!node.is_map()) invalid_type(node, expecting);
    // A map must have exactly one entry: its key names the variant and its value is the content.
    if (node.entries().size() != 1) {
        ReadError e = ReadError::invalid_value(Unexpected::map(), "map with a single key");
        throw std::move(place_at_extra_entry(e, node));
    }
    const MapEntry& entry = node.entries().front();
    if (!entry.key.is_string()) invalid_type(entry.key, "variant identifier");
    v.name = entry.key.as_string();
    v.index = variant_index(v.name, names, entry.key);
    v.content = &entry.value;
    return v;
}

}  // namespace kelvara::record
