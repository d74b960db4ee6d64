/*
 * Tracks the pool's loss-versus-rebalancing. lvr_time_step keeps an exponentially decayed variance
 * rate per year, built from each block's squared price return. integrated_variance projects that
 * rate forward block by block, weighting each block by its wall-clock length in years.
 * PositionLvr::update charges a position that integral times its active liquidity before storing
 * the new liquidity. The record functions read and write the listed fields, and debug_text formats
 * them.
 */
#include "protocols/uniswap_v3/impl/native/metrics/lvr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "protocols/uniswap_v3/impl/native/metrics/float_price.hpp"
#include "protocols/uniswap_v3/impl/native/metrics/metrics_forms.hpp"
#include "record/decode.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;

namespace {

constexpr std::uint64_t kLastBlock = std::numeric_limits<std::uint64_t>::max();

// Saturates at the largest block number instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kLastBlock - a ? kLastBlock : a + b; }
std::uint64_t abs_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The length in years of the step between two block times, in whole seconds of each.
double years_between(UtcTime from, UtcTime to) {
    const std::int64_t a = spot::unix_seconds(from);
    const std::int64_t b = spot::unix_seconds(to);
    // Subtracting in unsigned arithmetic gives the exact distance without risking signed overflow.
    const std::uint64_t seconds = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                        : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return static_cast<double>(seconds) / kSecondsPerYear;
}

}  // namespace

// ---- pool step -----------------------------------------------------------------------------

