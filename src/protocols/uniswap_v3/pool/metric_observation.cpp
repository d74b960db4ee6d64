#include "protocols/uniswap_v3/pool/metric_observation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "simulator/spot/oracle.hpp"

namespace kelvara::univ3 {

namespace {

using fields::FieldActorUniswapV3;
using fields::FieldUniswapV3;
using fields::WhitelistIndex;
using ActorKind = FieldActorUniswapV3::Kind;
using PoolKind = FieldUniswapV3::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the value cache ----------------------------------------------------------------------------

// A cache-local hash (the keys never leave the observation): the kind, the options and the
// actor's text, mixed.
struct MetricKeyHash {
    static std::size_t mix(std::size_t h, std::size_t v) noexcept {
        return (h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))) * 0xff51afd7ed558ccdULL;
    }
    static std::size_t token(const std::optional<WhitelistIndex>& t) noexcept {
        return t ? static_cast<std::size_t>(t->index) + 1 : 0;
    }
    std::size_t operator()(const UniswapV3MetricRequest& key) const noexcept {
        const std::hash<std::string_view> text;
        if (const auto* pool = std::get_if<FieldUniswapV3>(&key)) {
            std::size_t h = mix(1, static_cast<std::size_t>(pool->kind()));
            h = mix(h, token(pool->token()));
            return mix(h, text(pool->tick().view()));
        }
        const auto& actor = std::get<ActorMetric>(key);
        std::size_t h = mix(2, static_cast<std::size_t>(actor.field.kind()));
        h = mix(h, token(actor.field.token()));
        h = mix(h, actor.field.position() ? text(actor.field.position()->view()) + 1 : 0);
        return mix(h, text(actor.actor.view()));
    }
};

struct MetricKeyEqual {
    bool operator()(const UniswapV3MetricRequest& a, const UniswapV3MetricRequest& b) const noexcept {
        if (a.index() != b.index()) return false;
        if (const auto* pool = std::get_if<FieldUniswapV3>(&a)) return *pool == std::get<FieldUniswapV3>(b);
        const auto& x = std::get<ActorMetric>(a);
        const auto& y = std::get<ActorMetric>(b);
        return x.field == y.field && x.actor == y.actor;
    }
};

// The keys of a pool's values met by this thread, kept per pool id as spelled, each with its hash
// (`MetricKeyHash`, worked out once) and its metric name once one was needed: making a name (its
// field object, the hash of its text) costs more than finding it again at the next observation.
// Equal keys make equal names (every part of a name is read from its key).
struct KnownKey {
    std::size_t hash = 0;
    std::optional<fields::SimulationField> name;
    // Its place in the order the cache of the observation recording the pool's replay was filled.
    std::uint32_t rank = 0;
};
using MetricNames = std::unordered_map<UniswapV3MetricRequest, KnownKey, MetricKeyHash, MetricKeyEqual>;
using KeyEntry = MetricNames::value_type;

// How the last observation of every value of a pool filled its cache: the keys in the order they
// went in, and the order the cache then iterated them in (as places in `inserted`). The cache's
// order depends only on the keys that go in, their order and the room reserved, so an observation
// whose keys go in as they did last time iterates as the last one did: it keeps its values in an
// array by place instead of a map, and reports them in the recorded order.
//
// It also keeps every key the last observation of every value looked up, in the order it looked
// them up (with a copy of each key and its place side by side): the next one compares each key
// with the one looked up at its turn last time and hashes only the keys that differ; replaying,
// it finds a key's place there without reading the key's entry.
struct Replay {
    bool valid = false;
    std::size_t reserved = 0;
    std::vector<KeyEntry*> inserted;
    std::vector<std::uint32_t> emitted;
    std::vector<fields::SimulationField> emitted_names;  // the names of `emitted`, side by side
    std::vector<KeyEntry*> looked_up;
    std::vector<UniswapV3MetricRequest> keys;  // the keys of `looked_up`
    std::vector<std::uint32_t> places;         // their places in `inserted`
};

// An owner's positions and labels (either may be missing). Sums over the positions go in the order
// of their tick ranges: the hash map's own order depends on how it was filled (a simulator read from
// a snapshot fills it in key order), and a sum of floats depends on the order of its terms.
struct Owner {
    const PositionMetricsByRange* positions = nullptr;
    const LabeledRanges* labels = nullptr;
    std::vector<const PositionMetricsByRange::value_type*> in_order;
};

// The owners of every registered actor, in the registry's order, kept from one observation of
// every value to the next: valid while the actors, where they stand in the address book and the
// pool's owners (the shapes of their maps) are unchanged. An owner's positions changed inside
// (a range added or removed) change the shape of its own map: its order is made again.
struct OwnerTable {
    bool valid = false;
    std::uint64_t registry = 0;
    revertible::MapShape addrs;
    revertible::MapShape positions;
    revertible::MapShape labels;
    std::vector<Owner> owners;
    std::vector<revertible::MapShape> orders;  // the shape of each owner's positions its order was made from
};

// Bounded: a thread that meets many pools starts again, and so does a pool's table once it holds
// twice the names the largest observation of the pool may meet (`room`; at least a fixed count),
// so that a pool with many actors keeps the names every observation meets again. Called before an
// observation holds any entry (the nodes stay in place until then).
struct PoolNames {
    MetricNames names;
    std::size_t room = 0;  // the largest room asked for
    Replay replay;         // points into `names`: dropped with them
    OwnerTable owners;
};
PoolNames& metric_names_of(const types::IdentifierOrAddr& pool_id, std::size_t room) {
    static constexpr std::size_t kMaxPools = 256;
    static constexpr std::size_t kMaxNames = std::size_t{1} << 14;
    thread_local std::unordered_map<std::string, PoolNames> by_pool;
    if (by_pool.size() >= kMaxPools) by_pool.clear();
    PoolNames& pool = by_pool[std::string(pool_id.view())];
    pool.room = std::max(pool.room, room);
    if (pool.names.size() >= std::max(kMaxNames, 2 * pool.room)) {
        pool.names.clear();
        pool.replay = Replay{};
    }
    return pool;
}


