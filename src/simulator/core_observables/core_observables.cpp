#include "simulator/core_observables/core_observables.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator/engine/decimal_memo.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/wallet/typed_decimal.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/observable_registration.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"

namespace kelvara::sim {

using decimal::Decimal;
using fields::ActorAnyProtocolField;
using fields::ActorAnyProtocolFieldParser;
using fields::CommonField;
using fields::CommonFieldParser;
using fields::DynField;
using fields::SimulationField;

namespace {

const types::IdentifierOrAddr& reserved_all() {
    static const types::IdentifierOrAddr id(types::Identifier::known(fields::kReservedAll));
    return id;
}

const types::IdentifierOrAddr& reserved_common() {
    static const types::IdentifierOrAddr id(types::Identifier::known(fields::kReservedCommon));
    return id;
}

const Wallet* wallet_of(const AddressBook& book, const types::Identifier& actor) {
    auto address = book.actor_address(actor);
    return address ? book.get_wallet(*address) : nullptr;
}

struct BalanceMemo {};
struct WholeTokensMemo {};

// `wallet.get_balance_of_float(token)`, its division remembered.
double balance_of_float(const Wallet& wallet, const types::TokenSymbol& token) {
    const auto decimals = wallet.has_token(token);
    if (!decimals) return 0.0;
    const auto balance = wallet.get_balance_of(token);
    return memo_scaled<BalanceMemo>(balance.inner(), *decimals,
                                    [&balance](const Decimal&, std::uint8_t d) { return balance.to_token_float(d); });
}

std::expected<Decimal, DynError> wallet_net_position(const SharedStateRef& state, const types::Identifier& actor,
                                                     const Wallet* wallet, SimulationClock clock);

// The names of the collect-all mode's actor fields, kept per thread: making one (a field object,
// the hash of its text) costs more than finding it again at the next observation. A name is made
// of its actor's text and its code alone (0: the net position, 1 + i: the wallet holdings of
// whitelist position i), so equal keys make equal names. Bounded: past twice the names the largest
// observation took (or a fixed count, whichever is larger) it starts again, so that every
// observation of a run with many actors finds its names again.
//
// The names an observation takes are also kept in the order it took them, side by side: the next
// observation, which usually asks for the same names in the same order, compares each request
// with the one at its turn and takes that name without hashing; from the first request that
// differs it looks names up, and its own order is kept for the one after.
class ActorFieldNames {
public:
    // Called before the names of one observation are taken: they stay in place until the next call.
    void start() {
        if (names_.size() >= std::max(kMaxNames, 2 * room_)) names_.clear();
        if (!differs_ && turn_ < taken_.size()) {
            next_.assign(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(turn_));
            differs_ = true;
        }
        if (differs_) taken_.swap(next_);
        next_.clear();
        turn_ = 0;
        differs_ = false;
    }
    // The count of names the observation just made took.
    void used(std::size_t count) { room_ = std::max(room_, count); }
    const SimulationField& get(const types::Identifier& actor, std::uint64_t code) {
        const std::size_t turn = turn_++;
        if (!differs_) {
            if (turn < taken_.size()) {
                const Taken& before = taken_[turn];
                if (before.code == code && before.actor == actor) return before.name;
            }
            differs_ = true;
            next_.assign(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(std::min(turn, taken_.size())));
        }
        const SimulationField& name = look_up(actor, code);
        next_.push_back(Taken{actor, code, name});
        return name;
    }

private:
    const SimulationField& look_up(const types::Identifier& actor, std::uint64_t code) {
        auto [it, added] = names_.try_emplace(Key{actor, code});
        if (added) {
            auto field = code == 0 ? ActorAnyProtocolField::total(ActorAnyProtocolField::Kind::NetPosition)
                                   : ActorAnyProtocolField::wallet_holdings(fields::WhitelistIndex{code - 1});
            it->second.emplace(SimulationField::actor_protocol_field(DynField::make(field), reserved_all(), actor));
        }
        return *it->second;
    }

