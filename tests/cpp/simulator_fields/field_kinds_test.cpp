// The built-in field kinds and their parsers: global fields, actor wallet fields, common market
// fields and the empty parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "support/siphash.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using testing::Parsed;

// The alternative a general error holds, by name, with the context messages in front.
std::string kind_of(const FieldError& e) {
    // The names must stay in the same order as the alternatives of the variant behind specific(),
    // because index() selects the name by position. An UnknownField error, for example, has index
    // 2 and prints as "UnknownField". Adding or reordering an alternative misnames every kind
    // after it.
    static const char* const names[] = {"RegistryError",    "RegistryInsertError", "UnknownField",
                                        "ParameterError",   "WhitelistParseError", "ComposedIdentifierError",
                                        "IdentifierOrAddr", "ValidationReport",    "Message"};
    return names[e.specific().index()];
}

// Whitelist positions follow the list order, so USDC is WhitelistIndex(0) and WETH is
// WhitelistIndex(1). The expected debug strings in the tables below depend on this.
Whitelist usdc_weth() { return *Whitelist::from_tokens(std::vector<std::string>{"USDC", "WETH"}); }

// A Case is one table row. Rows that should succeed fill field_debug and printed and leave both
// error strings empty. Rows that should fail leave field_debug empty and fill error_kind (a name
// from kind_of) and error_chain (the full chain text).
struct Case {
    const FieldParser* parser;
    std::string text;         // symbol and options
    std::string field_debug;  // the field made, or empty when the parse fails
    std::string printed;      // its text
    std::string error_kind;
    std::string error_chain;
};

// check parses the row. A failing row compares the error kind and chain. A succeeding row compares
// the debug text and the printed text, then checks that the printed text parses back to the same
// field.
void check(const Case& c) {
    SCOPED_TRACE(c.text);
    // The parser gets the last component of the identifier (the symbol with its options) together
    // with the whole identifier.
    Parsed p(c.text);
    auto field = c.parser->parse(p.id.components.back(), p.id);
    // An empty field_debug marks an expected failure. If the parse succeeds anyway, the assertion
    // shows the debug text of the unexpected field.
    if (c.field_debug.empty()) {
        ASSERT_FALSE(field) << field->debug();
        EXPECT_EQ(kind_of(field.error()), c.error_kind);
        EXPECT_EQ(field.error().chain(), c.error_chain);
        return;
    }
    ASSERT_TRUE(field) << field.error().chain();
    EXPECT_EQ(field->debug(), c.field_debug);
    auto text = c.parser->field_to_string(*field);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, c.printed);
    // The printed text parses back to an equal field.
    Parsed again(*text);
    auto reparsed = c.parser->parse(again.id.components.back(), again.id);
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(*reparsed, *field);
}

// Symbols are case-sensitive, and an empty option list is the same as none. The expected messages
// show that an unknown named parameter is reported before a positional one. Among named
// parameters, "a" is reported ahead of "b" even when written second. With a duplicated name, the
// message shows the later value.
TEST(FieldsKinds, GlobalFieldParser) {
    GlobalFieldParser g;
    const Case cases[] = {
        {&g, "current_time", "DynField(CurrentTime)", "current_time", "", ""},
        {&g, "last_update", "DynField(LastUpdate)", "last_update", "", ""},
        {&g, "last_update:{}", "DynField(LastUpdate)", "last_update", "", ""},
        {&g, "Current_Time", "", "", "UnknownField", "Unknown field Current_Time"},
        {&g, "foo:{x}", "", "", "UnknownField", "Unknown field foo"},  // the symbol before the options
        {&g, "current_time:{x}", "", "", "ParameterError", "Unknown positional parameter 0: x"},
        {&g, "last_update:{b=1, a=2}", "", "", "ParameterError", "Unknown named parameter a: 2"},
        {&g, "last_update:{a=1, x}", "", "", "ParameterError", "Unknown named parameter a: 1"},
        {&g, "last_update:{a=1, a=2}", "", "", "ParameterError", "Unknown named parameter a: 2"},
    };
    for (const Case& c : cases) check(c);
    // The empty symbol (reachable only by a caller of the parser, not through the grammar).
    auto empty = g.parse("", cid::ComposedIdentifier{});
    ASSERT_FALSE(empty);
    // get<UnknownField>() gives nullptr when the error holds another alternative, so a non-null
    // result confirms the kind.
    ASSERT_NE(empty.error().get<UnknownField>(), nullptr);
    EXPECT_EQ(empty.error().message(), "Unknown field ");
}

