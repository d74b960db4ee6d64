// Token descriptions: answers of the market-data query, the fallback table and the errors.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "simulator/wallet/token_info.hpp"
#include "wallet_test_util.hpp"

using namespace kelvara::sim;
using namespace wallet_test;
using kelvara::DynError;

namespace {

// An in-memory market-data service: a description per symbol, and symbols whose query fails.
class MemoryTokenInfo final : public TokenInfoSource {
public:
    // Answers per symbol, found by exact text.
    std::map<std::string, TokenDescription> known;
    std::map<std::string, std::string> failing;  // symbol -> failure text
    // When set, every query throws, to show that an exception from the source leads to the
    // fallback table.
    bool throws = false;
    // Returned by may_answer; when false, ensure_token_metadata must not query this source at all.
    bool configured = true;
    // Counts token_info calls; mutable because the query is const.
    mutable int asked = 0;

    bool may_answer() const override { return configured; }
    std::expected<std::optional<TokenDescription>, DynError> token_info(
        const kelvara::types::TokenSymbol& symbol) const override {
        // Counts first, so even a call that throws is seen. Then the order is: throw, listed
        // failure, known answer, otherwise no answer.
        ++asked;
        if (throws) throw std::runtime_error("connection reset");
        if (auto f = failing.find(symbol.str()); f != failing.end()) return std::unexpected(DynError(f->second));
        if (auto k = known.find(symbol.str()); k != known.end()) return k->second;
        return std::nullopt;
    }
};

// name|symbol|decimals, or the error's full chain, so each case compares one string.
std::string describe(const std::expected<TokenMetadata, DynError>& r) {
    if (!r) return "error: " + r.error().chain();
    return std::string(r->name.view()) + "|" + r->symbol.str() + "|" + std::to_string(r->decimals);
}

}  // namespace

TEST(WalletTokenMetadata, AnswersAndFallbacks) {
    MemoryTokenInfo service;
    service.known["WETH"] = {std::string("WETH9"), 18};
    service.known["MYST"] = {std::nullopt, 9};
    service.known["BAD"] = {std::string("A/B"), 1};
    service.failing["USDT"] = "rate limited";
    struct Case {
        const char* symbol;
        const TokenInfoSource* source;
        std::string expected;
    };
    // Without a source the built-in table answers, and the name is the symbol followed by " coin".
    // With a source, a returned name becomes the symbol (WETH9), and a missing name keeps the
    // requested symbol. A failed query or an unknown answer falls back to the table. A returned
    // name that breaks the symbol pattern is an error, not a fallback.
    const Case cases[] = {
        {"USDC", nullptr, "USDC coin|USDC|6"},
        {"WBTC", nullptr, "WBTC coin|WBTC|8"},
        {"ETH", nullptr, "ETH coin|ETH|18"},
        {"usdc", nullptr, "error: Unknown token symbol usdc"},  // letter case counts
        {"XYZ", nullptr, "error: Unknown token symbol XYZ"},
        {"WETH", &service, "WETH9 coin|WETH9|18"},  // the service's symbol
        {"MYST", &service, "MYST coin|MYST|9"},
        {"USDT", &service, "USDT coin|USDT|6"},     // a failing query falls back
        {"DAI", &service, "DAI coin|DAI|18"},       // so does an unknown token
        {"XYZ", &service, "error: Unknown token symbol XYZ"},
        {"BAD", &service, "error: [0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(ensure_token_metadata(sym(c.symbol), c.source)), c.expected) << c.symbol;

    // A thrown exception is treated like a failed query: the table's WETH entry is used.
    service.throws = true;
    EXPECT_EQ(describe(ensure_token_metadata(sym("WETH"), &service)), "WETH coin|WETH|18");

    // A source with nothing configured is not asked: the defaults, as for an unknown token.
    service.throws = false;
    service.configured = false;
    service.asked = 0;
    // Captures log lines from here on. Each fallback logs one debug line, whether or not the table
    // knows the symbol.
    LogCapture::start();
    EXPECT_EQ(describe(ensure_token_metadata(sym("WETH"), &service)), "WETH coin|WETH|18");
    EXPECT_EQ(describe(ensure_token_metadata(sym("XYZ"), &service)), "error: Unknown token symbol XYZ");
    EXPECT_EQ(service.asked, 0);
    const std::vector<std::string> debug_lines{
        "DEBUG simulator::wallet: Failed to fetch token info for WETH, using default values",
        "DEBUG simulator::wallet: Failed to fetch token info for XYZ, using default values"};
    EXPECT_EQ(LogCapture::lines(), debug_lines);
}

TEST(WalletTokenMetadata, RuntimeFailure) {
    // A failed runtime is reported even for a symbol the table knows, with its own message in
    // front of the cause.
    const std::expected<StateRuntime, DynError> broken = std::unexpected(DynError("no threads"));
    auto r = ensure_token_metadata(sym("USDC"), nullptr, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to get StateRuntime instance");
    EXPECT_EQ(r.error().chain(), "Failed to get StateRuntime instance: no threads");
}

TEST(WalletTokenMetadata, FallbackEventAndBuilderHelper) {
    LogCapture::start();
    // Even with no source at all, using the table is logged as a failed fetch.
    ASSERT_TRUE(ensure_token_metadata(sym("USDC"), nullptr));
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{
                                       "DEBUG simulator::wallet: Failed to fetch token info for USDC, using default "
                                       "values"});

    ScaledHoldings initial{{sym("USDC"), scaled("1")}, {sym("DAI"), scaled("2")}};
    // Looks up every holding's symbol; DAI gets the table's 18 decimals.
    auto all = ensure_tokens_metadata(initial, nullptr);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->at(sym("DAI")).decimals, 18);
    // build scales the amounts with that metadata: 2 DAI × 10^18 = 2000000000000000000 raw units.
    auto w = Wallet::build(initial, *all, {}, id("alice"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->get_balance_of(sym("DAI")), raw("2000000000000000000"));

    initial.insert_or_assign(sym("XYZ"), scaled("1"));
    // One unknown symbol fails the whole lookup, and the error names it.
    auto failed = ensure_tokens_metadata(initial, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Unknown token symbol XYZ");
}
