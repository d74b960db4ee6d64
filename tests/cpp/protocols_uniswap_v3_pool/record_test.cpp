// Seeded random sequences of pool calls (mint, swap exact in and exact out with and without price
// limits, burn, collect, and calls that revert, a wallet short of tokens among them), each with its
// outcome on the compiled Uniswap V3 contract: the amounts moved or the revert reason, the pool's
// slot, liquidity, fee growth, protocol fees, oracle observations and tick-bitmap words, the touched
// position and ticks. The record (tests/data/univ3_pool_sequences.json) is drawn and written on
// the contract by tests/python/evm/univ3_record.py, and tests/python/test_univ3_evm_differential.py
// checks that the contract still gives it; this test checks that the native pool gives the same,
// call by call, each call in its block of the synthetic chain.
//
// After a swap the native pool updates the positions the swap went through with zero liquidity;
// the record lists, after a swap, every position with liquidity whose range meets the ticks the swap
// swept, and so does this test from the native pool. A call whose native outcome is known to differ
// from the contract's carries the native one under "native".
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/shared_state/execution.hpp"

using namespace engine_test;
using namespace kelvara::univ3;
using kelvara::sim::SharedState;
using kelvara::sim::SimulationClock;
using kelvara::sim::SimulationTime;
using kelvara::sim::TxRequest;
using ojson = nlohmann::ordered_json;

namespace {

const std::string kFixture = std::string(KELVARA_TEST_DATA_DIR) + "/univ3_pool_sequences.json";

std::string text(const U256& v) { return v.str(); }
std::string text(const I256& v) { return v.str(); }
std::string text(U128 v) { return U256(v).str(); }
std::string text(I128 v) { return I256(v).str(); }
U128 u128(const std::string& s) { return low_u128(U256(s)); }

// The block's timestamp on the synthetic chain, in whole seconds.
std::int64_t block_time(std::uint64_t block) {
    return SimulationTime::create(0, std::nullopt)->time_at(block).unix_seconds();
}

// The contract's cap per tick: the whole 128-bit range shared by every usable tick.
U128 max_liquidity_per_tick(I24 spacing) {
    const I24 lo = (MIN_TICK / spacing) * spacing;
    const I24 hi = (MAX_TICK / spacing) * spacing;
    return U128_MAX / static_cast<U128>((hi - lo) / spacing + 1);
}

// The revert reason the contract gives for a native failure: the pool's codes as they are, a bare
// require (empty reason) for a mint of zero liquidity and for a liquidity that does not fit the
// signed 128-bit delta, the test token's "balance too low" for a wallet that cannot pay, "?" for
// a failure the contract does not share.
std::string revert_reason(const std::string& chain) {
    static const std::vector<std::string> codes = {"AS", "LOK", "SPL", "TLU", "TLM", "TUM", "LO", "LS", "LA", "T", "R"};
    if (chain.find("Mint of zero liquidity") != std::string::npos) return "";
    if (chain.find("Cannot convert u128 to i128") != std::string::npos) return "";
    if (chain.find("is depleted") != std::string::npos) return "balance too low";
    if (chain.find("is too large for a wallet") != std::string::npos) return "balance too low";
    for (const auto& code : codes) {
        if (chain == code || (chain.size() > code.size() && chain.ends_with(": " + code))) return code;
    }
    return "?";
}

// One pool with a funded wallet, driven by raw calls.
struct PoolRun {
    SharedState state;
    EthAddr alice;

    // The pool as the contract side sets it up in block 0: initialised at the price, the factory
    // owner's protocol-fee divisors, the oracle's ring grown to `cardinality_next` slots (the new
    // slots hold the contract's placeholder timestamp 1).
    static std::unique_ptr<UniswapV3> make_pool(const ojson& spec) {
        const U24 fee = spec.at("fee");
        const I24 spacing = spec.at("tick_spacing");
        const U160 sqrt_price(spec.at("sqrt_price_x96").get<std::string>());
        const std::uint16_t cardinality_next = spec.at("observation_cardinality_next");
        UniswapV3State s;
        s.slot0.sqrt_price_x96 = sqrt_price;
        s.slot0.tick = *get_tick_at_sqrt_ratio(sqrt_price);
        s.slot0.observation_cardinality = 1;
        s.slot0.observation_cardinality_next = cardinality_next;
        s.slot0.fee_protocol = static_cast<std::uint8_t>(spec.at("fee_protocol")[0].get<int>() +
                                                         (spec.at("fee_protocol")[1].get<int>() << 4));
        s.observations.map[0] = Observation{static_cast<std::uint32_t>(block_time(0)), 0, 0, true};
        for (std::uint16_t i = 1; i < cardinality_next; ++i) s.observations.map[i] = Observation{1, 0, 0, false};
        s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {sym("USDC"), sym("DAI")}, {6, 18},
                                                                fee, spacing, s.slot0.tick, 0, sqrt_price, {},
                                                                kelvara::types::BlockNumber{0});
        return std::make_unique<UniswapV3>(pid("pool"), Pair<TokenSymbol>{sym("USDC"), sym("DAI")},
                                           Pair<std::uint8_t>{6, 18}, fee, spacing, max_liquidity_per_tick(spacing),
                                           std::move(s));
    }

