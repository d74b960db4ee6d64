// The field and field-parser interfaces.
//
// A field kind (`Field`) is one family of observable values (the global fields, the wallet fields of
// an actor, ...); a `DynField` shares one immutable value of some kind. A `FieldParser` turns the
// last component of a metric text and its options into a field of its kind and writes such a field
// back as text. Kinds and parsers are registered by name (kind_registry.hpp) so that they can be
// written and read back.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "composed_identifier/parser.hpp"
#include "record/value.hpp"
#include "simulator_fields/errors.hpp"
#include "simulator_fields/form.hpp"
#include "support/siphash.hpp"

namespace kelvara::fields {

class Field {
public:
    virtual ~Field() = default;

    // True only for a field of the same concrete kind that is equal by that kind's equality.
    virtual bool equals(const Field& other) const = 0;
    // Feeds the value (not the kind's identity); equal values feed equal input.
    virtual void hash_into(SipHasher13& h) const = 0;
    // The registered name of the kind.
    virtual std::string_view kind_name() const = 0;
    virtual std::string debug() const = 0;
    virtual std::unique_ptr<Field> clone() const = 0;
    // The kind's own written form (without the kind's name).
    virtual record::Value to_value(Form form) const = 0;

    template <class T>
    const T* as() const {
        return typeid(*this) == typeid(T) ? static_cast<const T*>(this) : nullptr;
    }
};

// Base of the concrete kinds: equality through the kind's operator==, cloning by copy and the name
// `Derived::kKindName`.
template <class Derived>
class FieldKind : public Field {
public:
    bool equals(const Field& other) const final {
        const Derived* o = other.as<Derived>();
        return o != nullptr && static_cast<const Derived&>(*this) == *o;
    }
    std::string_view kind_name() const final { return Derived::kKindName; }
    std::unique_ptr<Field> clone() const final { return std::make_unique<Derived>(static_cast<const Derived&>(*this)); }
};

// A shared handle to one immutable field value; copies share the value (atomic count).
class DynField {
public:
    explicit DynField(std::shared_ptr<const Field> field);
    template <class T>
    static DynField make(T value) {
        return DynField(std::make_shared<const T>(std::move(value)));
    }

    const Field& get() const { return *field_; }
    const Field* operator->() const { return field_.get(); }
    template <class T>
    const T* as() const {
        return field_->as<T>();
    }
    std::string_view kind_name() const { return field_->kind_name(); }

    // Equal when the kinds are the same and the values equal by the kind's equality.
    friend bool operator==(const DynField& a, const DynField& b) {
        return a.field_ == b.field_ || a.field_->equals(*b.field_);
    }
    void hash_into(SipHasher13& h) const { field_->hash_into(h); }
    // "DynField(" the kind's debug text ")".
    std::string debug() const;
    // The kind form: a one-entry map from the kind's registered name to the kind's own form.
    record::Value to_value(Form form) const;

private:
    std::shared_ptr<const Field> field_;
};

class FieldParser {
public:
    virtual ~FieldParser() = default;

    // Parses the metric symbol (the last component of the metric text) with the options of the whole
    // parsed text into a field of this parser's kind.
    virtual std::expected<DynField, FieldError> parse(std::string_view symbol, const cid::ComposedIdentifier& id) const = 0;
    // Appends the field part of a metric text (symbol and options). A field of a kind this parser
    // does not produce is a broken invariant, reported as an error carrying the invariant's text.
    virtual std::expected<void, FieldError> fmt_field(std::string& out, const DynField& field) const = 0;
    // The text fmt_field writes, as a new text.
    std::expected<std::string, FieldError> field_to_string(const DynField& field) const;

    virtual std::string_view kind_name() const = 0;
    virtual std::unique_ptr<FieldParser> clone() const = 0;
    virtual std::string debug() const = 0;
    // The parser's own written form (JSON; without the parser's name).
    virtual record::Value to_value() const = 0;

    template <class T>
    const T* as() const {
        return typeid(*this) == typeid(T) ? static_cast<const T*>(this) : nullptr;
    }
    template <class T>
    T* as() {
        return typeid(*this) == typeid(T) ? static_cast<T*>(this) : nullptr;
    }
};

// Base of the concrete parsers: cloning by copy and the name `Derived::kKindName`.
template <class Derived>
class FieldParserKind : public FieldParser {
public:
    std::string_view kind_name() const final { return Derived::kKindName; }
    std::unique_ptr<FieldParser> clone() const final {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

// The parser form: a one-entry map from the parser's registered name to its own form.
record::Value parser_to_value(const FieldParser& parser);

// The invariant text of a parser handed a field of a kind it does not produce.
inline constexpr std::string_view kParserSwitched = "Parser was switched during runtime";
// The invariant text of a call that cannot happen (rendering with a parser that makes no field).
inline constexpr std::string_view kUnreachable = "internal error: entered unreachable code";

}  // namespace kelvara::fields