TEST(FieldsKinds, ActorWalletFieldParser) {
    // w knows USDC and WETH. empty is default-constructed and accepts no token, as its WETH row
    // shows.
    ActorAnyProtocolFieldParser w(usdc_weth());
    ActorAnyProtocolFieldParser empty;
    const std::string holdings_weth = "DynField(WalletHoldings { token: WhitelistIndex(1) })";
    // The token may be written positionally or as token=. The printed form is always named and
    // quoted. The token is checked against the whitelist before unknown parameters are reported:
    // {WBTC, x=1} fails on WBTC, while {WETH, x=1} fails on x. A single token containing "/" fails
    // the token pattern.
    const Case cases[] = {
        {&w, "wallet_holdings:{WETH}", holdings_weth, "wallet_holdings:{token=\"WETH\"}", "", ""},
        {&w, "wallet_holdings:{token=WETH}", holdings_weth, "wallet_holdings:{token=\"WETH\"}", "", ""},
        {&w, "wallet_holdings:{USDC}", "DynField(WalletHoldings { token: WhitelistIndex(0) })",
         "wallet_holdings:{token=\"USDC\"}", "", ""},
        {&w, "net_position", "DynField(NetPosition)", "net_position", "", ""},
        {&w, "total_holding", "DynField(TotalHolding)", "total_holding", "", ""},
        {&w, "pnl", "DynField(Pnl)", "pnl", "", ""},
        {&w, "total_fees", "DynField(TotalFees)", "total_fees", "", ""},
        {&w, "Pnl", "", "", "UnknownField", "Unknown field Pnl"},
        {&w, "PNL:{x=1}", "", "", "UnknownField", "Unknown field PNL"},
        {&w, "pnl:{WETH}", "", "", "ParameterError", "Unknown positional parameter 0: WETH"},
        {&w, "wallet_holdings", "", "", "ParameterError", "Missing named positional parameter token(0)"},
        {&w, "wallet_holdings:{USDC, token=WETH}", "", "", "ParameterError",
         "Duplicate parameter token: WETH and USDC at position 0"},
        {&w, "wallet_holdings:{WBTC}", "", "", "WhitelistParseError",
         "Error in option token:: Symbol WBTC is not allowed here"},
        {&empty, "wallet_holdings:{WETH}", "", "", "WhitelistParseError",
         "Error in option token:: Symbol WETH is not allowed here"},
        {&w, "wallet_holdings:{\"WETH/USDC\"}", "", "", "WhitelistParseError",
         "Error in option token:: [0]: does not match pattern /^[^/]+$/ (found \"WETH/USDC\")\n"},
        {&w, "wallet_holdings:{WETH, x=1}", "", "", "ParameterError", "Unknown named parameter x: 1"},
        {&w, "wallet_holdings:{WBTC, x=1}", "", "", "WhitelistParseError",
         "Error in option token:: Symbol WBTC is not allowed here"},
        {&w, "wallet_holdings:{WETH, USDC}", "", "", "ParameterError", "Unknown positional parameter 1: USDC"},
    };
    for (const Case& c : cases) check(c);
}

