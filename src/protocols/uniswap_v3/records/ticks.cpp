/*
 * Implements the per-tick bookkeeping of a pool over a revertible map from tick to `Tick`: a
 * tick's liquidity changes when a position changes, and the tick is crossed when the price moves
 * past it. Fee growth inside a range is derived from the two bounding ticks. Reads go through
 * `TicksMap::get`, which answers an absent tick with a shared default. Writes go through the
 * revertible handle, so that each insert, field change and erase is recorded. `update` builds the
 * new record in a copy and stores it only after every check passes, while `cross` writes the
 * outside values in place.
 */
#include "protocols/uniswap_v3/records/ticks.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "record/decode.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;
using revertible::Revertible;

namespace {
// All accumulators and liquidity are zero, and the tick is not initialized.
const Tick kAbsentTick{};
}  // namespace

const Tick& TicksMap::get(I24 tick) const {
    auto it = map.find(tick);
    return it == map.end() ? kAbsentTick : it->second;
}

std::expected<bool, DynError> Tick::update(Revertible<TicksMap>& ticks, I24 tick, I24 tick_current,
                                              I128 liquidity_delta, const Pair<U256>& fee_growth_global_x128,
                                              const U160& seconds_per_liquidity_cumulative_x128,
                                              std::int64_t tick_cumulative, std::uint32_t time, bool upper,
                                              U128 max_liquidity) {
    // Working on a copy lets the checks below fail without any write; an absent tick starts from
    // the default.
    Tick info = ticks->get(tick);
    const U128 gross_before = info.liquidity_gross;
    // For example, gross 5 with delta 3 gives 8, which is then checked against `max_liquidity`.
    auto gross_after = add_delta(gross_before, liquidity_delta);
    if (!gross_after) return std::unexpected(wrap_liquidity_error(gross_after.error()));
    if (*gross_after > max_liquidity) return std::unexpected(DynError("LO"));

    // A newly used tick at or below the current tick counts all growth so far as below it, so its
    // outside values take the global accumulators. Above the current tick they stay zero.
    if (gross_before == 0) {
        if (tick <= tick_current) {
            info.fee_growth_outside_x128 = fee_growth_global_x128;
            info.seconds_per_liquidity_outside_x128 = seconds_per_liquidity_cumulative_x128;
            info.tick_cumulative_outside = tick_cumulative;
            info.seconds_outside = time;
        }
        info.initialized = true;
    }
    info.liquidity_gross = *gross_after;

    // The lower tick adds the delta to net liquidity and the upper tick subtracts it, so crossing
    // upward enters at the lower tick and leaves at the upper. Overflow fails before the store.
    I128 net = 0;
    const bool overflow = upper ? __builtin_sub_overflow(info.liquidity_net, liquidity_delta, &net)
                                : __builtin_add_overflow(info.liquidity_net, liquidity_delta, &net);
    if (overflow) return std::unexpected(wrap_math_error(MathError::overflow()));
    info.liquidity_net = net;

    // Stores the whole record in one insert, replacing any entry.
    ticks.map().insert(tick, std::move(info));
    // Reports a flip: gross 0 → 5 or 5 → 0 gives true, and 5 → 8 gives false.
    return (gross_before == 0) != (*gross_after == 0);
}

I128 Tick::cross(Revertible<TicksMap>& ticks, I24 tick, const Pair<U256>& fee_growth_global_x128,
                 const U160& seconds_per_liquidity_cumulative_x128, std::int64_t tick_cumulative,
                 std::uint32_t time, const Tick** stored_out, bool* inserted) {
    auto map = ticks.map();
    auto stored = map.get_mut(tick);
    // An absent tick reads as the default, so its new outside values equal the global
    // accumulators.
    const Tick& info = stored ? stored->get() : kAbsentTick;
    Pair<U256> fee_growth_outside;
    for (std::size_t i = 0; i < 2; ++i) {
        // U256 subtraction wraps, so the difference is taken modulo 2^256.
        fee_growth_outside[i] = fee_growth_global_x128[i] - info.fee_growth_outside_x128[i];
    }
    const U160 seconds_per_liquidity_outside =
        seconds_per_liquidity_cumulative_x128 - info.seconds_per_liquidity_outside_x128;
    const std::int64_t tick_cumulative_outside =
        wrap_i56(static_cast<std::uint64_t>(tick_cumulative) - static_cast<std::uint64_t>(info.tick_cumulative_outside));
    const std::uint32_t seconds_outside = time - info.seconds_outside;
    // Net is read before any write, so the returned value is the stored one, or zero for an absent
    // tick.
    const I128 net = info.liquidity_net;
    // An absent tick is inserted with only its outside values set: zero liquidity and not
    // initialized.
    if (!stored) {
        Tick crossed;
        crossed.fee_growth_outside_x128 = fee_growth_outside;
        crossed.tick_cumulative_outside = tick_cumulative_outside;
        crossed.seconds_per_liquidity_outside_x128 = seconds_per_liquidity_outside;
        crossed.seconds_outside = seconds_outside;
        map.insert(tick, std::move(crossed));
        // The pointer is taken after the insert, from the stored entry.
        if (stored_out) *stored_out = &ticks->get(tick);
        if (inserted) *inserted = true;
        return net;
    }
    // The four outside values change together: one record of their previous values.
    stored->set_fields<&Tick::fee_growth_outside_x128, &Tick::tick_cumulative_outside,
                       &Tick::seconds_per_liquidity_outside_x128, &Tick::seconds_outside>(
        fee_growth_outside, tick_cumulative_outside, seconds_per_liquidity_outside, seconds_outside);
    if (stored_out) *stored_out = &stored->get();
    if (inserted) *inserted = false;
    return net;
}

