// GCC 12 reports -Wmaybe-uninitialized, wrongly, inside the moves of the nested map changes that
// the revertible recorders hand on (std::variant holding std::optional of a map); the code paths
// are sound, and the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "protocols/uniswap_v3/impl/native/metrics/metrics_collector.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "protocols/uniswap_v3/impl/native/int_form.hpp"
#include "protocols/uniswap_v3/impl/native/metrics/float_price.hpp"
#include "protocols/uniswap_v3/impl/native/positions.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::RecordReader;
using record::Value;

// ---- construction --------------------------------------------------------------------------

const Pair<TokenSymbol>& UniswapV3MetricsCollector::unnamed_tokens() {
    // Built once, on the first call, and the same pair is returned by reference on every later
    // call.
    static const Pair<TokenSymbol> tokens{TokenSymbol::known("token0"), TokenSymbol::known("token1")};
    return tokens;
}

// Starts the collector from the pool's state as it stands at `block`; volume, fees, positions and
// labels keep their default-constructed values, and the tick nets are copied one by one, each
// wrapped in NetLiquidity.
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
    for (const auto& [t, net] : ticks_liquidity_net) c.ticks_liquidity_net.emplace(t, NetLiquidity{net});
    // The decimal price comes from the raw sqrt price and both decimals. The LVR starts at `block`
    // with this price in both of its price slots and zero in the two remaining ones, so nothing is
    // accrued yet.
    const double price = decimal_price(sqrt_price_x96, decimals.token0, decimals.token1);
    c.lvr = ProtocolLvr{block, price, price, 0.0, 0.0};
    return c;
}

// ---- loss-versus-rebalancing over the positions ----------------------------------------------

void UniswapV3MetricsCollector::update_positions_lvr(Handle& collector, const ProtocolLvr& pool_lvr,
                                                     const spot::SimulationTimeView& time, BlockNumber block,
                                                     I24 tick) {
    const auto& decimals = collector->token_decimals;
    // Turns raw liquidity into decimal-adjusted units by multiplying by 10^(-(d0 + d1) / 2), the
    // square root of 10^-(d0 + d1), since liquidity scales as the square root of the product of
    // the two reserves; with 6 and 18 decimals the factor is 10^-12.
    const double scale =
        std::pow(10.0, (static_cast<double>(decimals.token0) + static_cast<double>(decimals.token1)) * -0.5);
    // The keys first: the passes below change the entries, never the set of keys.
    std::vector<std::pair<EthAddr, TickRange>> keys;
    for (const auto& [owner, ranges] : collector->positions) {
        for (const auto& entry : ranges) keys.emplace_back(owner, entry.first);
    }
    // With no positions there is nothing to charge, and no handle is opened on the positions.
    if (keys.empty()) return;
    // Every position is charged the same variance since the pool's last step (`PositionLvr::update`).
    std::optional<double> variance;
    // When the pool's LVR was last stepped at this same block, no variance is charged and only the
    // active liquidity is refreshed. Otherwise integrated_variance is taken at block - 1, with
    // block 0 staying 0: last_block 10 and block 15 integrate up to block 14.
    if (block != pool_lvr.last_block) {
        variance = pool_lvr.integrated_variance(time, BlockNumber{block.value == 0 ? 0 : block.value - 1});
    }
    auto positions = collector.positions();
    for (const auto& [owner, range] : keys) {
        // These lookups are not checked, because each key was read from this same map above and
        // this pass changes no keys.
        auto by_owner = positions.get_mut(owner);
        auto metrics = by_owner->get_mut(range);
        // The LVR is copied, charged and written back whole through set_lvr, so the change goes
        // through the handle rather than straight into the stored entry.
        PositionLvr lvr = metrics->get().lvr;
        if (variance) lvr.charge(pool_lvr, *variance);
        // Only a position whose range holds the given tick counts as active. Its liquidity, made a
        // double and scaled, is the weight that position_lvr_at applies to the uncharged variance.
        lvr.active_liquidity = tick_in_range(range, tick) ? u128_to_f64(metrics->get().liquidity) * scale : 0.0;
        metrics->set_lvr(lvr);
    }
}

// Estimates a position's LVR at `block` without changing anything. It takes what the position has
// been charged so far and adds the pool's integrated_variance up to `block`, weighted by
// sqrt(last_price), the position's active liquidity and kLvrRateFactor; last_price 4, variance
// 0.01 and active liquidity 1000 add 20 × kLvrRateFactor.
double position_lvr_at(const UniswapV3MetricsCollector& collector, const PositionMetrics& position,
                       const spot::SimulationTimeView& time, BlockNumber block) {
    return std::sqrt(collector.lvr.last_price) * collector.lvr.integrated_variance(time, block) *
               position.lvr.active_liquidity * kLvrRateFactor +
           position.lvr.lvr;
}

// ---- equality ------------------------------------------------------------------------------

bool UniswapV3MetricsCollector::operator==(const UniswapV3MetricsCollector& o) const {
    // The two f64 pairs are compared through same_f64 instead of ==, while the other fields use
    // their own ==.
    return id == o.id && fee == o.fee && tick_spacing == o.tick_spacing && tokens == o.tokens &&
           token_decimals == o.token_decimals && last_tick == o.last_tick && last_liquidity == o.last_liquidity &&
           last_sqrt_price_x96 == o.last_sqrt_price_x96 && ticks_liquidity_net == o.ticks_liquidity_net &&
           same_f64(total_volume, o.total_volume) && same_f64(total_fee, o.total_fee) && lvr == o.lvr &&
           positions == o.positions && labeled_positions == o.labeled_positions;
}

