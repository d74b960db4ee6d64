// Helpers shared by the simulator tests: a ledger protocol whose requests append to a revertible
// state and move tokens (and fail on request, after changing things), a scriptable generator with
// optional observable and consumer sides, fee and execution-cost models, a simulator builder over
// a USDC/WETH market, and captured log lines (one sink per process).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../log_capture.hpp"
#include "record/decode.hpp"
#include "revertible/containers.hpp"
#include "revertible/record.hpp"
#include "simulator/core_observables/core_observables.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/random/pcg64.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/simulation/simulator.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/observable_registration.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "simulator_fields/register.hpp"
#include "simulator_types/forms.hpp"
#include "../counting_state.hpp"
#include "../test_names.hpp"
#include "support/log.hpp"

namespace sim_test {

using namespace kelvara::test::names;
using kelvara::DynError;
using kelvara::decimal::Decimal;
using kelvara::sim::NextBlock;
using kelvara::sim::SimulatorError;
using kelvara::sim::TxRequest;
using kelvara::sim::WithNextBlock;

// Dereferences the parse result unchecked, so the text must be a valid decimal.
inline Decimal dec(std::string_view s) { return *Decimal::from_text(s); }

// ---- the ledger protocol ------------------------------------------------------------------------------

// The values of the executed requests, in execution order, and their sum.
struct LedgerName {
    static constexpr std::string_view value = "LedgerState";
};
using LedgerState = kelvara::test::CountingState<LedgerName>;
// Declares LedgerState's two revertible fields and their accessors. execute_tx writes them through
// set_count and history().
KELVARA_REVERTIBLE_RECORD(LedgerState, (count, Count), (history, History));

// A request to the ledger: appends `value`, adds it to the count and deposits `value` raw USDC
// into the sender's wallet (when it has one), then fails when `fail` is set.
inline TxRequest ledger_request(std::string_view protocol, const EthAddr& sender, double order, std::int64_t value,
                                bool fail = false, std::string_view source = "test") {
    // execute_tx and request_value read back these exact keys, "value" and "fail".
    kelvara::sim::GenericArgs args;
    args.insert(id("value"), Value::integer(value));
    args.insert(id("fail"), Value::boolean(fail));
    return TxRequest(pid(protocol), SharedText(source), sender, order,
                     std::make_unique<kelvara::sim::GenericPayload>(id("append"), std::move(args)));
}

inline std::int64_t request_value(const TxRequest& request) {
    // Dereferences the payload cast and the "value" lookup unchecked. The request must carry a
    // GenericPayload with "value".
    return kelvara::record::decode<std::int64_t>(*request.payload->as<kelvara::sim::GenericPayload>()->args.find("value"));
}

// The field "{protocol}.current_time". Test protocols register the global field kinds on both
// sides ("p.current_time", "alice.p.last_update"): reserved parser kinds must stay unique to "all"
// and "common", which the registry and the core observables find by kind.
inline kelvara::fields::SimulationField protocol_metric(std::string_view protocol) {
    using kelvara::fields::GlobalField;
    // Scopes the global CurrentTime kind by protocol id. For "ledger" this is the field
    // "ledger.current_time".
    return kelvara::fields::SimulationField::protocol_field(
        kelvara::fields::DynField::make(GlobalField(GlobalField::Kind::CurrentTime)), pid(protocol));
}

class LedgerProtocol : public kelvara::sim::Protocol, public kelvara::sim::Observable {
public:
    static constexpr std::string_view kName = "LedgerProtocol";

    // An observable ledger registers its id and reports "{id}.current_time" = its count.
    explicit LedgerProtocol(std::string_view protocol_id, bool observable = false, int* initial_state_calls = nullptr)
        : id_(pid(protocol_id)), observable_(observable), initial_state_calls_(initial_state_calls) {}