    static constexpr std::size_t kMaxNames = std::size_t{1} << 14;  // past that, start again
    struct Key {
        types::Identifier actor;
        std::uint64_t code;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<std::string_view>{}(k.actor.view()) ^ (k.code * 0x9e3779b97f4a7c15ULL);
        }
    };
    std::unordered_map<Key, std::optional<SimulationField>, KeyHash> names_;
    std::size_t room_ = 0;
    // The names the last observation took, in turn (unchanged while one is taking names, which may
    // be handed out from here), and this one's from its first request that differs.
    struct Taken {
        types::Identifier actor;
        std::uint64_t code;
        SimulationField name;
    };
    std::vector<Taken> taken_;
    std::vector<Taken> next_;
    std::size_t turn_ = 0;
    bool differs_ = false;
};

// Evaluates single fields for one observation.
class CoreEvaluator {
public:
    CoreEvaluator(const SharedStateRef& state, SimulationClock clock, const ActorAnyProtocolFieldParser& wallet_parser,
                  const CommonFieldParser& common_parser)
        : state_(state), clock_(clock), wallet_parser_(wallet_parser), common_parser_(common_parser) {}

    // Evaluates the field and puts its value into `out`; fields it does not handle are left out.
    std::expected<void, DynError> evaluate_into(const SimulationField& field, MetricSink& out) const {
        if (const auto* common = field.field().as<CommonField>();
            common && field.variant() == SimulationField::Variant::ProtocolField) {
            return market_spot(field, *common, out);
        }
        const auto* wallet_field = field.field().as<ActorAnyProtocolField>();
        if (!wallet_field || field.variant() != SimulationField::Variant::ActorProtocolField) return {};
        const types::Identifier& actor = *field.actor();
        switch (wallet_field->kind()) {
            case ActorAnyProtocolField::Kind::WalletHoldings: {
                const Wallet* wallet = actor_wallet(actor);
                const types::TokenSymbol* token = wallet_parser_.whitelist().token(wallet_field->token());
                if (!wallet || !token) return {};
                out.put(field, Decimal::from_f64_or_nan(balance_of_float(*wallet, *token)));
                return {};
            }
            case ActorAnyProtocolField::Kind::NetPosition: {
                auto value = wallet_net_position(state_, actor, actor_wallet(actor), clock_);
                if (!value) return std::unexpected(std::move(value.error()));
                out.put(field, *value);
                return {};
            }
            case ActorAnyProtocolField::Kind::TotalHolding:
            case ActorAnyProtocolField::Kind::Pnl:
            case ActorAnyProtocolField::Kind::TotalFees: return {};  // aggregation targets, or no value at all
        }
        return {};
    }

    // One field of the collect-all mode, with its actor's wallet when it has an actor (looked up
    // once per actor for all of its fields).
    struct FieldToObserve {
        const SimulationField* field;
        const types::Identifier* actor = nullptr;
        const Wallet* wallet = nullptr;
    };

    // Evaluates a field of `all_fields`.
    std::expected<void, DynError> evaluate_into(const FieldToObserve& item, MetricSink& out) const {
        if (item.actor) {
            last_actor_ = item.actor;
            last_wallet_ = item.wallet;
        }
        return evaluate_into(*item.field, out);
    }

    // Every field of the collect-all mode, in order, into `out` (emptied first): names kept by the
    // thread, in place until its next call with `first` (an observation inside another, were there
    // one, passes false and so leaves the outer one's names in place).
    void all_fields(std::vector<FieldToObserve>& out, bool first) const {
        thread_local ActorFieldNames names;
        if (first) {
            names.start();
            market_spot_names().start();
        }
        out.clear();
        const auto& w_actor = wallet_parser_.whitelist();
        // Actors and tokens in key order: the first field that fails names the error, and the
        // hashed sets iterate by their history (a run, or a snapshot read back).
        const auto by_text = [](const auto& key) { return key.view(); };
        const auto& actors = actors_in_key_order(state_.registry.registry);
        const auto& wallets = wallets_in_key_order(actors, state_.registry.registry.revision());
        for (std::size_t a = 0; a < actors.size(); ++a) {
            const types::Identifier& actor = *actors[a];
            const Wallet* wallet = wallets[a];
            out.push_back({&names.get(actor, 0), &actor, wallet});
            if (!wallet) continue;
            for (const auto* holding : entries_in_key_order(wallet->holdings, by_text)) {
                const types::TokenSymbol& token = holding->first;
                auto index = w_actor.find(token);
                if (!index) continue;
                out.push_back({&names.get(actor, *index + 1), &actor, wallet});
            }
        }
        if (first) names.used(out.size());
        const auto& w_common = common_parser_.whitelist();
        std::vector<std::uint64_t> positions;
        for (const types::TokenSymbol& token : state_.spot_oracle.tokens()) {
            if (auto index = w_common.find(token)) positions.push_back(*index);
        }
        for (std::size_t i = 0; i < positions.size(); ++i) {
            for (std::size_t j = i + 1; j < positions.size(); ++j) {
                const fields::WhitelistIndex a{positions[i]};
                const fields::WhitelistIndex b{positions[j]};
                out.push_back({&market_spot_names().get(a, b)});
                out.push_back({&market_spot_names().get(b, a)});
            }
        }
    }

private:
    // The registry's actors in key order, sorted again only when the registry has changed since
    // the last call on this thread (the revision names the very tables the entries point into).
    static const std::vector<const types::Identifier*>& actors_in_key_order(const fields::SimulatorRegistry& registry) {
        struct Sorted {
            std::uint64_t revision = 0;
            std::vector<const types::Identifier*> actors;
        };
        thread_local Sorted sorted;
        if (sorted.revision != registry.revision()) {
            sorted.actors = entries_in_key_order(registry.actors(), [](const auto& key) { return key.view(); });
            sorted.revision = registry.revision();
        }
        return sorted.actors;
    }

