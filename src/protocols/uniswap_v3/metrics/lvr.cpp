#include "protocols/uniswap_v3/metrics/lvr.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "protocols/uniswap_v3/metrics/metrics_forms.hpp"
#include "record/decode.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;

namespace {

constexpr std::uint64_t kLastBlock = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kLastBlock - a ? kLastBlock : a + b; }
std::uint64_t abs_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The length in years of a step between two whole-second times.
double years_between_seconds(std::int64_t a, std::int64_t b) {
    const std::uint64_t seconds = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                        : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return static_cast<double>(seconds) / kSecondsPerYear;
}

// The length in years of the step between two block times, in whole seconds of each.
double years_between(UtcTime from, UtcTime to) {
    return years_between_seconds(spot::unix_seconds(from), spot::unix_seconds(to));
}

}  // namespace

// ---- pool step -----------------------------------------------------------------------------

void lvr_time_step(ProtocolLvr& lvr, const spot::SimulationTimeView& time, BlockNumber block, double price) {
    const std::uint64_t b = block.value;
    const UtcTime now = time.time_at(b);
    const UtcTime prev = time.time_at(b == 0 ? 0 : b - 1);
    const double years = years_between(prev, now);

    double base = 0.0;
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
    if (years > 0.0) {
        const double r = price / base - 1.0;
        lvr.current_vol_delta = r * r / years;
    } else {
        lvr.current_vol_delta = 0.0;
    }
    lvr.last_block = block;
}

// ---- integrated variance -------------------------------------------------------------------
//
// The sum is the one of the plain loop over the rounds i = 0 … n (n = |target − last_block|):
//
//     v = v × 0.94 (round 0: then + current_vol_delta × 0.06);  sum = sum + y_i × v
//
// where y_i is the duration in years of block last_block + i (to the next block, block numbers
// saturating). Every round that can change the sum is computed with exactly these operations in
// this order; the rounds are cut short where none of the remaining ones can, as follows.
//
// From round 1 on, v only decays: |v_i| = fl(|v_(i−1)| × 0.94) ≤ |v_(i−1)|, and every term y_i × v_i
// has the sign of v_0 (y_i ≥ 0), so the sum, started at +0, has it too and grows in magnitude;
// round to nearest is symmetric, so |fl(sum + t)| = fl(|sum| + |t|). Say after round j − 1 the
// durations of rounds j … n are at most Y (in years, formed as each y_i is) and v_(j−1) is finite.
// Rounding is monotone, so every later term has |t_i| = fl(y_i × |v_i|) ≤ B = fl(Y × |v_(j−1)|), and
//
//     |sum| ≤ fl(|sum| + |t_i|) ≤ fl(|sum| + B).
//
// If fl(|sum| + B) = |sum|, no later round changes the sum, and by induction it stays as it is to
// round n: the test is "the tail's largest term is below half an ulp of the sum" (or rounds to it
// on a tie) without having to name the ulp. It holds at 0 (B must then round to 0), for subnormal
// rates (the rate that stays at the fixed point fl(4e-323 × 0.94) = 4e-323, eight times the least
// subnormal, gives B = 0 for any step under about three weeks) and for an infinite sum (finite
// terms leave it infinite). A NaN rate or sum
// makes the test false; a NaN sum ends the loop as it did before (NaN stays NaN), and so does a
// zero rate (every later term is ±0, which leaves the sum). An infinite rate stays infinite: each
// later term is ±∞, or NaN for a step that takes no time, so the result is known once it is known
// whether such a step remains; it is then formed with the same operations (0 × ∞, or y × ∞).
//
// The durations come from the view's evenly spaced stretches: a stretch answers every block in it
// without a call, so a regular clock costs a few calls per variance whatever the gap. Y is the
// longest step among the remaining blocks, found by walking the stretches up to the target (at most
// `kLookAhead` of them); where the walk stops short, as in a list of irregular block times, Y is
// the clock's own bound on every step (`longest_step_seconds`), and without one the test waits
// until the rounds have passed the blocks walked. The rounds needed then depend only on how fast
// the terms fall below the sum's precision: with steps of one length, about 560 at the decay of
// 0.94 whatever the gap.
//
// A view that names its clock (`clock_identity`) has the progress of gaps of `kRememberFrom` blocks
// or more remembered per thread under (clock, last_block, the bits of both rates): another call for
// the same state, such as a failed attempt undone and tried again in the same block, or the next
// block's observation of an idle pool, answers from it or goes on from where it stopped. (Shorter
// gaps cost no more to count than to look up.)

