/*
 * Keeps the pool's price-oracle ring as a revertible map from 16-bit slot to `Observation`, where
 * a slot with no entry reads as a shared default observation. `initialize` seeds slot 0. `write`
 * moves the caller-held cursor forward one slot modulo the cardinality and stores an observation
 * that `transform` carries forward from the cursor's entry. `observe_single` uses the same
 * `transform` but stores nothing. The caller owns the cursor values and must store back what
 * `write` returns before the next call. The persisted and debug forms list slots in ascending
 * order, sorted by `by_slot`.
 */
#include "protocols/uniswap_v3/records/observation.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/int_form.hpp"
#include "record/decode.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;
using revertible::Revertible;

namespace {

// It has static storage, so the reference `at` returns for an absent slot stays valid for the
// whole program.
const Observation kAbsentObservation{};

// The pointers point into the map, so they are valid only while the map is not changed. They are
// sorted by slot number, which keeps the output order fixed whatever order the map iterates in.
std::vector<const std::pair<const std::uint16_t, Observation>*> by_slot(const ObservationArray& observations) {
    std::vector<const std::pair<const std::uint16_t, Observation>*> entries;
    entries.reserve(observations.map.size());
    for (const auto& entry : observations.map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

}  // namespace

const Observation& ObservationArray::at(std::uint16_t index) const {
    auto it = map.find(index);
    return it == map.end() ? kAbsentObservation : it->second;
}

ObservationSizes ObservationArray::initialize(Revertible<ObservationArray>& observations, std::uint32_t time) {
    // The first observation has zero cumulatives, so every later cumulative counts from `time`.
    observations.map().insert(0, Observation{time, 0, U160(0), true});
    return {1, 1};
}

Observation ObservationArray::transform(const Observation& last, std::uint32_t time, I24 tick, U128 liquidity) {
    // The subtraction is unsigned and wraps modulo 2^32. For example, last 4294967290 and time 6
    // give a delta of 12.
    const std::uint32_t delta = time - last.block_timestamp;
    // |tick| <= 2^23 and delta < 2^32: the product fits 56 bits; the sum wraps at 56 bits.
    const std::int64_t tick_term = std::int64_t{tick} * std::int64_t{delta};
    // With zero liquidity the divisor is 1, so the whole `delta << 128` is added to the seconds
    // cumulative.
    const U256 divisor = liquidity == 0 ? U256(1) : U256(liquidity);
    // For example, delta 10 and liquidity 2^64 give (10·2^128)/2^64 = 10·2^64.
    const U256 seconds_term = (U256(delta) << 128) / divisor;
    // The tick sum is added as unsigned 64-bit values, so an overflow wraps instead of being
    // undefined, and `wrap_i56` then folds it into signed 56 bits. For example, tick -5 over 10
    // seconds adds -50.
    return Observation{
        time,
        wrap_i56(static_cast<std::uint64_t>(last.tick_cumulative) + static_cast<std::uint64_t>(tick_term)),
        U160(last.seconds_per_liquidity_cumulative_x128 + static_cast<U160>(seconds_term)),
        true,
    };
}

std::expected<ObservationCursor, DynError> ObservationArray::write(Revertible<ObservationArray>& observations,
                                                                      std::uint16_t index, std::uint32_t time,
                                                                      I24 tick, U128 liquidity,
                                                                      std::uint16_t cardinality,
                                                                      std::uint16_t cardinality_next) {
    const Observation& last = observations->at(index);
    // Within a single second only the first write is kept; later writes at the same time leave the
    // ring and the cursor as they are.
    if (last.block_timestamp == time) return ObservationCursor{index, cardinality};

    // A cardinality of 0 wraps `last_slot` to 65535; the zero check below then catches it before
    // the modulo.
    const auto last_slot = static_cast<std::uint16_t>(cardinality - 1);
    const std::uint16_t cardinality_updated =
        cardinality_next > cardinality && index == last_slot ? cardinality_next : cardinality;
    if (cardinality_updated == 0) return std::unexpected(wrap_math_error(MathError::division_by_zero()));
    // The cast to `uint16_t` before the modulo makes index 65535 wrap to slot 0.
    const auto index_updated = static_cast<std::uint16_t>(static_cast<std::uint16_t>(index + 1) % cardinality_updated);

    Observation next = transform(last, time, tick, liquidity);
    // Inserting through the revertible map records the slot's previous entry, so the write can be
    // undone.
    observations.map().insert(index_updated, std::move(next));
    return ObservationCursor{index_updated, cardinality_updated};
}

OracleCumulatives ObservationArray::observe_single(const ObservationArray& observations, std::uint32_t time,
                                                   I24 tick, std::uint16_t index, U128 liquidity) {
    const Observation& stored = observations.at(index);
    // A slot already written at `time` is returned as stored, with no carry-forward.
    if (stored.block_timestamp == time) {
        return {stored.tick_cumulative, stored.seconds_per_liquidity_cumulative_x128};
    }
    // If the slot has no entry, this carries the default observation forward from timestamp 0.
    const Observation now = transform(stored, time, tick, liquidity);
    return {now.tick_cumulative, now.seconds_per_liquidity_cumulative_x128};
}

// ---- persisted form ------------------------------------------------------------------------

Value Observation::to_value() const {
    Value out = Value::map();
    // The timestamp is widened to 64 bits, the width `unsigned_form` takes here.
    out.insert("block_timestamp", unsigned_form(std::uint64_t{block_timestamp}));
    out.insert("tick_cumulative", signed_form(tick_cumulative));
    out.insert("seconds_per_liquidity_cumulative_x128", unsigned_form(seconds_per_liquidity_cumulative_x128));
    out.insert("initialized", Value::boolean(initialized));
    return out;
}

Observation Observation::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    Observation o;
    // All four fields are required; a missing field makes `read` fail.
    RecordReader(node, "struct Observation")
        .field("block_timestamp",
               [&](const Value& v) { o.block_timestamp = static_cast<std::uint32_t>(read_unsigned_form(v, 4)); },
               required)
        .field("tick_cumulative", [&](const Value& v) { o.tick_cumulative = read_signed_form(v, 56); }, required)
        .field("seconds_per_liquidity_cumulative_x128",
               [&](const Value& v) { o.seconds_per_liquidity_cumulative_x128 = read_u160_form(v); }, required)
        .field("initialized", [&](const Value& v) { o.initialized = record::read_bool(v); }, required)
        .read();
    return o;
}

std::string Observation::debug_text() const {
    return fmt::format(
        "Observation {{ block_timestamp: {}, tick_cumulative: {}, seconds_per_liquidity_cumulative_x128: {}, "
        "initialized: {} }}",
        block_timestamp, tick_cumulative, decimal_text(seconds_per_liquidity_cumulative_x128), initialized);
}

Value ObservationArray::to_value() const {
    Value out = Value::map();
    // Keys are decimal text, but the order comes from the numeric sort, so slot 10 comes after
    // slot 9.
    for (const auto* entry : by_slot(*this)) out.insert(fmt::format("{}", entry->first), entry->second.to_value());
    return out;
}

ObservationArray ObservationArray::from_value(const Value& node) {
    ObservationArray observations;
    for (const record::MapEntry& entry : record::read_map(node)) {
        // Keys must be integers from 0 to 65535. If a slot key appears twice, `insert_or_assign`
        // keeps the last value.
        const auto index = static_cast<std::uint16_t>(
            read_integer_key(entry.key, 0, std::numeric_limits<std::uint16_t>::max(), "u16"));
        observations.map.insert_or_assign(index, record::decode<Observation>(entry.value));
    }
    return observations;
}

std::string ObservationArray::debug_text() const {
    std::string out = "ObservationArray({";
    bool first = true;
    for (const auto* entry : by_slot(*this)) {
        // `first` keeps a separator from appearing before the first entry.
        out += fmt::format("{}{}: {}", first ? "" : ", ", entry->first, entry->second.debug_text());
        first = false;
    }
    return out + "})";
}

}  // namespace kelvara::univ3
