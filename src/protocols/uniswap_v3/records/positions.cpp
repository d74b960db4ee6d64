// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the nested map changes that
// the revertible recorders hand on (std::variant holding std::optional of a map); the code paths
// are sound, and the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "protocols/uniswap_v3/records/positions.hpp"

#include <fmt/format.h>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/math_error.hpp"
#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "record/decode.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;
using revertible::Revertible;

std::string TickRange::debug_text() const { return fmt::format("TickRange {{ lower: {}, upper: {} }}", lower, upper); }

// The owed fees are computed from the position as it is now, before anything is written, so fees
// accrue on the old liquidity. `earned` is filled by `owed_after` even when the liquidity change
// then fails. When it fails, the position is left unwritten.
std::expected<void, DynError> Position::update(PositionHandle& handle, I128 liquidity_delta,
                                                  const Pair<U256>& fee_growth_inside_x128, Pair<U128>* earned) {
    const Position& current = handle.position.get();
    const Pair<U128> tokens_owed = owed_after(current, fee_growth_inside_x128, earned);
    auto liquidity_next = add_delta(current.liquidity, liquidity_delta);
    if (!liquidity_next) return std::unexpected(wrap_liquidity_error(liquidity_next.error()));

    // A single changed field is written (and recorded) on its own; several are written together
    // with one record; nothing is written when nothing changes.
    const bool liquidity_changed = *liquidity_next != current.liquidity;
    const bool growth_changed = fee_growth_inside_x128 != current.fee_growth_inside_last_x128;
    const bool owed_changed = tokens_owed != current.tokens_owed;
    // The number of changed fields decides the write: none, one field setter, two fields written
    // together, or the whole record.
    switch (int{liquidity_changed} + int{growth_changed} + int{owed_changed}) {
        case 0:
            break;
        case 1:
            if (liquidity_changed) handle.position.set_liquidity(*liquidity_next);
            if (growth_changed) handle.position.set_fee_growth_inside_last_x128(fee_growth_inside_x128);
            if (owed_changed) handle.position.set_tokens_owed(tokens_owed);
            break;
        case 2:
            // With two changes that include liquidity, this falls through to the whole-record
            // write.
            if (!liquidity_changed) {
                // The update of a swap's zero-liquidity burn: the fee growth and the owed tokens.
                handle.position.set_fields<&Position::fee_growth_inside_last_x128, &Position::tokens_owed>(
                    fee_growth_inside_x128, tokens_owed);
                break;
            }
            [[fallthrough]];
        default:
            // Writing the whole record keeps three changed fields, or liquidity plus one other, as
            // one recorded change.
            handle.position.set(Position{*liquidity_next, fee_growth_inside_x128, tokens_owed});
            break;
    }
    return {};
}

Pair<U128> Position::owed_after(const Position& current, const Pair<U256>& fee_growth_inside_x128,
                                Pair<U128>* earned) {
    Pair<U128> tokens_owed = current.tokens_owed;
    for (std::size_t i = 0; i < 2; ++i) {
        // The growth since the last snapshot is taken per token in `U256` arithmetic.
        const U256 growth = fee_growth_inside_x128[i] - current.fee_growth_inside_last_x128[i];
        // No growth or no liquidity earns nothing: the product is 0.
        U128 fees = 0;
        // Only the low 128 bits of the `mul_shift_128` result are kept as the token's fees.
        if (!growth.is_zero() && current.liquidity != 0) fees = low_u128(mul_shift_128(growth, current.liquidity));
        tokens_owed[i] += fees;
        // `earned` gets the fees of this call only, not the new owed total.
        if (earned) (*earned)[i] = fees;
    }
    return tokens_owed;
}

const Position* Positions::get(const Positions& positions, const std::optional<EthAddr>& owner,
                               const TickRange& range) {
    // With no owner there is nothing to look up, so the result is null.
    if (!owner) return nullptr;
    auto by_owner = positions.map.find(*owner);
    if (by_owner == positions.map.end()) return nullptr;
    auto it = by_owner->second.find(range);
    // The returned pointer points into the map and is valid only until the positions change.
    return it == by_owner->second.end() ? nullptr : &it->second;
}

std::optional<PositionHandle> Positions::get_mut(Revertible<Positions>& positions,
                                                 const std::optional<EthAddr>& owner, const TickRange& range) {
    if (!owner) return std::nullopt;
    // This lookup never inserts, so a missing owner or range returns empty and records nothing.
    auto by_owner = positions.map().get_mut(*owner);
    if (!by_owner) return std::nullopt;
    auto position = by_owner->get_mut(range);
    if (!position) return std::nullopt;
    // The handle carries the owner and the range along with the mutable position, so later writes
    // are recorded in the nested map.
    return std::optional<PositionHandle>(std::in_place, *owner, range, std::move(*position));
}