// A computed value, with the metric name it was requested under (reported under that name; the
// companions get a name made for them).
struct CachedValue {
    double value = 0.0;
    const fields::SimulationField* name = nullptr;
};
// The observation's values under their known keys: the key's own hash, and keys equal exactly
// when they are the same entry, so that the cache fills and iterates as one keyed by the requests
// themselves would, without hashing or comparing them again.
struct KeyEntryHash {
    std::size_t operator()(const KeyEntry* key) const noexcept { return key->second.hash; }
};
using MetricValueCache = std::unordered_map<KeyEntry*, CachedValue, KeyEntryHash>;

// The value caches' nodes, kept per thread between observations: an observation takes its
// entries from here and gives them back at its end (bounded by the fixed count or the size of the
// observation giving them back, whichever is larger; the rest are freed).
std::vector<MetricValueCache::node_type>& spare_cache_nodes() {
    thread_local std::vector<MetricValueCache::node_type> spare;
    return spare;
}
constexpr std::size_t kMaxSpareCacheNodes = std::size_t{1} << 15;

// ---- arithmetic -----------------------------------------------------------------------------------

double i128_to_f64(I128 v) {
    const U128 magnitude = v < 0 ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v);
    const double f = u128_to_f64(magnitude);
    return v < 0 ? -f : f;
}

