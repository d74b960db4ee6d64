// Records: structures whose fields are tracked one by one.
//
// The change record of a record type R is named RChange and has these kinds, in this order:
//   RChange::Set          the whole previous record (the record was replaced as a whole)
//   per field f, in declaration order (kind names in CamelCase, say F):
//   RChange::F            the record of a change made inside f (only when f's type is a
//                         revertible value)
//   RChange::FSet         the previous value of f (f was replaced as a whole)
//
// Declare a record after its definition, in the same namespace, naming each field and its kind:
//
//   struct TokenMetadata {
//       SharedText name;
//       SharedText symbol;
//       std::uint8_t decimals;
//       bool operator==(const TokenMetadata&) const = default;
//   };
//   KELVARA_REVERTIBLE_RECORD(TokenMetadata, (name, Name), (symbol, Symbol), (decimals, Decimals));
//
// This defines TokenMetadataChange and makes `Revertible<TokenMetadata>` offer `name()` (a handle
// of the field whose records become TokenMetadataChange::Name) and `set_name(v)` (records
// TokenMetadataChange::NameSet), next to the generic `field<&TokenMetadata::name>()` and
// `set_field<&TokenMetadata::name>(v)`. Records nested in a record must be declared before it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "revertible/traits.hpp"

namespace kelvara::revertible {

namespace detail {
template <class R, class F>
F field_type_of(F R::*);
template <class R, class F>
R record_type_of(F R::*);
}  // namespace detail

template <auto Member>
using FieldType = decltype(detail::field_type_of(Member));
template <auto Member>
using RecordOf = decltype(detail::record_type_of(Member));

// ---- kinds -------------------------------------------------------------------------------

template <class R>
struct RecordSet {
    R previous;
    bool operator==(const RecordSet&) const = default;
};

// Defined only for fields of a revertible type.
template <auto Member>
struct FieldChange;

template <auto Member>
    requires RevertibleValue<FieldType<Member>>
struct FieldChange<Member> {
    static constexpr auto member = Member;
    ChangeOf<FieldType<Member>> change;
    bool operator==(const FieldChange&) const = default;
};

template <auto Member>
struct FieldSet {
    static constexpr auto member = Member;
    FieldType<Member> previous;
    bool operator==(const FieldSet&) const = default;
};

namespace detail {

template <class... Ts>
struct TypeList {};

template <class... Lists>
struct Concat;
template <class... Ts>
struct Concat<TypeList<Ts...>> {
    using type = std::variant<Ts...>;
};
template <class... As, class... Bs, class... Rest>
struct Concat<TypeList<As...>, TypeList<Bs...>, Rest...> : Concat<TypeList<As..., Bs...>, Rest...> {};

template <auto Member>
using FieldKinds = std::conditional_t<RevertibleValue<FieldType<Member>>,
                                      TypeList<FieldChange<Member>, FieldSet<Member>>,
                                      TypeList<FieldSet<Member>>>;

template <class R, auto... Members>
using RecordVariant = typename Concat<TypeList<RecordSet<R>>, FieldKinds<Members>...>::type;

}  // namespace detail

// Base of every generated RChange: the variant of its kinds.
template <class R, auto... Members>
struct RecordChangeBase : detail::RecordVariant<R, Members...> {
    static_assert((std::is_same_v<RecordOf<Members>, R> && ...), "fields must belong to the record");
    using Record = R;
    using Set = RecordSet<R>;
    using Variant = detail::RecordVariant<R, Members...>;
    using Variant::Variant;
    static constexpr std::size_t kind_count = std::variant_size_v<Variant>;
};

// ---- traits ------------------------------------------------------------------------------

namespace detail {

// Found by argument-dependent lookup for declared records; this overload only ends the search.
template <class T>
void kelvara_revertible_change(const T*) = delete;

template <class R>
using RecordChangeOf = decltype(kelvara_revertible_change(static_cast<const R*>(nullptr)));

template <class R, class Change>
void undo_record(R& record, Change&& change) {
    std::visit(
        [&record](auto&& kind) {
            using Kind = std::remove_cvref_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, RecordSet<R>>) {
                record = std::move(kind.previous);
            } else if constexpr (requires { kind.change; }) {
                revertible::undo(record.*Kind::member, std::move(kind.change));
            } else {
                record.*Kind::member = std::move(kind.previous);
            }
        },
        static_cast<typename Change::Variant&&>(change));
}

}  // namespace detail