    // The wallets of `actors` (null: none), in their order: found again only when the actors or
    // the shape of the address book have changed since the last call on this thread. A wallet
    // changed in place is read through the same pointer; one added, replaced by insertion or
    // removed changes the shape.
    const std::vector<const Wallet*>& wallets_in_key_order(const std::vector<const types::Identifier*>& actors,
                                                           std::uint64_t registry_revision) const {
        struct Found {
            std::uint64_t registry = 0;
            revertible::MapShape addrs;
            revertible::MapShape wallets;
            std::vector<const Wallet*> list;
        };
        thread_local Found found;
        const AddressBook& book = state_.address_book;
        if (found.registry != registry_revision || found.addrs != book.actor_addrs.shape() ||
            found.wallets != book.wallets.shape() || found.list.size() != actors.size()) {
            found.list.clear();
            found.list.reserve(actors.size());
            for (const auto* actor : actors) found.list.push_back(wallet_of(book, *actor));
            found.registry = registry_revision;
            found.addrs = book.actor_addrs.shape();
            found.wallets = book.wallets.shape();
        }
        return found.list;
    }

    // The actor's wallet (null: none), looked up once for the actor's consecutive fields (nothing
    // changes the address book during an observation).
    const Wallet* actor_wallet(const types::Identifier& actor) const {
        if (!last_actor_ || !(*last_actor_ == actor)) {
            last_wallet_ = wallet_of(state_.address_book, actor);
            last_actor_ = &actor;
        }
        return last_wallet_;
    }

    // The names of the market spots, kept per thread as the actors' names are.
    class MarketSpotNames {
    public:
        void start() {
            if (names_.size() >= (std::size_t{1} << 12)) names_.clear();
        }
        const SimulationField& get(fields::WhitelistIndex base, fields::WhitelistIndex quote) {
            const std::pair key{base.index, quote.index};
            auto it = names_.find(key);
            if (it == names_.end()) {
                it = names_
                         .emplace(key, SimulationField::protocol_field(
                                           DynField::make(CommonField::market_spot(fields::TokenIdPair{base, quote})),
                                           reserved_common()))
                         .first;
            }
            return it->second;
        }

    private:
        std::map<std::pair<std::uint64_t, std::uint64_t>, SimulationField> names_;
    };
    static MarketSpotNames& market_spot_names() {
        thread_local MarketSpotNames names;
        return names;
    }

    std::expected<void, DynError> market_spot(const SimulationField& field, const CommonField& common,
                                              MetricSink& out) const {
        const auto& w_common = common_parser_.whitelist();
        const types::TokenSymbol* base = w_common.token(common.pair().base);
        const types::TokenSymbol* quote = w_common.token(common.pair().quote);
        if (!base || !quote) return {};
        auto spot = state_.spot_oracle.get_spot(*base, *quote, clock_.time().spot_view(),
                                                types::BlockNumber{clock_.current_block()});
        if (!spot) return std::unexpected(DynError(spot.error().message()));
        out.put(field, Decimal::from_f64_or_nan(*spot));
        return {};
    }

    const SharedStateRef& state_;
    SimulationClock clock_;
    const ActorAnyProtocolFieldParser& wallet_parser_;
    const CommonFieldParser& common_parser_;
    mutable const types::Identifier* last_actor_ = nullptr;
    mutable const Wallet* last_wallet_ = nullptr;
};

}  // namespace

