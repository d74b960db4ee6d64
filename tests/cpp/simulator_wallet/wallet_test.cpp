// Wallet operations: building, transfers (with the refusal of negative and NaN amounts), balance
// checks, position tokens, error texts, events, recorded operations with undo, and fee payment.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "revertible/journal.hpp"
#include "simulator/wallet/wallet.hpp"
#include "wallet_test_util.hpp"

using namespace kelvara::sim;
using namespace wallet_test;

namespace {

// alice knows USDC (6 decimals) and holds `usdc` raw units of it when given.
Wallet alice_wallet(std::optional<std::string_view> usdc = std::nullopt) {
    Wallet w(id("alice"));
    w.tokens_metadata.insert_or_assign(sym("USDC"), meta("USDC", 6));
    // Passing no amount leaves USDC known through its metadata but not held, which the transfer
    // table uses for deposits that create the holding and withdrawals from nothing. The text goes
    // through raw, so "NaN" yields a NaN balance and "3.00" keeps its two decimal places.
    if (usdc) w.holdings.insert_or_assign(sym("USDC"), raw(*usdc));
    return w;
}

// Builds a position record with tick_upper fixed at 10, so a test can tell tokens apart by
// liquidity and tick_lower alone. Every other member keeps its default, which the debug text shows
// as 0.0 for the fee growths and 0 for the owed amounts.
LPTokenUniv3 position(std::string_view token_id, std::string_view pool, std::uint64_t liquidity = 0,
                      std::int32_t lower = -10) {
    LPTokenUniv3 t;
    t.token_id = kelvara::SharedText(token_id);
    t.pool_name = kelvara::SharedText(pool);
    t.liquidity = BigUint::from_u64(liquidity);
    t.tick_lower = lower;
    t.tick_upper = 10;
    return t;
}

// Returns "absent" when the symbol has no entry at all, so the tables can tell a holding that was
// never created from one that was emptied to "0". Otherwise it returns the amount's own text,
// which keeps its scale ("1.50", not "1.5").
std::string balance_text(const Wallet& w, std::string_view token) {
    auto it = w.holdings.find(sym(token));
    return it == w.holdings.end() ? "absent" : it->second.inner().to_string();
}

}  // namespace

// The debug text shows the six members in declaration order, each whole.
TEST(WalletDebug, ShowsEveryMemberInDeclarationOrder) {
    // An empty wallet still prints all six members, with empty braces for maps and brackets for
    // the token list. Here the actor name shows as the wrapped identifier text.
    EXPECT_EQ(Wallet(id("bob")).debug(),
              "Wallet { holdings: {}, tokens_metadata: {}, erc721_tokens: [], actor_name: Identifier(SharedText(\"bob\")), "
              "mapping_token_ids: {}, user_metadata_store: {} }");
    Wallet w = alice_wallet("1500000");
    // The quotes in the pool name must come back escaped in the debug text, as in pool \"a\".
    LPTokenUniv3 token = position("7", "pool \"a\"", 42);
    // Only one fee growth and one owed amount are set, so the expected text also shows the unset
    // ones at their defaults (0.0 and 0) beside them.
    token.fee_growth_inside_1_last_x128 = 0.5;
    token.tokens_owed_0 = BigUint::from_u64(3);
    w.mint_erc721(token);
    // A mapping key prints as a pair of quoted texts, ("7", "pool"), and its value as a list of
    // issued ids.
    w.mapping_token_ids.insert_or_assign(TokenIdKey{kelvara::SharedText("7"), kelvara::SharedText("pool")},
                                         kelvara::revertible::RevertibleVec<kelvara::SharedText>{kelvara::SharedText("7-1")});
    // Byte vectors print as decimal numbers, so 255 appears as 255 and not as a character.
    w.user_metadata_store.insert_or_assign(kelvara::SharedText("key"), kelvara::revertible::RevertibleVec<std::uint8_t>{0, 255});
    EXPECT_EQ(w.debug(),
              "Wallet { holdings: {TokenSymbol(SharedText(\"USDC\")): 1500000(unscaled)}, "
              "tokens_metadata: {TokenSymbol(SharedText(\"USDC\")): TokenMetadata { name: \"USDC coin\", "
              "symbol: TokenSymbol(SharedText(\"USDC\")), decimals: 6 }}, "
              "erc721_tokens: [LPTokenUniv3 { token_id: \"7\", tick_lower: -10, tick_upper: 10, liquidity: 42, "
              "pool_name: \"pool \\\"a\\\"\", fee_growth_inside_0_last_x128: 0.0, fee_growth_inside_1_last_x128: 0.5, "
              "tokens_owed_0: 3, tokens_owed_1: 0 }], actor_name: Identifier(SharedText(\"alice\")), "
              "mapping_token_ids: {(\"7\", \"pool\"): [\"7-1\"]}, user_metadata_store: {\"key\": [0, 255]} }");
}