// NaN stays NaN.
double clamp(double x, double lo, double hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

double pow10_neg(std::uint8_t d) { return std::pow(10.0, -static_cast<double>(d)); }

// 10^(−(d0 + d1) / 2), the factor from raw liquidity to whole-token liquidity, from a table made
// once with the same power.
double liquidity_scale(std::uint8_t d0, std::uint8_t d1) {
    static const std::array<double, 511> table = [] {
        std::array<double, 511> out{};
        for (std::size_t sum = 0; sum < out.size(); ++sum) out[sum] = std::pow(10.0, static_cast<double>(sum) * -0.5);
        return out;
    }();
    return table[static_cast<std::size_t>(d0) + d1];
}

DynError unknown_position(const SharedText& label) { return DynError::wrap(UnknownPosition{label}); }


struct FoundPosition {
    TickRange range;
    const PositionMetrics* metrics;
};

class Observation {
public:
    Observation(const UniswapV3MetricsCollector& collector, const types::IdentifierOrAddr& pool_id,
                sim::SimulationClock clock, const sim::SharedStateRef& state)
        : c_(collector), pool_id_(pool_id), clock_(clock), state_(state), view_(clock.time().spot_view()) {
        d0_ = collector.token_decimals.token0;
        d1_ = collector.token_decimals.token1;
        S_ = decimal_sqrt_price(collector.last_sqrt_price_x96, d0_, d1_);
        P_ = S_ * S_;
        sqrt_P_ = std::sqrt(P_);
        m_ = liquidity_scale(d0_, d1_);
    }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() {
        if (replaying_) give_back_flat();
        auto& spare = spare_cache_nodes();
        const std::size_t keep = std::max(kMaxSpareCacheNodes, cache_.size());
        while (!cache_.empty() && spare.size() < keep) spare.push_back(cache_.extract(cache_.begin()));
    }

    // `name`, when given, is the metric name the value is reported under.
    std::expected<double, DynError> value(const UniswapV3MetricRequest& key,
                                             const fields::SimulationField* name = nullptr) {
        KeyEntry* known = intern(key);
        const std::uint32_t place = place_;  // its place, while replaying
        if (replaying_) {
            if (name) leave_replay();  // only the map keeps a requested name
            else if (done_[place]) return flat_[place];
        }
        if (!replaying_) {
            if (auto it = cache_.find(known); it != cache_.end()) {
                if (name) it->second.name = name;
                return it->second.value;
            }
        }
        auto computed = std::holds_alternative<FieldUniswapV3>(key)
                            ? pool_value(std::get<FieldUniswapV3>(key))
                            : actor_value(std::get<ActorMetric>(key).field, std::get<ActorMetric>(key).actor);
        if (!computed) return computed;
        // Computing it may have left it as a companion of itself already; that value stays.
        if (replaying_ && (done_[place] || replay_insert(place, *computed))) return *computed;
        auto it = cache_insert(known, CachedValue{*computed});
        if (name) it->second.name = name;
        return *computed;
    }

    // Whether a pool value is computed on its own, leaving no companion in the cache (not a sum
    // over the tokens in the numeraire).
    static bool stands_alone(const FieldUniswapV3& f) {
        switch (f.kind()) {
            case PoolKind::TotalVolumeNumeraire:
            case PoolKind::TotalValueLocked: return false;
            case PoolKind::TotalFees: return f.token().has_value();
            default: return true;
        }
    }
    // A pool value that stands alone, computed without the cache.
    std::expected<double, DynError> lone_pool_value(const FieldUniswapV3& f) { return pool_value(f); }

    std::expected<void, DynError> collect_all() {
        // About fifteen values per position (its labelled companions) and per actor, one per tick.
        std::size_t positions = 0;
        for (const auto& [owner, ranges] : c_.positions) positions += ranges.size();
        const std::size_t expected =
            15 * (positions + state_.registry.registry.actors().size()) + c_.ticks_liquidity_net.size() + 16;
        if (!pool_names_) {
            pool_names_ = &metric_names_of(pool_id_, expected);
            names_ = &pool_names_->names;
        }
        const Replay& replay = pool_names_->replay;
        logging_lookups_ = true;
        if (cache_.empty() && replay.valid && replay.reserved == expected) {
            replaying_ = true;
            flat_ = std::move(spare_flat());
            flat_.assign(replay.inserted.size(), 0.0);
            done_ = std::move(spare_done());
            done_.assign(replay.inserted.size(), 0);
        } else {
            recording_ = cache_.empty();
            reserved_ = expected;
            if (recording_) inserted_log_.reserve(expected);
            cache_.reserve(expected);
        }
        const std::vector<Owner>* table = owner_table();
        if (!table) owners_.reserve(state_.registry.registry.actors().size());
        std::size_t at = 0;
        for (const types::Identifier& actor : state_.registry.registry.actors_in_order()) {
            const Owner* owner = nullptr;
            if (table) {
                owner = &(*table)[at++];
                last_actor_ = &actor;
                last_owner_ = owner;
            } else {
                auto found = resolve(actor);
                if (!found) return std::unexpected(std::move(found.error()));
                owner = *found;
            }
            if (owner->labels) {
                for (const auto& [label, range] : *owner->labels) {
                    for (ActorKind kind : {ActorKind::Liquidity, ActorKind::LowerBoundPrice, ActorKind::UpperBoundPrice}) {
                        auto v = value(ActorMetric{FieldActorUniswapV3::make(kind, std::nullopt, label), actor});
                        if (!v) return std::unexpected(std::move(v.error()));
                    }
                }
            }
            static constexpr std::array<ActorKind, 13> kWithoutLabel = {
                ActorKind::LowerBoundPrice,       ActorKind::UpperBoundPrice,     ActorKind::InRange,
                ActorKind::ActiveLiquidity,       ActorKind::TokenAmount,         ActorKind::TokenAmount,
                ActorKind::NetPosition,           ActorKind::AbsImpermanentLoss,  ActorKind::PercImpermanentLoss,
                ActorKind::StaticPtfValue,        ActorKind::PermanentLoss,       ActorKind::LossVersusRebalancing,
                ActorKind::TotalFees};
            std::uint64_t token = 0;
            for (ActorKind kind : kWithoutLabel) {
                std::optional<WhitelistIndex> index;
                if (kind == ActorKind::TokenAmount) index = WhitelistIndex{token++};
                auto v = value(ActorMetric{FieldActorUniswapV3::make(kind, index, std::nullopt), actor});
                if (!v) return std::unexpected(std::move(v.error()));
            }
        }
        for (const FieldUniswapV3& plain :
             {FieldUniswapV3::plain(PoolKind::DexSpot), FieldUniswapV3::plain(PoolKind::Liquidity),
              FieldUniswapV3::plain(PoolKind::TotalVolumeNumeraire), FieldUniswapV3::plain(PoolKind::TotalValueLocked)}) {
            if (auto v = value(plain); !v) return std::unexpected(std::move(v.error()));
        }
        if (auto v = value(FieldUniswapV3::total_fees(std::nullopt)); !v) return std::unexpected(std::move(v.error()));
        if (auto v = value(FieldUniswapV3::plain(PoolKind::CurrentTick)); !v) {
            return std::unexpected(std::move(v.error()));
        }
        for (const auto& [tick, net] : c_.ticks_liquidity_net) {
            auto v = value(FieldUniswapV3::tick_liquidity_net(SharedText(std::to_string(tick))));
            if (!v) return std::unexpected(std::move(v.error()));
        }
        return {};
    }

    // Every cached value, in the cache's order, to put(name, decimal value). An observation of
    // every value records how its cache was filled for the next one.
    template <class Put>
    void emit(Put&& put) {
        if (replaying_ && (replayed_ != pool_names_->replay.inserted.size() ||
                           lookup_at_ != pool_names_->replay.looked_up.size())) {
            leave_replay();
        }
        if (replaying_) {
            // Every key was looked up and went in as last time: the replay stands as it is.
            const Replay& replay = pool_names_->replay;
            logging_lookups_ = false;
            for (std::size_t i = 0; i < replay.emitted.size(); ++i) {
                put(replay.emitted_names[i], decimal::Decimal::from_f64_or_nan(flat_[replay.emitted[i]]));
            }
            return;
        }
        if (recording_) record();
        for (const auto& [key, cached] : cache_) {
            const decimal::Decimal value = decimal::Decimal::from_f64_or_nan(cached.value);
            if (cached.name) {
                put(*cached.name, value);
                continue;
            }
            std::optional<fields::SimulationField>& name = key->second.name;
            if (!name) name.emplace(name_of(key->first, pool_id_));
            put(*name, value);
        }
    }

    static fields::SimulationField name_of(const UniswapV3MetricRequest& key, const types::IdentifierOrAddr& pool_id) {
        if (const auto* pool = std::get_if<FieldUniswapV3>(&key)) {
            return fields::SimulationField::protocol_field(fields::DynField::make(*pool), pool_id);
        }
        const auto& actor = std::get<ActorMetric>(key);
        return fields::SimulationField::actor_protocol_field(fields::DynField::make(actor.field), pool_id, actor.actor);
    }

    // With `order`, every value is also handed to it as it goes in.
    sim::MetricValues outputs(sim::MetricSink* order = nullptr) {
        sim::MetricValues out;
        out.reserve(replaying_ ? replayed_ : cache_.size());
        sim::MetricNodePool& pool = sim::MetricNodePool::of_thread();
        emit([&out, &pool, order](const fields::SimulationField& name, const decimal::Decimal& value) {
            pool.put(out, name, value);
            if (order) order->put(name, value);
        });
        return out;
    }

private:
    // ---- shared steps ----

    void put(const UniswapV3MetricRequest& key, double v) {
        KeyEntry* known = intern(key);
        const std::uint32_t place = place_;
        if (replaying_) {
            if (done_[place]) return;  // a value already in stays, as try_emplace keeps it
            if (replay_insert(place, v)) return;
        }
        cache_insert(known, CachedValue{v});
    }

    // ---- the replay ----

    static std::vector<double>& spare_flat() {
        thread_local std::vector<double> spare;
        return spare;
    }
    static std::vector<std::uint8_t>& spare_done() {
        thread_local std::vector<std::uint8_t> spare;
        return spare;
    }
    void give_back_flat() {
        flat_.clear();
        spare_flat() = std::move(flat_);
        done_.clear();
        spare_done() = std::move(done_);
    }
    // Puts the value of a new key with this place when the place is the next one, as the key went
    // in last time; otherwise leaves the replay (false: the caller puts it in the map).
    bool replay_insert(std::uint32_t place, double v) {
        if (place == replayed_) {
            flat_[place] = v;
            done_[place] = 1;
            ++replayed_;
            return true;
        }
        leave_replay();
        return false;
    }
    // Fills the map with what the replay holds so far, in the order it went in (the map then
    // holds what it would hold had there been no replay), and goes on with the map, recording.
    void leave_replay() {
        const Replay& replay = pool_names_->replay;
        replaying_ = false;
        recording_ = true;
        reserved_ = replay.reserved;
        inserted_log_.reserve(replay.inserted.size());
        cache_.reserve(replay.reserved);
        for (std::size_t i = 0; i < replayed_; ++i) cache_insert(replay.inserted[i], CachedValue{flat_[i]});
        give_back_flat();
    }
    // The pool's replay from this observation's cache.
    void record() {
        Replay& replay = pool_names_->replay;
        replay.valid = false;
        replay.inserted = std::move(inserted_log_);
        replay.emitted.clear();
        replay.emitted.reserve(cache_.size());
        replay.emitted_names.clear();
        replay.emitted_names.reserve(cache_.size());
        for (const auto& [key, cached] : cache_) {
            if (cached.name) return;  // reported under a requested name: not replayed
            replay.emitted.push_back(key->second.rank);
            std::optional<fields::SimulationField>& name = key->second.name;
            if (!name) name.emplace(name_of(key->first, pool_id_));
            replay.emitted_names.push_back(*name);
        }
        replay.reserved = reserved_;
        recording_ = false;
        const bool same_lookups = !keep_lookups(replay) && replay.keys.size() == replay.looked_up.size();
        if (!same_lookups) {
            replay.keys.clear();
            replay.keys.reserve(replay.looked_up.size());
            for (const KeyEntry* key : replay.looked_up) replay.keys.push_back(key->first);
        }
        // Every key looked up went into this observation's cache, which gave it its place.
        replay.places.resize(replay.looked_up.size());
        for (std::size_t i = 0; i < replay.looked_up.size(); ++i) replay.places[i] = replay.looked_up[i]->second.rank;
        replay.valid = true;
    }
    // The keys this observation looked up become the replay's, unless they are the same (true:
    // they changed).
    bool keep_lookups(Replay& replay) {
        if (!logging_lookups_) return false;
        logging_lookups_ = false;
        if (!lookups_differ_ && lookup_at_ != replay.looked_up.size()) {
            lookups_.assign(replay.looked_up.begin(), replay.looked_up.begin() + static_cast<std::ptrdiff_t>(lookup_at_));
            lookups_differ_ = true;
        }
        if (lookups_differ_) replay.looked_up = std::move(lookups_);
        return lookups_differ_;
    }

    // `cache_.try_emplace(key, value)` on a spare node when there is one.
    MetricValueCache::iterator cache_insert(KeyEntry* key, CachedValue value) {
        if (recording_ && !cache_.contains(key)) {
            key->second.rank = static_cast<std::uint32_t>(inserted_log_.size());
            inserted_log_.push_back(key);
        }
        auto& spare = spare_cache_nodes();
        if (spare.empty()) return cache_.try_emplace(key, value).first;
        MetricValueCache::node_type node = std::move(spare.back());
        spare.pop_back();
        node.key() = key;
        node.mapped() = value;
        auto done = cache_.insert(std::move(node));
        if (!done.inserted) spare.push_back(std::move(done.node));
        return done.position;
    }

    // The thread's entry of `key` for this pool, made when new.
    KeyEntry* intern(const UniswapV3MetricRequest& key) {
        if (!names_) {
            pool_names_ = &metric_names_of(pool_id_, 0);
            names_ = &pool_names_->names;
        }
        if (logging_lookups_) {
            // The key looked up at this turn last time is this entry when the keys are equal. The
            // keys of this observation are written down from the first that differs (with those
            // before it).
            const Replay& replay = pool_names_->replay;
            const std::vector<KeyEntry*>& before = replay.looked_up;
            const std::size_t turn = lookup_at_++;
            if (turn < replay.keys.size() && MetricKeyEqual{}(replay.keys[turn], key)) {
                if (lookups_differ_) lookups_.push_back(before[turn]);
                place_ = replay.places[turn];
                return before[turn];
            }
            if (!lookups_differ_) {
                lookups_differ_ = true;
                lookups_.reserve(before.size() + 16);
                lookups_.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(std::min(turn, before.size())));
            }
        }
        // A key that differs has no known place: the replay ends here.
        if (replaying_) leave_replay();
        auto it = names_->find(key);
        if (it == names_->end()) it = names_->emplace(key, KnownKey{MetricKeyHash{}(key), std::nullopt}).first;
        if (logging_lookups_) lookups_.push_back(&*it);
        return &*it;
    }

    DynError token_error() const {
        return DynError(
            fmt::format("Token must be one of ({},{})", c_.tokens.token0.view(), c_.tokens.token1.view()));
    }
    std::expected<std::size_t, DynError> token_index(WhitelistIndex token) const {
        if (token.index > 1) return std::unexpected(token_error());
        return static_cast<std::size_t>(token.index);
    }

    // The price of tokens[i] in the numeraire at this block; NaN when the oracle has none.
    double spot(std::size_t i) {
        std::optional<double>& cached = spots_[i];
        if (!cached) {
            auto price = spot::get_spot_for_metrics(state_.spot_oracle, c_.tokens[i], view_,
                                                    types::BlockNumber{clock_.current_block()});
            cached = price ? *price : kNaN;
        }
        return *cached;
    }
    Pair<double> amounts_in_numeraire(double a0, double a1) {
        const double spot0 = spot(0);
        const double spot1 = spot(1);
        return {a0 * spot0, a1 * spot1};
    }

    double integrated_variance() {
        if (!iv_) iv_ = c_.lvr.integrated_variance(view_, BlockNumber{clock_.current_block()});
        return *iv_;
    }

    std::expected<const Owner*, DynError> resolve(const types::Identifier& actor) {
        // An actor's values come one after another: the last one resolved is compared first.
        if (last_owner_ && *last_actor_ == actor) return last_owner_;
        auto it = owners_.find(actor);
        if (it == owners_.end()) {
            auto owner = make_owner(actor);
            if (!owner) return std::unexpected(std::move(owner.error()));
            it = owners_.emplace(actor, std::move(*owner)).first;
        }
        last_actor_ = &it->first;
        last_owner_ = &it->second;
        return last_owner_;
    }

    std::expected<Owner, DynError> make_owner(const types::Identifier& actor) const {
        const auto address = state_.address_book.actor_address(actor);
        if (!address) return std::unexpected(DynError::wrap(sim::SimulatorError::unknown_actor(SharedText(actor.view()))));
        Owner owner;
        if (auto it = c_.positions.find(*address); it != c_.positions.end()) {
            owner.positions = &it->second;
            owner.in_order = entries_in_key_order(it->second);
        }
        if (auto it = c_.labeled_positions.find(*address); it != c_.labeled_positions.end()) owner.labels = &it->second;
        return owner;
    }

    // The pool's owner table for every registered actor, in the registry's order, made again when
    // it no longer holds; null when an actor has no address (each is then resolved, and the first
    // such actor named).
    const std::vector<Owner>* owner_table() {
        OwnerTable& table = pool_names_->owners;
        const auto& registry = state_.registry.registry;
        const auto& book = state_.address_book;
        if (!table.valid || table.registry != registry.revision() || table.addrs != book.actor_addrs.shape() ||
            table.positions != c_.positions.shape() || table.labels != c_.labeled_positions.shape()) {
            table.valid = false;
            table.owners.clear();
            table.orders.clear();
            table.owners.reserve(registry.actors().size());
            for (const types::Identifier& actor : registry.actors_in_order()) {
                auto owner = make_owner(actor);
                if (!owner) return nullptr;
                table.orders.push_back(owner->positions ? owner->positions->shape() : revertible::MapShape{});
                table.owners.push_back(std::move(*owner));
            }
            table.registry = registry.revision();
            table.addrs = book.actor_addrs.shape();
            table.positions = c_.positions.shape();
            table.labels = c_.labeled_positions.shape();
            table.valid = true;
            return &table.owners;
        }
        for (std::size_t i = 0; i < table.owners.size(); ++i) {
            Owner& owner = table.owners[i];
            if (owner.positions && table.orders[i] != owner.positions->shape()) {
                owner.in_order = entries_in_key_order(*owner.positions);
                table.orders[i] = owner.positions->shape();
            }
        }
        return &table.owners;
    }

    std::expected<FoundPosition, DynError> find_labeled(const Owner& owner, const SharedText& label) const {
        if (!owner.labels || !owner.positions) return std::unexpected(unknown_position(label));
        auto range = owner.labels->find(label);
        if (range == owner.labels->end()) return std::unexpected(unknown_position(label));
        auto metrics = owner.positions->find(range->second);
        if (metrics == owner.positions->end()) return std::unexpected(unknown_position(label));
        return FoundPosition{range->second, &metrics->second};
    }

    // ---- one position ----

    double scaled_liquidity(const PositionMetrics& p) const { return u128_to_f64(p.liquidity) * m_; }
    // The value per unit of liquidity, at the current price, of what the range holds at square root x.
    double unit_value(const PositionMetrics& p, double x) const {
        const double sa = p.sqrt_price_range.token0, sb = p.sqrt_price_range.token1;
        return (P_ / x + x) - (P_ / sb + sa);
    }
    double current_unit_value(const PositionMetrics& p) const {
        return unit_value(p, clamp(sqrt_P_, p.sqrt_price_range.token0, p.sqrt_price_range.token1));
    }

    double single(ActorKind kind, std::size_t token, const TickRange& range, const PositionMetrics& p, double spot1) {
        const double sa = p.sqrt_price_range.token0, sb = p.sqrt_price_range.token1;
        const double Y = scaled_liquidity(p);
        switch (kind) {
            case ActorKind::ActiveLiquidity: return tick_in_range(range, c_.last_tick) ? Y : 0.0;
            case ActorKind::Liquidity: return Y;
            case ActorKind::TokenAmount: {
                if (p.liquidity == 0) return 0.0;
                const double w = clamp(S_, sa, sb);
                return token == 0 ? Y / w - Y / sb : (w - sa) * Y;
            }
            case ActorKind::NetPosition: return (current_unit_value(p) * Y) * spot1;
            case ActorKind::AbsImpermanentLoss: {
                const double vn = current_unit_value(p);
                double total = -0.0;
                for (const auto& tranche : p.il_open_positions) {
                    const double a = u128_to_f64(tranche.liquidity) * m_;
                    const double w = clamp(std::sqrt(tranche.price), sa, sb);
                    total = total + ((a * vn) - (unit_value(p, w) * a));
                }
                return total * spot1;
            }
            case ActorKind::PercImpermanentLoss: {
                const auto parts = perc_parts(p, spot1);
                if (!parts) return 0.0;
                return parts->held != 0.0 || std::isnan(parts->held) ? (parts->now / parts->held + (-1.0)) * 100.0 : 0.0;
            }
            case ActorKind::StaticPtfValue: {
                const double t = clamp(p.initial_sqrt_price, sa, sb);
                return ((Y / t - Y / sb) * P_ + (t - sa) * Y) * spot1;
            }
            case ActorKind::PermanentLoss: return p.abs_pl_num;
            case ActorKind::LossVersusRebalancing:
                return position_lvr_with_variance(c_, range, p, integrated_variance());
            case ActorKind::LowerBoundPrice: return p.liquidity != 0 ? p.price_range.token0 : kNaN;
            case ActorKind::UpperBoundPrice: return p.liquidity != 0 ? p.price_range.token1 : kNaN;
            case ActorKind::InRange: {
                if (p.liquidity == 0) return 0.0;
                const double lower = p.price_range.token0, upper = p.price_range.token1;
                if (std::isnan(lower) || std::isnan(upper)) return 0.0;
                return lower <= P_ && P_ <= upper ? 1.0 : 0.0;
            }
            default: return kNaN;  // the fees have their own rules
        }
    }

    // The position's value now (spot1 × W) and the value now of what its tranches held when
    // minted (A); none when the position has no liquidity or no tranche.
    struct PercParts {
        double now;
        double held;
    };
    std::optional<PercParts> perc_parts(const PositionMetrics& p, double spot1) const {
        if (p.liquidity == 0 || p.il_open_positions.empty()) return std::nullopt;
        const double sa = p.sqrt_price_range.token0, sb = p.sqrt_price_range.token1;
        const double vn = current_unit_value(p);
        const double W = scaled_liquidity(p) * vn;
        double held = -0.0;
        for (const auto& tranche : p.il_open_positions) {
            const double c = u128_to_f64(tranche.liquidity) * m_;
            const double d = c * vn;
            const double w = clamp(std::sqrt(tranche.price), sa, sb);
            const double h = unit_value(p, w) * c;
            const double r = (d - h) / h + 1.0;
            if (d != 0.0) held = held + (d * spot1) / r;
        }
        return PercParts{spot1 * W, held};
    }

    // ---- pool values ----

    std::expected<double, DynError> pool_value(const FieldUniswapV3& f) {
        if (f.token()) {
            if (auto index = token_index(*f.token()); !index) return std::unexpected(std::move(index.error()));
        }
        const std::size_t token = f.token() ? static_cast<std::size_t>(f.token()->index) : 0;
        switch (f.kind()) {
            case PoolKind::DexSpot: return P_;
            case PoolKind::Liquidity: return m_ * u128_to_f64(c_.last_liquidity);
            case PoolKind::TotalVolume: return c_.total_volume[token];
            case PoolKind::TotalHoldings:
                return pool_token_holdings(c_.last_sqrt_price_x96, c_.ticks_liquidity_net, d0_, d1_)[token];
            case PoolKind::TotalFees:
                if (f.token()) return c_.total_fee[token];
                return numeraire_sum([](WhitelistIndex i) { return FieldUniswapV3::total_fees(i); });
            case PoolKind::TotalVolumeNumeraire:
                return numeraire_sum([](WhitelistIndex i) { return FieldUniswapV3::total_volume(i); });
            case PoolKind::TotalValueLocked:
                return numeraire_sum([](WhitelistIndex i) { return FieldUniswapV3::total_holdings(i); });
            case PoolKind::CurrentTick: return static_cast<double>(c_.last_tick);
            case PoolKind::TickLiquidityNet: {
                auto tick = parse_tick_text(f.tick().view());
                if (!tick) return std::unexpected(std::move(tick.error()));
                auto it = c_.ticks_liquidity_net.find(*tick);
                return it == c_.ticks_liquidity_net.end() ? 0.0 : i128_to_f64(it->second.value);
            }
        }
        return kNaN;
    }

    template <class Make>
    std::expected<double, DynError> numeraire_sum(Make make) {
        auto q0 = value(make(WhitelistIndex{0}));
        if (!q0) return q0;
        auto q1 = value(make(WhitelistIndex{1}));
        if (!q1) return q1;
        const auto a = amounts_in_numeraire(*q0, *q1);
        return a.token0 + a.token1;
    }

    // ---- actor values ----

    std::expected<double, DynError> actor_value(const FieldActorUniswapV3& f, const types::Identifier& actor) {
        const ActorKind kind = f.kind();
        std::size_t token = 0;
        if (kind == ActorKind::TokenAmount) {
            if (!f.token()) return std::unexpected(token_error());
            auto index = token_index(*f.token());
            if (!index) return std::unexpected(std::move(index.error()));
            token = *index;
        }
        double spot1 = kNaN;
        const bool values = kind == ActorKind::NetPosition || kind == ActorKind::StaticPtfValue ||
                            kind == ActorKind::AbsImpermanentLoss || kind == ActorKind::PercImpermanentLoss;
        if (values) spot1 = spot(1);

        if (kind == ActorKind::TotalFees) {
            auto collected = value(ActorMetric{FieldActorUniswapV3::make(ActorKind::FeesCollected, std::nullopt,
                                                                         f.position()),
                                               actor});
            if (!collected) return collected;
            auto owed = value(ActorMetric{
                FieldActorUniswapV3::make(ActorKind::FeesNotCollected, std::nullopt, f.position()), actor});
            if (!owed) return owed;
            return *collected + *owed;
        }

        auto owner = resolve(actor);
        if (!owner) return std::unexpected(std::move(owner.error()));
        if (kind == ActorKind::FeesCollected || kind == ActorKind::FeesNotCollected) return fees(f, actor, **owner);

        if (f.position()) {
            auto found = find_labeled(**owner, *f.position());
            if (!found) return std::unexpected(std::move(found.error()));
            return single(kind, token, found->range, *found->metrics, spot1);
        }

        auto result = aggregate(f, actor, **owner, token, spot1);
        // A value in the numeraire without a price of token1 is absent, whatever the positions.
        return values && std::isnan(spot1) ? kNaN : result;
    }

    // The value of an actor's kind over all its positions, in the order of their ranges.
    double aggregate(const FieldActorUniswapV3& f, const types::Identifier& actor, const Owner& owner,
                     std::size_t token, double spot1) {
        const ActorKind kind = f.kind();
        const auto& positions = owner.in_order;
        switch (kind) {
            case ActorKind::LowerBoundPrice:
            case ActorKind::UpperBoundPrice: {
                double bound = kNaN;
                for (const auto* entry : positions) {
                    const auto& [range, p] = *entry;
                    const double x = single(kind, token, range, p, spot1);
                    if (std::isnan(x)) continue;
                    bound = std::isnan(bound) ? x : kind == ActorKind::LowerBoundPrice ? std::min(bound, x)
                                                                                       : std::max(bound, x);
                }
                return bound;
            }
            case ActorKind::InRange: {
                // 1 only when an open position's own range holds the price.
                for (const auto* entry : positions) {
                    const auto& [range, p] = *entry;
                    if (single(kind, token, range, p, spot1) == 1.0) return 1.0;
                }
                return 0.0;
            }
            case ActorKind::PercImpermanentLoss: {
                // One percentage of the summed position values against the summed tranche values.
                double now = -0.0, held = -0.0;
                for (const auto* entry : positions) {
                    const auto& [range, p] = *entry;
                    if (p.label) labelled(f, actor, *p.label, [&] { return single(kind, token, range, p, spot1); });
                    if (auto parts = perc_parts(p, spot1)) {
                        now = now + parts->now;
                        held = held + parts->held;
                    }
                }
                return held != 0.0 ? (now / held + (-1.0)) * 100.0 : 0.0;
            }
            default: {
                double total = -0.0;
                for (const auto* entry : positions) {
                    const auto& [range, p] = *entry;
                    auto compute = [&] { return single(kind, token, range, p, spot1); };
                    total = total + (p.label ? labelled(f, actor, *p.label, compute) : compute());
                }
                return total;
            }
        }
    }

    // The value of the same kind on the labelled position, through the cache.
    template <class Compute>
    double labelled(const FieldActorUniswapV3& f, const types::Identifier& actor, const SharedText& label,
                    Compute compute) {
        KeyEntry* key = intern(ActorMetric{f.with_position(label), actor});
        const std::uint32_t place = place_;
        if (replaying_) {
            if (done_[place]) return flat_[place];
        } else if (auto it = cache_.find(key); it != cache_.end()) {
            return it->second.value;
        }
        const double v = compute();
        if (replaying_ && replay_insert(place, v)) return v;
        cache_insert(key, CachedValue{v});
        return v;
    }

    std::expected<double, DynError> fees(const FieldActorUniswapV3& f, const types::Identifier& actor,
                                            const Owner& owner) {
        const ActorKind kind = f.kind();
        const bool collected = kind == ActorKind::FeesCollected;
        auto amounts_of = [collected](const PositionMetrics& p) -> const Pair<U128>& {
            return collected ? p.fees_collected : p.fees_owed;
        };
        auto per_token = [&](const std::optional<SharedText>& position, double x0, double x1) {
            put(ActorMetric{FieldActorUniswapV3::make(kind, WhitelistIndex{0}, position), actor}, x0);
            put(ActorMetric{FieldActorUniswapV3::make(kind, WhitelistIndex{1}, position), actor}, x1);
        };
        Pair<U128> a{0, 0};
        if (f.position()) {
            auto found = find_labeled(owner, *f.position());
            if (!found) return std::unexpected(std::move(found.error()));
            a = amounts_of(*found->metrics);
        } else if (owner.positions) {
            for (const auto& [range, p] : *owner.positions) {
                const Pair<U128>& amounts = amounts_of(p);
                a.token0 += amounts.token0;  // wrapping
                a.token1 += amounts.token1;
                if (p.label) {
                    per_token(p.label, u128_to_f64(amounts.token0) * pow10_neg(d0_),
                              u128_to_f64(amounts.token1) * pow10_neg(d1_));
                }
            }
        }
        if (f.token()) {
            auto index = token_index(*f.token());
            if (!index) return std::unexpected(std::move(index.error()));
            return *index == 0 ? pow10_neg(d0_) * u128_to_f64(a.token0) : pow10_neg(d1_) * u128_to_f64(a.token1);
        }
        const double x0 = pow10_neg(d0_) * u128_to_f64(a.token0);
        const double x1 = pow10_neg(d1_) * u128_to_f64(a.token1);
        per_token(f.position(), x0, x1);
        const auto y = amounts_in_numeraire(x0, x1);
        return y.token0 + y.token1;
    }

    const UniswapV3MetricsCollector& c_;
    const types::IdentifierOrAddr& pool_id_;
    PoolNames* pool_names_ = nullptr;  // looked up at the first key
    MetricNames* names_ = nullptr;     // its names
    sim::SimulationClock clock_;
    const sim::SharedStateRef& state_;
    sim::SpotTimeView view_;
    std::uint8_t d0_ = 0, d1_ = 0;
    double S_ = 0, P_ = 0, sqrt_P_ = 0, m_ = 0;
    std::array<std::optional<double>, 2> spots_;
    std::optional<double> iv_;
    DetHashMap<types::Identifier, Owner> owners_;
    const types::Identifier* last_actor_ = nullptr;
    const Owner* last_owner_ = nullptr;
    MetricValueCache cache_;
    // Replaying: the values by their place in the replay, and how many went in so far.
    bool replaying_ = false;
    std::vector<double> flat_;
    std::vector<std::uint8_t> done_;  // per place: its value is in
    std::uint32_t place_ = 0;          // the place of the key looked up last (replaying)
    std::size_t replayed_ = 0;
    // Recording (an observation of every value through the map): the keys in the order they went in.
    bool recording_ = false;
    std::size_t reserved_ = 0;
    std::vector<KeyEntry*> inserted_log_;
    // An observation of every value: the keys it looked up, in turn.
    bool logging_lookups_ = false;
    bool lookups_differ_ = false;
    std::size_t lookup_at_ = 0;
    std::vector<KeyEntry*> lookups_;
};

}  // namespace

