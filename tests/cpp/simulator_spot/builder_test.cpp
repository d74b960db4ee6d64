// Building the oracle: the checks in their order, the token list and the paths through the token
// graph, and multi-hop pricing on random trees against an independent walk of the tree.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers.hpp"
#include "simulator/spot/builder.hpp"

using namespace kelvara::spot;
using kelvara::decimal::Decimal;
using kelvara::types::BlockNumber;
using spot_test::pair;
using spot_test::sym;

namespace {

// A custom process of `pair` at the constant price `value`.
void add_constant(SpotOracleBuilder& b, const TokenSymbolPair& p, double value = 1.0) {
    // A single point at zero seconds gives the custom process one price for every time.
    // ASSERT_TRUE here only leaves this helper on failure, and the calling test goes on.
    ASSERT_TRUE(b.add_custom_process(p, {spot_test::at_seconds(0)}, {Decimal::from_f64(value)}));
}

// Builds an oracle of constant pairs with the given mandatory tokens and returns "<ok>" or the
// build error's message, so each case is checked by comparing one string.
std::string build_error(std::string_view numeraire, const std::vector<std::string_view>& pairs,
                        const std::vector<std::string_view>& mandatory = {}) {
    SpotOracleBuilder b(sym(numeraire));
    for (auto p : pairs) add_constant(b, pair(p));
    std::vector<TokenSymbol> tokens;
    for (auto t : mandatory) tokens.push_back(sym(t));
    b.set_mandatory_tokens(tokens);
    auto oracle = std::move(b).build();
    return oracle ? std::string("<ok>") : oracle.error().message();
}

}  // namespace

// Each row may break several rules at once, so the expected text shows which check comes first.
// Duplicates are reported before two components, and a missing mandatory token before duplicates.
// With several missing tokens, the first one listed is named. The duplicate text names the
// repeated pair and then its inversion: A/B then B/A gives "B/A, A/B", and A/B twice gives "A/B,
// B/A".
TEST(SpotBuilder, ChecksInTheirOrder) {
    const std::string bad_graph = "Spot Oracle pairs do not form a single acyclic graph";
    struct Case {
        std::string_view numeraire;
        std::vector<std::string_view> pairs;
        std::vector<std::string_view> mandatory;
        std::string error;
    };
    const std::vector<Case> cases{
        {"USD", {}, {}, "<ok>"},
        {"USD", {"ETH/BTC"}, {}, bad_graph},                  // the numeraire is in no pair
        {"A", {"A/B", "C/D"}, {}, bad_graph},                 // two components
        {"A", {"A/B", "B/C", "C/A"}, {}, bad_graph},          // a cycle
        {"A", {"A/B", "B/C", "C/D", "D/B"}, {}, bad_graph},   // a cycle away from the numeraire
        {"A", {"A/B", "B/A"}, {}, "Duplicate processes: B/A, A/B"},
        {"A", {"A/B", "A/B"}, {}, "Duplicate processes: A/B, B/A"},
        {"A", {"A/B", "B/A", "A/B", "C/D"}, {}, "Duplicate processes: B/A, A/B"},
        {"USD", {}, {"X", "Y"}, "Missing mandatory token X"},
        {"A", {"A/B", "A/B"}, {"B", "Z"}, "Missing mandatory token Z"},
        {"A", {"A/B"}, {"B", "A"}, "<ok>"},
    };
    for (const auto& c : cases) {
        // The streamed numeraire and pair count tell which row failed.
        EXPECT_EQ(build_error(c.numeraire, c.pairs, c.mandatory), c.error) << c.numeraire << " " << c.pairs.size();
    }
}

