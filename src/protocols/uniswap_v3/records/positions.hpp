// Liquidity positions of a native pool: `Position`, the two-level store `Positions` (owner, then
// tick range) and `PositionHandle`, through which a stored position is changed and recorded.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/handle.hpp"
#include "revertible/record.hpp"
#include "simulator_types/eth.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {

using types::EthAddr;

struct PositionHandle;

struct Position {
    U128 liquidity = 0;
    Pair<U256> fee_growth_inside_last_x128;  // Q128, at the last update
    Pair<U128> tokens_owed;                  // uncollected fees and burned amounts

    bool operator==(const Position&) const = default;

    // The published position update: credits the fees earned since the last update
    // (floor((inside − last) mod 2^256 × liquidity / 2^128) per token, added to `tokens_owed`
    // modulo 2^128, as the contract keeps the low 128 bits), then applies `liquidity_delta`.
    // Fails with "LS"/"LA", changing nothing. A zero delta is accepted for every position, also
    // one without liquidity. A success writes `liquidity`, `fee_growth_inside_last_x128` and
    // `tokens_owed` when any of them changes (one record of the fields that change), and nothing
    // when none does. `earned`, when given, receives the fees credited per token (0 where none).
    static std::expected<void, DynError> update(PositionHandle& position, I128 liquidity_delta,
                                                   const Pair<U256>& fee_growth_inside_x128,
                                                   Pair<U128>* earned = nullptr);
    // The owed tokens `update` gives `current` (before its liquidity delta): the fees earned since
    // the last update added; `earned`, when given, receives them per token.
    static Pair<U128> owed_after(const Position& current, const Pair<U256>& fee_growth_inside_x128,
                                 Pair<U128>* earned = nullptr);

    // Record "Position": its three fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static Position from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(Position, (liquidity, Liquidity), (fee_growth_inside_last_x128, FeeGrowthInsideLastX128),
                          (tokens_owed, TokensOwed));

using OwnerPositions = revertible::RevertibleMap<TickRange, Position>;

// A stored position with its owner and range. Changes go through `position`, whose records
// reach the journal as changes of this owner's entry for this range.
struct PositionHandle {
    EthAddr owner;
    TickRange range;
    revertible::Revertible<Position> position;
};

// Owner to tick range to position. Entries are only inserted (an owner with an empty inner map,
// then a default position); only undo removes them.
struct Positions {
    revertible::RevertibleMap<EthAddr, OwnerPositions> map;

    bool operator==(const Positions&) const = default;

    // The position, or none for an absent owner, an unknown owner or an unknown range.
    static const Position* get(const Positions& positions, const std::optional<EthAddr>& owner,
                               const TickRange& range);
    // The handle of the stored position; none in the same cases as `get`. Inserts nothing.
    static std::optional<PositionHandle> get_mut(revertible::Revertible<Positions>& positions,
                                                 const std::optional<EthAddr>& owner, const TickRange& range);
    // The handle of the stored position, creating the owner's entry and then a default position
    // (each recorded) when missing; none only for an absent owner.
    static std::optional<PositionHandle> get_or_insert(revertible::Revertible<Positions>& positions,
                                                       const std::optional<EthAddr>& owner, const TickRange& range);

    // Owner ("0x" and 40 lowercase digits) to the owner's positions as a sequence of
    // [range, position] pairs, each range a record "TickRange"; owners by address, ranges by
    // (lower, upper). A JSON object cannot be keyed by a range, so the inner level is written as
    // pairs; reading also takes an inner map whose keys are ranges (or an empty object).
    record::Value to_value() const;
    static Positions from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(Positions, (map, Map));

// Record "TickRange" {"lower", "upper"}, ticks as signed text.
record::Value tick_range_form(const TickRange& range);
TickRange read_tick_range_form(const record::Value& node);

// A map keyed by tick range written as a sequence of [range, value] pairs, ranges ascending;
// and read back from that form, or from a map keyed by ranges. A range given twice keeps its
// last value. Shared by every store keyed by a position's range. `write` takes the value, or the
// range and the value.
template <class Map, class Write>
record::Value range_map_form(const Map& map, Write write) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    record::Value out = record::Value::sequence();
    for (const auto* entry : entries) {
        record::Value pair = record::Value::sequence();
        pair.push(tick_range_form(entry->first));
        if constexpr (std::is_invocable_v<Write&, const TickRange&, const typename Map::mapped_type&>) {
            pair.push(write(entry->first, entry->second));
        } else {
            pair.push(write(entry->second));
        }
        out.push(std::move(pair));
    }
    return out;
}

template <class Map, class Read>
Map read_range_map_form(const record::Value& node, Read read) {
    Map out;
    if (node.is_map()) {
        for (const record::MapEntry& entry : node.entries()) {
            TickRange range = read_tick_range_form(entry.key);
            out.insert_or_assign(range, read(entry.value));
        }
        return out;
    }
    for (const record::Value& item : record::read_seq(node, "a sequence of [range, value] pairs")) {
        record::read_seq(item, "a tuple of size 2");
        record::SeqReader pair(item, "a tuple of size 2", 2);
        TickRange range = read_tick_range_form(pair.next());
        auto value = read(pair.next());
        pair.finish();
        out.insert_or_assign(range, std::move(value));
    }
    return out;
}

}  // namespace kelvara::univ3