Pair<double> pool_token_holdings(const U160& sqrt_price_x96,
                                 const revertible::RevertibleOrderedMap<I24, NetLiquidity>& ticks_liquidity_net,
                                 std::uint8_t d0, std::uint8_t d1) {
    const double o = powi(10.0, static_cast<std::int64_t>(d0) - static_cast<std::int64_t>(d1));
    const double D = decimal_sqrt_price(sqrt_price_x96, d0, d1);
    const double t = std::pow(10.0, (static_cast<double>(d0) + static_cast<double>(d1)) * -0.5);
    Pair<double> amounts{0.0, 0.0};
    U128 running = 0;  // signed 128-bit, wrapping
    for (auto it = ticks_liquidity_net.begin(); it != ticks_liquidity_net.end(); ++it) {
        auto next = std::next(it);
        if (next == ticks_liquidity_net.end()) break;
        running += static_cast<U128>(it->second.value);
        const double B = std::sqrt(std::pow(1.0001, static_cast<double>(it->first)) * o);
        const double C = std::sqrt(std::pow(1.0001, static_cast<double>(next->first)) * o);
        const double Dc = clamp(D, B, C);
        const double F = i128_to_f64(static_cast<I128>(running)) * t;
        amounts.token0 = amounts.token0 + (F / Dc - F / C);
        amounts.token1 = amounts.token1 + (Dc - B) * F;
    }
    return amounts;
}

