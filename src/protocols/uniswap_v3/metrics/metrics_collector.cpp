// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the nested map changes that
// the revertible recorders hand on (std::variant holding std::optional of a map); the code paths
// are sound, and the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "protocols/uniswap_v3/metrics/metrics_collector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "protocols/uniswap_v3/records/positions.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_types/forms.hpp"
#include "support/invariant.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;

// ---- construction --------------------------------------------------------------------------

const Pair<TokenSymbol>& UniswapV3MetricsCollector::unnamed_tokens() {
    static const Pair<TokenSymbol> tokens{TokenSymbol::known("token0"), TokenSymbol::known("token1")};
    return tokens;
}

// Builds every field from the pool's state at block `block`; positions, labels, totals and the LVR
// log keep their defaults, so the log starts empty at base 0.
UniswapV3MetricsCollector UniswapV3MetricsCollector::create(SharedText id, Pair<TokenSymbol> tokens,
                                                            Pair<std::uint8_t> decimals, U24 fee, I24 tick_spacing,
                                                            I24 tick, U128 liquidity, const U160& sqrt_price_x96,
                                                            const std::map<I24, I128>& ticks_liquidity_net,
                                                            BlockNumber block) {
    UniswapV3MetricsCollector c;
    c.id = std::move(id);
    c.fee = fee;
    c.tick_spacing = tick_spacing;
    c.tokens = std::move(tokens);
    c.token_decimals = decimals;
    c.last_tick = tick;
    c.last_liquidity = liquidity;
    c.last_sqrt_price_x96 = sqrt_price_x96;
    // The map iterates in key order, so each net liquidity is wrapped and stored under the same
    // tick.
    for (const auto& [t, net] : ticks_liquidity_net) c.ticks_liquidity_net.emplace(t, NetLiquidity{net});
    // The decimal price is derived once from the square-root price and both decimals, and reused
    // for the two price fields below.
    const double price = decimal_price(sqrt_price_x96, decimals.token0, decimals.token1);
    // Both prices are the creation price, so the first block's squared return is measured against
    // it; the variance rate starts at zero, so LVR accrues only once a price change has been
    // folded in.
    c.lvr = ProtocolLvr{block, price, price, 0.0, 0.0};
    return c;
}

// ---- loss-versus-rebalancing over the positions ----------------------------------------------

namespace {

// The position's LVR after the logged passes it has not applied. The position's liquidity has not
// changed since it last applied a pass (every change brings it up to date first), and a pass folded
// into the entry it applied last (a later action of the same block, `revision` moved on) only set
// the active liquidity again, from that entry's tick.
PositionLvr replay_lvr(const LvrLog& log, const TickRange& range, const PositionMetrics& metrics, double scale) {
    // Starts from the stored accumulator and replays passes `step`..`end`-1. For example, with
    // base 10, three entries (passes 10, 11, 12) and a position at step 11, it re-reads the tick
    // of entry 0 if that entry was folded since, then applies passes 11 and 12, ending at step 13.
    PositionLvr out = metrics.lvr;
    const std::uint64_t end = log.end();
    // Trimming keeps the last applied pass, so a valid step is never below `base`; a step past
    // `end` would index beyond the log.
    if (out.step < log.base || out.step > end) invariant_failure("a position's LVR is outside the collector's log");
    // In range, the position's liquidity is converted to a double and scaled by the tokens'
    // decimals; out of range it contributes nothing.
    auto active_at = [&](I24 tick) { return tick_in_range(range, tick) ? u128_to_f64(metrics.liquidity) * scale : 0.0; };
    if (out.step > log.base) {
        const LvrStep& applied = log.steps[out.step - 1 - log.base];
        // A revision mismatch means later actions of the same block moved that entry's tick after
        // the position applied it.
        if (applied.revision != out.revision) out.active_liquidity = active_at(applied.tick);
    }
    for (std::uint64_t i = out.step; i < end; ++i) {
        const LvrStep& pass = log.steps[i - log.base];
        // Charging comes before the liquidity is reset, so the time up to this pass's block is
        // charged with the liquidity held before it.
        if (pass.charge) out.charge_factor(pass.factor);
        out.active_liquidity = active_at(pass.tick);
    }
    out.step = end;
    // Records the last entry's revision so that `behind` detects later folds into it; an empty log
    // has no revision and gives 0.
    out.revision = log.steps.empty() ? 0 : log.steps.back().revision;
    return out;
}

// Whether the position has passes to apply.
bool behind(const LvrLog& log, const PositionLvr& lvr) {
    // Different steps mean unapplied entries. Equal steps above `base` imply a non-empty log, so
    // `back()` is valid, and only a fold since then makes the position behind.
    if (lvr.step != log.end()) return true;
    return lvr.step > log.base && log.steps.back().revision != lvr.revision;
}

// Drops the passes every position has applied, keeping the last of them (a position reads the tick
// of the pass it applied last). Tried when the log has grown to `trim_at`, which then becomes twice
// the remaining length, and at least the number of positions, so the scan costs O(1) per pass.
void trim_lvr_log(UniswapV3MetricsCollector::Handle& collector) {
    // For example, with base 0, 64 entries and positions at steps 40 and 60, the earliest needed
    // pass is 39, so entries 39..63 are kept and base becomes 39.
    const LvrLog& log = collector->lvr_log;
    // Below the threshold, the positions are not scanned at all.
    if (log.steps.size() < log.trim_at) return;
    std::uint64_t first_needed = log.end();
    std::uint64_t count = 0;
    for (const auto& [owner, ranges] : collector->positions) {
        for (const auto& [range, metrics] : ranges) {
            // Step 0 has applied nothing, so everything is kept. Otherwise the entry before `step`
            // stays, because `replay_lvr` re-reads its tick.
            first_needed = std::min(first_needed, metrics.lvr.step == 0 ? 0 : metrics.lvr.step - 1);
            ++count;
        }
    }
    auto handle = collector.lvr_log();
    // Nothing is dropped unless the earliest needed pass lies past the current base.
    if (first_needed > log.base) {
        const auto from = static_cast<std::ptrdiff_t>(first_needed - log.base);
        handle.set_steps(revertible::RevertibleVec<LvrStep>(log.steps.begin() + from, log.steps.end()));
        handle.set_base(first_needed);
    }
    // The floor of 64 keeps small logs from being scanned after every pass.
    handle.set_trim_at(std::max<std::uint64_t>({64, 2 * log.steps.size(), count}));
}

}  // namespace

