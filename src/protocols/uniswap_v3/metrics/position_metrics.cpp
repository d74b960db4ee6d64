/*
 * Builds and maintains the metrics of one liquidity position and converts them to and from record
 * values. create fixes the position's decimal-adjusted price range and its starting square-root
 * price. update_il_open_positions keeps a stack of liquidity tranches: each mint pushes one
 * tranche, and each burn consumes tranches newest first while adding their profit or loss in the
 * numeraire to abs_pl_num. to_value, from_value and debug_text cover the same fields in the same
 * order, but the LVR written out comes from the caller. Equality compares floats so that NaN
 * equals NaN.
 */
#include "protocols/uniswap_v3/metrics/position_metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "record/decode.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;

namespace {
// Returned when a burn removes more liquidity than the open tranches still hold.
const char* const kMissingTranche = "expected liquidity position but was missing";
}  // namespace

// ---- creation and tranches -------------------------------------------------------------------

PositionMetrics PositionMetrics::create(UtcTime time, const U160& sqrt_price_x96, const TickRange& range,
                                        std::uint8_t d0, std::uint8_t d1) {
    const int difference = static_cast<int>(d0) - static_cast<int>(d1);
    // Each range end is 1.0001 raised to its tick, then scaled by o, the factor from the decimals
    // difference d0 - d1. Tick 0 gives m = 1, so that end's price is o itself.
    const double m = std::pow(1.0001, static_cast<double>(range.lower));
    const double h = std::pow(1.0001, static_cast<double>(range.upper));
    const double o = powi(10.0, difference);
    PositionMetrics metrics;
    metrics.price_range = {m * o, h * o};
    // These roots become sa and sb in update_il_open_positions, which clamps prices into the range
    // with them.
    metrics.sqrt_price_range = {std::sqrt(m * o), std::sqrt(h * o)};
    metrics.initial_sqrt_price = decimal_sqrt_price(sqrt_price_x96, d0, d1);
    // The LVR clock of a new position starts at the time it was created.
    metrics.last_lvr_update = time;
    return metrics;
}

std::expected<void, DynError> PositionMetrics::update_il_open_positions(I128 liquidity_delta, std::uint8_t d0,
                                                                           std::uint8_t d1, double price,
                                                                           std::optional<double> numeraire_price) {
    if (liquidity_delta == 0) return {};
    if (liquidity_delta > 0) {
        // A mint opens a new tranche at the current price, on top of the stack.
        il_open_positions.push_back({price, static_cast<U128>(liquidity_delta)});
        return {};
    }
    // Negates through unsigned wraparound: a delta of -300 gives 300 to remove.
    U128 remaining = U128{0} - static_cast<U128>(liquidity_delta);
    // h is 10 to the power of minus half the decimals sum, which converts raw liquidity into
    // decimal units. For example, d0 = 6 and d1 = 18 give h = 1e-12.
    const double h = std::pow(10.0, -(static_cast<double>(d0) + static_cast<double>(d1)) * 0.5);
    const double sa = sqrt_price_range.token0;
    const double sb = sqrt_price_range.token1;
    const double a = price / sb + sa;
    // Value of one unit of tranche liquidity at the current price, against the tokens it held when
    // minted at a square-root price clamped into the range.
    auto value_at = [&](double w) { return (price / w + w) - a; };
    const double w_now = std::fmin(sb, std::fmax(sa, std::sqrt(price)));
    // Consumes tranches newest first. For example, with tranches of 100 then 50 and a burn of 80,
    // the 50 is popped, and 30 is then taken from the 100, leaving 70.
    while (remaining > 0) {
        if (il_open_positions.empty()) return std::unexpected(DynError(kMissingTranche));
        ImpermanentLossOpenPosition& tranche = il_open_positions.back();
        const U128 take = std::min(tranche.liquidity, remaining);
        remaining -= take;
        const double v = u128_to_f64(take) * h;
        const double w_tranche = std::fmin(sb, std::fmax(sa, std::sqrt(tranche.price)));
        // Current value minus the value of the tokens held at mint, converted into the numeraire.
        // Without a numeraire price the tranches are still consumed, but abs_pl_num stays
        // unchanged.
        if (numeraire_price) {
            abs_pl_num = (v * value_at(w_now) - v * value_at(w_tranche)) * *numeraire_price + abs_pl_num;
        }
        // A partial take shrinks the tranche and leaves it on the stack for the next burn.
        if (take < tranche.liquidity) {
            tranche.liquidity -= take;
        } else {
            il_open_positions.pop_back();
        }
    }
    return {};
}