template <class T>
concept RecordType = requires { typename detail::RecordChangeOf<T>; };

template <RecordType R>
struct Traits<R> {
    using Change = detail::RecordChangeOf<R>;
    static void undo(R& record, Change&& change) { detail::undo_record(record, std::move(change)); }
};

}  // namespace kelvara::revertible

// ---- declaration macro -------------------------------------------------------------------

#define KELVARA_REVERTIBLE_RECORD(Record, ...)                                                            \
    struct Record##Change                                                                                 \
        : ::kelvara::revertible::RecordChangeBase<Record KELVARA_RV_FOR_EACH(KELVARA_RV_MEMBER, Record,   \
                                                                             __VA_ARGS__)> {              \
        using RecordChangeBase::RecordChangeBase;                                                         \
        KELVARA_RV_FOR_EACH(KELVARA_RV_KINDS, Record, __VA_ARGS__)                                        \
        template <class Handle>                                                                           \
        struct Accessors {                                                                                \
            KELVARA_RV_FOR_EACH(KELVARA_RV_ACCESSORS, Record, __VA_ARGS__)                                \
        };                                                                                                \
    };                                                                                                    \
    Record##Change kelvara_revertible_change(const Record*)

// Implementation of the macro: a for-each over the (field, Kind) pairs.
#define KELVARA_RV_UNPACK(...) __VA_ARGS__
#define KELVARA_RV_FIELD(name, Kind) name
#define KELVARA_RV_MEMBER(R, pair) , &R::KELVARA_RV_FIELD pair
#define KELVARA_RV_KINDS(R, pair) KELVARA_RV_CALL(KELVARA_RV_KINDS_, R, KELVARA_RV_UNPACK pair)
#define KELVARA_RV_KINDS_(R, name, Kind)                            \
    using Kind = ::kelvara::revertible::FieldChange<&R::name>;      \
    using Kind##Set = ::kelvara::revertible::FieldSet<&R::name>;
#define KELVARA_RV_ACCESSORS(R, pair) KELVARA_RV_CALL(KELVARA_RV_ACCESSORS_, R, KELVARA_RV_UNPACK pair)
#define KELVARA_RV_ACCESSORS_(R, name, Kind)                                                \
    auto name() { return static_cast<Handle&>(*this).template field<&R::name>(); }          \
    void set_##name(decltype(R::name) value) {                                              \
        static_cast<Handle&>(*this).template set_field<&R::name>(std::move(value));         \
    }
#define KELVARA_RV_CALL(macro, ...) macro(__VA_ARGS__)

#define KELVARA_RV_PARENS ()
// 4^4 = 256 rescans: enough for records of up to 255 fields.
#define KELVARA_RV_EXPAND(...) KELVARA_RV_EXPAND3(KELVARA_RV_EXPAND3(KELVARA_RV_EXPAND3(KELVARA_RV_EXPAND3(__VA_ARGS__))))
#define KELVARA_RV_EXPAND3(...) KELVARA_RV_EXPAND2(KELVARA_RV_EXPAND2(KELVARA_RV_EXPAND2(KELVARA_RV_EXPAND2(__VA_ARGS__))))
#define KELVARA_RV_EXPAND2(...) KELVARA_RV_EXPAND1(KELVARA_RV_EXPAND1(KELVARA_RV_EXPAND1(KELVARA_RV_EXPAND1(__VA_ARGS__))))
#define KELVARA_RV_EXPAND1(...) __VA_ARGS__
#define KELVARA_RV_FOR_EACH(macro, R, ...) \
    __VA_OPT__(KELVARA_RV_EXPAND(KELVARA_RV_FOR_EACH_STEP(macro, R, __VA_ARGS__)))
#define KELVARA_RV_FOR_EACH_STEP(macro, R, first, ...) \
    macro(R, first) __VA_OPT__(KELVARA_RV_FOR_EACH_AGAIN KELVARA_RV_PARENS(macro, R, __VA_ARGS__))
#define KELVARA_RV_FOR_EACH_AGAIN() KELVARA_RV_FOR_EACH_STEP