bool Tick::clear(Revertible<TicksMap>& ticks, I24 tick) { return ticks.map().erase(tick); }

Pair<U256> Tick::get_fee_growth_inside(const TicksMap& ticks, I24 tick_lower, I24 tick_upper, I24 tick_current,
                                       const Pair<U256>& fee_growth_global_x128) {
    return fee_growth_inside(ticks.get(tick_lower), ticks.get(tick_upper), tick_lower, tick_upper, tick_current,
                             fee_growth_global_x128);
}

Pair<U256> Tick::fee_growth_inside(const Tick& lower, const Tick& upper, I24 tick_lower, I24 tick_upper,
                                   I24 tick_current, const Pair<U256>& fee_growth_global_x128) {
    Pair<U256> inside;
    for (std::size_t i = 0; i < 2; ++i) {
        const U256& global = fee_growth_global_x128[i];
        // Growth below the range is the lower tick's outside value when the current tick is at or
        // above it, and otherwise its complement against the global value.
        const U256 below = tick_current >= tick_lower ? lower.fee_growth_outside_x128[i]
                                                      : U256(global - lower.fee_growth_outside_x128[i]);
        // Growth above is symmetric: the upper tick's outside value when the current tick is below
        // it.
        const U256 above = tick_current < tick_upper ? upper.fee_growth_outside_x128[i]
                                                     : U256(global - upper.fee_growth_outside_x128[i]);
        // Take global 100 with outside values 30 (lower) and 20 (upper). A current tick inside the
        // range gives 100 − 30 − 20 = 50. A current tick below the lower gives below = 70 and
        // above = 20, so inside is 10. All of this is modulo 2^256.
        inside[i] = global - below - above;
    }
    return inside;
}

// ---- persisted form ------------------------------------------------------------------------

Value Tick::to_value() const {
    Value out = Value::map();
    out.insert("liquidity_gross", unsigned_form(liquidity_gross));
    out.insert("liquidity_net", signed_form(liquidity_net));
    out.insert("fee_growth_outside_x128", pair_form(fee_growth_outside_x128, [](const U256& v) { return unsigned_form(v); }));
    out.insert("tick_cumulative_outside", signed_form(tick_cumulative_outside));
    out.insert("seconds_per_liquidity_outside_x128", unsigned_form(seconds_per_liquidity_outside_x128));
    // Widened to 64 bits for the unsigned form.
    out.insert("seconds_outside", unsigned_form(std::uint64_t{seconds_outside}));
    out.insert("initialized", Value::boolean(initialized));
    return out;
}

Tick Tick::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    Tick t;
    // All seven fields are marked required.
    RecordReader(node, "struct Tick")
        .field("liquidity_gross", [&](const Value& v) { t.liquidity_gross = read_u128_form(v); }, required)
        .field("liquidity_net", [&](const Value& v) { t.liquidity_net = read_i128_form(v); }, required)
        .field("fee_growth_outside_x128",
               [&](const Value& v) { t.fee_growth_outside_x128 = read_pair_form<U256>(v, read_u256_form); }, required)
        .field("tick_cumulative_outside", [&](const Value& v) { t.tick_cumulative_outside = read_signed_form(v, 56); },
               required)
        .field("seconds_per_liquidity_outside_x128",
               [&](const Value& v) { t.seconds_per_liquidity_outside_x128 = read_u160_form(v); }, required)
        .field("seconds_outside",
               [&](const Value& v) { t.seconds_outside = static_cast<std::uint32_t>(read_unsigned_form(v, 4)); },
               required)
        .field("initialized", [&](const Value& v) { t.initialized = record::read_bool(v); }, required)
        .read();
    return t;
}

std::string Tick::debug_text() const {
    return fmt::format(
        "Tick {{ liquidity_gross: {}, liquidity_net: {}, fee_growth_outside_x128: {}, tick_cumulative_outside: {}, "
        "seconds_per_liquidity_outside_x128: {}, seconds_outside: {}, initialized: {} }}",
        decimal_text(liquidity_gross), decimal_text(liquidity_net),
        pair_text(fee_growth_outside_x128, [](const U256& v) { return decimal_text(v); }), tick_cumulative_outside,
        decimal_text(seconds_per_liquidity_outside_x128), seconds_outside, initialized);
}

namespace {
// Sorting by tick keeps the persisted and debug forms independent of the map's iteration order.
std::vector<const std::pair<const I24, Tick>*> ascending(const TicksMap& ticks) {
    std::vector<const std::pair<const I24, Tick>*> entries;
    entries.reserve(ticks.map.size());
    for (const auto& entry : ticks.map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}
}  // namespace

Value TicksMap::to_value() const {
    Value out = Value::map();
    for (const auto* entry : ascending(*this)) out.insert(fmt::format("{}", entry->first), entry->second.to_value());
    return out;
}

TicksMap TicksMap::from_value(const Value& node) {
    TicksMap ticks;
    for (const record::MapEntry& entry : record::read_map(node)) {
        // Keys are read as decimal integers in the signed 32-bit range; a repeated key keeps its
        // last record.
        const auto tick = static_cast<I24>(read_integer_key(entry.key, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max(), "i32"));
        ticks.map.insert_or_assign(tick, record::decode<Tick>(entry.value));
    }
    return ticks;
}

std::string TicksMap::debug_text() const {
    std::string out = "TicksMap({";
    bool first = true;
    for (const auto* entry : ascending(*this)) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", entry->first, entry->second.debug_text());
        first = false;
    }
    return out + "})";
}

}  // namespace kelvara::univ3