TEST(WalletBuild, ConvertsInitialBalancesToRawUnits) {
    ScaledHoldings initial{{sym("A"), scaled("1.5")}, {sym("B"), scaled("2")}};
    TokensMetadata metadata{{sym("A"), meta("A", 6)}, {sym("B"), meta("B", 0)}};
    // Scaled amounts become raw units by the token's decimals. With 6 decimals, 1.5 becomes
    // 1500000.0. With 0 decimals, 2 stays 2. Metadata, positions and the actor name are stored as
    // given.
    auto w = Wallet::build(initial, metadata, {position("7", "p")}, id("alice"));
    // The error message is streamed only if the assertion fails, so it is never read from a
    // successful result.
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->holdings.at(sym("A")), raw("1500000.0"));  // scale 1 kept
    EXPECT_EQ(w->holdings.at(sym("B")), raw("2"));
    EXPECT_EQ(w->tokens_metadata, metadata);
    EXPECT_EQ(w->erc721_tokens.size(), 1u);
    EXPECT_EQ(w->actor_name, id("alice"));
    EXPECT_TRUE(w->mapping_token_ids.empty() && w->user_metadata_store.empty());
}

TEST(WalletBuild, RefusesWhatItCannotHold) {
    struct Case {
        ScaledAmount amount;
        std::uint8_t decimals;
        bool with_metadata;
        std::string message;
    };
    // Each case makes B invalid in one way, and every message names B and the actor. In the last
    // two cases, 1 with 29 decimals and 100000000000 with 18 decimals both come to 10^29 raw
    // units; the messages call that not representable.
    const Case cases[] = {
        // A balance whose token has no metadata is not dropped silently.
        {scaled("2"), 6, false, "Missing token metadata for B in the initial holdings of actor alice"},
        {scaled("-2"), 6, true, "Invalid amount: -2 B for actor alice: negative amounts are refused"},
        {ScaledAmount::nan(), 6, true, "Invalid amount: NaN B for actor alice: NaN amounts are refused"},
        {scaled("1"), 29, true,
         "Invalid amount: 1 B for actor alice: not representable in raw units with 29 decimals"},
        {scaled("100000000000"), 18, true,
         "Invalid amount: 100000000000 B for actor alice: not representable in raw units with 18 "
         "decimals"},
    };
    for (const Case& c : cases) {
        // A always holds a valid amount with metadata, so any failure here must come from B. The
        // expected message shows that build names B instead of skipping it.
        ScaledHoldings initial{{sym("A"), scaled("1")}, {sym("B"), c.amount}};
        TokensMetadata metadata{{sym("A"), meta("A", 6)}};
        // Without metadata for B, the failure is the missing-metadata message whatever B's amount
        // or decimals are.
        if (c.with_metadata) metadata.insert_or_assign(sym("B"), meta("B", c.decimals));
        auto w = Wallet::build(initial, metadata, {}, id("alice"));
        ASSERT_FALSE(w) << c.message;
        EXPECT_EQ(w.error().message(), c.message);
    }
}