    // A clone shares the same initial_state_calls_ pointer, so calls on any clone count into one
    // counter.
    std::unique_ptr<Protocol> clone_box() const override { return std::make_unique<LedgerProtocol>(*this); }
    // A null result hides the observable side when the protocol was built with observable = false.
    const Observable* as_observable() const override { return observable_ ? this : nullptr; }
    std::string debug_text() const override { return "LedgerProtocol { id: " + id_.str() + " }"; }
    Value to_value() const override {
        // Writes only "id" and "observable", the two keys read() needs. A protocol read back from
        // this value therefore has no counter.
        Value out = Value::map();
        out.insert("id", kelvara::types::to_value(id_));
        out.insert("observable", Value::boolean(observable_));
        return out;
    }
    std::string_view registered_name() const override { return kName; }
    const IdentifierOrAddr& id() const override { return id_; }
    std::unique_ptr<kelvara::sim::ProtocolState> initial_state() const override {
        // Counts each call when a counter was given, then hands out an empty ledger.
        if (initial_state_calls_) ++*initial_state_calls_;
        return std::make_unique<kelvara::sim::ProtocolStateOf<LedgerState>>(LedgerState{});
    }
    std::expected<std::unique_ptr<kelvara::sim::TxRequestPayload>, DynError> build_tx_payload(
        const kelvara::sim::GenericPayload& payload) const override {
        // The payload passes through unchanged, so execute_tx sees the same "value" and "fail"
        // args.
        return std::make_unique<kelvara::sim::GenericPayload>(payload);
    }
    std::expected<void, DynError> execute_tx(kelvara::sim::SimulationClock, kelvara::sim::SharedStateCtx& ctx,
                                             TxRequest request) const override {
        const auto* payload = request.payload->as<kelvara::sim::GenericPayload>();
        // Any payload type other than GenericPayload is rejected before anything changes.
        if (!payload) return std::unexpected(DynError("not a ledger payload"));
        const auto value = kelvara::record::decode<std::int64_t>(*payload->args.find("value"));
        auto state = ctx.protocol_state_mut_as<LedgerState>(*this);
        if (!state) return std::unexpected(state.error());
        // Requests 5 then -2 leave count 3 and history [5, -2].
        state->set_count(state->get().count + value);
        state->history().push(value);
        auto wallets = ctx.address_book.wallets();
        // Deposits only when the sender has a wallet and the value is not negative. A negative
        // value still changes count and history. A zero value deposits a zero amount.
        if (auto wallet = wallets.get_mut(request.sender); wallet && value >= 0) {
            // The amount is the value's decimal text read as raw, unscaled token units, so 5 means
            // 5 raw USDC.
            auto amount = *kelvara::sim::UnscaledAmount::from_text(std::to_string(value));
            if (!kelvara::sim::wallet_deposit_recorded(*wallet, sym("USDC"), amount)) {
                return std::unexpected(DynError("deposit"));
            }
        }
        // The failure flag is checked only after the state and the wallet have changed. Undoing
        // those changes is left to the caller's revert handling.
        if (payload->args.find("fail")->as_bool()) return std::unexpected(DynError("refused"));
        return {};
    }

    std::expected<kelvara::fields::ObservableRegistration, DynError> registration() const override {
        kelvara::fields::ObservableRegistration r;
        // Registers the protocol id with a GlobalFieldParser on both sides of the entry.
        r.push_entry(id_.view(), std::make_unique<kelvara::fields::GlobalFieldParser>(),
                     std::make_unique<kelvara::fields::GlobalFieldParser>());
        return r;
    }
    std::expected<kelvara::fields::ObservableDescription, DynError> describe(
        const kelvara::fields::MetricRegistry&) const override {
        kelvara::fields::ObservableDescription d;
        // Describes only its own protocol id, with no aggregation targets or outputs.
        d.protocol_ids.push_back(id_);
        return d;
    }
    std::expected<kelvara::sim::MetricValues, DynError> observe(const kelvara::sim::FieldSet* requested,
                                                                kelvara::sim::SimulationClock,
                                                                const kelvara::sim::SharedStateRef& state) const override {
        kelvara::sim::MetricValues out;
        const auto field = protocol_metric(id_.view());
        // A null `requested` means every field. A set without this field gets an empty result, not
        // an error.
        if (requested && !requested->contains(field)) return out;
        auto ledger = state.protocol_state_as<LedgerState>(*this);
        if (!ledger) return std::unexpected(ledger.error());
        // The reported value is the ledger's count.
        out.insert_or_assign(field, Decimal::from_i64((*ledger)->count));
        return out;
    }