namespace {

// net_position_sum on the actor's wallet already found (null: none).
std::expected<Decimal, DynError> wallet_net_position(const SharedStateRef& state, const types::Identifier& actor,
                                                     const Wallet* wallet, SimulationClock clock) {
    if (!wallet) return Decimal::zero();
    const auto& oracle = state.spot_oracle;
    const auto view = clock.time().spot_view();
    const types::BlockNumber block{clock.current_block()};
    Decimal sum = Decimal::zero();
    // In token order: decimal additions round, and the first token without metadata is the one
    // named, so the order must not depend on how the holdings were filled (by a run, or read back).
    for (const auto* entry : entries_in_key_order(wallet->holdings, [](const types::TokenSymbol& t) { return t.view(); })) {
        const auto& [token, amount] = *entry;
        // The metadata first: a token without it fails the observation whether or not it has a price.
        auto metadata = wallet->tokens_metadata.find(token);
        if (metadata == wallet->tokens_metadata.end()) {
            return std::unexpected(DynError::fmt("Token {} metadata not initialized in actor {} wallet [cf issue #555]",
                                                 token.view(), actor.view()));
        }
        auto spot = spot::get_spot_for_metrics(oracle, token, view, block);
        if (!spot) continue;  // a token the oracle cannot price does not count
        if (sum.is_nan()) continue;  // lost for good; later tokens are still checked for metadata
        auto power = power_of_ten(metadata->second.decimals);
        if (!power) {
            sum = Decimal::nan();
            continue;
        }
        const Decimal whole = memo_scaled<WholeTokensMemo>(
            amount.inner(), metadata->second.decimals, [](const Decimal& a, std::uint8_t d) {
                return divide_by_power_of_ten(a, d).value_or(Decimal::nan());  // a / 10^d
            });
        sum = sum + whole * Decimal::from_f64_or_nan(*spot);
    }
    return sum;
}

}  // namespace

std::expected<Decimal, DynError> net_position_sum(const SharedStateRef& state, const types::Identifier& actor,
                                                  SimulationClock clock) {
    return wallet_net_position(state, actor, wallet_of(state.address_book, actor), clock);
}

// ---- TxGenerator ------------------------------------------------------------------------------------

const SharedText& CoreObservables::id() const {
    static const SharedText id(kId);
    return id;
}

std::string CoreObservables::debug_text() const {
    std::string out = "CoreObservables { actors: [";
    for (std::size_t i = 0; i < actors.size(); ++i) {
        if (i) out += ", ";
        out += actors[i].debug_text();
    }
    return out + "] }";
}

record::Value CoreObservables::to_value() const {
    record::Value list = record::Value::sequence();
    for (const Actor& actor : actors) list.push(actor.to_value());
    record::Value out = record::Value::map();
    out.insert("actors", std::move(list));
    return out;
}

CoreObservables CoreObservables::from_value(const record::Value& node) {
    CoreObservables out;
    record::RecordReader(node, "struct CoreObservables")
        .field(
            "actors",
            [&](const record::Value& v) {
                out.actors.clear();
                for (const record::Value& item : record::read_seq(v)) out.actors.push_back(Actor::from_value(item));
            },
            record::RecordReader::Presence::Required)
        .read();
    return out;
}

