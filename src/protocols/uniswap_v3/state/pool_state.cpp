/*
 * Implements the pool state's record form, debug text and liquidity update, and the writer that
 * stores a swap's position updates with one undo record per run. TouchedPositionsWriter::write
 * compares the new values with the position's current ones. If they differ, it opens a record
 * sized by `room` in the state's recorder when none is open, appends the pool entry's and the
 * metrics entry's previous values as one item, and then writes. Undoing the record walks its items
 * newest first; each item finds its owner and range again in both position maps and puts back what
 * they held. Slot0 and UniswapV3State read and write their fields by name through RecordReader,
 * and every field is required.
 */
#include "protocols/uniswap_v3/state/pool_state.hpp"

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"
#include "support/invariant.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;
using revertible::Revertible;

// ---- a swap's update of a position -----------------------------------------------------------

namespace {

// What a `TouchedPositionsWriter` replaced, one item per position under its owner and range: both
// entries were there when it was recorded, so they are there when it is undone.
struct TouchedPositionPrevious {
    // Key of the owner in both the pool's and the metrics' position maps.
    EthAddr owner;
    // Key of the position under its owner, again in both maps.
    TickRange range;
    // The pool entry's values before the write: fee growth inside and tokens owed.
    Pair<U256> pool_fee_growth_inside_last_x128;
    Pair<U128> pool_tokens_owed;
    // The metrics entry's values before the write; undo puts them back even when the write left
    // that entry alone, which then rewrites the same values.
    Pair<U128> tokens_owed;
    Pair<U128> fees_owed;
    Pair<U256> fee_growth_inside_last_x128;
    PositionLvr lvr;

    // The item holds keys, not pointers into the maps, so both entries are looked up again; a
    // missing owner or range ends in invariant_failure.
    void undo(UniswapV3State& state) const {
        auto pool_owner = state.positions.map.find(owner);
        auto metrics_owner = state.metrics_collector.positions.find(owner);
        if (pool_owner == state.positions.map.end() || metrics_owner == state.metrics_collector.positions.end()) {
            invariant_failure("the undo of a position's update finds no positions of its owner");
        }
        auto pool = pool_owner->second.find(range);
        auto metrics = metrics_owner->second.find(range);
        if (pool == pool_owner->second.end() || metrics == metrics_owner->second.end()) {
            invariant_failure("the undo of a position's update finds no position on its range");
        }
        pool->second.fee_growth_inside_last_x128 = pool_fee_growth_inside_last_x128;
        pool->second.tokens_owed = pool_tokens_owed;
        PositionMetrics& m = metrics->second;
        m.tokens_owed = tokens_owed;
        m.fees_owed = fees_owed;
        m.fee_growth_inside_last_x128 = fee_growth_inside_last_x128;
        m.lvr = lvr;
    }
};

// The record of one run: how many positions it holds and has room for, their previous values
// after it.
struct alignas(TouchedPositionPrevious) TouchedPositionsPrevious {
    using Target = UniswapV3State;
    using Item = TouchedPositionPrevious;
    // Items written so far; they sit right after this header, where record_items finds them.
    std::size_t count = 0;
    // The `room` the run was opened with; the writer closes the run as soon as count reaches it.
    std::size_t capacity = 0;

    void undo(UniswapV3State& state) {
        const Item* items = revertible::record_items(this);
        // Counts down from count, so the newest item is undone first and the oldest last.
        for (std::size_t i = count; i-- > 0;) items[i].undo(state);
    }
};

}  // namespace