TEST(WalletTransfers, Table) {
    enum class Op { To, From };
    enum class Outcome { Ok, Insufficient, Invalid };
    struct Case {
        const char* name;
        std::optional<const char*> balance;  // USDC holding before (none: not held)
        Op op;
        UnscaledAmount amount;
        Outcome outcome;
        const char* after;  // USDC holding after ("absent": not held)
    };
    // Some cases pin down edge rules: a deposit of -0 is accepted as zero; a withdrawal of 0 from
    // nothing succeeds without creating a holding; emptying a balance leaves a "0" entry; 3.00
    // minus 1.5 keeps the scale of 3.00 and gives "1.50". A NaN balance refuses every withdrawal
    // as an invalid amount, not as an insufficient balance, yet accepts deposits and stays NaN.
    // One raw unit on top of the largest balance is refused as invalid, while that same largest
    // amount deposited onto nothing is accepted.
    const Case cases[] = {
        {"deposit creates the holding", std::nullopt, Op::To, raw("5"), Outcome::Ok, "5"},
        {"deposit adds", "3", Op::To, raw("2.5"), Outcome::Ok, "5.5"},
        {"deposit of NaN is refused", "3", Op::To, UnscaledAmount::nan(), Outcome::Invalid, "3"},
        {"deposit of NaN creates nothing", std::nullopt, Op::To, UnscaledAmount::nan(), Outcome::Invalid, "absent"},
        {"negative deposit is refused", "3", Op::To, raw("-2"), Outcome::Invalid, "3"},
        {"deposit of negative zero", "3", Op::To, raw("-0"), Outcome::Ok, "3"},
        {"withdrawal of 0 from nothing", std::nullopt, Op::From, raw("0"), Outcome::Ok, "absent"},
        {"withdrawal beyond the balance", "3", Op::From, raw("5"), Outcome::Insufficient, "3"},
        {"withdrawal from nothing", std::nullopt, Op::From, raw("5"), Outcome::Insufficient, "absent"},
        {"withdrawal of everything leaves 0", "3", Op::From, raw("3"), Outcome::Ok, "0"},
        {"withdrawal across scales", "3.00", Op::From, raw("1.5"), Outcome::Ok, "1.50"},
        {"negative withdrawal is refused", "3", Op::From, raw("-2"), Outcome::Invalid, "3"},
        {"withdrawal of NaN is refused", "3", Op::From, UnscaledAmount::nan(), Outcome::Invalid, "3"},
        // has_enough_balance says no to any amount from a NaN balance: the withdrawal is refused.
        {"withdrawal from a NaN balance", "NaN", Op::From, raw("1"), Outcome::Invalid, "NaN"},
        {"withdrawal of 0 from a NaN balance", "NaN", Op::From, raw("0"), Outcome::Invalid, "NaN"},
        {"deposit that would overflow is refused", "79228162514264337593543950335", Op::To, raw("1"), Outcome::Invalid,
         "79228162514264337593543950335"},
        {"deposit of the largest amount", std::nullopt, Op::To, raw("79228162514264337593543950335"),
         Outcome::Ok, "79228162514264337593543950335"},
        {"deposit onto a NaN balance", "NaN", Op::To, raw("1"), Outcome::Ok, "NaN"},
    };
    for (const Case& c : cases) {
        // The optional text becomes an optional view, so a case with no balance builds a wallet
        // that knows USDC but does not hold it.
        Wallet w = alice_wallet(c.balance ? std::optional<std::string_view>(*c.balance) : std::nullopt);
        // Both calls return an expected that holds a WalletError on failure. Only the kind of
        // error is checked here; the wording is checked in WalletErrors.
        auto r = c.op == Op::To ? w.transfer_to(sym("USDC"), c.amount) : w.transfer_from(sym("USDC"), c.amount);
        switch (c.outcome) {
            // The error is read only inside the failure message, which gtest builds only when the
            // expectation fails.
            case Outcome::Ok: EXPECT_TRUE(r) << c.name << ": " << r.error().message(); break;
            case Outcome::Insufficient:
                // ASSERT_FALSE stops the test before r.error() could be read from a success.
                ASSERT_FALSE(r) << c.name;
                EXPECT_TRUE(r.error().is<WalletError::InsufficientBalances>()) << c.name;
                break;
            case Outcome::Invalid:
                ASSERT_FALSE(r) << c.name;
                EXPECT_TRUE(r.error().is<WalletError::InvalidAmount>()) << c.name;
                break;
        }
        // The balance is checked for every outcome, so each refusal is shown to leave the holding
        // exactly as it was, and never to create it.
        EXPECT_EQ(balance_text(w, "USDC"), c.after) << c.name;
    }
}