// Records a pass instead of touching every position; positions pick it up in `replay_lvr` when
// they are next changed, read or written.
void UniswapV3MetricsCollector::update_positions_lvr(Handle& collector, const ProtocolLvr& pool_lvr,
                                                     const spot::SimulationTimeView& time, BlockNumber block,
                                                     I24 tick) {
    // A pass over no positions changes nothing; a position made later starts at the log's end.
    if (collector->positions.empty()) return;
    const LvrLog& log = collector->lvr_log;
    // The first action after the pool's last step logs a charging entry.
    if (block != pool_lvr.last_block) {
        // Every position is charged the same variance since the pool's last step (`PositionLvr::update`).
        const double variance =
            pool_lvr.integrated_variance(time, BlockNumber{block.value == 0 ? 0 : block.value - 1});
        // The factor is formed once from the pool's price at its last step, so every position's
        // charge has the bits `PositionLvr::charge` would give.
        collector.lvr_log().steps().push(LvrStep{std::sqrt(pool_lvr.last_price) * variance, tick, 0, true});
        // Trimming is tried only when a new entry is pushed, since folds do not lengthen the log.
        trim_lvr_log(collector);
        return;
    }
    // Within the block the pass only sets the active liquidity again.
    if (log.steps.empty()) {
        // The first entry of a log in the pool's current block only sets the active liquidity and
        // charges nothing.
        collector.lvr_log().steps().push(LvrStep{0.0, tick, 0, false});
        return;
    }
    // The last entry is copied, changed and written back through the handle, so the fold is a
    // recorded change.
    LvrStep last = log.steps.back();
    // An unchanged tick leaves the revision alone, so no position falls behind.
    if (last.tick == tick) return;
    last.tick = tick;
    // The new revision makes positions that already applied this entry re-read its tick.
    ++last.revision;
    collector.lvr_log().steps().get_mut(log.steps.size() - 1)->set(last);
}

