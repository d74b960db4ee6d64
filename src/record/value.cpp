/*
 * Builds and tears down the tree of record values. Integers are stored in the narrowest kind that
 * holds them, maps grow by appending entries and are searched in order, and equality looks at the
 * data alone. release_nested hands each nested member list to a work list and destroys the lists
 * one at a time, so a deeply nested tree is freed without deep recursion. detach strips positions
 * from a whole subtree.
 */
#include "record/value.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace kelvara::record {

Value Value::from_u128(U128 n) {
    // A U128 that fits 64 bits is held as U64, so 5 gets the same kind whichever width it came
    // from.
    if (n <= std::numeric_limits<std::uint64_t>::max()) return integer(static_cast<std::uint64_t>(n));
    return make<Kind::U128>(n);
}

Value Value::from_i128(I128 n) {
    // Non-negative values go through from_u128: 5 becomes U64, 2^70 becomes U128.
    if (n >= 0) return from_u128(static_cast<U128>(n));
    // Negatives from the int64 minimum up to -1 become I64; only smaller ones stay I128.
    if (n >= std::numeric_limits<std::int64_t>::min()) return integer(static_cast<std::int64_t>(n));
    return make<Kind::I128>(n);
}

Value Value::floating(double x, std::string raw) {
    Value v = make<Kind::Float>(x);
    v.set_raw_text(raw);
    return v;
}

Value Value::map() { return make<Kind::Map>(); }

Value Value::map(Map entries) { return make<Kind::Map>(std::move(entries)); }

// No check for an existing key: a repeated key becomes a second entry, and find returns the first.
void Value::insert(Value key, Value value) { entries().push_back(MapEntry{std::move(key), std::move(value)}); }

void Value::insert(std::string key, Value value) { insert(Value::string(std::move(key)), std::move(value)); }

// A linear scan; keys that are not strings never match.
const Value* Value::find(std::string_view key) const {
    for (const MapEntry& e : entries()) {
        if (e.key.is_string() && e.key.as_string() == key) return &e.value;
    }
    return nullptr;
}

namespace {

bool holds_container(const Value& v) {
    if (v.is_seq()) return std::any_of(v.items().begin(), v.items().end(), [](const Value& i) { return i.is_container(); });
    return std::any_of(v.entries().begin(), v.entries().end(),
                       [](const MapEntry& e) { return e.key.is_container() || e.value.is_container(); });
}

// The member lists of containers waiting to be destroyed. Only the lists move (three pointers
// each); the values they held stay where they are and are left holding empty lists.
struct PendingLists {
    std::vector<Value::Seq> seqs;
    std::vector<Value::Map> maps;

    void take(Value& child) {
        if (child.is_seq()) {
            // Empty lists are not queued, having no members to release.
            if (!child.items().empty()) seqs.push_back(std::move(child.items()));
        } else if (child.is_map()) {
            if (!child.entries().empty()) maps.push_back(std::move(child.entries()));
        }
    }
    void take_members(Value::Seq& items) {
        for (Value& item : items) take(item);
    }
    void take_members(Value::Map& entries) {
        for (MapEntry& e : entries) {
            take(e.key);
            take(e.value);
        }
    }
};

}  // namespace

void Value::release_nested() noexcept {
    // When no member is a container, destroying the members goes one level deep at most, so no
    // work list is needed.
    if (!holds_container(*this)) return;  // one level: the members' own destruction is shallow
    PendingLists pending;
    if (is_seq()) {
        pending.take_members(items());
    } else {
        pending.take_members(entries());
    }
    // Each list's containers give up their own lists before it is destroyed, so destroying it
    // destroys values that hold no member: no recursion, whatever the depth.
    while (!pending.seqs.empty() || !pending.maps.empty()) {
        // Each popped list is moved into a local, its containers give up their lists to the queue,
        // and the local is then destroyed holding only flat values.
        if (!pending.maps.empty()) {
            Map entries = std::move(pending.maps.back());
            pending.maps.pop_back();
            pending.take_members(entries);
        } else {
            Seq items = std::move(pending.seqs.back());
            pending.seqs.pop_back();
            pending.take_members(items);
        }
    }
}

void Value::set_plain_scalar(std::string text) {
    set_raw_text(text);
    // The raw text and the plain flag are set together, so a plain scalar always carries its
    // written text.
    flags_ |= kPlainScalar;
}

void Value::detach() {
    // Positions are cleared and the source set to Tree at every level of the subtree, keys
    // included.
    begin_ = end_ = Position{};
    source_ = Source::Tree;
    if (is_seq()) {
        for (Value& item : items()) item.detach();
    } else if (is_map()) {
        for (MapEntry& e : entries()) {
            e.key.detach();
            e.value.detach();
        }
    }
}

// Only data_ is compared: positions, raw text and flags do not count, so equal keys on different
// lines compare equal.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::U64: return "u64";
        case Kind::I64: return "i64";
        case Kind::U128: return "u128";
        case Kind::I128: return "i128";
        case Kind::Float: return "float";
        case Kind::String: return "string";
        case Kind::Bytes: return "bytes";
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
    }
    // Reached only for a kind value outside the enumerators above.
    return "?";
}

}  // namespace kelvara::record