// ---- records -------------------------------------------------------------------------------

Value ImpermanentLossOpenPosition::to_value() const {
    // A NaN price is written through f64_form, so it reads back as NaN.
    Value out = Value::map();
    out.insert("price", f64_form(price));
    out.insert("liquidity", unsigned_form(liquidity));
    return out;
}

ImpermanentLossOpenPosition ImpermanentLossOpenPosition::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    ImpermanentLossOpenPosition t;
    // Both fields are required, and a record missing either one fails in read().
    RecordReader(node, "struct ImpermanentLossOpenPosition")
        .field("price", [&](const Value& v) { t.price = read_f64_form(v); }, required)
        .field("liquidity", [&](const Value& v) { t.liquidity = read_u128_form(v); }, required)
        .read();
    return t;
}

std::string ImpermanentLossOpenPosition::debug_text() const {
    return fmt::format("ImpermanentLossOpenPosition {{ price: {}, liquidity: {} }}", f64_text(price),
                       decimal_text(liquidity));
}

// Full equality: all other fields, and also the stored LVR.
bool PositionMetrics::operator==(const PositionMetrics& o) const { return equal_except_lvr(o) && lvr == o.lvr; }

// Integer and text fields compare exactly, and float fields go through same_f64, so a NaN metric
// equals itself.
bool PositionMetrics::equal_except_lvr(const PositionMetrics& o) const {
    return label == o.label && tokens_owed == o.tokens_owed && fees_owed == o.fees_owed &&
           fee_growth_inside_last_x128 == o.fee_growth_inside_last_x128 && liquidity == o.liquidity &&
           tokens_collected == o.tokens_collected && fees_collected == o.fees_collected &&
           il_open_positions == o.il_open_positions && same_f64(abs_pl_num, o.abs_pl_num) &&
           same_f64(price_range, o.price_range) && same_f64(sqrt_price_range, o.sqrt_price_range) &&
           same_f64(initial_sqrt_price, o.initial_sqrt_price) &&
           same_f64(current_unscaled_lvr, o.current_unscaled_lvr) && last_lvr_update == o.last_lvr_update;
}

// The LVR written out is current_lvr from the caller, not the stored lvr field, while from_value
// reads the same key back into lvr.
Value PositionMetrics::to_value(const PositionLvr& current_lvr) const {
    auto u128 = [](U128 v) { return unsigned_form(v); };
    Value out = Value::map();
    // A missing label is written as null, which from_value reads back as no label.
    out.insert("label", label ? Value::string(label->str()) : Value::null());
    out.insert("tokens_owed", pair_form(tokens_owed, u128));
    out.insert("fees_owed", pair_form(fees_owed, u128));
    out.insert("fee_growth_inside_last_x128",
               pair_form(fee_growth_inside_last_x128, [](const U256& v) { return unsigned_form(v); }));
    out.insert("liquidity", unsigned_form(liquidity));
    out.insert("tokens_collected", pair_form(tokens_collected, u128));
    out.insert("fees_collected", pair_form(fees_collected, u128));
    Value tranches = Value::sequence();
    for (const auto& tranche : il_open_positions) tranches.push(tranche.to_value());
    out.insert("il_open_positions", std::move(tranches));
    out.insert("abs_pl_num", f64_form(abs_pl_num));
    out.insert("price_range", pair_form(price_range, f64_form));
    out.insert("sqrt_price_range", pair_form(sqrt_price_range, f64_form));
    out.insert("initial_sqrt_price", f64_form(initial_sqrt_price));
    out.insert("current_unscaled_lvr", f64_form(current_unscaled_lvr));
    out.insert("lvr", current_lvr.to_value());
    out.insert("last_lvr_update", utc_time_form(last_lvr_update));
    return out;
}