TEST(WalletErrors, Texts) {
    // 3000000 raw units with 6 decimals are 3 USDC, the "3 available" in the messages below.
    Wallet usdc = alice_wallet("3000000");
    Wallet unknown(id("alice"));
    unknown.holdings.insert_or_assign(sym("USDC"), raw("3"));
    Wallet positions = alice_wallet();
    // Token 7 in "pool" with liquidity 100 is the only position. Lookups of ids 8 and 9 therefore
    // fail, and so does the pair (7, other).
    positions.mint_erc721(position("7", "pool", 100));
    struct Case {
        std::expected<void, WalletError> result;
        std::string message;
    };
    // Drops the success value of a lookup, so results of different success types fit in one table
    // of expected<void> entries.
    auto as_void = [](auto r) -> std::expected<void, WalletError> {
        if (r) return {};
        return std::unexpected(r.error());
    };
    // The entries are evaluated in order when the array is built, and each one is expected to
    // fail. Insufficient-balance messages scale raw amounts by the decimals, for example 3500001
    // raw becomes 3.500001. Invalid-amount messages print the raw amount with "(unscaled)". An
    // action name, when given, is added after "action" with its quotes left as they are.
    const Case cases[] = {
        {usdc.transfer_from(sym("USDC"), raw("5000000"), std::string("fee")),
         "Insufficient balance: 5 USDC required, 3 available for actor alice action fee"},
        {usdc.transfer_from(sym("USDC"), raw("5000000")),
         "Insufficient balance: 5 USDC required, 3 available for actor alice"},
        {usdc.transfer_from(sym("USDC"), raw("3500001")),
         "Insufficient balance: 3.500001 USDC required, 3 available for actor alice"},
        // Without metadata both amounts are reported as 0.
        {unknown.transfer_from(sym("USDC"), raw("5")),
         "Insufficient balance: 0 USDC required, 0 available for actor alice"},
        {usdc.transfer_from(sym("USDC"), raw("-2"), std::string("swap \"x\"")),
         "Invalid amount: -2(unscaled) USDC for actor alice action swap \"x\": negative amounts are "
         "refused"},
        {usdc.transfer_to(sym("USDC"), UnscaledAmount::nan()),
         "Invalid amount: NaN(unscaled) USDC for actor alice: NaN amounts are refused"},
        {alice_wallet("NaN").transfer_from(sym("USDC"), raw("1"), std::string("fee")),
         "Invalid amount: 1(unscaled) USDC for actor alice action fee: the balance is NaN"},
        {as_void(positions.get_erc721_token("8", std::string("burn"))),
         "Missing ERC721 token 8 for actor alice action burn"},
        {as_void(positions.get_next_token_id("7", "other")), "Missing ERC721 token 7 for actor alice"},
        {as_void(positions.get_token_id_tick_range("9")), "Missing ERC721 token 9 for actor alice"},
        {positions.has_enough_liquidity(position("7", "pool", 100), BigInt::from_i64(101), std::string("burn")),
         "Insufficient liquidity for token 7 owned by actor alice action burn"},
        {positions.has_enough_liquidity(position("8", "pool", 100), BigInt::from_i64(1), std::string("burn")),
         "Missing ERC721 token 8 for actor alice action burn"},
        {positions.has_enough_liquidity(position("7", "pool", 100), BigInt::from_i64(-1)),
         "Invalid liquidity amount: -1 for token 7 owned by actor alice: negative amounts are refused"},
        {usdc.transfer_to(sym("USDC"), raw("79228162514264337593543950335")),
         "Invalid amount: 79228162514264337593543950335(unscaled) USDC for actor alice: the balance "
         "would overflow"},
        {std::unexpected(WalletError(WalletError::Conversion{kelvara::decimal::U128ConversionError(
             kelvara::decimal::U128ConversionError::Kind::NaN)})),
         "Failed to convert value"},
        {std::unexpected(WalletError(WalletError::MissingToken{"USDC"})), "Missing token id"},
    };
    // message() and what() must give the same text, so the error reads the same through the
    // std::exception interface.
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message(), c.message);
        EXPECT_STREQ(c.result.error().what(), c.message.c_str());
    }
    // A failed withdrawal carries its values.
    auto r = usdc.transfer_from(sym("USDC"), raw("5000000"), std::string("fee"));
    // get_if returns a null pointer for any other kind of error. The stored amounts are already
    // scaled doubles: 5000000 raw becomes 5.0.
    const auto* e = r.error().get_if<WalletError::InsufficientBalances>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->amount, 5.0);
    EXPECT_EQ(e->available, 3.0);
    EXPECT_EQ(e->action_name, std::optional<std::string>("fee"));
    // wallet_float_text writes NaN as "NaN", writes 1e21 in full digits with no exponent, and
    // writes 0.1 in its shortest form.
    EXPECT_EQ(wallet_float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(wallet_float_text(1e21), "1000000000000000000000");
    EXPECT_EQ(wallet_float_text(0.1), "0.1");
}