    static std::unique_ptr<Protocol> read(const Value& node) {
        std::optional<IdentifierOrAddr> protocol_id;
        bool observable = false;
        // Both keys are required. The id is dereferenced after read() because Required presence
        // makes the reader insist on it.
        kelvara::record::RecordReader(node, "struct LedgerProtocol")
            .field("id", [&](const Value& v) { protocol_id = kelvara::record::decode<IdentifierOrAddr>(v); },
                   kelvara::record::RecordReader::Presence::Required)
            .required("observable", observable)
            .read();
        // No counter pointer is passed, so protocols built from records count nothing.
        return std::make_unique<LedgerProtocol>(protocol_id->view(), observable);
    }

private:
    IdentifierOrAddr id_;
    bool observable_;
    // Non-owning and may be null. The pointee must outlive this protocol and every clone of it.
    int* initial_state_calls_;
};

// ---- a scriptable generator ---------------------------------------------------------------------------

// What a TestGenerator saw, shared with the test.
struct Calls {
    // The block of each next call, in call order.
    std::vector<std::uint64_t> next_blocks;
    // The observer outputs handed to each next call, one per entry of next_blocks.
    std::vector<kelvara::sim::ObserverOutputs> observed;
    // The block of each observe call, recorded even when no values are scripted.
    std::vector<std::uint64_t> observe_blocks;
};

using Values = std::vector<std::pair<std::string, Decimal>>;  // metric text → value

struct Script {
    // Also the generator's id(), and the only field read() takes from a record.
    std::string id = "gen";
    // The requests at a block; an error fails the generator. Without it: nothing, Never.
    std::function<std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError>(std::uint64_t)> next;
    // Observable side (present when `protocol` or `values` is set): the protocol registered with
    // the global field kinds on both sides, actors, protocol ids, aggregation texts and values.
    std::optional<std::string> protocol;
    // Copied into the registration as is.
    std::vector<std::string> agent_ids;
    // Turned into protocol ids by describe.
    std::vector<std::string> protocol_ids;
    // Aggregation texts parsed against the registry by describe. The first text that fails to
    // parse fails describe.
    std::vector<std::string> targets;
    std::vector<std::string> outputs;
    // Metric text to value for a block. A text that does not parse as a field fails the
    // observation.
    std::function<std::expected<Values, DynError>(std::uint64_t)> values;
    bool fail_describe = false;
    // Through `observe_into`, hand the values over under the requested name objects themselves (as
    // the native observables do) instead of the names of a map of its own.
    bool under_requested_names = false;
    // Makes registration fail before anything is registered.
    bool fail_registration = false;
    // Consumer side (present when set): the metric texts wanted at every block and the hint.
    std::optional<std::vector<std::string>> wants;
    // When absent, consume asks for no further block.
    std::function<NextBlock(std::uint64_t)> consumer_hint;

