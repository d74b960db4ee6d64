// Written forms of wallets and their parts, through the record layer's value tree: the same tree
// is written as MessagePack (pickled wallets and position tokens) or as JSON (simulator snapshots),
// and read back from either.
//
// Records (Wallet, LPTokenUniv3, TokenMetadata) are written as maps of their members by name, in
// declaration order, or as arrays of their members; they are read from either form (map keys may
// also be member positions; unknown members are skipped; every member is required). A typed amount
// is {"type": "Unscaled", "value": "<decimal text>"} (or ["Unscaled", "<text>"]); an unbounded
// integer is the list of its 32-bit digits, least significant first; a `mapping_token_ids` key is
// the pair [token_id, pool_name] (in JSON, the compact JSON text of that pair as the member name);
// a `user_metadata_store` value is a list of byte values. A non-finite fee growth is written as
// JSON null and read back as NaN.
#pragma once

#include <optional>

#include "decimal/decimal.hpp"
#include "record/reading.hpp"
#include "record/value.hpp"
#include "simulator/wallet/wallet.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::wide_int {

// The written form of a position's wide amounts (found by the record layer beside the type).
record::Value to_value(const BigUint& value);
BigUint from_value(const record::Value& node, record::Tag<BigUint>);

}  // namespace kelvara::wide_int

namespace kelvara::sim {

record::Value to_value(const Wallet& wallet, RecordForm form = RecordForm::Map);
record::Value to_value(const LPTokenUniv3& token, RecordForm form);
record::Value to_value(const TokenMetadata& metadata, RecordForm form);
record::Value to_value(const UnscaledAmount& amount, RecordForm form);

// Readers (found by the record layer's decode<T>); they throw record::ReadError.
Wallet from_value(const record::Value& node, record::Tag<Wallet>);
LPTokenUniv3 from_value(const record::Value& node, record::Tag<LPTokenUniv3>);
TokenMetadata from_value(const record::Value& node, record::Tag<TokenMetadata>);
// A typed amount tagged "Unscaled"; a well-formed "Scaled" one fails with "expected Unscaled,
// found Scaled".
UnscaledAmount from_value(const record::Value& node, record::Tag<UnscaledAmount>);

// A decimal given as a string (the decimal type's text reading), an integer (exact) or a float
// (nearest decimal; NaN when it has none). Anything else fails with the decimal type's
// invalid-type or invalid-value error.
decimal::Decimal read_decimal_value(const record::Value& node);
// The same reading, reporting a failure as `r` says (record/reading.hpp).
bool read_decimal_value(const record::Reading& r, const record::Value& node, decimal::Decimal& out);

// The refusal of a finite number that no decimal holds, named as written ("1e40 is too large: the
// largest amount is 79228162514264337593543950335"), or none: a float, an integer wider than 96 bits,
// or a text of such a number ("1e40" quoted). The readers above take such a number as NaN or refuse
// it as no decimal; a reader of amounts a user wrote refuses it with this error instead.
std::optional<record::ReadError> decimal_out_of_range(const record::Value& node);

}  // namespace kelvara::sim