TEST(SpotBuilder, TokensAndPaths) {
    {
        SpotOracleBuilder b(sym("USD"));
        auto oracle = std::move(b).build();
        // An oracle with only its numeraire builds: its token list is the numeraire alone, it has
        // no processes or paths, and an unset mode reads back as Simulation.
        ASSERT_TRUE(oracle);
        EXPECT_EQ(oracle->tokens(), std::vector<TokenSymbol>{sym("USD")});
        EXPECT_TRUE(oracle->processes().empty());
        EXPECT_TRUE(oracle->paths().empty());
        EXPECT_EQ(oracle->execution_mode(), ExecutionMode::Simulation);
    }
    {
        SpotOracleBuilder b(sym("USD"));
        add_constant(b, pair("ETH/USD"));
        add_constant(b, pair("BTC/USD"));
        auto oracle = std::move(b).build();
        ASSERT_TRUE(oracle);
        EXPECT_EQ(oracle->tokens(), (std::vector<TokenSymbol>{sym("BTC"), sym("ETH"), sym("USD")}));
        // Paths exist only for pairs with no process in either direction. Here that is ETH/BTC and
        // its inverse, each routed through the numeraire and each the reverse of the other.
        ASSERT_EQ(oracle->paths().size(), 2U);
        EXPECT_EQ(oracle->paths().at(pair("ETH/BTC")), (std::vector<TokenSymbol>{sym("ETH"), sym("USD"), sym("BTC")}));
        EXPECT_EQ(oracle->paths().at(pair("BTC/ETH")), (std::vector<TokenSymbol>{sym("BTC"), sym("USD"), sym("ETH")}));
    }
    {
        // Byte order of the texts, a prefix before the longer text.
        SpotOracleBuilder b(sym("a"));
        // The tokens reach the numeraire a directly or through ab, and they are added in an order
        // the expected list does not follow.
        add_constant(b, pair("ab/a"));
        add_constant(b, pair("B/a"));
        add_constant(b, pair("A/ab"));
        auto oracle = std::move(b).build();
        ASSERT_TRUE(oracle);
        EXPECT_EQ(oracle->tokens(), (std::vector<TokenSymbol>{sym("A"), sym("B"), sym("a"), sym("ab")}));
    }
}

// Builds the same oracle three times, with the mode unset, Simulation and Backtest, and checks
// that the mode changes only its written field and no price.
TEST(SpotBuilder, ExecutionModeIsWrittenAndPricesNothingDifferently) {
    const spot_test::ChainTime time(0);
    // Two builders alike but for the mode: a moving pair and a constant one, priced through a path.
    auto make = [&](std::optional<ExecutionMode> mode) {
        SpotOracleBuilder b(sym("USD"));
        // A fresh builder reports no mode; after set_execution_mode it reports the mode set, and
        // when nothing is set it stays nullopt.
        EXPECT_FALSE(b.execution_mode());
        EXPECT_TRUE(b.add_gbm_process(7, time, pair("ETH/USD"), 2000.0, 0.0, 0.8));
        add_constant(b, pair("BTC/ETH"), 20.0);
        if (mode) b.set_execution_mode(*mode);
        EXPECT_EQ(b.execution_mode(), mode);
        auto oracle = std::move(b).build();
        EXPECT_TRUE(oracle);
        return std::move(*oracle);
    };
    SpotOracle unset = make(std::nullopt);
    SpotOracle simulation = make(ExecutionMode::Simulation);
    SpotOracle backtest = make(ExecutionMode::Backtest);
    EXPECT_EQ(unset.execution_mode(), ExecutionMode::Simulation);
    EXPECT_EQ(simulation.execution_mode(), ExecutionMode::Simulation);
    EXPECT_EQ(backtest.execution_mode(), ExecutionMode::Backtest);

    std::string unset_text, simulation_text, backtest_text;
    unset.serialize(unset_text);
    simulation.serialize(simulation_text);
    backtest.serialize(backtest_text);
    // An unset mode is written exactly as Simulation.
    EXPECT_EQ(unset_text, simulation_text);
    const std::string written = R"("execution_mode":"Simulation")";
    const auto at = simulation_text.find(written);
    ASSERT_NE(at, std::string::npos);
    // Swapping that one field turns the Simulation text into the Backtest text, so processes,
    // generator states and paths are written alike.
    EXPECT_EQ(backtest_text, std::string(simulation_text).replace(at, written.size(), R"("execution_mode":"Backtest")"));

    for (std::uint64_t block = 1; block <= 20; ++block) {
        ASSERT_TRUE(simulation.advance_to_block(time, BlockNumber{block}));
        ASSERT_TRUE(backtest.advance_to_block(time, BlockNumber{block}));
        // BTC/USD has no process and is priced along BTC, ETH, USD, and USD/BTC is its inverse, so
        // path pricing is compared too.
        for (const auto& [base, quote] : {std::pair{"ETH", "USD"}, std::pair{"BTC", "USD"}, std::pair{"USD", "BTC"}}) {
            auto a = simulation.get_spot(sym(base), sym(quote), time, BlockNumber{block});
            auto b = backtest.get_spot(sym(base), sym(quote), time, BlockNumber{block});
            ASSERT_TRUE(a && b);
            // Comparing the bits rather than the values demands identical results, not just equal
            // ones; 0.0 and -0.0, for instance, would differ.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*a), std::bit_cast<std::uint64_t>(*b)) << base << "/" << quote;
        }
    }
}