// ---- persisted form ------------------------------------------------------------------------

namespace {

// Collects pointers to a map's entries sorted by key, so that output follows key order whatever
// order the map iterates in. The pointers stay valid only while the map is not changed.
template <class Map>
std::vector<const typename Map::value_type*> entries_by_key(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

Pair<TokenSymbol> read_tokens(const Value& node) {
    // The result of this call is unused; the SeqReader below is built for exactly two elements,
    // reads both tokens, and finish() closes the sequence.
    record::read_seq(node, "tuple struct Pair");
    record::SeqReader seq(node, "tuple struct Pair with 2 elements", 2);
    auto token0 = record::decode<TokenSymbol>(seq.next());
    auto token1 = record::decode<TokenSymbol>(seq.next());
    seq.finish();
    return {std::move(token0), std::move(token1)};
}

}  // namespace

// Writes the collector as a map with one key per field, and these are the keys that from_value
// requires. Tick nets are keyed by the tick in decimal text, owners and their labels are emitted
// in ascending key order through entries_by_key, and ranges go through range_map_form.
Value UniswapV3MetricsCollector::to_value() const {
    Value out = Value::map();
    out.insert("id", Value::string(id.str()));
    // U24 and I24 values are widened to 64 bits before being formed.
    out.insert("fee", unsigned_form(std::uint64_t{fee}));
    out.insert("tick_spacing", signed_form(std::int64_t{tick_spacing}));
    out.insert("tokens", pair_form(tokens, [](const TokenSymbol& t) { return types::to_value(t); }));
    out.insert("token_decimals", pair_form(token_decimals, [](std::uint8_t d) { return Value::integer(d); }));
    out.insert("last_tick", signed_form(std::int64_t{last_tick}));
    out.insert("last_liquidity", unsigned_form(last_liquidity));
    out.insert("last_sqrt_price_x96", unsigned_form(last_sqrt_price_x96));
    Value nets = Value::map();
    // The net map is walked in its own iteration order, and each tick becomes its decimal text as
    // the key, so -60 becomes "-60".
    for (const auto& [tick, net] : ticks_liquidity_net) nets.insert(fmt::format("{}", tick), signed_form(net.value));
    out.insert("ticks_liquidity_net", std::move(nets));
    out.insert("total_volume", pair_form(total_volume, f64_form));
    out.insert("total_fee", pair_form(total_fee, f64_form));
    out.insert("lvr", lvr.to_value());
    Value owners = Value::map();
    for (const auto* owner : entries_by_key(positions)) {
        owners.insert(sim::to_value(owner->first),
                      range_map_form(owner->second, [](const PositionMetrics& m) { return m.to_value(); }));
    }
    out.insert("positions", std::move(owners));
    Value labels = Value::map();
    for (const auto* owner : entries_by_key(labeled_positions)) {
        Value inner = Value::map();
        for (const auto* label : entries_by_key(owner->second)) {
            inner.insert(label->first.str(), tick_range_form(label->second));
        }
        labels.insert(sim::to_value(owner->first), std::move(inner));
    }
    out.insert("labeled_positions", std::move(labels));
    return out;
}

// Reads the form that to_value writes. Each listed field is required, and the reader calls the
// field's lambda with its value, filling a default-constructed collector that is then returned.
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
                   // Each key is read back as a signed tick; insert_or_assign keeps the last value
                   // should two keys read as the same tick.
                   for (const record::MapEntry& entry : record::read_map(v)) {
                       const auto tick = static_cast<I24>(read_signed_form(entry.key, 24));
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
                   // Owners are decoded from the keys, and each owner's ranges go through
                   // read_range_map_form, whose entries are decoded as PositionMetrics.
                   for (const record::MapEntry& entry : record::read_map(v)) {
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
                       // Each owner's labels are gathered into a fresh LabeledRanges and moved in
                       // whole; a repeated label or owner keeps the last one read.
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

// Builds the text by hand in the shape `UniswapV3MetricsCollector { field: value, ... }`, with
// owners and labels in key order and owner addresses in lowercase hex.
std::string UniswapV3MetricsCollector::debug_text() const {
    std::string nets = "{";
    for (const auto& [tick, net] : ticks_liquidity_net) {
        // A size of 1 means only the opening brace has been written, so the first entry gets no
        // leading comma. The inner loops below use a `first` flag instead, because they append to
        // a string that is already longer.
        nets += fmt::format("{}{}: {}", nets.size() == 1 ? "" : ", ", tick, decimal_text(net.value));
    }
    nets += "}";
    std::string owners = "{";
    for (const auto* owner : entries_by_key(positions)) {
        owners += fmt::format("{}{}: {{", owners.size() == 1 ? "" : ", ", owner->first.lower_hex());
        bool first = true;
        for (const auto* entry : entries_by_key(owner->second)) {
            owners += fmt::format("{}{}: {}", first ? "" : ", ", entry->first.debug_text(), entry->second.debug_text());
            first = false;
        }
        owners += "}";
    }
    owners += "}";
    std::string labels = "{";
    for (const auto* owner : entries_by_key(labeled_positions)) {
        labels += fmt::format("{}{}: {{", labels.size() == 1 ? "" : ", ", owner->first.lower_hex());
        bool first = true;
        for (const auto* entry : entries_by_key(owner->second)) {
            // Labels are quoted through debug_quote, like the id.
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
