// The native Uniswap V3 pool state behind the ProtocolState interface: boxed, written and read
// through the registry, changed inside a transaction and undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "simulator/shared_state/execution.hpp"

// Registers UniswapV3State as a protocol state kind. This is what lets a box report the name
// "UniswapV3State" and lets a written map be read back into this type.
void engine_test::register_pool_state() {
    kelvara::sim::register_protocol_state<kelvara::univ3::UniswapV3State>();
}

namespace {

using namespace kelvara::sim;
using engine_test::pid;
using engine_test::ScriptedProtocol;
using kelvara::univ3::UniswapV3State;

// A protocol whose state is a pool state: it adds liquidity, then fails.
class PoolProtocol final : public ScriptedProtocol {
public:
    using ScriptedProtocol::ScriptedProtocol;
    // Copies the whole protocol, its script included, so a cloned protocol runs the same steps.
    std::unique_ptr<Protocol> clone_box() const override { return std::make_unique<PoolProtocol>(*this); }
    // Each protocol of this kind starts from a default pool state. The failed transaction below
    // must leave exactly this value behind.
    std::unique_ptr<ProtocolState> initial_state() const override {
        return std::make_unique<ProtocolStateOf<UniswapV3State>>(UniswapV3State{});
    }
};

TEST(EnginePoolState, PlugsIntoTheInterface) {
    engine_test::register_all();

    // Only liquidity differs from the default, so the equality checks below compare a field that
    // is not at its default.
    UniswapV3State pool;
    pool.liquidity = 77;
    const ProtocolStateBox box = ProtocolStateBox::of(pool);
    EXPECT_EQ(box->registered_name(), "UniswapV3State");
    const ProtocolStateBox copy = box;
    ASSERT_NE(copy.as<UniswapV3State>(), nullptr);
    EXPECT_EQ(*copy.as<UniswapV3State>(), pool);
    // as<T> gives a pointer only for the boxed type; asking for another registered type gives
    // null.
    EXPECT_EQ(copy.as<engine_test::CounterState>(), nullptr);

    ProtocolStates states;
    states.insert_or_assign(pid("pool"), box);
    // Writing the map and then reading it must give back an equal pool state under the same id.
    const auto back = read_protocol_states(write_protocol_states(states));
    EXPECT_EQ(*back.at(pid("pool")).as<UniswapV3State>(), pool);

    auto script = [](const ScriptedProtocol& self, SharedStateCtx& ctx,
                     const TxRequest&) -> std::expected<void, kelvara::DynError> {
        auto state = ctx.protocol_state_mut_as<UniswapV3State>(self);
        if (!state) return std::unexpected(state.error());
        // Three liquidity changes and a tick change pile up in the transaction's state before the
        // script fails; the result of each change is discarded.
        for (int i = 0; i < 3; ++i) (void)UniswapV3State::add_liquidity_delta(*state, 1000);
        state->slot0().set_tick(-5);
        return std::unexpected(kelvara::DynError("LS"));
    };
    SharedState shared = engine_test::make_state(engine_test::protocols(std::make_unique<PoolProtocol>(pid("pool"), script)));
    const SimulationTime time = *SimulationTime::create(0, std::nullopt);
    TxRequest request(pid("pool"), kelvara::SharedText("alice"), address_from_text("alice"), 0.0,
                      std::make_unique<GenericPayload>(engine_test::id("mint"), GenericArgs{}));
    // The clock sits at block 1 of a synthetic run that starts at block 0 and has no stop block.
    auto result = execute_tx_request(shared, std::move(request), SimulationClock(time, 1), address_from_text("alice"),
                                     pid("pool"));
    ASSERT_FALSE(result);
    // Because the script returned an error, every change it made is undone and the pool state
    // equals the default again.
    EXPECT_EQ(*shared.protocol_states.at(pid("pool")).as<UniswapV3State>(), UniswapV3State{});
}

// Protocol states are written in the order of their ids, whatever order the map holds them in,
// so that a snapshot read back writes the same text.
TEST(EnginePoolState, StatesAreWrittenInIdOrder) {
    engine_test::register_all();
    std::vector<std::string> ids = {"pool", "ledger", "0x00000000000000000000000000000000000000ff"};
    for (int i = 0; i < 20; ++i) ids.push_back(std::string("p").append(std::to_string(i)));
    ProtocolStates states;
    for (const std::string& id : ids) states.insert_or_assign(pid(id), ProtocolStateBox::of(engine_test::CounterState{}));
    // Sorting strings orders them by bytes, so the expected keys run 0x…ff, ledger, p0, p1, p10 …
    // p19, p2 … p9, pool.
    std::sort(ids.begin(), ids.end());

    const kelvara::record::Value written = write_protocol_states(states);
    std::vector<std::string> keys;
    for (const auto& e : written.entries()) keys.push_back(e.key.as_string());
    EXPECT_EQ(keys, ids);
    // Writing what was read back yields the identical value, which holds only if the written order
    // does not depend on the map.
    EXPECT_EQ(write_protocol_states(read_protocol_states(written)), written);
}

}  // namespace