std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> CoreObservables::next(SimulationClock clock,
                                                                                           SharedState&,
                                                                                           std::span<const TxRequest>,
                                                                                           const ObserverOutputs&) {
    WithNextBlock<std::vector<TxRequest>> out;
    for (Actor& actor : actors) {
        std::vector<TxRequest> taken = actor.take_pending_txs();
        if (out.now.empty()) {
            out.now = std::move(taken);  // the first queue with requests is handed over whole
        } else {
            out.now.insert(out.now.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        }
    }
    if (!actors.empty()) out.next_block = NextBlock::after(clock.current_block());
    return out;
}

// ---- ObservableConsumer -------------------------------------------------------------------------------

std::expected<void, DynError> CoreObservables::initialize(const fields::MetricRegistry& registry,
                                                          const Instant& start_time) {
    for (Actor& actor : actors) {
        if (auto done = actor.initialize(registry, start_time); !done) return done;
    }
    return {};
}

std::expected<WithNextBlock<FieldSet>, DynError> CoreObservables::consume(const fields::MetricRegistry&,
                                                                          SimulationClock clock) const {
    WithNextBlock<FieldSet> out;
    for (const Actor& actor : actors) {
        if (const auto* resolved = actor.metrics().initialized()) {
            out.now.insert(resolved->fields.begin(), resolved->fields.end());
        }
    }
    if (!out.now.empty()) out.next_block = NextBlock::after(clock.current_block());
    return out;
}

// ---- Observable ---------------------------------------------------------------------------------------

std::expected<fields::ObservableRegistration, DynError> CoreObservables::registration() const {
    fields::ObservableRegistration out;
    for (const Actor& actor : actors) out.agent_ids.push_back(actor.name().str());
    return out;
}

std::expected<fields::ObservableDescription, DynError> CoreObservables::describe(
    const fields::MetricRegistry& registry) const {
    fields::ObservableDescription out;
    for (std::string_view id : {fields::kReservedAll, fields::kReservedCommon, std::string_view("variables")}) {
        out.protocol_ids.emplace_back(types::Identifier::known(id));
    }
    for (std::string_view text : {"*.all.total_fees", "*.all.total_holding"}) {
        auto target = fields::parse_aggregation_target(text, registry.registry);
        if (!target) return std::unexpected(target.error().to_dyn_error());
        out.aggregation_targets.push_back(std::move(*target));
    }
    auto output = fields::parse_aggregation_mapping("*.all.net_position -> *.all.total_holding", registry.registry);
    if (!output) return std::unexpected(output.error().to_dyn_error());
    out.aggregation_outputs.push_back(std::move(*output));
    return out;
}

std::expected<void, DynError> CoreObservables::observe_into(const FieldSet* requested, SimulationClock clock,
                                                            const SharedStateRef& state, MetricSink& sink) const {
    const auto& registry = state.registry.registry;
    const auto* wallet_parser = registry.find_reserved_parser<ActorAnyProtocolFieldParser>();
    if (!wallet_parser) {
        return std::unexpected(DynError("ActorAnyProtocolField can only exist if ActorAnyProtocolFieldParser exists"));
    }
    const auto* common_parser = registry.find_reserved_parser<CommonFieldParser>();
    if (!common_parser) return std::unexpected(DynError("CommonField can only exist if CommonFieldParser exists"));

    const CoreEvaluator evaluator(state, clock, *wallet_parser, *common_parser);
    if (requested) {
        for (const SimulationField& field : *requested) {
            if (auto done = evaluator.evaluate_into(field, sink); !done) return done;
        }
        return {};
    }
    // The list's room is kept per thread for the next observation (taken while in use).
    thread_local std::vector<CoreEvaluator::FieldToObserve> kept;
    thread_local bool observing = false;
    struct Observing {
        bool outer = !observing;
        Observing() { observing = true; }
        ~Observing() {
            if (outer) observing = false;
        }
    } scope;
    const bool outer = scope.outer;
    std::vector<CoreEvaluator::FieldToObserve> all = std::move(kept);
    evaluator.all_fields(all, outer);
    std::expected<void, DynError> done;
    for (const CoreEvaluator::FieldToObserve& item : all) {
        done = evaluator.evaluate_into(item, sink);
        if (!done) break;
    }
    kept = std::move(all);
    return done;
}

std::expected<MetricValues, DynError> CoreObservables::observe_recorded(const FieldSet* requested,
                                                                        SimulationClock clock,
                                                                        const SharedStateRef& state,
                                                                        MetricSink& order) const {
    struct MapSink final : MetricSink {
        MetricValues values;
        MetricSink* order = nullptr;
        void put(const SimulationField& field, const Decimal& value) override {
            MetricNodePool::of_thread().put(values, field, value);
            if (order) order->put(field, value);
        }
    } sink;
    sink.order = &order;
    if (auto done = observe_into(requested, clock, state, sink); !done) return std::unexpected(std::move(done.error()));
    return std::move(sink.values);
}

std::expected<MetricValues, DynError> CoreObservables::observe(const FieldSet* requested, SimulationClock clock,
                                                               const SharedStateRef& state) const {
    struct MapSink final : MetricSink {
        MetricValues values;
        void put(const SimulationField& field, const Decimal& value) override {
            MetricNodePool::of_thread().put(values, field, value);
        }
    } sink;
    if (auto done = observe_into(requested, clock, state, sink); !done) return std::unexpected(std::move(done.error()));
    return std::move(sink.values);
}

void register_core_generators() {
    static const bool done = [] {
        generator_registry().add(std::string(Actor::kRegisteredName), [](const record::Value& node) {
            return std::unique_ptr<TxGenerator>(std::make_unique<Actor>(Actor::from_value(node)));
        });
        generator_registry().add(std::string(CoreObservables::kRegisteredName), [](const record::Value& node) {
            return std::unique_ptr<TxGenerator>(std::make_unique<CoreObservables>(CoreObservables::from_value(node)));
        });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::sim