namespace {

constexpr std::size_t kLookAhead = 16;

// How far the rounds have come: `rounds` rounds done (0 … rounds − 1), the rate and the sum after
// the last of them, the block it ends at (last_block + rounds, saturating), its whole seconds and
// the evenly spaced stretch that holds it. The sum is the result for every n from `settled_from`
// to `settled_to`.
struct VarianceProgress {
    spot::EvenBlocks run;
    std::uint64_t rounds = 0;
    double v = 0.0;
    double sum = 0.0;
    std::uint64_t block = 0;
    std::int64_t seconds = 0;
    std::uint64_t settled_from = 0;
    std::uint64_t settled_to = 0;
};

// The steps between blocks `from` and `to` (from ≤ to), starting with the stretch `run` that holds
// `from` (at `from_seconds`): the longest in seconds, whether one takes no time, and whether the
// walk reached `to` within `kLookAhead` further stretches (else `reached` is where it stopped).
struct StepBounds {
    std::uint64_t longest = 0;
    bool zero = false;
    bool complete = true;
    std::uint64_t reached = 0;
};

std::uint64_t magnitude(std::int64_t d) {
    return d < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
}
std::uint64_t seconds_apart(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

StepBounds step_bounds(const spot::SimulationTimeView& time, spot::EvenBlocks run, std::uint64_t from,
                       std::int64_t from_seconds, std::uint64_t to) {
    StepBounds out;
    std::uint64_t b = from;
    std::int64_t seconds = from_seconds;
    for (std::size_t looked = 0;;) {
        const std::uint64_t stop = std::min(run.last, to);
        if (stop > b) {
            const std::uint64_t step = magnitude(run.step_seconds);
            out.longest = std::max(out.longest, step);
            out.zero = out.zero || step == 0;
            b = stop;
            seconds = run.seconds_at(b);
        }
        if (b >= to) return out;
        if (++looked > kLookAhead) {
            out.complete = false;
            out.reached = b;
            return out;
        }
        run = time.even_blocks_from(b + 1);
        const std::uint64_t step = seconds_apart(run.first_seconds, seconds);
        out.longest = std::max(out.longest, step);
        out.zero = out.zero || step == 0;
        b = b + 1;
        seconds = run.first_seconds;
    }
}

// Round 0 from the pool's state.
VarianceProgress first_round(const ProtocolLvr& lvr, const spot::SimulationTimeView& time) {
    VarianceProgress p;
    spot::EvenBlocks& run = p.run;
    const std::uint64_t from = lvr.last_block.value;
    run = time.even_blocks_from(from);
    const std::int64_t from_seconds = run.first_seconds;
    p.block = saturating_add(from, 1);
    if (p.block > run.last) run = time.even_blocks_from(p.block);
    p.seconds = run.seconds_at(p.block);
    double v = lvr.volatility * kLvrDecay;
    v = v + lvr.current_vol_delta * kLvrDecayComplement;
    p.v = v;
    p.sum = 0.0 + years_between_seconds(from_seconds, p.seconds) * v;
    p.rounds = 1;
    // A zero rate or a NaN sum: no later round changes the sum.
    p.settled_to = v == 0.0 || std::isnan(p.sum) ? kLastBlock : 0;
    return p;
}

// Takes `p` on to round n (n ≥ p.rounds, or n settled) and gives the sum after it.
double advance(VarianceProgress& p, std::uint64_t n, const spot::SimulationTimeView& time) {
    if (n >= p.settled_from && n <= p.settled_to) return p.sum;
    // The stretch in a local of its own (so the rounds' loop keeps its values in registers), put
    // back into `p` on the way out.
    struct KeepRun {
        spot::EvenBlocks& kept;
        spot::EvenBlocks run;
        ~KeepRun() { kept = run; }
    } keep{p.run, p.run};
    spot::EvenBlocks& run = keep.run;
    std::uint64_t test_from = 0;  // the block from which the walk of the steps ahead is tried again
    // The clock's own bound on every step, if it has one (asked once the walk first stops short):
    // the test's bound where the walk stops short.
    std::optional<std::int64_t> clock_bound;
    bool asked = false;
    for (;;) {
        if (p.rounds > n) {
            p.settled_from = p.settled_to = p.rounds - 1;
            return p.sum;
        }
        const std::uint64_t left = n + 1 - p.rounds;  // rounds still to go, ≥ 1
        // The bound on the remaining rounds' durations; NaN (the test never passes) when unknown.
        double longest_years = std::numeric_limits<double>::quiet_NaN();
        if (clock_bound && std::isfinite(p.v)) longest_years = static_cast<double>(*clock_bound) / kSecondsPerYear;
        if (p.block >= test_from) {
            const std::uint64_t end = saturating_add(p.block, left);
            const StepBounds steps = step_bounds(time, run, p.block, p.seconds, end);
            if (!steps.complete) {
                test_from = steps.reached + 1;
                if (!asked) {
                    asked = true;
                    clock_bound = time.longest_step_seconds();
                    if (clock_bound && std::isfinite(p.v)) {
                        longest_years = static_cast<double>(*clock_bound) / kSecondsPerYear;
                    }
                }
                if (std::fabs(p.sum) + longest_years * std::fabs(p.v) == std::fabs(p.sum)) {
                    p.settled_from = p.rounds - 1;
                    p.settled_to = n;
                    return p.sum;
                }
            } else {
                // Rounds past the last block number all end there: they take no time.
                const bool zero = steps.zero || end - p.block < left;
                const double y = static_cast<double>(steps.longest) / kSecondsPerYear;
                if (std::isinf(p.v)) {
                    // Every remaining term is ±∞, or NaN (0 × ∞) for a step of no time.
                    return p.sum + (zero ? 0.0 : y) * (p.v * kLvrDecay);
                }
                if (std::isfinite(p.v)) {
                    longest_years = y;
                    if (std::fabs(p.sum) + longest_years * std::fabs(p.v) == std::fabs(p.sum)) {
                        p.settled_from = p.rounds - 1;
                        p.settled_to = n;
                        return p.sum;
                    }
                }
            }
        }
        if (p.block < run.last) {
            // The rounds inside this stretch, each of the same duration.
            const std::uint64_t k = std::min(run.last - p.block, left);
            const double y = years_between_seconds(run.seconds_at(p.block), run.seconds_at(p.block + 1));
            double v = p.v;
            double sum = p.sum;
            std::uint64_t i = 0;
            bool ended = false;
            bool settled = false;
            // Four rounds at a time: the tests may come a few rounds late, as rounds after a zero
            // rate or a NaN sum, or after the tail test passed, leave the sum as it is.
            const auto settles = [&] { return std::fabs(sum) + longest_years * std::fabs(v) == std::fabs(sum); };
            for (; i + 4 <= k; i += 4) {
                if (settles()) {
                    settled = true;
                    break;
                }
                v = v * kLvrDecay;
                sum = sum + y * v;
                v = v * kLvrDecay;
                sum = sum + y * v;
                v = v * kLvrDecay;
                sum = sum + y * v;
                v = v * kLvrDecay;
                sum = sum + y * v;
                if (v == 0.0 || std::isnan(sum)) {
                    i += 4;
                    ended = true;
                    break;
                }
            }
            for (; !settled && !ended && i < k; ++i) {
                if (settles()) {
                    settled = true;
                    break;
                }
                v = v * kLvrDecay;
                sum = sum + y * v;
                if (v == 0.0 || std::isnan(sum)) {
                    ++i;
                    ended = true;
                    break;
                }
            }
            p.rounds += i;
            p.block += i;
            p.seconds = run.seconds_at(p.block);
            p.v = v;
            p.sum = sum;
            if (ended || settled) {
                p.settled_from = p.rounds - 1;
                p.settled_to = ended ? kLastBlock : n;
                return sum;
            }
            continue;
        }
        // The next round steps into the next stretch, or stays at the last block number.
        std::int64_t next_seconds = p.seconds;
        if (p.block != kLastBlock) {
            run = time.even_blocks_from(p.block + 1);
            next_seconds = run.first_seconds;
        }
        const double v = p.v * kLvrDecay;
        const double sum = p.sum + years_between_seconds(p.seconds, next_seconds) * v;
        const bool at_last = p.block == kLastBlock;
        p.block = saturating_add(p.block, 1);
        p.seconds = next_seconds;
        p.rounds += 1;
        p.v = v;
        p.sum = sum;
        // At the last block number every later round is the same round of no time: it leaves
        // a finite rate's sum as it is, and a NaN sum stays NaN.
        if (v == 0.0 || std::isnan(sum) || at_last) {
            p.settled_from = p.rounds - 1;
            p.settled_to = kLastBlock;
            return sum;
        }
    }
}

struct VarianceMemo {
    std::uint64_t clock = 0;  // 0: empty
    std::uint64_t last_block = 0;
    std::uint64_t volatility = 0;
    std::uint64_t current_vol_delta = 0;
    VarianceProgress progress;
};

constexpr std::size_t kMemoSlots = 16;
constexpr std::uint64_t kRememberFrom = 32;  // gaps shorter than this are counted afresh

VarianceMemo& memo_slot(std::uint64_t clock, std::uint64_t last_block, std::uint64_t volatility,
                        std::uint64_t current_vol_delta) {
    thread_local std::array<VarianceMemo, kMemoSlots> memo{};
    std::uint64_t h = clock * 0x9e3779b97f4a7c15ULL ^ last_block;
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL ^ volatility ^ (current_vol_delta >> 7);
    h ^= h >> 32;
    return memo[h % kMemoSlots];
}

}  // namespace

double ProtocolLvr::integrated_variance(const spot::SimulationTimeView& time, BlockNumber target) const {
    const std::uint64_t n = abs_difference(target.value, last_block.value);
    const std::uint64_t clock = time.clock_identity();
    // Short gaps are not worth remembering.
    if (clock == 0 || n < kRememberFrom) {
        VarianceProgress p = first_round(*this, time);
        return advance(p, n, time);
    }
    const auto vol = std::bit_cast<std::uint64_t>(volatility);
    const auto delta = std::bit_cast<std::uint64_t>(current_vol_delta);
    VarianceMemo& m = memo_slot(clock, last_block.value, vol, delta);
    if (m.clock != clock || m.last_block != last_block.value || m.volatility != vol || m.current_vol_delta != delta) {
        m = VarianceMemo{clock, last_block.value, vol, delta, first_round(*this, time)};
    } else if (n < m.progress.settled_from) {
        // Behind the remembered rounds: count afresh and keep the rounds that went further.
        VarianceProgress p = first_round(*this, time);
        return advance(p, n, time);
    }
    return advance(m.progress, n, time);
}

// ---- position pass -------------------------------------------------------------------------

void PositionLvr::update(const ProtocolLvr& pool, const spot::SimulationTimeView& time, BlockNumber block,
                         double active_liquidity_now) {
    if (block != pool.last_block) {
        charge(pool, pool.integrated_variance(time, BlockNumber{block.value == 0 ? 0 : block.value - 1}));
    }
    active_liquidity = active_liquidity_now;
}

void PositionLvr::charge(const ProtocolLvr& pool, double integrated_variance) {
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
bool same_bits_f64(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
}  // namespace

bool PositionLvr::same_bits(const PositionLvr& o) const {
    return same_bits_f64(active_liquidity, o.active_liquidity) && same_bits_f64(last_delta, o.last_delta) &&
           same_bits_f64(lvr, o.lvr) && step == o.step && revision == o.revision;
}

bool LvrStep::operator==(const LvrStep& o) const {
    return same_bits_f64(factor, o.factor) && tick == o.tick && revision == o.revision && charge == o.charge;
}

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