TEST(WalletBalances, ChecksAndReports) {
    Wallet w = alice_wallet("3000000");
    w.holdings.insert_or_assign(sym("RAW"), raw("42"));  // held, no metadata
    w.tokens_metadata.insert_or_assign(sym("DAI"), meta("DAI", 18));  // known, not held

    // has_token reports decimals from the metadata only. A held token with no metadata gives
    // nullopt, and a known token that is not held still gives its decimals.
    EXPECT_EQ(w.has_token(sym("RAW")), std::nullopt);
    EXPECT_EQ(w.has_token(sym("DAI")), std::optional<std::uint8_t>(18));
    // An unheld token reads as a default amount, and a held token reads as its raw amount whether
    // or not it has metadata.
    EXPECT_EQ(w.get_balance_of(sym("DAI")), UnscaledAmount());
    EXPECT_EQ(w.get_balance_of(sym("RAW")), raw("42"));
    // The float balance divides by 10^decimals: 3000000 / 10^6 = 3.0. It is 0.0 when there is no
    // metadata or no holding.
    EXPECT_EQ(w.get_balance_of_float(sym("USDC")), 3.0);
    EXPECT_EQ(w.get_balance_of_float(sym("RAW")), 0.0);
    EXPECT_EQ(w.get_balance_of_float(sym("DAI")), 0.0);
    EXPECT_EQ(w.get_float_representation(scaled("2.5"), sym("USDC")), 2.5);
    // Without metadata there are no decimals to scale by, so even a given scaled amount reads as
    // 0.0.
    EXPECT_EQ(w.get_float_representation(scaled("2.5"), sym("RAW")), 0.0);

    // The comparison includes equality: 3000000 against a balance of 3000000 is enough, and one
    // more raw unit is not. An unheld token counts as a zero balance.
    EXPECT_TRUE(w.has_enough_balance(raw("3000000"), sym("USDC")));
    EXPECT_FALSE(w.has_enough_balance(raw("3000001"), sym("USDC")));
    EXPECT_FALSE(w.has_enough_balance(raw("1"), sym("DAI")));
    // Amounts no withdrawal accepts are never "enough".
    EXPECT_FALSE(w.has_enough_balance(UnscaledAmount::nan(), sym("USDC")));
    EXPECT_FALSE(w.has_enough_balance(raw("-1"), sym("USDC")));
    w.holdings.insert_or_assign(sym("USDC"), UnscaledAmount::nan());
    EXPECT_FALSE(w.has_enough_balance(raw("1"), sym("USDC")));  // a NaN balance covers nothing
    EXPECT_FALSE(w.has_enough_balance(raw("0"), sym("USDC")));

    // Only held symbols are listed (USDC and RAW). DAI has metadata but no holding, so it is left
    // out.
    auto listed = w.list_tokens();
    EXPECT_EQ(listed.size(), 2u);
    // Dropping removes the holding. Dropping a symbol that was never held is allowed and changes
    // nothing.
    w.drop_token(sym("RAW"));
    w.drop_token(sym("NONE"));
    EXPECT_EQ(w.list_tokens(), std::vector<kelvara::types::TokenSymbol>{sym("USDC")});
}