PositionMetrics PositionMetrics::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    auto u128_pair = [](const Value& v) { return read_pair_form<U128>(v, read_u128_form); };
    auto f64_pair = [](const Value& v) { return read_pair_form<double>(v, read_f64_form); };
    PositionMetrics m;
    RecordReader(node, "struct PositionMetrics")
        .field("label",
               [&](const Value& v) {
                   // The label is the only optional field, and either a null or an absent key
                   // leaves it empty.
                   m.label = v.is_null() ? std::nullopt : std::optional<SharedText>(record::decode<SharedText>(v));
               },
               RecordReader::Presence::Optional)
        .field("tokens_owed", [&](const Value& v) { m.tokens_owed = u128_pair(v); }, required)
        .field("fees_owed", [&](const Value& v) { m.fees_owed = u128_pair(v); }, required)
        .field("fee_growth_inside_last_x128",
               [&](const Value& v) { m.fee_growth_inside_last_x128 = read_pair_form<U256>(v, read_u256_form); },
               required)
        .field("liquidity", [&](const Value& v) { m.liquidity = read_u128_form(v); }, required)
        .field("tokens_collected", [&](const Value& v) { m.tokens_collected = u128_pair(v); }, required)
        .field("fees_collected", [&](const Value& v) { m.fees_collected = u128_pair(v); }, required)
        .field("il_open_positions",
               [&](const Value& v) {
                   // Tranches are appended in sequence order, so the last item is again the newest
                   // tranche that the next burn consumes first.
                   for (const Value& item : record::read_seq(v)) {
                       m.il_open_positions.push_back(record::decode<ImpermanentLossOpenPosition>(item));
                   }
               },
               required)
        .field("abs_pl_num", [&](const Value& v) { m.abs_pl_num = read_f64_form(v); }, required)
        .field("price_range", [&](const Value& v) { m.price_range = f64_pair(v); }, required)
        .field("sqrt_price_range", [&](const Value& v) { m.sqrt_price_range = f64_pair(v); }, required)
        .field("initial_sqrt_price", [&](const Value& v) { m.initial_sqrt_price = read_f64_form(v); }, required)
        .field("current_unscaled_lvr", [&](const Value& v) { m.current_unscaled_lvr = read_f64_form(v); }, required)
        .field("lvr", [&](const Value& v) { m.lvr = record::decode<PositionLvr>(v); }, required)
        .field("last_lvr_update", [&](const Value& v) { m.last_lvr_update = read_utc_time_form(v); }, required)
        .read();
    return m;
}

// The label is written as Some("...") or None, and the tranches as a bracketed list separated by
// commas.
std::string PositionMetrics::debug_text(const PositionLvr& current_lvr) const {
    auto u128 = [](U128 v) { return decimal_text(v); };
    std::string tranches = "[";
    for (std::size_t i = 0; i < il_open_positions.size(); ++i) {
        tranches += (i == 0 ? "" : ", ") + il_open_positions[i].debug_text();
    }
    tranches += "]";
    return fmt::format(
        "PositionMetrics {{ label: {}, tokens_owed: {}, fees_owed: {}, fee_growth_inside_last_x128: {}, liquidity: {}, "
        "tokens_collected: {}, fees_collected: {}, il_open_positions: {}, abs_pl_num: {}, price_range: {}, "
        "sqrt_price_range: {}, initial_sqrt_price: {}, current_unscaled_lvr: {}, lvr: {}, last_lvr_update: {} }}",
        label ? "Some(" + record::debug_quote(label->view()) + ")" : std::string("None"), pair_text(tokens_owed, u128),
        pair_text(fees_owed, u128),
        pair_text(fee_growth_inside_last_x128, [](const U256& v) { return decimal_text(v); }),
        decimal_text(liquidity), pair_text(tokens_collected, u128), pair_text(fees_collected, u128), tranches,
        f64_text(abs_pl_num), f64_pair_text(price_range), f64_pair_text(sqrt_price_range), f64_text(initial_sqrt_price),
        f64_text(current_unscaled_lvr), current_lvr.debug_text(), utc_time_form(last_lvr_update).as_string());
}

}  // namespace kelvara::univ3
