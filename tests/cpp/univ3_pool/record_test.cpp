// Seeded random sequences of pool calls (mint, swap exact in and exact out with and without price
// limits, burn, collect, and calls that revert) run through the native pool, each call with its
// outcome: the amounts moved, the pool's price, tick, liquidity and fee growth, the touched
// position and ticks, or the contract's revert reason. The record lives in
// tests/data/univ3_pool_sequences.json. After a swap the native pool updates the positions the swap
// moved through with zero liquidity (crediting their fees so far); the record lists the positions
// a swap changed that way ("poked"), which the contract side repeats as burns of zero. This test checks that the native pool still reproduces it
// call by call, and tests/python/test_univ3_evm_differential.py replays the same calls on the
// compiled contract. KELVARA_WRITE_FIXTURES=1 draws new sequences and rewrites the file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a false report of GCC 12 inside nested change records
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "protocols/uniswap_v3/impl/common/math/tick_math.hpp"
#include "protocols/uniswap_v3/impl/native/protocol/payloads.hpp"
#include "protocols/uniswap_v3/impl/native/protocol/pool.hpp"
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
// Each wallet and the contract-side token holder start with this much of both tokens.
const U256 kStartBalance = U256(1) << 95;

std::string text(const U256& v) { return v.str(); }
std::string text(const I256& v) { return v.str(); }
std::string text(U128 v) { return U256(v).str(); }
std::string text(I128 v) { return I256(v).str(); }
U128 u128(const std::string& s) { return low_u128(U256(s)); }

// The contract's cap per tick: the whole 128-bit range shared by every usable tick.
U128 max_liquidity_per_tick(I24 spacing) {
    const I24 lo = (MIN_TICK / spacing) * spacing;
    const I24 hi = (MAX_TICK / spacing) * spacing;
    return U128_MAX / static_cast<U128>((hi - lo) / spacing + 1);
}

// The revert reason the contract gives for a native failure: the pool's codes as they are, a bare
// require (empty reason) for a mint of zero liquidity, "?" for a failure the contract does not
// share (a wallet past its bound), which the record never holds.
std::string revert_reason(const std::string& chain) {
    static const std::vector<std::string> codes = {"AS", "LOK", "SPL", "TLU", "TLM", "TUM", "LO", "LS", "LA", "T", "R"};
    if (chain.find("Mint of zero liquidity") != std::string::npos) return "";
    for (const auto& code : codes) {
        if (chain == code || (chain.size() > code.size() && chain.ends_with(": " + code))) return code;
    }
    return "?";
}

// One pool with a funded wallet, driven by raw calls.
struct PoolRun {
    SharedState state;
    EthAddr alice;

    static std::unique_ptr<UniswapV3> make_pool(U24 fee, I24 spacing, U160 sqrt_price) {
        UniswapV3State s;
        s.slot0.sqrt_price_x96 = sqrt_price;
        s.slot0.tick = *get_tick_at_sqrt_ratio(sqrt_price);
        s.slot0.observation_cardinality = 1;
        s.slot0.observation_cardinality_next = 1;
        s.observations.map[0] = Observation{1000, 0, 0, true};
        s.metrics_collector = UniswapV3MetricsCollector::create(SharedText("pool"), {sym("USDC"), sym("DAI")}, {6, 18},
                                                                fee, spacing, s.slot0.tick, 0, sqrt_price, {},
                                                                kelvara::types::BlockNumber{0});
        return std::make_unique<UniswapV3>(pid("pool"), Pair<TokenSymbol>{sym("USDC"), sym("DAI")},
                                           Pair<std::uint8_t>{6, 18}, fee, spacing, max_liquidity_per_tick(spacing),
                                           std::move(s));
    }

    PoolRun(U24 fee, I24 spacing, U160 sqrt_price)
        : state(make_state(protocols(make_pool(fee, spacing, sqrt_price)))) {
        register_univ3_pool();
        alice = *state.address_book.actor_address(id("alice"));
        auto* w = state.address_book.get_wallet(alice);
        w->holdings.insert_or_assign(sym("USDC"), raw(text(kStartBalance)));
        w->holdings.insert_or_assign(sym("DAI"), raw(text(kStartBalance)));
    }