std::expected<I24, DynError> parse_tick_text(std::string_view text) {
    auto invalid = [](std::string_view reason) {
        return std::unexpected(DynError("Invalid tick index: " + std::string(reason)));
    };
    if (text.empty()) return invalid("cannot parse integer from empty string");
    bool negative = false;
    std::size_t at = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        at = 1;
        if (text.size() == 1) return invalid("invalid digit found in string");
    }
    std::int64_t value = 0;  // |value| ≤ 2^31 before each step
    for (; at < text.size(); ++at) {
        const char ch = text[at];
        if (ch < '0' || ch > '9') return invalid("invalid digit found in string");
        value = value * 10 + (negative ? -(ch - '0') : (ch - '0'));
        if (value > std::numeric_limits<std::int32_t>::max()) return invalid("number too large to fit in target type");
        if (value < std::numeric_limits<std::int32_t>::min()) return invalid("number too small to fit in target type");
    }
    if (value < -8388608 || value > 8388607) {
        return std::unexpected(DynError("Tick out of I24 range: output of range integer conversion attempted"));
    }
    return static_cast<I24>(value);
}

namespace {

// The observation of `requested` (every value when null).
std::expected<void, DynError> observe_requested(Observation& observation,
                                                   const std::vector<NamedMetricRequest>* requested) {
    if (!requested) return observation.collect_all();
    for (const NamedMetricRequest& item : *requested) {
        auto v = observation.value(item.request, item.name);
        if (!v && !v.error().wraps<UnknownPosition>()) return std::unexpected(std::move(v.error()));
    }
    return {};
}

}  // namespace

