// Helpers shared by the engine tests: names, wallets, a counter state, a scripted test protocol,
// a block list in memory and the captured log lines (one sink per process).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "revertible/containers.hpp"
#include "revertible/record.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/interfaces.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator/simulation_clock/block_provider.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/register.hpp"
#include "simulator_types/forms.hpp"
#include "../counting_state.hpp"
#include "../log_capture.hpp"
#include "../test_names.hpp"
#include "support/log.hpp"

namespace engine_test {

using namespace kelvara::test::names;

inline kelvara::sim::UnscaledAmount raw(std::string_view s) { return *kelvara::sim::UnscaledAmount::from_text(s); }

inline Value json(std::string_view text) {
    auto v = kelvara::record::parse_json(text);
    if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
    return std::move(*v);
}

// A map value with its entries sorted by key text, recursively: equal for texts that differ only
// in the order of entries written from hash maps.
inline Value normalized(const Value& v) {
    if (v.is_seq()) {
        Value out = Value::sequence();
        for (const auto& item : v.items()) out.push(normalized(item));
        return out;
    }
    if (!v.is_map()) return v;
    std::vector<kelvara::record::MapEntry> entries;
    for (const auto& e : v.entries()) entries.push_back({e.key, normalized(e.value)});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return kelvara::record::to_json_string(a.key) < kelvara::record::to_json_string(b.key);
    });
    return Value::map(std::move(entries));
}

// A wallet of `actor` knowing USDC (6 decimals) and DAI (18), holding the given raw amounts.
inline kelvara::sim::Wallet wallet_of(std::string_view actor,
                                      std::vector<std::pair<std::string_view, std::string_view>> holdings = {}) {
    kelvara::sim::Wallet w(id(actor));
    w.tokens_metadata.insert_or_assign(sym("USDC"), kelvara::sim::TokenMetadata{SharedText("USD Coin"), sym("USDC"), 6});
    w.tokens_metadata.insert_or_assign(sym("DAI"), kelvara::sim::TokenMetadata{SharedText("Dai"), sym("DAI"), 18});
    for (auto [token, amount] : holdings) w.holdings.insert_or_assign(sym(token), raw(amount));
    return w;
}

// A protocol state of the tests' own: a counter and the list of values it was set to.
struct CounterName {
    static constexpr std::string_view value = "CounterState";
};
using CounterState = kelvara::test::CountingState<CounterName>;
KELVARA_REVERTIBLE_RECORD(CounterState, (count, Count), (history, History));

// A protocol whose execution runs a function given by the test; its state is a CounterState.
class ScriptedProtocol : public kelvara::sim::Protocol {
public:
    using Script = std::function<std::expected<void, kelvara::DynError>(const ScriptedProtocol&,
                                                                        kelvara::sim::SharedStateCtx&,
                                                                        const kelvara::sim::TxRequest&)>;
    static constexpr std::string_view kName = "ScriptedProtocol";

    ScriptedProtocol(IdentifierOrAddr id, Script script = {}) : id_(std::move(id)), script_(std::move(script)) {}

    std::unique_ptr<Protocol> clone_box() const override { return std::make_unique<ScriptedProtocol>(*this); }
    std::string debug_text() const override { return "ScriptedProtocol { id: " + id_.str() + " }"; }
    Value to_value() const override {
        Value out = Value::map();
        out.insert("id", kelvara::types::to_value(id_));
        return out;
    }
    std::string_view registered_name() const override { return kName; }
    const IdentifierOrAddr& id() const override { return id_; }
    std::unique_ptr<kelvara::sim::ProtocolState> initial_state() const override {
        return std::make_unique<kelvara::sim::ProtocolStateOf<CounterState>>(CounterState{});
    }
    std::expected<std::unique_ptr<kelvara::sim::TxRequestPayload>, kelvara::DynError> build_tx_payload(
        const kelvara::sim::GenericPayload& payload) const override {
        return std::make_unique<kelvara::sim::GenericPayload>(payload);
    }
    std::expected<void, kelvara::DynError> execute_tx(kelvara::sim::SimulationClock, kelvara::sim::SharedStateCtx& ctx,
                                                      kelvara::sim::TxRequest request) const override {
        if (!script_) return {};
        return script_(*this, ctx, request);
    }