TEST(WalletPositions, LookupsIdsAndLiquidity) {
    Wallet w = alice_wallet();
    // Two tokens share id "7" in different pools. The distinct tick_lower values (-1, -2, -3) show
    // which token a lookup returned.
    w.mint_erc721(position("7", "pool", 100, -1));
    w.mint_erc721(position("7", "other", 5, -2));
    w.mint_erc721(position("8", "pool", 1, -3));

    // Lookups act on the first token with the id.
    EXPECT_EQ(w.get_erc721_token("7")->get().tick_lower, -1);
    // The range is {tick_lower, tick_upper}, here {-3, 10} for token 8.
    EXPECT_EQ(*w.get_token_id_tick_range("8"), (std::array<std::int32_t, 2>{-3, 10}));
    // The pool filter keeps mint order: entry 0 is token 7 and entry 1 is token 8.
    auto in_pool = w.get_erc721_tokens_for_pool_name("pool");
    ASSERT_EQ(in_pool.size(), 2u);
    EXPECT_EQ(in_pool[1].get().token_id, kelvara::SharedText("8"));
    EXPECT_TRUE(w.get_erc721_tokens_for_pool_name("none").empty());

    // Ids are issued per (id, pool) of a held token.
    EXPECT_EQ(*w.get_next_token_id("7", "pool"), "7_#1");
    EXPECT_EQ(*w.get_next_token_id("7", "pool"), "7_#2");
    EXPECT_EQ(*w.get_next_token_id("7", "other"), "7_#1");
    EXPECT_EQ(*w.get_next_token_id("7", "pool"), "7_#3");
    // Token 8 is held only in "pool", so the pair (8, other) gets no id.
    EXPECT_FALSE(w.get_next_token_id("8", "other"));
    // Each issued id is stored under its key, so the list length equals the number of ids issued
    // for (7, pool).
    EXPECT_EQ(w.mapping_token_ids.at(TokenIdKey{kelvara::SharedText("7"), kelvara::SharedText("pool")}).size(), 3u);
    EXPECT_EQ(w.erc721_tokens.size(), 3u);  // issuing an id creates no token

    // Replacement acts on the first token with the id; an unknown id changes nothing.
    const Wallet before = w;
    EXPECT_FALSE(w.replace_erc721_token(position("9", "pool", 1)));
    EXPECT_EQ(w, before);
    // Only the first token with id 7 is replaced. The one in "other" keeps tick_lower -2.
    EXPECT_TRUE(w.replace_erc721_token(position("7", "pool", 999, -100)));
    EXPECT_EQ(w.erc721_tokens[0].tick_lower, -100);
    EXPECT_EQ(w.erc721_tokens[1].tick_lower, -2);

    // Liquidity checks read the stored token with the given id (the first one, now liquidity 999),
    // whatever the given record claims; negative amounts and unknown ids are refused.
    EXPECT_TRUE(w.has_enough_liquidity(position("7", "pool", 0), BigInt::from_i64(999)));
    EXPECT_FALSE(w.has_enough_liquidity(position("7", "pool", 5000), BigInt::from_i64(1000)));
    EXPECT_TRUE(w.has_enough_liquidity(position("8", "pool"), BigInt::from_i64(1)));
    // A zero amount is covered by token 8, which holds liquidity 1.
    EXPECT_TRUE(w.has_enough_liquidity(position("8", "pool"), BigInt()));
    EXPECT_FALSE(w.has_enough_liquidity(position("8", "pool", 10), BigInt::from_i64(-5)));
    EXPECT_FALSE(w.has_enough_liquidity(position("x", "y", 10), BigInt()));
}