    const UniswapV3State& pool() const { return *state.protocol_states.at(pid("pool")).as<UniswapV3State>(); }
    I256 held(std::string_view token) const {
        return I256(state.address_book.get_wallet(alice)->holdings.at(sym(token)).inner().to_string());
    }
    Position position(I24 lower, I24 upper) const {
        const Position* p = Positions::get(pool().positions, alice, TickRange{lower, upper});
        return p ? *p : Position{};
    }

    std::expected<void, kelvara::DynError> raw_call(RawUniswapV3Action action) {
        static const SimulationTime time = *SimulationTime::create(0, std::nullopt);
        TxRequest request(pid("pool"), SharedText("alice"), alice, 0.0,
                          std::make_unique<RawActionPayload>(std::move(action)));
        const EthAddr from = request.sender;
        return kelvara::sim::execute_tx_request(state, std::move(request), SimulationClock(time, 5), from, pid("pool"));
    }

    ojson pool_json() const {
        const auto& p = pool();
        return {{"sqrt_price_x96", text(U256(p.slot0.sqrt_price_x96))},
                {"tick", p.slot0.tick},
                {"liquidity", text(p.liquidity)},
                {"fee_growth_global0_x128", text(p.fee_growth_global_x128.token0)},
                {"fee_growth_global1_x128", text(p.fee_growth_global_x128.token1)}};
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
        const I256 before0 = held("USDC"), before1 = held("DAI");
        ojson out;
        std::expected<void, kelvara::DynError> r;
        I24 lower = 0, upper = 0;
        Position pos_before;
        std::map<std::pair<I24, I24>, Position> all_before;
        if (pool().positions.map.contains(alice)) {
            for (const auto& [range, position] : pool().positions.map.at(alice)) all_before[{range.lower, range.upper}] = position;
        }
        if (kind == "swap") {
            RawSwap s{std::nullopt, op.at("zero_for_one").get<bool>(), I256(op.at("amount_specified").get<std::string>()),
                      std::nullopt};
            if (!op.at("sqrt_price_limit_x96").is_null()) {
                s.sqrt_price_limit_x96 = U160(op.at("sqrt_price_limit_x96").get<std::string>());
            }
            r = raw_call(s);
        } else {
            lower = op.at("tick_lower");
            upper = op.at("tick_upper");
            pos_before = position(lower, upper);
            if (kind == "mint") {
                r = raw_call(RawMint{std::nullopt, {lower, upper}, u128(op.at("amount")), std::nullopt});
            } else if (kind == "burn") {
                r = raw_call(RawBurn{std::nullopt, {lower, upper}, u128(op.at("amount"))});
            } else {
                r = raw_call(RawCollect{std::nullopt,
                                        {lower, upper},
                                        {u128(op.at("amount0_requested")), u128(op.at("amount1_requested"))}});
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
            ojson poked = ojson::array();
            for (const auto& [range, before] : all_before) {
                const Position now = position(range.first, range.second);
                if (now == before) continue;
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

// splitmix64: a generator whose numbers are the same everywhere.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::int64_t range(std::int64_t lo, std::int64_t hi) {  // inclusive
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
    // Roughly log-uniform in [1, 10^max_digits].
    U256 amount(int max_digits) {
        const int digits = static_cast<int>(range(0, max_digits - 1));
        U256 scale = 1;
        for (int i = 0; i < digits; ++i) scale *= 10;
        return scale * U256(range(1, 9)) + U256(next() % 1000);
    }
};

struct PoolSpec {
    U24 fee;
    I24 spacing;
    I24 start_tick;
    std::uint64_t seed;
    int calls;
};

// Draws the next call from the pool's current state.
ojson draw_call(Rng& rng, const PoolRun& run, const PoolSpec& spec, std::vector<std::pair<I24, I24>>& ranges) {
    const I24 tick = run.pool().slot0.tick;
    const I24 sp = spec.spacing;
    const I24 lo_usable = (MIN_TICK / sp) * sp, hi_usable = (MAX_TICK / sp) * sp;
    auto align = [&](std::int64_t t) {
        t = std::clamp<std::int64_t>(t, lo_usable, hi_usable);
        return static_cast<I24>(t / sp * sp);
    };
    const int roll = static_cast<int>(rng.range(0, 99));
    ojson op;
    if (roll < 28 || ranges.empty()) {  // mint
        I24 lower, upper;
        if (rng.chance(10)) {
            lower = lo_usable, upper = hi_usable;
        } else {
            lower = align(tick - rng.range(-3, 40) * sp);
            upper = align(tick + rng.range(-3, 40) * sp);
            if (lower >= upper) std::swap(lower, upper);
            if (lower == upper) upper = lower + sp;
        }
        if (ranges.size() < 12) ranges.emplace_back(lower, upper);
        else {
            const auto& r = ranges[static_cast<std::size_t>(rng.range(0, static_cast<std::int64_t>(ranges.size()) - 1))];
            lower = r.first, upper = r.second;
        }
        op = {{"op", "mint"}, {"tick_lower", lower}, {"tick_upper", upper}, {"amount", text(rng.amount(21))}};
    } else if (roll < 68) {  // swap
        const bool zfo = rng.chance(50);
        U256 amount = rng.amount(21);
        const bool exact_out = rng.chance(45);
        ojson limit = nullptr;
        const int l = static_cast<int>(rng.range(0, 99));
        const U256 p = U256(run.pool().slot0.sqrt_price_x96);
        if (l < 45) {
            // Within a few percent of the price on the side the swap moves to.
            const U256 step = p * U256(rng.range(1, 400)) / U256(10000);
            U256 lim = zfo ? p - step : p + step;
            lim = std::clamp(lim, U256(MIN_SQRT_RATIO) + 1, U256(MAX_SQRT_RATIO) - 1);
            limit = text(lim);
        } else if (l < 52) {  // on the wrong side of the price or at a bound: "SPL"
            const U256 bad[] = {p, zfo ? p + 1 : p - 1, zfo ? U256(MIN_SQRT_RATIO) : U256(MAX_SQRT_RATIO)};
            limit = text(bad[rng.range(0, 2)]);
        }
        if (rng.chance(3)) amount = 0;  // "AS"
        // Far from the start, swap back towards it, stopping there.
        const I24 start = *get_tick_at_sqrt_ratio(*get_sqrt_ratio_at_tick(spec.start_tick));
        if (std::abs(std::int64_t{tick} - start) > 30000 && amount != 0) {
            limit = text(U256(*get_sqrt_ratio_at_tick(start)));
            const bool back = tick > start;  // token0 in lowers the price
            op = {{"op", "swap"}, {"zero_for_one", back}, {"amount_specified", text(I256(amount))}, {"sqrt_price_limit_x96", limit}};
            return op;
        }
        const I256 specified = exact_out ? -I256(amount) : I256(amount);
        op = {{"op", "swap"}, {"zero_for_one", zfo}, {"amount_specified", text(specified)}, {"sqrt_price_limit_x96", limit}};
    } else if (roll < 84) {  // burn
        const auto r = ranges[static_cast<std::size_t>(rng.range(0, static_cast<std::int64_t>(ranges.size()) - 1))];
        const U128 have = run.position(r.first, r.second).liquidity;
        U128 amount;
        const int b = static_cast<int>(rng.range(0, 9));
        if (b < 3) amount = have;
        else if (b < 4) amount = have + 1;  // "LS"
        else amount = have == 0 ? 0 : static_cast<U128>(U256(have) * U256(rng.range(0, 1000)) / 1000);
        // A burn of nothing on an empty position is refused by the contract ("NP") and left out.
        if (amount == 0 && have == 0) amount = 1;
        op = {{"op", "burn"}, {"tick_lower", r.first}, {"tick_upper", r.second}, {"amount", text(amount)}};
    } else if (roll < 95) {  // collect
        const auto r = ranges[static_cast<std::size_t>(rng.range(0, static_cast<std::int64_t>(ranges.size()) - 1))];
        const Position have = run.position(r.first, r.second);
        auto requested = [&](U128 owed) { return rng.chance(60) ? U128_MAX : owed / 2 + static_cast<U128>(rng.range(0, 3)); };
        op = {{"op", "collect"},
              {"tick_lower", r.first},
              {"tick_upper", r.second},
              {"amount0_requested", text(requested(have.tokens_owed.token0))},
              {"amount1_requested", text(requested(have.tokens_owed.token1))}};
    } else {  // mints the checks refuse
        const std::pair<I24, I24> bad[] = {{sp, 0}, {sp, sp}, {MIN_TICK - 8, 0}, {0, MAX_TICK + 8}};
        const auto b = bad[rng.range(0, 3)];
        const bool zero = rng.chance(25);
        op = {{"op", "mint"}, {"tick_lower", b.first}, {"tick_upper", b.second}, {"amount", zero ? "0" : "1000"}};
        if (zero) op["tick_lower"] = 0, op["tick_upper"] = sp;
    }
    return op;
}

const std::vector<PoolSpec> kPools = {
    {500, 10, 0, 1, 130},
    {3000, 60, 23027, 2, 130},    // about 10 token1 per token0
    {10000, 200, -80000, 3, 110}, // about 0.00034
    {100, 1, 7, 4, 110},
};

ojson draw_sequences() {
    ojson pools = ojson::array();
    for (const PoolSpec& spec : kPools) {
        const U160 start = *get_sqrt_ratio_at_tick(spec.start_tick) + U160(spec.seed * 7919);
        PoolRun run(spec.fee, spec.spacing, start);
        Rng rng{spec.seed};
        std::vector<std::pair<I24, I24>> ranges;
        ojson calls = ojson::array();
        for (int i = 0; i < spec.calls; ++i) {
            ojson op = draw_call(rng, run, spec, ranges);
            op["result"] = run.run(op);
            if (op["result"].value("revert", "") == "?") continue;  // failed, nothing changed
            calls.push_back(std::move(op));
        }
        pools.push_back({{"fee", spec.fee},
                         {"tick_spacing", spec.spacing},
                         {"sqrt_price_x96", text(U256(start))},
                         {"start_balance", text(kStartBalance)},
                         {"calls", std::move(calls)}});
    }
    return {{"pools", std::move(pools)}};
}

}  // namespace

TEST(Univ3PoolRecord, NativePoolReproducesTheRecordedSequences) {
    const char* write = std::getenv("KELVARA_WRITE_FIXTURES");
    if (write != nullptr && std::string_view(write) == "1") {
        // One call a line, so that a regenerated record reads as a diff of calls.
        const ojson drawn = draw_sequences();
        std::ofstream out(kFixture);
        out << "{\"pools\": [\n";
        for (std::size_t p = 0; p < drawn["pools"].size(); ++p) {
            ojson head = drawn["pools"][p];
            head.erase("calls");
            std::string text = head.dump();
            text.pop_back();
            out << text << ", \"calls\": [\n";
            const auto& calls = drawn["pools"][p]["calls"];
            for (std::size_t i = 0; i < calls.size(); ++i) out << calls[i].dump() << (i + 1 < calls.size() ? ",\n" : "\n");
            out << "]}" << (p + 1 < drawn["pools"].size() ? ",\n" : "\n");
        }
        out << "]}\n";
    }
    std::ifstream in(kFixture);
    ASSERT_TRUE(in) << kFixture;
    const ojson recorded = ojson::parse(in);
    std::size_t calls = 0, reverts = 0;
    for (const auto& pool : recorded.at("pools")) {
        PoolRun run(pool.at("fee"), pool.at("tick_spacing"), U160(pool.at("sqrt_price_x96").get<std::string>()));
        for (const auto& op : pool.at("calls")) {
            SCOPED_TRACE(op.dump());
            ojson call = op;
            call.erase("result");
            ASSERT_EQ(run.run(call).dump(1), op.at("result").dump(1));
            ASSERT_NE(op.at("result").value("revert", ""), "?");
            ++calls;
            reverts += op.at("result").contains("revert");
        }
    }
    // The record exercises both outcomes; a regenerated record must keep doing so.
    EXPECT_GT(reverts, 10u);
    EXPECT_GT(calls - reverts, 300u);
}