    static std::unique_ptr<Protocol> read(const Value& node) {
        std::optional<IdentifierOrAddr> id;
        kelvara::record::RecordReader(node, "struct ScriptedProtocol")
            .field("id", [&](const Value& v) { id = kelvara::record::decode<IdentifierOrAddr>(v); },
                   kelvara::record::RecordReader::Presence::Required)
            .read();
        return std::make_unique<ScriptedProtocol>(std::move(*id));
    }

private:
    IdentifierOrAddr id_;
    Script script_;
};

// A protocol of another kind (kinds compare by exact type).
class OtherProtocol final : public ScriptedProtocol {
public:
    using ScriptedProtocol::ScriptedProtocol;
    std::unique_ptr<Protocol> clone_box() const override { return std::make_unique<OtherProtocol>(*this); }
};

// A shared state with the wallets of alice (5 USDC) and bob (nothing), an oracle over USDC alone,
// the starting metric registry, and the given protocols with their initial states.
inline kelvara::sim::SharedState make_state(std::vector<std::unique_ptr<kelvara::sim::Protocol>> protocols = {}) {
    auto builder = kelvara::sim::SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(sym("USDC")));
    if (!builder) throw std::runtime_error(builder.error().message());
    (void)builder->address_book.create_wallet(id("alice"), wallet_of("alice", {{"USDC", "5000000"}}));
    (void)builder->address_book.create_wallet(id("bob"), wallet_of("bob"));
    for (auto& protocol : protocols) {
        builder->protocol_states.insert_or_assign(protocol->id(), kelvara::sim::ProtocolStateBox(protocol->initial_state()));
        auto key = protocol->id();
        builder->protocols.insert_or_assign(std::move(key), std::move(protocol));
    }
    auto state = std::move(*builder).build(kelvara::fields::MetricRegistry{kelvara::fields::default_protocol_parsers()});
    if (!state) throw std::runtime_error(state.error().message());
    return std::move(*state);
}

template <class... P>
std::vector<std::unique_ptr<kelvara::sim::Protocol>> protocols(std::unique_ptr<P>... p) {
    std::vector<std::unique_ptr<kelvara::sim::Protocol>> out;
    (out.push_back(std::move(p)), ...);
    return out;
}

// Registers the native pool state (pool_state_test.cpp).
void register_pool_state();

// The engine's registrations plus the tests' own, once per process.
inline void register_all() {
    static const bool done = [] {
        register_pool_state();
        kelvara::fields::register_field_components();
        kelvara::sim::register_engine_components();
        kelvara::sim::register_protocol_state<CounterState>();
        kelvara::sim::protocol_registry().add(std::string(ScriptedProtocol::kName), &ScriptedProtocol::read);
        return true;
    }();
    (void)done;
}

using kelvara::test::LogCapture;

// The blocks of a chain kept in memory; answers interval queries the way the market-data
// service does (closed interval, chain order, bounds of one kind).
class BlockList final : public kelvara::sim::BlockSource {
public:
    explicit BlockList(std::vector<kelvara::types::BlockInfo> rows) : rows_(std::move(rows)) {}

    std::expected<std::vector<kelvara::types::BlockInfo>, kelvara::sim::SimulatorError> fetch_blocks_from_interval(
        const kelvara::types::BlockNumberOrTimestamp& begin,
        const std::optional<kelvara::types::BlockNumberOrTimestamp>& end) const override {
        using kelvara::instant::Instant;
        ++calls;
        if (end && begin.index() != end->index()) {
            return std::unexpected(kelvara::sim::SimulatorError::mismatched_block_interval_bounds());
        }
        asked.emplace_back(begin, end);
        std::vector<kelvara::types::BlockInfo> out;
        for (const auto& row : rows_) {
            bool inside = false;
            if (const auto* b = std::get_if<std::uint64_t>(&begin)) {
                inside = row.number >= *b && (!end || row.number <= std::get<std::uint64_t>(*end));
            } else {
                const Instant& t = std::get<Instant>(begin);
                inside = row.timestamp >= t && (!end || row.timestamp <= std::get<Instant>(*end));
            }
            if (inside) out.push_back(row);
        }
        return out;
    }

    mutable int calls = 0;
    mutable std::vector<std::pair<kelvara::types::BlockNumberOrTimestamp,
                                  std::optional<kelvara::types::BlockNumberOrTimestamp>>>
        asked;

private:
    std::vector<kelvara::types::BlockInfo> rows_;
};

}  // namespace engine_test