// Relaxed ordering is enough because callers need only distinct values, and `fetch_add` returns
// the value before the increment, so the first id is 1.
std::uint64_t TouchCacheId::fresh() noexcept {
    // Never 0, the value of a mark that keeps nothing.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Returns the accumulator as it would be after replay without storing it, so const readers such as
// equality, writing and debug text see current values.
PositionLvr UniswapV3MetricsCollector::caught_up_lvr(const TickRange& range, const PositionMetrics& metrics) const {
    if (!behind(lvr_log, metrics.lvr)) return metrics.lvr;
    return replay_lvr(lvr_log, range, metrics, liquidity_scale(token_decimals));
}

// A missing position, or one already up to date, is left untouched, so no change is recorded.
void UniswapV3MetricsCollector::catch_up_lvr(Handle& collector, const EthAddr& owner, const TickRange& range) {
    const UniswapV3MetricsCollector& c = collector.get();
    auto by_owner = c.positions.find(owner);
    if (by_owner == c.positions.end()) return;
    auto entry = by_owner->second.find(range);
    if (entry == by_owner->second.end() || !behind(c.lvr_log, entry->second.lvr)) return;
    PositionLvr current = replay_lvr(c.lvr_log, range, entry->second, liquidity_scale(c.token_decimals));
    collector.positions().get_mut(owner)->get_mut(range)->set_lvr(current);
}

// Used after a position's liquidity has changed during a pass; `log_end` is the log's end before
// that pass, and comparing it tells whether the pass pushed an entry.
void UniswapV3MetricsCollector::settle_lvr(Handle& collector, const EthAddr& owner, const TickRange& range,
                                           std::uint64_t log_end) {
    const UniswapV3MetricsCollector& c = collector.get();
    const PositionMetrics& metrics = c.positions.at(owner).at(range);
    const LvrLog& log = c.lvr_log;
    PositionLvr current = metrics.lvr;
    // The log grew, so the new entry is replayed with the liquidity the position has now.
    if (log.end() != log_end) {
        // The pass was logged as a new entry, which the position has not applied yet.
        current = replay_lvr(log, range, metrics, liquidity_scale(c.token_decimals));
    } else if (!log.steps.empty()) {
        // The pass was folded into the entry the position applied last, or changed nothing for the
        // positions it did not change: the active liquidity is set again with the new liquidity.
        const LvrStep& last = log.steps.back();
        // The active liquidity is recomputed from the last entry's tick with the new liquidity;
        // the accumulated LVR is untouched because no charge was logged.
        current.active_liquidity =
            tick_in_range(range, last.tick) ? u128_to_f64(metrics.liquidity) * liquidity_scale(c.token_decimals) : 0.0;
        current.revision = last.revision;
    }
    // Writing only on a bit difference avoids recording a change that does nothing.
    if (!current.same_bits(metrics.lvr)) collector.positions().get_mut(owner)->get_mut(range)->set_lvr(current);
}

// Gives the position's LVR as of block `block`, including the time the log has not yet charged.
double position_lvr_at(const UniswapV3MetricsCollector& collector, const TickRange& range,
                       const PositionMetrics& position, const spot::SimulationTimeView& time, BlockNumber block) {
    // The pool's integrated variance up to `block` is passed on to `position_lvr_with_variance`.
    return position_lvr_with_variance(collector, range, position, collector.lvr.integrated_variance(time, block));
}

// Callers valuing many positions at one block can form the variance once and pass it here.
double position_lvr_with_variance(const UniswapV3MetricsCollector& collector, const TickRange& range,
                                  const PositionMetrics& position, double integrated_variance) {
    const PositionLvr lvr = collector.caught_up_lvr(range, position);
    // The formula matches `PositionLvr::charge`, applied to the caught-up accumulator without
    // storing it.
    return std::sqrt(collector.lvr.last_price) * integrated_variance * lvr.active_liquidity * kLvrRateFactor + lvr.lvr;
}

// ---- equality ------------------------------------------------------------------------------

bool UniswapV3MetricsCollector::operator==(const UniswapV3MetricsCollector& o) const {
    // Floats are compared with `same_f64`, and the LVR log is left out: collectors at different
    // points of replay compare equal when their caught-up values match.
    if (!(id == o.id && fee == o.fee && tick_spacing == o.tick_spacing && tokens == o.tokens &&
          token_decimals == o.token_decimals && last_tick == o.last_tick && last_liquidity == o.last_liquidity &&
          last_sqrt_price_x96 == o.last_sqrt_price_x96 && ticks_liquidity_net == o.ticks_liquidity_net &&
          same_f64(total_volume, o.total_volume) && same_f64(total_fee, o.total_fee) && lvr == o.lvr &&
          labeled_positions == o.labeled_positions && positions.size() == o.positions.size())) {
        return false;
    }
    for (const auto& [owner, ranges] : positions) {
        auto other = o.positions.find(owner);
        if (other == o.positions.end() || other->second.size() != ranges.size()) return false;
        for (const auto& [range, metrics] : ranges) {
            auto theirs = other->second.find(range);
            // Each side's position LVR is caught up against its own log before the values are
            // compared.
            if (theirs == other->second.end() || !metrics.equal_except_lvr(theirs->second) ||
                !(caught_up_lvr(range, metrics) == o.caught_up_lvr(range, theirs->second))) {
                return false;
            }
        }
    }
    return true;
}

// ---- persisted form ------------------------------------------------------------------------

namespace {

// Sorted pointers make the written and shown order follow the keys, whatever order the map
// iterates in. The pointers are valid only while the map is unchanged.
template <class Map>
std::vector<const typename Map::value_type*> entries_by_key(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

// The tokens are read as a sequence of exactly two elements, in order token0 then token1.
Pair<TokenSymbol> read_tokens(const Value& node) {
    record::read_seq(node, "tuple struct Pair");
    record::SeqReader seq(node, "tuple struct Pair with 2 elements", 2);
    auto token0 = record::decode<TokenSymbol>(seq.next());
    auto token1 = record::decode<TokenSymbol>(seq.next());
    seq.finish();
    return {std::move(token0), std::move(token1)};
}

}  // namespace

// The log is not written. Positions are written caught up, so a read collector holds no pending
// passes.
Value UniswapV3MetricsCollector::to_value() const {
    Value out = Value::map();
    out.insert("id", Value::string(id.str()));
    out.insert("fee", unsigned_form(std::uint64_t{fee}));
    out.insert("tick_spacing", signed_form(std::int64_t{tick_spacing}));
    out.insert("tokens", pair_form(tokens, [](const TokenSymbol& t) { return types::to_value(t); }));
    out.insert("token_decimals", pair_form(token_decimals, [](std::uint8_t d) { return Value::integer(d); }));
    out.insert("last_tick", signed_form(std::int64_t{last_tick}));
    out.insert("last_liquidity", unsigned_form(last_liquidity));
    out.insert("last_sqrt_price_x96", unsigned_form(last_sqrt_price_x96));
    Value nets = Value::map();
    // Tick keys are written as decimal text, and `from_value` reads them back with
    // `read_signed_form`.
    for (const auto& [tick, net] : ticks_liquidity_net) nets.insert(fmt::format("{}", tick), signed_form(net.value));
    out.insert("ticks_liquidity_net", std::move(nets));
    out.insert("total_volume", pair_form(total_volume, f64_form));
    out.insert("total_fee", pair_form(total_fee, f64_form));
    out.insert("lvr", lvr.to_value());
    Value owners = Value::map();
    for (const auto* owner : entries_by_key(positions)) {
        owners.insert(types::to_value(owner->first), range_map_form(owner->second, [&](const TickRange& range,
                                                                                      const PositionMetrics& m) {
                          // Each position is written with the LVR it would have after replaying
                          // the log.
                          return m.to_value(caught_up_lvr(range, m));
                      }));
    }
    out.insert("positions", std::move(owners));
    Value labels = Value::map();
    for (const auto* owner : entries_by_key(labeled_positions)) {
        Value inner = Value::map();
        for (const auto* label : entries_by_key(owner->second)) {
            inner.insert(label->first.str(), tick_range_form(label->second));
        }
        labels.insert(types::to_value(owner->first), std::move(inner));
    }
    out.insert("labeled_positions", std::move(labels));
    return out;
}

// Every field is required, and a missing one is reported by the reader. The LVR log starts empty,
// which fits positions read as already up to date.
UniswapV3MetricsCollector UniswapV3MetricsCollector::from_value(const Value& node) {
    constexpr auto required = RecordReader::Presence::Required;
    UniswapV3MetricsCollector c;
    RecordReader(node, "struct UniswapV3MetricsCollector")
        .field("id", [&](const Value& v) { c.id = record::decode<SharedText>(v); }, required)
        .field("fee", [&](const Value& v) { c.fee = static_cast<U24>(read_unsigned_form(v, 3)); }, required)
        .field("tick_spacing", [&](const Value& v) { c.tick_spacing = static_cast<I24>(read_signed_form(v, 24)); },
               required)
        .field("tokens", [&](const Value& v) { c.tokens = read_tokens(v); }, required)
        .field("token_decimals",
               [&](const Value& v) {
                   c.token_decimals = read_pair_form<std::uint8_t>(
                       v, [](const Value& d) { return record::decode<std::uint8_t>(d); });
               },
               required)
        .field("last_tick", [&](const Value& v) { c.last_tick = static_cast<I24>(read_signed_form(v, 24)); }, required)
        .field("last_liquidity", [&](const Value& v) { c.last_liquidity = read_u128_form(v); }, required)
        .field("last_sqrt_price_x96", [&](const Value& v) { c.last_sqrt_price_x96 = read_u160_form(v); }, required)
        .field("ticks_liquidity_net",
               [&](const Value& v) {
                   for (const record::MapEntry& entry : record::read_map(v)) {
                       const auto tick = static_cast<I24>(read_signed_form(entry.key, 24));
                       // `insert_or_assign` means a repeated tick keeps the last value read.
                       c.ticks_liquidity_net.insert_or_assign(tick, NetLiquidity{read_i128_form(entry.value)});
                   }
               },
               required)
        .field("total_volume", [&](const Value& v) { c.total_volume = read_pair_form<double>(v, read_f64_form); },
               required)
        .field("total_fee", [&](const Value& v) { c.total_fee = read_pair_form<double>(v, read_f64_form); }, required)
        .field("lvr", [&](const Value& v) { c.lvr = record::decode<ProtocolLvr>(v); }, required)
        .field("positions",
               [&](const Value& v) {
                   for (const record::MapEntry& entry : record::read_map(v)) {
                       // A repeated owner also keeps its last entry.
                       c.positions.insert_or_assign(
                           record::decode<EthAddr>(entry.key),
                           read_range_map_form<PositionMetricsByRange>(
                               entry.value, [](const Value& m) { return record::decode<PositionMetrics>(m); }));
                   }
               },
               required)
        .field("labeled_positions",
               [&](const Value& v) {
                   for (const record::MapEntry& entry : record::read_map(v)) {
                       LabeledRanges labels;
                       for (const record::MapEntry& label : record::read_map(entry.value)) {
                           labels.insert_or_assign(record::decode<SharedText>(label.key),
                                                   read_tick_range_form(label.value));
                       }
                       c.labeled_positions.insert_or_assign(record::decode<EthAddr>(entry.key), std::move(labels));
                   }
               },
               required)
        .read();
    return c;
}

std::string UniswapV3MetricsCollector::debug_text() const {
    std::string nets = "{";
    for (const auto& [tick, net] : ticks_liquidity_net) {
        // Size 1 means only the opening brace has been written, so the first entry gets no
        // separator.
        nets += fmt::format("{}{}: {}", nets.size() == 1 ? "" : ", ", tick, decimal_text(net.value));
    }
    nets += "}";
    std::string owners = "{";
    for (const auto* owner : entries_by_key(positions)) {
        owners += fmt::format("{}{}: {{", owners.size() == 1 ? "" : ", ", owner->first.debug());
        bool first = true;
        for (const auto* entry : entries_by_key(owner->second)) {
            owners += fmt::format("{}{}: {}", first ? "" : ", ", entry->first.debug_text(),
                                  entry->second.debug_text(caught_up_lvr(entry->first, entry->second)));
            first = false;
        }
        owners += "}";
    }
    owners += "}";
    std::string labels = "{";
    for (const auto* owner : entries_by_key(labeled_positions)) {
        labels += fmt::format("{}{}: {{", labels.size() == 1 ? "" : ", ", owner->first.debug());
        bool first = true;
        for (const auto* entry : entries_by_key(owner->second)) {
            // Labels are quoted, and both owners and labels are shown in key order.
            labels += fmt::format("{}{}: {}", first ? "" : ", ", record::debug_quote(entry->first.view()),
                                  entry->second.debug_text());
            first = false;
        }
        labels += "}";
    }
    labels += "}";
    return fmt::format(
        "UniswapV3MetricsCollector {{ id: {}, fee: {}, tick_spacing: {}, tokens: {}, token_decimals: {}, "
        "last_tick: {}, last_liquidity: {}, last_sqrt_price_x96: {}, ticks_liquidity_net: {}, total_volume: {}, "
        "total_fee: {}, lvr: {}, positions: {}, labeled_positions: {} }}",
        record::debug_quote(id.view()), fee, tick_spacing,
        pair_text(tokens, [](const TokenSymbol& t) { return t.debug(); }),
        pair_text(token_decimals, [](std::uint8_t d) { return std::to_string(d); }), last_tick,
        decimal_text(last_liquidity), decimal_text(last_sqrt_price_x96), nets, f64_pair_text(total_volume),
        f64_pair_text(total_fee), lvr.debug_text(), owners, labels);
}

}  // namespace kelvara::univ3
