// The shared state: builder, lookups, the written form and its reading, and the reading of the map
// of protocol states.
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "revertible/journal.hpp"
#include "simulator/shared_state/shared_state.hpp"

namespace {

using namespace kelvara::sim;
using engine_test::CounterState;
using engine_test::json;
using engine_test::make_state;
using engine_test::normalized;
using engine_test::OtherProtocol;
using engine_test::pid;
using engine_test::protocols;
using engine_test::ScriptedProtocol;
using kelvara::record::Value;

// Each test starts with the registry filled and ends by installing an empty market-data context.
// This keeps a context installed inside one test from reaching the next test's builders or
// readings.
class EngineSharedState : public ::testing::Test {
protected:
    void SetUp() override { engine_test::register_all(); }
    void TearDown() override { install_market_data_context({}); }
};

// A market-data context of the tests.
struct FakeContext final : MarketDataContext {};

// The written form with one member replaced (or removed when `value` is none).
Value with_member(const Value& object, std::string_view key, std::optional<Value> value) {
    // Rebuilds the map entry by entry in its original order. The named member takes the new value
    // in its own place, or is dropped when value is empty; every other member is copied as is.
    Value out = Value::map();
    for (const auto& e : object.entries()) {
        if (e.key.as_string() != key) {
            out.insert(e.key, e.value);
        } else if (value) {
            out.insert(e.key, *value);
        }
    }
    return out;
}

// Reads node as a shared state and returns the reading error's text, or the word "read" when
// reading succeeded. Only record::ReadError is caught; other exceptions propagate.
std::string read_error(const Value& node) {
    try {
        SharedState::from_value(node);
    } catch (const kelvara::record::ReadError& e) {
        return e.text();
    }
    return "read";
}

TEST_F(EngineSharedState, BuildersShareTheRuntimeAndFindTheMarketDataContext) {
    auto a = SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(engine_test::sym("USDC")));
    auto b = SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(engine_test::sym("DAI")));
    ASSERT_TRUE(a && b);
    // Two builders made separately still share one runtime.
    EXPECT_TRUE(a->runtime.same_runtime(b->runtime));
    // No market-data context in this process: the builder has none and the state writes null.
    EXPECT_EQ(a->tarvix_client, nullptr);
    EXPECT_EQ(*make_state().to_value().find("tarvix_client"), Value::null());

    // From here on each builder asks the installed factory for a context, so the builder holds a
    // client and the state writes the context's name.
    install_market_data_context([] { return std::make_shared<FakeContext>(); });
    auto c = SharedStateBuilder::create(kelvara::spot::SpotOracleBuilder(engine_test::sym("USDC")));
    ASSERT_TRUE(c);
    EXPECT_NE(c->tarvix_client, nullptr);
    EXPECT_EQ(*make_state().to_value().find("tarvix_client"), Value::string("TarvixDataSource"));
}

TEST_F(EngineSharedState, WrittenAndReadBack) {
    const SharedState state = make_state(protocols(std::make_unique<ScriptedProtocol>(pid("pool_a")),
                                                   std::make_unique<ScriptedProtocol>(
                                                       pid("0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"))));
    const std::string text = state.to_json();
    // rfind with position 0 can only match at the start, so this checks that the text opens with
    // the address book's actor addresses.
    EXPECT_EQ(text.rfind(R"({"address_book":{"actor_addrs":{)", 0), 0u);
    for (std::string_view member : {R"("protocol_states":{)", R"("pool_a":{"CounterState":{"count":0,"history":[]}})",
                                    R"("protocols":{)", R"("pool_a":{"ScriptedProtocol":{"id":"pool_a"}})",
                                    R"("runtime":"StateRuntime","tarvix_client":null,"registry":{)",
                                    R"("spot_oracle":{"numeraire":"USDC")"}) {
        // Each fragment is looked up on its own, so the test fixes member names and nested forms
        // but not the full text.
        EXPECT_NE(text.find(member), std::string::npos) << member;
    }

    auto back = SharedState::from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->address_book, state.address_book);
    EXPECT_EQ(back->protocols.size(), 2u);
    EXPECT_EQ(back->tarvix_client, nullptr);
    // The runtime is not rebuilt from the text. The read state shares the process's runtime, and
    // the reading cases below accept any string for it.
    EXPECT_TRUE(back->runtime.same_runtime(state.runtime));
    EXPECT_EQ(normalized(back->to_value()), normalized(state.to_value()));
}

