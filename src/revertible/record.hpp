// Records: structures whose fields are tracked one by one.
//
// A change inside a field of a record is recorded through the field (crossing a field costs
// nothing in a record's path: it is a byte offset); replacing a field records its previous value;
// replacing the whole record records the whole previous record. The change record type of a
// record type R is named RChange: R's changes detached from a journal (Changes<R>).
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
// of the field) and `set_name(v)` (replaces the field), next to the generic
// `field<&TokenMetadata::name>()` and `set_field<&TokenMetadata::name>(v)`.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "revertible/journal.hpp"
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

// ---- traits ------------------------------------------------------------------------------

namespace detail {

// Found by argument-dependent lookup for declared records; this overload only ends the search.
template <class T>
void kelvara_revertible_change(const T*) = delete;

template <class R>
using RecordChangeOf = decltype(kelvara_revertible_change(static_cast<const R*>(nullptr)));

}  // namespace detail

template <class T>
concept RecordType = requires { typename detail::RecordChangeOf<T>; };

template <RecordType R>
struct Traits<R> {
    using Change = detail::RecordChangeOf<R>;
    static void undo(R& record, Change&& change) { change.undo(record); }
};

}  // namespace kelvara::revertible

// ---- declaration macro -------------------------------------------------------------------

#define KELVARA_REVERTIBLE_RECORD(Record, ...)                                        \
    struct Record##Change : ::kelvara::revertible::Changes<Record> {                  \
        using ::kelvara::revertible::Changes<Record>::Changes;                        \
        template <class Handle>                                                       \
        struct Accessors {                                                            \
            KELVARA_RV_FOR_EACH(KELVARA_RV_ACCESSORS, Record, __VA_ARGS__)            \
        };                                                                            \
    };                                                                                \
    Record##Change kelvara_revertible_change(const Record*)

// Implementation of the macro: a for-each over the (field, Kind) pairs.
#define KELVARA_RV_UNPACK(...) __VA_ARGS__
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