    // Copies of a Script, and clones of its generator, share this record with the test that holds
    // it.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

class TestGenerator final : public kelvara::sim::TxGenerator,
                            public kelvara::sim::Observable,
                            public kelvara::sim::ObservableConsumer {
public:
    static constexpr std::string_view kName = "TestGenerator";

    // id_ is built from script_.id after the script is moved in. This relies on script_ being
    // declared before id_.
    explicit TestGenerator(Script script) : script_(std::move(script)), id_(script_.id) {}

    std::unique_ptr<TxGenerator> clone_box() const override { return std::make_unique<TestGenerator>(*this); }
    // The observable side is exposed only when `protocol` or `values` is set.
    const Observable* as_observable() const override { return script_.protocol || script_.values ? this : nullptr; }
    Observable* as_observable_mut() override { return script_.protocol || script_.values ? this : nullptr; }
    // The consumer side is exposed only when `wants` is set.
    const ObservableConsumer* as_observable_consumer() const override { return script_.wants ? this : nullptr; }
    ObservableConsumer* as_observable_consumer_mut() override { return script_.wants ? this : nullptr; }
    std::string debug_text() const override { return "TestGenerator"; }
    Value to_value() const override {
        Value out = Value::map();
        out.insert("id", Value::string(script_.id));
        return out;
    }
    std::string_view registered_name() const override { return kName; }
    const SharedText& id() const override { return id_; }

    std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> next(
        kelvara::sim::SimulationClock clock, kelvara::sim::SharedState&, std::span<const TxRequest>,
        const kelvara::sim::ObserverOutputs& observed) override {
        // Records the block and the observations before the script runs, so calls that end in a
        // scripted error are recorded too.
        script_.calls->next_blocks.push_back(clock.current_block());
        script_.calls->observed.push_back(observed);
        // Without a script, returns a default-constructed result with no requests.
        if (!script_.next) return WithNextBlock<std::vector<TxRequest>>{};
        return script_.next(clock.current_block());
    }

    std::expected<kelvara::fields::ObservableRegistration, DynError> registration() const override {
        if (script_.fail_registration) return std::unexpected(DynError("cannot register"));
        kelvara::fields::ObservableRegistration r;
        r.agent_ids = script_.agent_ids;
        if (script_.protocol) {
            // Entries are registered only when `protocol` is set. Agent ids are registered either
            // way.
            r.push_entry(*script_.protocol, std::make_unique<kelvara::fields::GlobalFieldParser>(),
                         std::make_unique<kelvara::fields::GlobalFieldParser>());
        }
        return r;
    }
    std::expected<kelvara::fields::ObservableDescription, DynError> describe(
        const kelvara::fields::MetricRegistry& registry) const override {
        if (script_.fail_describe) return std::unexpected(DynError("cannot describe"));
        kelvara::fields::ObservableDescription d;
        for (const auto& p : script_.protocol_ids) d.protocol_ids.push_back(pid(p));
        for (const auto& t : script_.targets) {
            // Each text is parsed against the registry that describe receives.
            auto target = kelvara::fields::parse_aggregation_target(t, registry.registry);
            if (!target) return std::unexpected(target.error().to_dyn_error());
            d.aggregation_targets.push_back(*target);
        }
        for (const auto& o : script_.outputs) {
            auto output = kelvara::fields::parse_aggregation_mapping(o, registry.registry);
            if (!output) return std::unexpected(output.error().to_dyn_error());
            d.aggregation_outputs.push_back(*output);
        }
        return d;
    }
    std::expected<kelvara::sim::MetricValues, DynError> observe(const kelvara::sim::FieldSet* requested,
                                                                kelvara::sim::SimulationClock clock,
                                                                const kelvara::sim::SharedStateRef& state) const override {
        // Logged before the values check, so unscripted observables still record their blocks.
        script_.calls->observe_blocks.push_back(clock.current_block());
        kelvara::sim::MetricValues out;
        if (!script_.values) return out;
        auto values = script_.values(clock.current_block());
        if (!values) return std::unexpected(values.error());
        for (const auto& [text, value] : *values) {
            auto field = state.registry.registry.parse_field(text);
            if (!field) return std::unexpected(field.error().to_dyn_error());
            // Filters after parsing, so a bad text fails even when its field was not requested.
            if (!requested || requested->contains(*field)) out.insert_or_assign(*field, value);
        }
        return out;
    }

    std::expected<void, DynError> observe_into(const kelvara::sim::FieldSet* requested,
                                               kelvara::sim::SimulationClock clock,
                                               const kelvara::sim::SharedStateRef& state,
                                               kelvara::sim::MetricSink& sink) const override {
        // Falls back to the base behaviour unless the flag is set and a concrete field set was
        // requested.
        if (!script_.under_requested_names || !requested) {
            return Observable::observe_into(requested, clock, state, sink);
        }
        auto values = observe(requested, clock, state);
        if (!values) return std::unexpected(std::move(values.error()));
        for (const auto& field : *requested) {
            // Puts each value under the requested field object itself. Requested fields without a
            // value are skipped.
            if (auto it = values->find(field); it != values->end()) sink.put(field, it->second);
        }
        return {};
    }

    std::expected<void, DynError> initialize(const kelvara::fields::MetricRegistry& registry,
                                             const kelvara::instant::Instant&) override {
        // Dereferences `wants`, which is set whenever the consumer side is exposed.
        for (const auto& text : *script_.wants) {
            auto field = registry.registry.parse_field(text);
            if (!field) return std::unexpected(field.error().to_dyn_error());
            // Adds to wanted_ without clearing it first, so a second initialize keeps earlier
            // fields.
            wanted_.insert(*field);
        }
        return {};
    }
    std::expected<WithNextBlock<kelvara::sim::FieldSet>, DynError> consume(
        const kelvara::fields::MetricRegistry&, kelvara::sim::SimulationClock clock) const override {
        // Returns the same field set at every block. Only the hint varies with the block.
        return WithNextBlock<kelvara::sim::FieldSet>{
            wanted_, script_.consumer_hint ? script_.consumer_hint(clock.current_block()) : NextBlock::never()};
    }

    static std::unique_ptr<TxGenerator> read(const Value& node) {
        Script s;
        // Only the id comes from the record. A read generator has no script, no observable side
        // and no consumer side.
        kelvara::record::RecordReader(node, "struct TestGenerator").required("id", s.id).read();
        return std::make_unique<TestGenerator>(std::move(s));
    }

private:
    Script script_;
    SharedText id_;
    // Filled by initialize and returned by every consume.
    kelvara::sim::FieldSet wanted_;
};

// Requests `requests(block)` at every block, next block b + 1.
inline std::function<std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError>(std::uint64_t)> every_block(
    std::function<std::vector<TxRequest>(std::uint64_t)> requests) {
    // Captures its own copy of `requests`.
    return [requests](std::uint64_t b) -> std::expected<WithNextBlock<std::vector<TxRequest>>, SimulatorError> {
        return WithNextBlock<std::vector<TxRequest>>{requests(b), NextBlock::after(b)};
    };
}

// ---- fee and execution-cost models ----------------------------------------------------------------------

class FixedFees final : public kelvara::sim::FeeModel {
public:
    static constexpr std::string_view kName = "TestFixedFees";
    explicit FixedFees(std::vector<kelvara::sim::Fee> fees) : fees_(std::move(fees)) {}
    std::unique_ptr<FeeModel> clone_box() const override { return std::make_unique<FixedFees>(*this); }
    // Returns the same fees for every request, whatever the state.
    std::vector<kelvara::sim::Fee> fees(const TxRequest&, const kelvara::sim::SharedState&) const override {
        return fees_;
    }
    std::string_view registered_name() const override { return kName; }
    Value to_value() const override {
        // A sequence of [token, amount] pairs, the same shape read() parses back.
        Value out = Value::sequence();
        for (const auto& fee : fees_) {
            out.push(Value::sequence({kelvara::types::to_value(fee.token), Value::floating(fee.amount)}));
        }
        return out;
    }
    static std::unique_ptr<FeeModel> read(const Value& node) {
        std::vector<kelvara::sim::Fee> fees;
        for (const Value& item : kelvara::record::read_seq(node)) {
            // Each item must be a two-element sequence: a token, then an amount.
            kelvara::record::SeqReader pair(item, "a fee", 2);
            auto token = kelvara::record::decode<TokenSymbol>(pair.next());
            const double amount = kelvara::record::read_f64(pair.next());
            pair.finish();
            fees.push_back({std::move(token), amount});
        }
        return std::make_unique<FixedFees>(std::move(fees));
    }

private:
    std::vector<kelvara::sim::Fee> fees_;
};

// Draws the deviation from the simulator's generator: its next output mod 1000.
class DrawEstimator final : public kelvara::sim::DeviationEstimator {
public:
    static constexpr std::string_view kName = "TestDrawEstimator";
    std::unique_ptr<DeviationEstimator> clone_box() const override { return std::make_unique<DrawEstimator>(); }
    std::string_view registered_name() const override { return kName; }
    Value to_value() const override { return Value::null(); }
    double estimate(const kelvara::sim::TradeDescription&, const kelvara::spot::SpotOracle&,
                    kelvara::random::Pcg64& rng) const override {
        // Each estimate consumes one output of the simulator's generator and gives 0 to 999. The
        // deviations therefore depend on how many estimates ran before.
        return static_cast<double>(rng.next_u64() % 1000);
    }
};

// Applies to ledger requests of positive value; replaces the value by the deviation.
class ValueTransformer final : public kelvara::sim::TxTransformer {
public:
    static constexpr std::string_view kName = "TestValueTransformer";
    std::unique_ptr<TxTransformer> clone_box() const override { return std::make_unique<ValueTransformer>(); }
    std::string_view registered_name() const override { return kName; }
    Value to_value() const override { return Value::null(); }
    std::optional<kelvara::sim::TradeDescription> applies(const TxRequest& request,
                                                          const kelvara::sim::SharedStateRef&) const override {
        // Requests of zero or negative value are left untouched.
        if (request_value(request) <= 0) return std::nullopt;
        return kelvara::sim::TradeDescription{};
    }
    TxRequest apply(TxRequest request, kelvara::sim::SimulationClock, const kelvara::sim::SharedStateRef&,
                    double deviation) const override {
        // Builds a fresh request with the same protocol, sender and order. The fractional part of
        // the deviation is truncated, and `fail` and `source` revert to false and "test".
        return ledger_request(request.protocol.view(), request.sender, request.order,
                              static_cast<std::int64_t>(deviation));
    }
};

// ---- set-up ----------------------------------------------------------------------------------------------

inline void register_all() {
    // A function-local static runs once per process, so every test can call this and each
    // registration happens once.
    static const bool done = [] {
        kelvara::fields::register_field_components();
        kelvara::sim::register_engine_components();
        kelvara::sim::register_simulator_components();
        kelvara::sim::register_protocol_state<LedgerState>();
        kelvara::sim::protocol_registry().add(std::string(LedgerProtocol::kName), &LedgerProtocol::read);
        kelvara::sim::generator_registry().add(std::string(TestGenerator::kName), &TestGenerator::read);
        kelvara::sim::fee_model_registry().add(std::string(FixedFees::kName), &FixedFees::read);
        // The estimator and the transformer take no configuration, so their readers ignore the
        // node.
        kelvara::sim::estimator_registry().add(std::string(DrawEstimator::kName), [](const Value&) {
            return std::unique_ptr<kelvara::sim::DeviationEstimator>(std::make_unique<DrawEstimator>());
        });
        kelvara::sim::tx_transformer_registry().add(std::string(ValueTransformer::kName), [](const Value&) {
            return std::unique_ptr<kelvara::sim::TxTransformer>(std::make_unique<ValueTransformer>());
        });
        return true;
    }();
    (void)done;
}

inline kelvara::sim::SimulationTime blocks(std::uint64_t start, std::optional<std::uint64_t> stop) {
    // Dereferences unchecked, so start and stop must form a valid time.
    return *kelvara::sim::SimulationTime::create(start, stop);
}

// A builder over USDC (the numeraire) and WETH at a constant 2000 USDC, or following a geometric
// Brownian motion from 2000 (seeded) when `moving`.
inline kelvara::sim::SimulatorBuilder market_builder(kelvara::sim::SimulationTime time, bool moving = false) {
    // USDC is the numeraire every price is expressed in.
    kelvara::spot::SpotOracleBuilder spot(sym("USDC"));
    const auto pair = *kelvara::types::TokenSymbolPair::from_str("WETH/USDC");
    if (moving) {
        // EXPECT_TRUE records a failure but lets the build go on with whatever process was added.
        EXPECT_TRUE(spot.add_gbm_process(11, time.spot_view(), pair, 2000.0, 0.0, 0.8));
    } else {
        // A single price point of 2000 at the default instant.
        EXPECT_TRUE(spot.add_custom_process(pair, {kelvara::spot::Instant{}}, {Decimal::from_i64(2000)}));
    }
    auto shared = kelvara::sim::SharedStateBuilder::create(std::move(spot));
    // Throws because a builder cannot be returned without a shared state.
    if (!shared) throw std::runtime_error(shared.error().message());
    return kelvara::sim::SimulatorBuilder(std::move(time), std::move(*shared));
}

// An actor with initial balances in token units and metric texts.
inline kelvara::sim::ActorBuilder actor(std::string_view name,
                                        std::vector<std::pair<std::string_view, double>> balances = {},
                                        std::vector<std::string> metrics = {}) {
    kelvara::sim::ActorBuilder a{id(name), {}, std::move(metrics)};
    for (auto [token, amount] : balances) {
        // Amounts go through from_f64_or_nan, so a non-finite amount gives a NaN balance instead
        // of an error.
        a.initial_balances.insert_or_assign(sym(token), kelvara::sim::ScaledAmount(Decimal::from_f64_or_nan(amount)));
    }
    return a;
}

// Every observation of a run to its end.
inline std::vector<kelvara::sim::SingleStepObservables> run_to_end(kelvara::sim::Simulator& sim) {
    std::vector<kelvara::sim::SingleStepObservables> out;
    // Caps the run at 100000 steps so a run that never ends fails the test instead of hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        auto step = sim.step();
        if (!step) {
            // On a step error, records a failure and returns the observations gathered so far.
            ADD_FAILURE() << "step failed: " << step.error().chain();
            return out;
        }
        // An empty step result marks the end of the run.
        if (!*step) return out;
        out.push_back(std::move(**step));
    }
    ADD_FAILURE() << "the run does not end";
    return out;
}

inline const LedgerState& ledger(const kelvara::sim::Simulator& sim, std::string_view protocol = "ledger") {
    // at() throws for an unknown protocol. The cast is dereferenced unchecked, so the state must
    // be a LedgerState.
    return *sim.shared_state.protocol_states.at(pid(protocol)).as<LedgerState>();
}

// The process's log lines (`kelvara::test::LogCapture`), with the messages of one level and target.
class LogCapture : public kelvara::test::LogCapture {
public:
    // The lines of one level ("WARN", "INFO", …) and target, without their prefix.
    static std::vector<std::string> messages(std::string_view level, std::string_view target) {
        std::vector<std::string> out;
        const std::string prefix = std::string(target) + ": ";
        for (const auto& line : lines()) {
            const auto at = line.find(prefix);
            // Skips lines without the target prefix, and lines where the level does not appear
            // before the prefix (a missing level gives npos, which is never below `at`). With
            // level "WARN" and target "sim", "WARN sim: late" yields "late".
            if (at == std::string::npos || line.find(level) >= at) continue;
            out.push_back(line.substr(at + prefix.size()));
        }
        return out;
    }
};

}  // namespace sim_test