TEST_F(EngineSharedState, ReadingMembers) {
    const Value written = make_state().to_value();
    struct Case {
        std::string_view member;
        std::optional<Value> value;  // none: left out
        std::string outcome;
    };
    // Runtime accepts any string, and tarvix_client may be left out, but a string client fails
    // while no context is installed. Registry and protocols are required, and an unknown member is
    // ignored.
    const Case cases[] = {
        {"runtime", Value::string("anything"), "read"},
        {"runtime", Value::integer(5), "invalid type: integer `5`, expected a string"},
        {"tarvix_client", std::nullopt, "read"},
        {"tarvix_client", Value::integer(1), "invalid type: integer `1`, expected a string or null"},
        {"tarvix_client", Value::string("TarvixDataSource"), "the market-data context is not available"},
        {"registry", std::nullopt, "missing field `registry`"},
        {"protocols", std::nullopt, "missing field `protocols`"},
        {"extra", Value::sequence({Value::integer(1)}), "read"},
    };
    for (const Case& c : cases) {
        // For the extra case the full written form is kept and the unknown member appended; the
        // other cases replace or drop one member.
        Value node = c.member == "extra" ? written : with_member(written, c.member, c.value);
        if (c.member == "extra") node.insert(std::string(c.member), *c.value);
        EXPECT_EQ(read_error(node), c.outcome) << c.member;
    }
    // Twice the same member.
    Value twice = written;
    // The map now holds a second runtime entry beside the first, and the reader reports the key as
    // a duplicate.
    twice.insert("runtime", Value::string("StateRuntime"));
    EXPECT_EQ(read_error(twice), "duplicate field `runtime`");
    // The array of the seven values.
    Value seq = Value::sequence();
    // The positional form lists the members' values in their written order. Seven are needed, so
    // dropping the last one gives a length error.
    for (const auto& e : written.entries()) seq.push(e.value);
    EXPECT_EQ(read_error(seq), "read");
    seq.items().pop_back();
    EXPECT_EQ(read_error(seq), "invalid length 6, expected struct SharedState with 7 elements");

    // With a context installed, a string reads as a handle of it.
    install_market_data_context([] { return std::make_shared<FakeContext>(); });
    // With a context installed, any client string, not only the written name, reads as a handle.
    auto with_context = SharedState::from_value(with_member(written, "tarvix_client", Value::string("x")));
    EXPECT_NE(with_context.tarvix_client, nullptr);
}

TEST_F(EngineSharedState, ReadingProtocolStates) {
    // Key p appears twice; the later CounterState replaces the earlier EmptyState, and the map
    // holds two entries.
    auto twice = read_protocol_states(json(R"({"p": {"EmptyState": null}, "q": {"CounterState": {"count": 1,
        "history": [1]}}, "p": {"CounterState": {"count": 7, "history": []}}})"));
    ASSERT_EQ(twice.size(), 2u);
    ASSERT_NE(twice.at(pid("p")).as<CounterState>(), nullptr);  // the later state
    EXPECT_EQ(twice.at(pid("p")).as<CounterState>()->count, 7);
    EXPECT_EQ(twice.at(pid("q")).as<CounterState>()->history.size(), 1u);

    auto empty = read_protocol_states(json(R"({"p": {"EmptyState": null}})"));
    ASSERT_NE(empty.at(pid("p")).as<kelvara::revertible::EmptyState>(), nullptr);
    // The unit state EmptyState writes as null under its name.
    EXPECT_EQ(kelvara::record::to_json_string(write_protocol_states(empty)), R"({"p":{"EmptyState":null}})");

    // The unknown-variant message lists the registered state names. An id that fails the
    // identifier pattern is reported with a [0] prefix and a trailing line break.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"p": {"UniswapV4State": {}}})",
         "unknown variant `UniswapV4State`, expected one of `CounterState`, `EmptyState`, `UniswapV3State`"},
        {R"({"p": {"EmptyState": 1}})", "invalid type: integer `1`, expected unit struct EmptyState"},
        {R"({"p": {}})", "invalid length 0, expected a map with a single key naming an implementation of ProtocolState"},
        {R"({"not an id": {"EmptyState": null}})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"not an id\")\n"},
        {R"([])", "invalid type: sequence, expected a map of protocol states"},
    };
    for (const auto& [text, message] : failures) {
        try {
            read_protocol_states(json(text));
            // Reaching this line means the text was read without an error.
            ADD_FAILURE() << text;
        } catch (const kelvara::record::ReadError& e) {
            EXPECT_EQ(e.text(), message) << text;
        }
    }
}

