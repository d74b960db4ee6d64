#include "record/value.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace kelvara::record {

Value Value::from_u128(U128 n) {
    if (n <= std::numeric_limits<std::uint64_t>::max()) return integer(static_cast<std::uint64_t>(n));
    return make<Kind::U128>(n);
}

Value Value::from_i128(I128 n) {
    if (n >= 0) return from_u128(static_cast<U128>(n));
    if (n >= std::numeric_limits<std::int64_t>::min()) return integer(static_cast<std::int64_t>(n));
    return make<Kind::I128>(n);
}

Value Value::floating(double x, std::string raw) {
    Value v = make<Kind::Float>(x);
    v.raw_ = std::move(raw);
    return v;
}

Value Value::map() { return make<Kind::Map>(); }

Value Value::map(Map entries) { return make<Kind::Map>(std::move(entries)); }

void Value::insert(Value key, Value value) { entries().push_back(MapEntry{std::move(key), std::move(value)}); }

void Value::insert(std::string key, Value value) { insert(Value::string(std::move(key)), std::move(value)); }

const Value* Value::find(std::string_view key) const {
    for (const MapEntry& e : entries()) {
        if (e.key.is_string() && e.key.as_string() == key) return &e.value;
    }
    return nullptr;
}

namespace {

// Moves the containers held directly by `v` (items, map keys and values) to `out`.
void move_nested_containers(Value& v, std::vector<Value>& out) {
    auto take = [&out](Value& child) {
        if (child.is_container()) out.push_back(std::move(child));
    };
    if (v.is_seq()) {
        for (Value& item : v.items()) take(item);
    } else if (v.is_map()) {
        for (MapEntry& e : v.entries()) {
            take(e.key);
            take(e.value);
        }
    }
}

bool holds_container(const Value& v) {
    if (v.is_seq()) return std::any_of(v.items().begin(), v.items().end(), [](const Value& i) { return i.is_container(); });
    return std::any_of(v.entries().begin(), v.entries().end(),
                       [](const MapEntry& e) { return e.key.is_container() || e.value.is_container(); });
}

}  // namespace

void Value::release_nested() noexcept {
    if (!holds_container(*this)) return;  // one level: the members' own destruction is shallow
    std::vector<Value> pending;
    move_nested_containers(*this, pending);
    while (!pending.empty()) {
        Value node = std::move(pending.back());
        pending.pop_back();
        move_nested_containers(node, pending);
        // `node` now holds no container (those moved out are empty) and is destroyed without recursion.
    }
}

void Value::set_plain_scalar(std::string text) {
    raw_ = std::move(text);
    flags_ |= kPlainScalar;
}

void Value::detach() {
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
    return "?";
}

}  // namespace kelvara::record