    explicit PoolRun(const ojson& spec) : state(make_state(protocols(make_pool(spec)))) {
        register_univ3_pool();
        alice = *state.address_book.actor_address(id("alice"));
        auto* w = state.address_book.get_wallet(alice);
        const std::string balance = spec.at("start_balance");
        w->holdings.insert_or_assign(sym("USDC"), raw(balance));
        w->holdings.insert_or_assign(sym("DAI"), raw(balance));
    }

    const UniswapV3State& pool() const { return *state.protocol_states.at(pid("pool")).as<UniswapV3State>(); }
    I256 held(std::string_view token) const {
        return I256(state.address_book.get_wallet(alice)->holdings.at(sym(token)).inner().to_string());
    }
    Position position(I24 lower, I24 upper) const {
        const Position* p = Positions::get(pool().positions, alice, TickRange{lower, upper});
        return p ? *p : Position{};
    }

    std::expected<void, kelvara::DynError> raw_call(RawUniswapV3Action action, std::uint64_t block) {
        static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
        TxRequest request(pid("pool"), SharedText("alice"), alice, 0.0,
                          std::make_unique<RawActionPayload>(std::move(action)));
        const EthAddr from = request.sender;
        return kelvara::sim::execute_tx_request(state, std::move(request), SimulationClock(time, block), from,
                                                pid("pool"));
    }

    ojson pool_json() const {
        const auto& p = pool();
        ojson observations = ojson::array();
        for (std::uint16_t i = 0; i < p.slot0.observation_cardinality_next; ++i) {
            const Observation& o = p.observations.at(i);
            observations.push_back({{"block_timestamp", o.block_timestamp},
                                    {"tick_cumulative", std::to_string(o.tick_cumulative)},
                                    {"seconds_per_liquidity_cumulative_x128",
                                     text(U256(o.seconds_per_liquidity_cumulative_x128))},
                                    {"initialized", o.initialized}});
        }
        std::map<std::int16_t, U256> words;
        for (const auto& [position, word] : p.tick_bitmap.map) {
            if (word != U256(0)) words.emplace(position, word);
        }
        ojson bitmap = ojson::array();
        for (const auto& [position, word] : words) bitmap.push_back(ojson::array({position, text(word)}));
        return {{"sqrt_price_x96", text(U256(p.slot0.sqrt_price_x96))},
                {"tick", p.slot0.tick},
                {"liquidity", text(p.liquidity)},
                {"fee_growth_global0_x128", text(p.fee_growth_global_x128.token0)},
                {"fee_growth_global1_x128", text(p.fee_growth_global_x128.token1)},
                {"protocol_fees0", text(p.protocol_fees.token0)},
                {"protocol_fees1", text(p.protocol_fees.token1)},
                {"observation_index", p.slot0.observation_index},
                {"observation_cardinality", p.slot0.observation_cardinality},
                {"observation_cardinality_next", p.slot0.observation_cardinality_next},
                {"fee_protocol", p.slot0.fee_protocol},
                {"unlocked", p.slot0.unlocked},
                {"observations", std::move(observations)},
                {"bitmap", std::move(bitmap)}};
    }
    ojson position_json(I24 lower, I24 upper) const {
        const Position p = position(lower, upper);
        return {{"liquidity", text(p.liquidity)},
                {"fee_growth_inside0_last_x128", text(p.fee_growth_inside_last_x128.token0)},
                {"fee_growth_inside1_last_x128", text(p.fee_growth_inside_last_x128.token1)},
                {"tokens_owed0", text(p.tokens_owed.token0)},
                {"tokens_owed1", text(p.tokens_owed.token1)}};
    }
    ojson tick_json(I24 t) const {
        const auto it = pool().ticks.map.find(t);
        const Tick k = it == pool().ticks.map.end() ? Tick{} : it->second;
        return {{"tick", t},
                {"liquidity_gross", text(k.liquidity_gross)},
                {"liquidity_net", text(k.liquidity_net)},
                {"fee_growth_outside0_x128", text(k.fee_growth_outside_x128.token0)},
                {"fee_growth_outside1_x128", text(k.fee_growth_outside_x128.token1)},
                {"initialized", k.initialized}};
    }

