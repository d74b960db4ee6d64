#include "record/value.hpp"

#include <limits>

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