void lvr_time_step(ProtocolLvr& lvr, const spot::SimulationTimeView& time, BlockNumber block, double price) {
    const std::uint64_t b = block.value;
    const UtcTime now = time.time_at(b);
    // Block 0 uses itself as the previous block, so its step has zero length.
    const UtcTime prev = time.time_at(b == 0 ? 0 : b - 1);
    const double years = years_between(prev, now);

    double base = 0.0;
    // A repeat update in the same block measures its return from the price before that block, not
    // from the earlier update within it.
    if (block == lvr.last_block) {
        base = lvr.last_price_before;
    } else {
        base = lvr.last_price;
        lvr.last_price_before = lvr.last_price;
        const std::uint64_t gap = abs_difference(b, lvr.last_block.value);
        // The gap as a 32-bit count; beyond that the decay is 0 in any case.
        const std::int64_t decay_blocks = static_cast<std::int64_t>(std::min<std::uint64_t>(gap, 0xffff'ffffULL)) - 1;
        lvr.volatility = (kLvrDecay * lvr.volatility + kLvrDecayComplement * lvr.current_vol_delta) *
                         powi(kLvrDecay, decay_blocks);
    }
    lvr.last_price = price;
    // A zero-length step records no variance rather than dividing by zero. For example, price 101
    // after base 100 gives r = 0.01 and a delta of 1e-4 / years.
    if (years > 0.0) {
        const double r = price / base - 1.0;
        lvr.current_vol_delta = r * r / years;
    } else {
        lvr.current_vol_delta = 0.0;
    }
    lvr.last_block = block;
}

// ---- integrated variance -------------------------------------------------------------------

double ProtocolLvr::integrated_variance(const spot::SimulationTimeView& time, BlockNumber target) const {
    const std::uint64_t n = abs_difference(target.value, last_block.value);
    double v = volatility;
    double sum = 0.0;
    UtcTime t_prev = time.time_at(last_block.value);
    for (std::uint64_t i = 0;; ++i) {
        v = v * kLvrDecay;
        // The pending delta enters only in the first round, matching how lvr_time_step folds it in
        // at the next block.
        if (i == 0) v = v + current_vol_delta * kLvrDecayComplement;
        // Saturating sums keep the block index from wrapping near the largest block number.
        const UtcTime t_next = time.time_at(saturating_add(last_block.value, saturating_add(i, 1)));
        // The variance rate σ² integrated over the block's duration.
        sum = sum + years_between(t_prev, t_next) * v;
        t_prev = t_next;
        // Once the decayed rate is exactly zero, or the sum NaN, further rounds change nothing.
        if (i == n || v == 0.0 || std::isnan(sum)) break;
    }
    return sum;
}

// ---- position pass -------------------------------------------------------------------------

void PositionLvr::update(const ProtocolLvr& pool, const spot::SimulationTimeView& time, BlockNumber block,
                         double active_liquidity_now) {
    if (block != pool.last_block) {
        // Charges the variance up to the previous block using the liquidity stored before this
        // call. The new liquidity is stored only afterward, so it applies to later charges.
        charge(pool, pool.integrated_variance(time, BlockNumber{block.value == 0 ? 0 : block.value - 1}));
    }
    active_liquidity = active_liquidity_now;
}

void PositionLvr::charge(const ProtocolLvr& pool, double integrated_variance) {
    // Adds sqrt(last_price)·variance·liquidity·kLvrRateFactor to the running total.
    lvr = std::sqrt(pool.last_price) * integrated_variance * active_liquidity * kLvrRateFactor + lvr;
}

// ---- records -------------------------------------------------------------------------------

bool ProtocolLvr::operator==(const ProtocolLvr& o) const {
    return last_block == o.last_block && same_f64(last_price, o.last_price) &&
           same_f64(last_price_before, o.last_price_before) && same_f64(current_vol_delta, o.current_vol_delta) &&
           same_f64(volatility, o.volatility);
}

Value ProtocolLvr::to_value() const {
    Value out = Value::map();
    out.insert("last_block", types::to_value(last_block));
    out.insert("last_price", f64_form(last_price));
    out.insert("last_price_before", f64_form(last_price_before));
    out.insert("current_vol_delta", f64_form(current_vol_delta));
    out.insert("volatility", f64_form(volatility));
    return out;
}

// Every field is required; a missing one fails the read.
ProtocolLvr ProtocolLvr::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    ProtocolLvr l;
    RecordReader(node, "struct ProtocolLvr")
        .field("last_block", [&](const Value& v) { l.last_block = record::decode<BlockNumber>(v); }, required)
        .field("last_price", [&](const Value& v) { l.last_price = read_f64_form(v); }, required)
        .field("last_price_before", [&](const Value& v) { l.last_price_before = read_f64_form(v); }, required)
        .field("current_vol_delta", [&](const Value& v) { l.current_vol_delta = read_f64_form(v); }, required)
        .field("volatility", [&](const Value& v) { l.volatility = read_f64_form(v); }, required)
        .read();
    return l;
}

std::string ProtocolLvr::debug_text() const {
    return fmt::format(
        "ProtocolLvr {{ last_block: {}, last_price: {}, last_price_before: {}, current_vol_delta: {}, "
        "volatility: {} }}",
        last_block.value, f64_text(last_price), f64_text(last_price_before), f64_text(current_vol_delta),
        f64_text(volatility));
}

bool PositionLvr::operator==(const PositionLvr& o) const {
    return same_f64(active_liquidity, o.active_liquidity) && same_f64(last_delta, o.last_delta) && same_f64(lvr, o.lvr);
}

namespace {
// Compares bit patterns, so NaNs with equal bits match and 0.0 differs from −0.0.
bool same_bits_f64(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
}  // namespace

bool PositionLvr::same_bits(const PositionLvr& o) const {
    // Unlike operator== and the record form, this also compares step and revision.
    return same_bits_f64(active_liquidity, o.active_liquidity) && same_bits_f64(last_delta, o.last_delta) &&
           same_bits_f64(lvr, o.lvr) && step == o.step && revision == o.revision;
}

bool LvrStep::operator==(const LvrStep& o) const {
    return same_bits_f64(factor, o.factor) && tick == o.tick && revision == o.revision && charge == o.charge;
}

// Writes only active_liquidity, last_delta and lvr.
Value PositionLvr::to_value() const {
    Value out = Value::map();
    out.insert("active_liquidity", f64_form(active_liquidity));
    out.insert("last_delta", f64_form(last_delta));
    out.insert("lvr", f64_form(lvr));
    return out;
}

PositionLvr PositionLvr::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    PositionLvr l;
    RecordReader(node, "struct PositionLvr")
        .field("active_liquidity", [&](const Value& v) { l.active_liquidity = read_f64_form(v); }, required)
        .field("last_delta", [&](const Value& v) { l.last_delta = read_f64_form(v); }, required)
        .field("lvr", [&](const Value& v) { l.lvr = read_f64_form(v); }, required)
        .read();
    return l;
}

std::string PositionLvr::debug_text() const {
    return fmt::format("PositionLvr {{ active_liquidity: {}, last_delta: {}, lvr: {} }}", f64_text(active_liquidity),
                       f64_text(last_delta), f64_text(lvr));
}

}  // namespace kelvara::univ3