TEST(WalletEvents, Lines) {
    // Capture starts before any wallet call, so every line the calls below log is collected in
    // order.
    LogCapture::start();
    Wallet w = alice_wallet("3000000");
    ASSERT_TRUE(w.transfer_to(sym("USDC"), raw("1500000")));
    // A transfer with no action logs "No reason provided" in place of the action name.
    ASSERT_TRUE(w.transfer_to(sym("USDC"), raw("1.50"), std::string("mint")));
    ASSERT_TRUE(w.transfer_from(sym("USDC"), raw("1"), std::string("fee")));
    ASSERT_TRUE(w.transfer_from(sym("USDC"), raw("0")));                  // no event
    ASSERT_FALSE(w.transfer_from(sym("USDC"), raw("99999999999")));        // no event
    ASSERT_FALSE(w.transfer_to(sym("USDC"), raw("-1")));                   // no event
    // 99999999999 raw units with 6 decimals are 99999.999999 USDC. The balance is then 3000000 +
    // 1500000 + 1.50 - 1 = 4500000.5 raw units, which shows as 4.5000005.
    EXPECT_FALSE(w.has_enough_balance(raw("99999999999"), sym("USDC"), std::string("swap")));
    EXPECT_FALSE(w.has_enough_balance(raw("99999999999"), sym("USDC")));
    EXPECT_FALSE(w.has_enough_balance(UnscaledAmount::nan(), sym("USDC")));
    // pay_fee logs its own warning when the fee is not finite.
    EXPECT_EQ(pay_fee(w, sym("USDC"), std::numeric_limits<double>::infinity()), FeeOutcome::NonFinite);
    // Only successful transfers, balance checks that say no, and the skipped fee appear here. A
    // check with an action adds a DEBUG "Action:" line after its warning.
    const std::vector<std::string> expected = {
        "DEBUG simulator::wallet: Transfer 1500000(unscaled) of USDC to wallet if the token exist for No reason "
        "provided",
        "DEBUG simulator::wallet: Transfer 1.50(unscaled) of USDC to wallet if the token exist for mint",
        "DEBUG simulator::wallet: Transfer 1(unscaled) of USDC from wallet. for fee",
        " WARN simulator::wallet: Warning: Insufficient balance - 99999.999999 USDC required, 4.5000005 available "
        "for actor alice",
        "DEBUG simulator::wallet: Action: swap",
        " WARN simulator::wallet: Warning: Insufficient balance - 99999.999999 USDC required, 4.5000005 available "
        "for actor alice",
        " WARN simulator::wallet: Warning: Invalid amount - NaN(unscaled) USDC is not a number of zero or more for "
        "actor alice",
        " WARN simulator::wallet: Skipping non-finite fee inf of USDC for actor alice",
    };
    EXPECT_EQ(LogCapture::lines(), expected);
}