std::expected<sim::MetricValues, DynError> observe_uniswap_v3(const UniswapV3MetricsCollector& collector,
                                                                 const types::IdentifierOrAddr& pool_id,
                                                                 const std::vector<NamedMetricRequest>* requested,
                                                                 sim::SimulationClock clock,
                                                                 const sim::SharedStateRef& state) {
    Observation observation(collector, pool_id, clock, state);
    if (auto done = observe_requested(observation, requested); !done) return std::unexpected(std::move(done.error()));
    return observation.outputs();
}

std::expected<sim::MetricValues, DynError> observe_uniswap_v3_recorded(const UniswapV3MetricsCollector& collector,
                                                                          const types::IdentifierOrAddr& pool_id,
                                                                          sim::SimulationClock clock,
                                                                          const sim::SharedStateRef& state,
                                                                          sim::MetricSink& order) {
    Observation observation(collector, pool_id, clock, state);
    if (auto done = observe_requested(observation, nullptr); !done) return std::unexpected(std::move(done.error()));
    return observation.outputs(&order);
}

std::optional<std::expected<void, DynError>> observe_lone_pool_values(const UniswapV3MetricsCollector& collector,
                                                                         const types::IdentifierOrAddr& pool_id,
                                                                         const sim::FieldSet& requested,
                                                                         sim::SimulationClock clock,
                                                                         const sim::SharedStateRef& state,
                                                                         sim::MetricSink& sink) {
    for (const fields::SimulationField& field : requested) {
        const auto* f = field.field().as<FieldUniswapV3>();
        if (!f || field.variant() != fields::SimulationField::Variant::ProtocolField || !field.protocol() ||
            field.protocol()->view() != pool_id.view() || !(*field.protocol() == pool_id) ||
            !Observation::stands_alone(*f)) {
            return std::nullopt;
        }
    }
    Observation observation(collector, pool_id, clock, state);
    for (const fields::SimulationField& field : requested) {
        auto v = observation.lone_pool_value(*field.field().as<FieldUniswapV3>());
        if (!v) return std::unexpected(std::move(v.error()));
        sink.put(field, decimal::Decimal::from_f64_or_nan(*v));
    }
    return std::expected<void, DynError>{};
}