// Forty random trees of 2 to 12 tokens, each edge a constant price in a random direction, check
// the path table and every price against a separate walk of the tree.
TEST(SpotBuilder, PathsAndPricesOnRandomTrees) {
    // A fixed seed makes every round repeat from run to run.
    std::mt19937_64 rng(20240917);
    const spot_test::ChainTime time(0);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 2 + rng() % 11;
        std::vector<TokenSymbol> tokens;
        // The index suffix keeps names distinct when the random part repeats.
        for (std::size_t i = 0; i < n; ++i) tokens.push_back(sym(fmt::format("T{}_{}", rng() % 1000, i)));
        // Token i joins a random earlier token; the edge's direction and price are random too.
        std::map<std::pair<std::size_t, std::size_t>, double> edge;  // (from, to) -> price of from in to
        SpotOracleBuilder b(tokens[rng() % n]);
        for (std::size_t i = 1; i < n; ++i) {
            // j is below i, so each new token hangs from an earlier one: this gives n - 1 edges,
            // all tokens connected and no cycle.
            const std::size_t j = rng() % i;
            // The price is (1 + k/1000) times 2 to the e, with k in 0..999 and e in -4..4; k = 500
            // and e = -2 give 1.5 * 0.25 = 0.375.
            const double price = std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000.0, static_cast<int>(rng() % 9) - 4);
            const bool forward = rng() % 2 == 0;
            const std::size_t from = forward ? i : j;
            const std::size_t to = forward ? j : i;
            // Both directions are stored so the walk can cross an edge either way, the reverse at
            // the inverse price.
            edge[{from, to}] = price;
            edge[{to, from}] = 1.0 / price;
            add_constant(b, TokenSymbolPair{tokens[from], tokens[to]}, price);
        }
        auto oracle = std::move(b).build();
        ASSERT_TRUE(oracle) << oracle.error().message();
        // Paths cover the n(n - 1) ordered pairs less the 2(n - 1) that have a direct process
        // either way: n = 4 gives 12 - 6 = 6, and n = 2 gives none.
        EXPECT_EQ(oracle->paths().size(), n * (n - 1) - 2 * (n - 1));

        // The independent reference: the price of a in b by a depth-first walk of the tree.
        std::function<std::optional<double>(std::size_t, std::size_t, std::size_t)> walk =
            [&](std::size_t at, std::size_t target, std::size_t from) -> std::optional<double> {
            // Multiplies edge prices from a to b. The argument from is the token just left, so the
            // walk never steps back, and in a tree the first route found is the only one.
            if (at == target) return 1.0;
            for (const auto& [e, price] : edge) {
                if (e.first != at || e.second == from) continue;
                if (auto rest = walk(e.second, target, at)) return price * *rest;
            }
            return std::nullopt;
        };
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t c = 0; c < n; ++c) {
                const TokenSymbolPair ac{tokens[a], tokens[c]};
                // Only pairs with no direct edge have a path. Such a path has at least one middle
                // token, each hop is a process in some direction, and the reverse pair's path runs
                // backwards.
                if (a != c && !edge.contains({a, c})) {
                    const auto& path = oracle->paths().at(ac);
                    ASSERT_GE(path.size(), 3U);
                    EXPECT_EQ(path.front(), tokens[a]);
                    EXPECT_EQ(path.back(), tokens[c]);
                    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
                        EXPECT_TRUE(oracle->processes().contains(TokenSymbolPair{path[k], path[k + 1]}) ||
                                    oracle->processes().contains(TokenSymbolPair{path[k + 1], path[k]}));
                    }
                    std::vector<TokenSymbol> back(path.rbegin(), path.rend());
                    EXPECT_EQ(oracle->paths().at(TokenSymbolPair{tokens[c], tokens[a]}), back);
                }
                // Every ordered pair is priced, a = c and direct edges included. The walk starts
                // with from = n, which is no token's index, so no edge is barred at the first
                // step.
                auto price = oracle->get_spot(tokens[a], tokens[c], time, BlockNumber{0});
                ASSERT_TRUE(price);
                // A ratio within 1e-14 of one leaves room for rounding over up to eleven hops.
                EXPECT_NEAR(*price / *walk(a, c, n), 1.0, 1e-14);
            }
        }
    }
}