TEST(WalletRecorded, DepositAndSetValueRecordAndUndo) {
    using kelvara::revertible::Journal;
    using Handle = kelvara::revertible::Revertible<Wallet>;

    Wallet w = alice_wallet("3");
    const Wallet before = w;
    // Each move in a transaction of its own: a deposit of a token not held, a deposit of a held
    // token, a new value of a held token, a value of a token not held.
    const std::vector<std::function<void(Handle&)>> moves = {
        [](Handle& h) { ASSERT_TRUE(wallet_deposit_recorded(h, sym("DAI"), raw("5"))); },
        [](Handle& h) { ASSERT_TRUE(wallet_deposit_recorded(h, sym("USDC"), raw("2"), std::string("mint"))); },
        [](Handle& h) { ASSERT_TRUE(wallet_set_value_recorded(h, sym("USDC"), raw("7"))); },
        [](Handle& h) { ASSERT_TRUE(wallet_set_value_recorded(h, sym("WBTC"), raw("1"))); },
    };
    // A deque keeps earlier journals in place when more are appended, unlike a vector, which may
    // move its elements. Each move gets its own journal so it can be undone on its own.
    std::deque<Journal> journals;
    std::vector<Wallet> before_each;
    for (const auto& move : moves) {
        // A snapshot before each move, so each undo can be compared with the state it should
        // restore.
        before_each.push_back(w);
        Handle h(w, journals.emplace_back().recorder());
        move(h);
    }
    // DAI and WBTC were created by the moves. USDC went from 3 to 3 + 2 = 5 and was then set to 7.
    EXPECT_EQ(w.holdings.at(sym("DAI")), raw("5"));
    EXPECT_EQ(w.holdings.at(sym("USDC")), raw("7"));
    EXPECT_EQ(w.holdings.at(sym("WBTC")), raw("1"));
    {
        // Refused amounts change and record nothing.
        const Wallet moved = w;
        // A separate journal, so the refused calls can be shown to record nothing.
        Journal journal;
        Handle h(w, journal.recorder());
        EXPECT_FALSE(wallet_deposit_recorded(h, sym("USDC"), raw("-1")));
        EXPECT_FALSE(wallet_set_value_recorded(h, sym("USDC"), UnscaledAmount::nan()));
        // A deposit past 2^96 - 1 raw units would overflow the balance.
        EXPECT_FALSE(wallet_deposit_recorded(h, sym("USDC"), raw("79228162514264337593543950335")));
        EXPECT_TRUE(journal.empty());
        EXPECT_EQ(w, moved);
    }
    // Undoes in reverse order. With 4 moves, k takes 3, 2, 1 and 0, and the post-decrement test
    // ends the loop without wrapping the unsigned count.
    for (std::size_t k = moves.size(); k-- > 0;) {
        journals[k].undo(w);
        EXPECT_EQ(w, before_each[k]) << "after undoing move " << k;
    }
    // Undoing every move restores the wallet built at the start.
    EXPECT_EQ(w, before);
}

TEST(WalletFees, PayFee) {
    struct Case {
        const char* name;
        double fee;
        FeeOutcome outcome;
        const char* after;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The fee is given in scaled units and charged in whole raw units, rounded up. For example,
    // 0.1234567 becomes 123456.7 and is rounded up to 123457 raw, leaving 2876543. 1e-9 becomes
    // 0.001 and is rounded up to 1 raw. Zero and negative fees, including minus infinity, come out
    // as NotPositive; NaN and plus infinity come out as NonFinite. A fee of 5.0 is more than the
    // balance holds, and 1e30 is beyond raw units; both are Refused. In every case that is not
    // paid, the balance stays at 3000000.
    const Case cases[] = {
        {"paid", 1.5, FeeOutcome::Paid, "1500000"},
        {"a fraction of a raw unit is charged whole", 0.1234567, FeeOutcome::Paid, "2876543"},
        {"rounded up, never down", 1.0000001, FeeOutcome::Paid, "1999999"},
        {"a billionth still costs one raw unit", 1e-9, FeeOutcome::Paid, "2999999"},
        {"paid to zero", 3.0, FeeOutcome::Paid, "0"},
        {"zero", 0.0, FeeOutcome::NotPositive, "3000000"},
        {"negative", -1.0, FeeOutcome::NotPositive, "3000000"},
        {"NaN is never withdrawn", nan, FeeOutcome::NonFinite, "3000000"},
        {"infinity is never withdrawn", inf, FeeOutcome::NonFinite, "3000000"},
        {"minus infinity", -inf, FeeOutcome::NotPositive, "3000000"},
        {"shortfall", 5.0, FeeOutcome::Refused, "3000000"},
        {"beyond raw units", 1e30, FeeOutcome::Refused, "3000000"},
    };
    for (const Case& c : cases) {
        // A fresh wallet for each case, so every fee starts from 3000000 raw units.
        Wallet w = alice_wallet("3000000");
        EXPECT_EQ(pay_fee(w, sym("USDC"), c.fee), c.outcome) << c.name;
        EXPECT_EQ(balance_text(w, "USDC"), c.after) << c.name;
    }
    Wallet w = alice_wallet("3000000");
    // A token with no metadata cannot be scaled to raw units, and the failed payment creates no
    // holding.
    EXPECT_EQ(pay_fee(w, sym("DAI"), 1.0), FeeOutcome::NoMetadata);
    EXPECT_EQ(balance_text(w, "DAI"), "absent");
}