// A pair is written "BASE/QUOTE", and the order matters: "WETH/USDC" gives base 1 and quote 0,
// while "USDC/WETH" gives the reverse. A lone symbol, two equal tokens and unlisted symbols are
// refused. As with the wallet parser, a bad pair is reported ahead of an unknown named option.
TEST(FieldsKinds, CommonFieldParser) {
    CommonFieldParser common(usdc_weth());
    CommonFieldParser empty;
    // Base is WETH (index 1) and quote is USDC (index 0) in the usdc_weth whitelist.
    const std::string weth_usdc = "DynField(MarketSpot { pair: TokenIdPair { base: WhitelistIndex(1), quote: "
                                  "WhitelistIndex(0) } })";
    const Case cases[] = {
        {&common, "market_spot:{pair=\"WETH/USDC\"}", weth_usdc, "market_spot:{pair=\"WETH/USDC\"}", "", ""},
        {&common, "market_spot:{\"WETH/USDC\"}", weth_usdc, "market_spot:{pair=\"WETH/USDC\"}", "", ""},
        {&common, "market_spot:{\"USDC/WETH\"}",
         "DynField(MarketSpot { pair: TokenIdPair { base: WhitelistIndex(0), quote: WhitelistIndex(1) } })",
         "market_spot:{pair=\"USDC/WETH\"}", "", ""},
        {&common, "market_spots", "", "", "UnknownField", "Unknown field market_spots"},
        {&common, "market_spot", "", "", "ParameterError", "Missing named positional parameter pair(0)"},
        {&common, "market_spot:{pair=\"A/B\", \"C/D\"}", "", "", "ParameterError",
         "Duplicate parameter pair: A/B and C/D at position 0"},
        {&common, "market_spot:{WETH}", "", "", "WhitelistParseError",
         "Error in option pair:: WETH is not a valid token pair"},
        {&common, "market_spot:{\"WETH/WETH\"}", "", "", "WhitelistParseError",
         "Error in option pair:: Tokens in token pair WETH/WETH cannot be the same"},
        {&common, "market_spot:{\"DAI/WBTC\"}", "", "", "WhitelistParseError",
         "Error in option pair:: Symbol DAI is not allowed here"},
        {&empty, "market_spot:{\"WETH/USDC\"}", "", "", "WhitelistParseError",
         "Error in option pair:: Symbol WETH is not allowed here"},
        {&common, "market_spot:{\"WETH/USDC\", x=1}", "", "", "ParameterError", "Unknown named parameter x: 1"},
        {&common, "market_spot:{\"DAI/WBTC\", x=1}", "", "", "WhitelistParseError",
         "Error in option pair:: Symbol DAI is not allowed here"},
        {&common, "market_spot:{\"WETH/USDC\", \"USDC/WETH\"}", "", "", "ParameterError",
         "Unknown positional parameter 1: USDC/WETH"},
    };
    for (const Case& c : cases) check(c);
}

// The empty parser answers UnknownField for every symbol, whatever its options. Its
// field_to_string fails for any field, including a global one.
TEST(FieldsKinds, EmptyFieldParserRefusesEverything) {
    EmptyFieldParser e;
    const Case cases[] = {
        {&e, "market_spot:{\"WETH/USDC\"}", "", "", "UnknownField", "Unknown field market_spot"},
        {&e, "wallet_holdings:{x, y=1}", "", "", "UnknownField", "Unknown field wallet_holdings"},
    };
    for (const Case& c : cases) check(c);
    auto text = e.field_to_string(DynField::make(GlobalField(GlobalField::Kind::CurrentTime)));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "internal error: entered unreachable code");
}

