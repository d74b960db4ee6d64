#include "protocols/uniswap_v3/actions/action_reading.hpp"

#include <fmt/format.h>

#include "record/read_error.hpp"
#include "simulator/wallet/persistence.hpp"

namespace kelvara::univ3::detail {

using record::Kind;
using record::MapEntry;
using record::ReadError;
using record::Unexpected;
using record::Value;

std::optional<std::string_view> key_text(const Value& key) {
    if (key.kind() == Kind::String) return std::string_view(key.as_string());
    if (key.kind() == Kind::Bytes) {
        const auto& b = key.as_bytes();
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return std::nullopt;
}

namespace {

std::size_t read_tag_in_map(const Value& tag, std::span<const std::string_view> names) {
    const record::Variant v = record::read_variant(tag, "string or map", names);
    v.unit();
    return v.index;
}

std::size_t read_tag_in_seq(const Value& tag, std::span<const std::string_view> names) {
    if (tag.is_string()) return record::variant_index(tag.as_string(), names, tag);
    if (tag.kind() == Kind::U64) {
        if (tag.as_u64() >= names.size()) {
            throw std::move(ReadError::invalid_value(Unexpected::integer(tag.as_u64()),
                                                     fmt::format("variant index 0 <= i < {}", names.size()))
                                .at(tag));
        }
        return static_cast<std::size_t>(tag.as_u64());
    }
    throw std::move(ReadError::invalid_type(Unexpected::of(tag), "variant identifier").at(tag));
}

}  // namespace

void read_adjacently_tagged(const Value& node, std::string_view enum_name, std::span<const std::string_view> names,
                            const std::function<void(std::size_t, const Value&)>& read_args) {
    const std::string expecting = fmt::format("adjacently tagged enum {}", enum_name);
    if (node.is_seq()) {
        const Value::Seq& items = node.items();
        if (items.empty()) throw std::move(ReadError::invalid_length(0, expecting).at_end_of(node));
        const std::size_t index = read_tag_in_seq(items[0], names);
        if (items.size() < 2) throw std::move(ReadError::invalid_length(1, expecting).at_end_of(node));
        read_args(index, items[1]);
        if (items.size() > 2) throw record::too_many_elements(node, 2);
        return;
    }
    if (!node.is_map()) throw std::move(ReadError::invalid_type(Unexpected::of(node), expecting).at(node));

    std::optional<std::size_t> index;
    const Value* args = nullptr;
    bool args_read = false;
    for (const MapEntry& entry : node.entries()) {
        const auto key = key_text(entry.key);
        if (key == "name") {
            if (index) throw std::move(ReadError::duplicate_field("name").at(entry.key));
            index = read_tag_in_map(entry.value, names);
        } else if (key == "args") {
            if (args != nullptr) throw std::move(ReadError::duplicate_field("args").at(entry.key));
            args = &entry.value;
            if (index) {
                read_args(*index, *args);
                args_read = true;
            }
        }
    }
    if (!index) throw std::move(ReadError::missing_field("name").at_end_of(node));
    if (args == nullptr) throw std::move(ReadError::missing_field("args").at_end_of(node));
    if (!args_read) read_args(*index, *args);
}

ArgsMap::ArgsMap(const Value& node, std::string expecting) : node_(&node) {
    if (!node.is_map()) throw std::move(ReadError::invalid_type(Unexpected::of(node), expecting).at(node));
}

ArgsMap& ArgsMap::direct(std::string_view key, ReadInto read) {
    direct_.push_back(Direct{key, std::move(read)});
    return *this;
}

ArgsMap& ArgsMap::scan() {
    for (const MapEntry& entry : node_->entries()) {
        const auto key = key_text(entry.key);
        Direct* match = nullptr;
        if (key) {
            for (Direct& d : direct_) {
                if (d.key == *key) match = &d;
            }
        }
        if (match == nullptr) {
            rest_.push_back(&entry);
            continue;
        }
        if (match->seen) throw std::move(ReadError::duplicate_field(match->key).at(entry.key));
        match->seen = true;
        match->read(entry.value);
    }
    return *this;
}

bool ArgsMap::seen(std::string_view key) const {
    for (const Direct& d : direct_) {
        if (d.key == key) return d.seen;
    }
    return false;
}

void ArgsMap::require(std::string_view key) const {
    if (!seen(key)) throw std::move(ReadError::missing_field(key).at_end_of(*node_));
}

void read_flat(const Entries& entries, std::initializer_list<FlatField> fields, const Value& where) {
    std::vector<bool> seen(fields.size(), false);
    for (const MapEntry* entry : entries) {
        const auto key = key_text(entry->key);
        if (!key) continue;
        std::size_t i = 0;
        for (const FlatField& field : fields) {
            if (field.name == *key) {
                if (seen[i]) throw std::move(ReadError::duplicate_field(field.name).at(entry->key));
                seen[i] = true;
                field.read(entry->value);
                break;
            }
            ++i;
        }
    }
    std::size_t i = 0;
    for (const FlatField& field : fields) {
        if (!seen[i++]) throw std::move(ReadError::missing_field(field.name).at_end_of(where));
    }
}

bool try_flat(const Entries& entries, std::initializer_list<FlatField> fields, const Value& where) {
    try {
        read_flat(entries, fields, where);
        return true;
    } catch (const ReadError&) {
        return false;
    }
}

const Value* find_last(const Entries& entries, std::string_view key) {
    const Value* found = nullptr;
    for (const MapEntry* entry : entries) {
        if (key_text(entry->key) == key) found = &entry->value;
    }
    return found;
}

ReadInto into_i32(std::int32_t& out) {
    return [&out](const Value& v) { out = record::decode<std::int32_t>(v); };
}

ReadInto into_decimal(decimal::Decimal& out) {
    return [&out](const Value& v) { out = sim::read_decimal_value(v); };
}

void fail_untagged(std::string_view enum_name, const Value& where) {
    throw std::move(ReadError::untagged(enum_name).at_end_of(where));
}

}  // namespace kelvara::univ3::detail