std::optional<PositionHandle> Positions::get_or_insert(Revertible<Positions>& positions,
                                                       const std::optional<EthAddr>& owner, const TickRange& range) {
    if (!owner) return std::nullopt;
    auto owners = positions.map();
    auto by_owner = owners.get_mut(*owner);
    if (!by_owner) {
        // An empty map is inserted for a new owner, which is a recorded change, and then looked up
        // again to get its mutable handle.
        owners.insert(*owner, OwnerPositions{});
        by_owner = owners.get_mut(*owner);
    }
    auto position = by_owner->get_mut(range);
    if (!position) {
        // A new position starts at zero. With zero liquidity, the first `update` earns no fees
        // whatever the growth.
        by_owner->insert(range, Position{});
        position = by_owner->get_mut(range);
    }
    return std::optional<PositionHandle>(std::in_place, *owner, range, std::move(*position));
}

// ---- persisted form ------------------------------------------------------------------------

Value tick_range_form(const TickRange& range) {
    Value out = Value::map();
    // Ticks are widened to 64 bits for `signed_form`.
    out.insert("lower", signed_form(std::int64_t{range.lower}));
    out.insert("upper", signed_form(std::int64_t{range.upper}));
    return out;
}

TickRange read_tick_range_form(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    TickRange range;
    RecordReader(node, "struct TickRange")
        .field("lower", [&](const Value& v) { range.lower = static_cast<I24>(read_signed_form(v, 24)); }, required)
        .field("upper", [&](const Value& v) { range.upper = static_cast<I24>(read_signed_form(v, 24)); }, required)
        .read();
    return range;
}

Value Position::to_value() const {
    Value out = Value::map();
    out.insert("liquidity", unsigned_form(liquidity));
    // Both pairs are written as two-element sequences with token0 first.
    out.insert("fee_growth_inside_last_x128",
               pair_form(fee_growth_inside_last_x128, [](const U256& v) { return unsigned_form(v); }));
    out.insert("tokens_owed", pair_form(tokens_owed, [](U128 v) { return unsigned_form(v); }));
    return out;
}

Position Position::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    Position p;
    RecordReader(node, "struct Position")
        .field("liquidity", [&](const Value& v) { p.liquidity = read_u128_form(v); }, required)
        .field("fee_growth_inside_last_x128",
               [&](const Value& v) { p.fee_growth_inside_last_x128 = read_pair_form<U256>(v, read_u256_form); },
               required)
        .field("tokens_owed", [&](const Value& v) { p.tokens_owed = read_pair_form<U128>(v, read_u128_form); },
               required)
        .read();
    return p;
}

std::string Position::debug_text() const {
    return fmt::format("Position {{ liquidity: {}, fee_growth_inside_last_x128: {}, tokens_owed: {} }}",
                       decimal_text(liquidity),
                       pair_text(fee_growth_inside_last_x128, [](const U256& v) { return decimal_text(v); }),
                       pair_text(tokens_owed, [](U128 v) { return decimal_text(v); }));
}

namespace {
// Owners are sorted by address so that the persisted form and the debug text have a fixed order.
std::vector<const std::pair<const EthAddr, OwnerPositions>*> by_address(const Positions& positions) {
    std::vector<const std::pair<const EthAddr, OwnerPositions>*> entries;
    entries.reserve(positions.map.size());
    for (const auto& entry : positions.map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}
}  // namespace

Value Positions::to_value() const {
    Value out = Value::map();
    for (const auto* owner : by_address(*this)) {
        // Each owner's key is its address form, and its value maps each range to that position's
        // record.
        out.insert(types::to_value(owner->first),
                   range_map_form(owner->second, [](const Position& p) { return p.to_value(); }));
    }
    return out;
}

Positions Positions::from_value(const Value& node) {
    Positions positions;
    for (const record::MapEntry& entry : record::read_map(node)) {
        // If an owner key appears twice, the later entry replaces the earlier one.
        const auto owner = record::decode<EthAddr>(entry.key);
        positions.map.insert_or_assign(
            owner, read_range_map_form<OwnerPositions>(entry.value, [](const Value& v) { return record::decode<Position>(v); }));
    }
    return positions;
}

std::string Positions::debug_text() const {
    std::string out = "Positions({";
    bool first_owner = true;
    for (const auto* owner : by_address(*this)) {
        out += fmt::format("{}{}: {{", first_owner ? "" : ", ", owner->first.debug());
        first_owner = false;
        std::vector<const std::pair<const TickRange, Position>*> ranges;
        for (const auto& entry : owner->second) ranges.push_back(&entry);
        // Ranges are sorted by `TickRange`'s default ordering, by lower tick and then by upper
        // tick.
        std::sort(ranges.begin(), ranges.end(), [](auto* a, auto* b) { return a->first < b->first; });
        bool first = true;
        for (const auto* entry : ranges) {
            out += fmt::format("{}{}: {}", first ? "" : ", ", entry->first.debug_text(), entry->second.debug_text());
            first = false;
        }
        // Each owner's range list is closed before the next owner starts.
        out += "}";
    }
    return out + "})";
}

}  // namespace kelvara::univ3