std::expected<void, DynError> observe_uniswap_v3_into(const UniswapV3MetricsCollector& collector,
                                                         const types::IdentifierOrAddr& pool_id,
                                                         const std::vector<NamedMetricRequest>* requested,
                                                         sim::SimulationClock clock, const sim::SharedStateRef& state,
                                                         sim::MetricSink& sink) {
    Observation observation(collector, pool_id, clock, state);
    // Pool values that stand alone (the usual few wanted every block) go to the sink as they are
    // computed, in request order: the same values, without the cache.
    const bool alone = requested && std::all_of(requested->begin(), requested->end(), [](const NamedMetricRequest& r) {
        const auto* f = std::get_if<FieldUniswapV3>(&r.request);
        return f && Observation::stands_alone(*f);
    });
    if (alone) {
        for (const NamedMetricRequest& item : *requested) {
            const auto& f = std::get<FieldUniswapV3>(item.request);
            auto v = observation.lone_pool_value(f);
            if (!v) return std::unexpected(std::move(v.error()));
            const decimal::Decimal value = decimal::Decimal::from_f64_or_nan(*v);
            if (item.name) {
                sink.put(*item.name, value);
            } else {
                sink.put(fields::SimulationField::protocol_field(fields::DynField::make(f), pool_id), value);
            }
        }
        return {};
    }
    if (auto done = observe_requested(observation, requested); !done) return std::unexpected(std::move(done.error()));
    observation.emit([&sink](const fields::SimulationField& name, const decimal::Decimal& value) {
        sink.put(name, value);
    });
    return {};
}

}  // namespace kelvara::univ3