void TouchedPositionsWriter::write(const EthAddr& owner, TouchMark::PoolEntry& pool_entry,
                                   TouchMark::MetricsEntry& metrics_entry, const Pair<U256>& fee_growth_inside_x128,
                                   const Pair<U128>& tokens_owed, const RefreshedPosition& metrics, std::size_t room) {
    Position& position = pool_entry.second;
    PositionMetrics& m = metrics_entry.second;
    // A write that changes nothing returns here, before any record is opened, so it records
    // nothing and uses none of the run's room.
    if (!metrics.changes && fee_growth_inside_x128 == position.fee_growth_inside_last_x128 &&
        tokens_owed == position.tokens_owed) {
        return;
    }
    // The record opens lazily, on the first write of a run that changes something, with room for
    // `room` items; the header starts with no items. Example: room 3 takes three writes, then
    // record_ is cleared and a fourth write opens a new record.
    if (record_ == nullptr) record_ = state_.recorder().record_room(room, TouchedPositionsPrevious{0, room});
    // When the recorder gives no record, the values below are still written, only without an item
    // to undo them.
    if (record_ != nullptr) {
        // The next item goes in the slot after the last one; that slot exists because record_ is
        // cleared as soon as count reaches capacity.
        auto* record = static_cast<TouchedPositionsPrevious*>(record_);
        ::new (revertible::record_items(record) + record->count)
            TouchedPositionPrevious{owner, pool_entry.first, position.fee_growth_inside_last_x128, position.tokens_owed,
                                    m.tokens_owed, m.fees_owed, m.fee_growth_inside_last_x128, m.lvr};
        ++record->count;
        // A full record ends the run: a further write opens a new one.
        if (record->count == record->capacity) record_ = nullptr;
    }
    // The pool entry always takes the new fee growth and tokens owed; its liquidity is left as it
    // was.
    position.fee_growth_inside_last_x128 = fee_growth_inside_x128;
    position.tokens_owed = tokens_owed;
    // The metrics entry is written only when the refreshed metrics report a change.
    if (metrics.changes) {
        m.tokens_owed = metrics.tokens_owed;
        m.fees_owed = metrics.fees_owed;
        m.fee_growth_inside_last_x128 = metrics.fee_growth_inside_last_x128;
        m.lvr = metrics.lvr;
    }
}

// ---- Slot0 ---------------------------------------------------------------------------------

Value Slot0::to_value() const {
    // The narrow integer fields are widened to 64 bits before being formed; tick goes in signed
    // form.
    Value out = Value::map();
    out.insert("sqrt_price_x96", unsigned_form(sqrt_price_x96));
    out.insert("tick", signed_form(std::int64_t{tick}));
    out.insert("observation_index", unsigned_form(std::uint64_t{observation_index}));
    out.insert("observation_cardinality", unsigned_form(std::uint64_t{observation_cardinality}));
    out.insert("observation_cardinality_next", unsigned_form(std::uint64_t{observation_cardinality_next}));
    out.insert("fee_protocol", unsigned_form(std::uint64_t{fee_protocol}));
    out.insert("unlocked", Value::boolean(unlocked));
    return out;
}

Slot0 Slot0::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    auto u16 = [](const Value& v) { return static_cast<std::uint16_t>(read_unsigned_form(v, 2)); };
    // The field callbacks fill in a default Slot0; RecordReader throws before the return if a
    // required field is missing or one is given twice.
    Slot0 s;
    RecordReader(node, "struct Slot0")
        .field("sqrt_price_x96", [&](const Value& v) { s.sqrt_price_x96 = read_u160_form(v); }, required)
        .field("tick", [&](const Value& v) { s.tick = static_cast<I24>(read_signed_form(v, 24)); }, required)
        .field("observation_index", [&](const Value& v) { s.observation_index = u16(v); }, required)
        .field("observation_cardinality", [&](const Value& v) { s.observation_cardinality = u16(v); }, required)
        .field("observation_cardinality_next", [&](const Value& v) { s.observation_cardinality_next = u16(v); },
               required)
        .field("fee_protocol",
               [&](const Value& v) { s.fee_protocol = static_cast<std::uint8_t>(read_unsigned_form(v, 1)); }, required)
        .field("unlocked", [&](const Value& v) { s.unlocked = record::read_bool(v); }, required)
        .read();
    return s;
}