TEST_F(EngineSharedState, Lookups) {
    SharedState state = make_state(protocols(std::make_unique<ScriptedProtocol>(pid("pool_a")),
                                             std::make_unique<OtherProtocol>(pid("pool_b"))));
    // This protocol is not in the state, so no state exists for its id.
    const ScriptedProtocol stateless(pid("ghost"));
    const Protocol& pool_a = *state.protocols.at(pid("pool_a"));

    ASSERT_TRUE(state.protocol_state(pool_a));
    EXPECT_EQ((*state.protocol_state(pool_a))->debug_text(), "CounterState { count: 0 }");
    ASSERT_TRUE(state.protocol_state_as<CounterState>(pool_a));
    // Asking for the wrong type gives the same missing-state message as asking for an absent id.
    EXPECT_EQ(state.protocol_state_as<kelvara::revertible::EmptyState>(pool_a).error().message(),
              kMissingProtocolState);
    EXPECT_EQ(state.protocol_state(stateless).error().message(), kMissingProtocolState);
    // A SharedStateRef view answers the same lookup with the same error.
    EXPECT_EQ(SharedStateRef(state).protocol_state_as<CounterState>(stateless).error().message(),
              kMissingProtocolState);

    // One protocol of a kind, none, several.
    auto other = state.single_protocol_state_of_type<OtherProtocol>();
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->id(), pid("pool_b"));
    const SharedState no_protocols = make_state();
    // Finding no match is not an error: the result holds a null pointer.
    EXPECT_EQ(no_protocols.single_protocol_state_of_type<OtherProtocol>().value(), nullptr);
    state.protocols.insert_or_assign(pid("pool_c"), std::make_unique<OtherProtocol>(pid("pool_c")));
    // With pool_b and pool_c both OtherProtocol, the query fails instead of picking one.
    EXPECT_EQ(state.single_protocol_state_of_type<OtherProtocol>().error().message(),
              "Too many elements are matching the query");
}

// The state and its two views render the same members, each under its own name; a transaction's
// view shows the protocol states as they are now. The market-data context shows its name and a line
// break, the oracle its fields.
TEST_F(EngineSharedState, DebugTextsOfTheStateAndItsViews) {
    // Runs before any context is installed in this test, so the client renders as None.
    EXPECT_NE(make_state().debug().find(", tarvix_client: None, "), std::string::npos);
    install_market_data_context([] { return std::make_shared<FakeContext>(); });
    SharedState state = make_state(protocols(std::make_unique<ScriptedProtocol>(pid("pool_a"))));
    const std::string text = state.debug();
    // Strips the leading type name so the same member text can be compared against the two views,
    // which differ only in that name.
    const std::string members = text.substr(std::string_view("SharedState").size());
    EXPECT_TRUE(members.starts_with(" { address_book: AddressBook { ")) << text;
    EXPECT_NE(members.find("protocol_states: {Identifier(Identifier(SharedText(\"pool_a\"))): CounterState { count: 0 }}"),
              std::string::npos)
        << text;
    // The context's rendering ends with a line break before the closing parenthesis.
    EXPECT_NE(members.find(", tarvix_client: Some(TarvixDataSource\n), registry: MetricRegistry("), std::string::npos)
        << text;
    EXPECT_TRUE(members.ends_with(", spot_oracle: SpotOracle { numeraire: TokenSymbol(SharedText(\"USDC\")), "
                                  "execution_mode: Simulation, tokens: [TokenSymbol(SharedText(\"USDC\"))], processes: {}, "
                                  "paths: {} } }"))
        << text;
    EXPECT_EQ(SharedStateRef(state).debug(), "SharedStateRef" + members);
    kelvara::revertible::Journal book;
    kelvara::revertible::Journal states;
    // A transaction view built over the state with two journals' recorders must show the same
    // members as the state.
    SharedStateCtx ctx(state, book.recorder(), states.recorder());
    EXPECT_EQ(ctx.debug(), "SharedStateCtx" + members);
}

}  // namespace