// The parsers and own arrays must stay in matching order, since the loop treats equal positions as
// a parser paired with its own kind. Only those three diagonal pairs print; the other six give the
// runtime-switch message.
TEST(FieldsKinds, RenderingRefusesForeignKindsAndLostTokens) {
    const DynField global = DynField::make(GlobalField(GlobalField::Kind::LastUpdate));
    const DynField wallet = DynField::make(ActorAnyProtocolField::total(ActorAnyProtocolField::Kind::Pnl));
    const DynField spot = DynField::make(CommonField::market_spot({WhitelistIndex{0}, WhitelistIndex{1}}));
    const std::unique_ptr<FieldParser> parsers[] = {std::make_unique<GlobalFieldParser>(),
                                                    std::make_unique<ActorAnyProtocolFieldParser>(usdc_weth()),
                                                    std::make_unique<CommonFieldParser>(usdc_weth())};
    const DynField* own[] = {&global, &wallet, &spot};
    for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t f = 0; f < 3; ++f) {
            auto text = parsers[p]->field_to_string(*own[f]);
            EXPECT_EQ(text.has_value(), p == f) << parsers[p]->kind_name() << " with " << own[f]->debug();
            if (p != f) {
                EXPECT_EQ(text.error().message(), "Parser was switched during runtime");
            }
        }
    }
    // A position beyond the whitelist (only altered saved data can hold one) is an error, not a read.
    const DynField lost_token = DynField::make(ActorAnyProtocolField::wallet_holdings(WhitelistIndex{2}));
    auto lost = parsers[1]->field_to_string(lost_token);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "Token index 2 is not in the whitelist of 2 tokens");
    // The base (1) is valid, but quote 9 alone is enough to make the rendering fail.
    const DynField lost_quote = DynField::make(CommonField::market_spot({WhitelistIndex{1}, WhitelistIndex{9}}));
    EXPECT_FALSE(parsers[2]->field_to_string(lost_quote));
}

TEST(FieldsKinds, EqualityAndHashOfKinds) {
    // h runs a field through SipHasher13 and returns the digest, so equal fields must give equal
    // results.
    auto h = [](const DynField& f) {
        SipHasher13 s;
        f.hash_into(s);
        return s.finish();
    };
    using A = ActorAnyProtocolField;
    const DynField holdings1 = DynField::make(A::wallet_holdings(WhitelistIndex{1}));
    const DynField holdings1_again = DynField::make(A::wallet_holdings(WhitelistIndex{1}));
    const DynField holdings2 = DynField::make(A::wallet_holdings(WhitelistIndex{2}));
    const DynField net = DynField::make(A::total(A::Kind::NetPosition));
    const DynField total = DynField::make(A::total(A::Kind::TotalHolding));
    EXPECT_EQ(holdings1, holdings1_again);
    EXPECT_EQ(h(holdings1), h(holdings1_again));
    // Same kind with a different token, and same kind with a different total kind, both compare
    // unequal.
    EXPECT_FALSE(holdings1 == holdings2);
    EXPECT_FALSE(net == total);
    // The token of a field without a token takes no part.
    EXPECT_EQ(DynField::make(A::total(A::Kind::Pnl)), DynField::make(A::total(A::Kind::Pnl)));

    // Kinds never equal each other, whatever their content: a market spot of base 0 and quote 1
    // and a wallet field whose feed it would share.
    const DynField spot = DynField::make(CommonField::market_spot({WhitelistIndex{0}, WhitelistIndex{1}}));
    // wallet0 holds token 1, so its hash matches the spot of base 0 and quote 1.
    const DynField wallet0 = DynField::make(A::wallet_holdings(WhitelistIndex{1}));
    EXPECT_EQ(h(spot), h(wallet0));  // both feed the words 0 and 1
    // The hashes collide, so equality must compare the kind itself and not only the hashed words.
    // The check runs both ways to cover each side's operator.
    EXPECT_FALSE(spot == wallet0);
    EXPECT_FALSE(wallet0 == spot);
    EXPECT_FALSE(DynField::make(GlobalField(GlobalField::Kind::CurrentTime)) ==
                 DynField::make(A::wallet_holdings(WhitelistIndex{0})));
}

}  // namespace
}  // namespace kelvara::fields