    // Runs one recorded call and returns its outcome in the fixture's form. Amounts are signed from
    // the pool's side (paid in > 0), as the contract's swap returns them; mint, burn and collect
    // report the magnitudes the contract returns.
    ojson run(const ojson& op) {
        const std::string kind = op.at("op");
        const std::uint64_t block = op.at("block");
        const I24 tick_before = pool().slot0.tick;
        const I256 before0 = held("USDC"), before1 = held("DAI");
        ojson out;
        std::expected<void, kelvara::DynError> r;
        I24 lower = 0, upper = 0;
        Position pos_before;
        if (kind == "swap") {
            RawSwap s{std::nullopt, op.at("zero_for_one").get<bool>(), I256(op.at("amount_specified").get<std::string>()),
                      std::nullopt};
            if (!op.at("sqrt_price_limit_x96").is_null()) {
                s.sqrt_price_limit_x96 = U160(op.at("sqrt_price_limit_x96").get<std::string>());
            }
            r = raw_call(s, block);
        } else {
            lower = op.at("tick_lower");
            upper = op.at("tick_upper");
            pos_before = position(lower, upper);
            if (kind == "mint") {
                r = raw_call(RawMint{std::nullopt, {lower, upper}, u128(op.at("amount")), std::nullopt}, block);
            } else if (kind == "burn") {
                r = raw_call(RawBurn{std::nullopt, {lower, upper}, u128(op.at("amount"))}, block);
            } else {
                r = raw_call(RawCollect{std::nullopt,
                                        {lower, upper},
                                        {u128(op.at("amount0_requested")), u128(op.at("amount1_requested"))}},
                             block);
            }
        }
        if (!r) {
            out["revert"] = revert_reason(r.error().chain());
            out["pool"] = pool_json();
            return out;
        }
        const I256 paid0 = before0 - held("USDC"), paid1 = before1 - held("DAI");
        if (kind == "burn") {
            // The burned amounts: what the position is owed now, less the fees the burn credited.
            const Position after = position(lower, upper);
            auto fees = [&](const U256& last_after, const U256& last_before) {
                return low_u128(static_cast<U256>(U512(last_after - last_before) * U512(pos_before.liquidity) >> 128));
            };
            const U128 fee0 = fees(after.fee_growth_inside_last_x128.token0, pos_before.fee_growth_inside_last_x128.token0);
            const U128 fee1 = fees(after.fee_growth_inside_last_x128.token1, pos_before.fee_growth_inside_last_x128.token1);
            out["amount0"] = text(after.tokens_owed.token0 - pos_before.tokens_owed.token0 - fee0);
            out["amount1"] = text(after.tokens_owed.token1 - pos_before.tokens_owed.token1 - fee1);
        } else if (kind == "collect") {
            out["amount0"] = text(I256(-paid0));
            out["amount1"] = text(I256(-paid1));
        } else {
            out["amount0"] = text(paid0);
            out["amount1"] = text(paid1);
        }
        out["pool"] = pool_json();
        if (kind == "swap") {
            // Every position with liquidity whose range meets the swept ticks, by range.
            const I24 lo = std::min(tick_before, pool().slot0.tick), hi = std::max(tick_before, pool().slot0.tick);
            std::map<std::pair<I24, I24>, Position> met;
            if (pool().positions.map.contains(alice)) {
                for (const auto& [range, position] : pool().positions.map.at(alice)) {
                    if (position.liquidity != 0 && range.lower <= hi && range.upper >= lo) {
                        met.emplace(std::pair{range.lower, range.upper}, position);
                    }
                }
            }
            ojson poked = ojson::array();
            for (const auto& [range, position] : met) {
                ojson entry = {{"tick_lower", range.first}, {"tick_upper", range.second}};
                entry["position"] = position_json(range.first, range.second);
                poked.push_back(std::move(entry));
            }
            out["poked"] = std::move(poked);
        } else {
            out["position"] = position_json(lower, upper);
            if (kind != "collect") out["ticks"] = ojson::array({tick_json(lower), tick_json(upper)});
        }
        return out;
    }
};

}  // namespace

TEST(Univ3PoolRecord, NativePoolGivesTheContractsRecordedOutcomes) {
    std::ifstream in(kFixture);
    ASSERT_TRUE(in) << kFixture;
    const ojson recorded = ojson::parse(in);
    std::size_t calls = 0, reverts = 0, differences = 0;
    for (const auto& pool : recorded.at("pools")) {
        PoolRun run(pool);
        for (const auto& op : pool.at("calls")) {
            SCOPED_TRACE(op.dump());
            ojson call = op;
            call.erase("result");
            // A known difference: the native outcome is recorded beside the contract's.
            const bool differs = op.contains("native");
            if (differs) {
                call.erase("native");
                call.erase("difference");
                EXPECT_EQ(op.at("result").value("revert", ""), "NP");
                ++differences;
            }
            const ojson expected = differs ? op.at("native") : op.at("result");
            ASSERT_EQ(run.run(call).dump(1), expected.dump(1));
            ++calls;
            reverts += expected.contains("revert");
        }
    }
    // The record exercises both outcomes and the known difference.
    EXPECT_GT(reverts, 10u);
    EXPECT_GT(calls - reverts, 300u);
    EXPECT_GT(differences, 0u);
}