std::string Slot0::debug_text() const {
    return fmt::format(
        "Slot0 {{ sqrt_price_x96: {}, tick: {}, observation_index: {}, observation_cardinality: {}, "
        "observation_cardinality_next: {}, fee_protocol: {}, unlocked: {} }}",
        decimal_text(sqrt_price_x96), tick, observation_index, observation_cardinality, observation_cardinality_next,
        fee_protocol, unlocked);
}

// ---- state ---------------------------------------------------------------------------------

void UniswapV3State::revert(revertible::AnyChange change) { revertible::dyn_revert(*this, std::move(change)); }

// The new liquidity is computed before anything is written, so a failed delta leaves both the
// state and its journal untouched.
std::expected<void, DynError> UniswapV3State::add_liquidity_delta(Revertible<UniswapV3State>& state,
                                                                     I128 liquidity_delta) {
    auto next = add_delta(state->liquidity, liquidity_delta);
    if (!next) return std::unexpected(wrap_liquidity_error(next.error()));
    // The write goes through the handle, which records the previous liquidity.
    state.set_liquidity(*next);
    return {};
}

Value UniswapV3State::to_value() const {
    auto u256 = [](const U256& v) { return unsigned_form(v); };
    auto u128 = [](U128 v) { return unsigned_form(v); };
    Value out = Value::map();
    out.insert("liquidity", unsigned_form(liquidity));
    // Pairs are formed side by side, each value through the lambda for its width.
    out.insert("fee_growth_global_x128", pair_form(fee_growth_global_x128, u256));
    out.insert("protocol_fees", pair_form(protocol_fees, u128));
    out.insert("positions", positions.to_value());
    out.insert("ticks", ticks.to_value());
    out.insert("tick_bitmap", tick_bitmap.to_value());
    out.insert("observations", observations.to_value());
    out.insert("slot0", slot0.to_value());
    out.insert("metrics_collector", metrics_collector.to_value());
    return out;
}

UniswapV3State UniswapV3State::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    // All nine fields are required; the nested maps and records decode through their own readers.
    UniswapV3State s;
    RecordReader(node, "struct UniswapV3State")
        .field("liquidity", [&](const Value& v) { s.liquidity = read_u128_form(v); }, required)
        .field("fee_growth_global_x128",
               [&](const Value& v) { s.fee_growth_global_x128 = read_pair_form<U256>(v, read_u256_form); }, required)
        .field("protocol_fees", [&](const Value& v) { s.protocol_fees = read_pair_form<U128>(v, read_u128_form); },
               required)
        .field("positions", [&](const Value& v) { s.positions = record::decode<Positions>(v); }, required)
        .field("ticks", [&](const Value& v) { s.ticks = record::decode<TicksMap>(v); }, required)
        .field("tick_bitmap", [&](const Value& v) { s.tick_bitmap = record::decode<TickBitmap>(v); }, required)
        .field("observations", [&](const Value& v) { s.observations = record::decode<ObservationArray>(v); },
               required)
        .field("slot0", [&](const Value& v) { s.slot0 = record::decode<Slot0>(v); }, required)
        .field("metrics_collector",
               [&](const Value& v) { s.metrics_collector = UniswapV3MetricsCollector::from_value(v); }, required)
        .read();
    return s;
}

std::string UniswapV3State::debug_text() const {
    auto u256 = [](const U256& v) { return decimal_text(v); };
    auto u128 = [](U128 v) { return decimal_text(v); };
    return fmt::format(
        "UniswapV3State {{ liquidity: {}, fee_growth_global_x128: {}, protocol_fees: {}, positions: {}, ticks: {}, "
        "tick_bitmap: {}, observations: {}, slot0: {}, metrics_collector: {} }}",
        decimal_text(liquidity), pair_text(fee_growth_global_x128, u256), pair_text(protocol_fees, u128),
        positions.debug_text(), ticks.debug_text(), tick_bitmap.debug_text(), observations.debug_text(),
        slot0.debug_text(), metrics_collector.debug_text());
}

}  // namespace kelvara::univ3
