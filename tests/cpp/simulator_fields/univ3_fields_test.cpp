// The Uniswap V3 metric fields of a native pool and their parsers: metric texts accepted and
// refused, canonical texts, equality and hashing, written forms (JSON and MessagePack) and the
// errors of reading them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "record/decode.hpp"
#include "record/msgpack.hpp"
#include "record/read_error.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "simulator_fields/protocols/uniswap_v3.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/siphash.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using testing::Parsed;

// Whitelist USDC, WETH, which are positions 0 and 1 in the expected debug strings; from_tokens is
// assumed to succeed.
Whitelist usdc_weth() { return *Whitelist::from_tokens(std::vector<std::string>{"USDC", "WETH"}); }

// Hashes a bare DynField with a fresh SipHasher13, so fields can be compared by hash without a
// protocol or actor around them.
std::uint64_t hash_of(const DynField& f) {
    SipHasher13 h;
    f.hash_into(h);
    return h.finish();
}

// One parser case; when debug is empty the parse must fail, and canonical then holds the expected
// error chain.
struct TextCase {
    std::string text;   // symbol and options
    std::string debug;  // the field made; empty when the parse fails
    std::string canonical;  // its written text; for a failure the error chain
};

// gtest prints parameters with PrintTo, so failures name each case by its metric text.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

// Parses, writes back, parses the written text again: an equal field with an equal hash.
void check_text(const FieldParser& parser, const TextCase& c) {
    // Parsed keeps the text alive while the identifier views into it. parse gets the last
    // component, which is the symbol and its options, together with the whole identifier.
    Parsed p(c.text);
    auto field = parser.parse(p.id.components.back(), p.id);
    // A failure case ends here, after its full error chain is compared.
    if (c.debug.empty()) {
        ASSERT_FALSE(field) << field->debug();
        EXPECT_EQ(field.error().chain(), c.canonical);
        return;
    }
    ASSERT_TRUE(field) << field.error().chain();
    // The debug output of a DynField wraps the variant in DynField( ), which the table leaves out.
    EXPECT_EQ(field->debug(), "DynField(" + c.debug + ")");
    auto text = parser.field_to_string(*field);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, c.canonical);
    // The canonical text must itself parse to an equal field with an equal hash, so writing and
    // reading invert each other.
    Parsed again(*text);
    auto reparsed = parser.parse(again.id.components.back(), again.id);
    ASSERT_TRUE(reparsed) << reparsed.error().chain();
    EXPECT_EQ(*reparsed, *field);
    EXPECT_EQ(hash_of(*reparsed), hash_of(*field));
}

class PoolMetricText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PoolMetricText, ParsesToCanonicalText) { check_text(UniswapV3Parser(usdc_weth()), GetParam()); }

// A token given positionally, named, or quoted all canonicalise to token="...". A repeated named
// token keeps its last value, but a positional and a named token together are refused. total_fees
// takes its token optionally. tick is kept as unchecked text, even abc, and must be named. Field
// names and symbols are case-sensitive, and an empty token or one containing / fails the pattern.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolMetricText,
    ::testing::Values(
        TextCase{"dex_spot", "DexSpot", "dex_spot"},
        TextCase{"liquidity", "Liquidity", "liquidity"},
        TextCase{"total_volume_numeraire", "TotalVolumeNumeraire", "total_volume_numeraire"},
        TextCase{"total_value_locked", "TotalValueLocked", "total_value_locked"},
        TextCase{"current_tick", "CurrentTick", "current_tick"},
        TextCase{"total_volume:{USDC}", "TotalVolume { token: WhitelistIndex(0) }", "total_volume:{token=\"USDC\"}"},
        TextCase{"total_volume:{token=USDC}", "TotalVolume { token: WhitelistIndex(0) }",
                 "total_volume:{token=\"USDC\"}"},
        TextCase{"total_volume:{token=\"USDC\"}", "TotalVolume { token: WhitelistIndex(0) }",
                 "total_volume:{token=\"USDC\"}"},
        TextCase{"total_volume:{token=USDC, token=WETH}", "TotalVolume { token: WhitelistIndex(1) }",
                 "total_volume:{token=\"WETH\"}"},
        TextCase{"total_holdings:{WETH}", "TotalHoldings { token: WhitelistIndex(1) }",
                 "total_holdings:{token=\"WETH\"}"},
        TextCase{"total_fees", "TotalFees { token: None }", "total_fees"},
        TextCase{"total_fees:{WETH}", "TotalFees { token: Some(WhitelistIndex(1)) }", "total_fees:{token=\"WETH\"}"},
        TextCase{"tick_liquidity_net:{tick=\"-887220\"}", "TickLiquidityNet { tick: \"-887220\" }",
                 "tick_liquidity_net:{tick=\"-887220\"}"},
        TextCase{"tick_liquidity_net:{tick=abc}", "TickLiquidityNet { tick: \"abc\" }",
                 "tick_liquidity_net:{tick=\"abc\"}"},
        TextCase{"total_volume:{USDC, token=USDC}", "", "Duplicate parameter token: USDC and USDC at position 0"},
        TextCase{"total_volume", "", "Missing named positional parameter token(0)"},
        TextCase{"total_holdings:{}", "", "Missing named positional parameter token(0)"},
        TextCase{"dex_spot:{x}", "", "Unknown positional parameter 0: x"},
        TextCase{"dex_spot:{b=1, a=2}", "", "Unknown named parameter a: 2"},
        TextCase{"total_fees:{USDC, 7}", "", "Unknown positional parameter 1: 7"},
        TextCase{"total_fees:{XYZ, zz=1}", "", "Error in option token:: Symbol XYZ is not allowed here"},
        TextCase{"tick_liquidity_net:{-5}", "", "Missing named parameter tick"},
        TextCase{"tick_liquidity_net:{tick=5, x}", "", "Unknown positional parameter 0: x"},
        TextCase{"Dex_spot", "", "Unknown field Dex_spot"},
        TextCase{"total_volume:{token=\"A/B\"}", "", "Error in option token:: [0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
        TextCase{"total_volume:{token=\"\"}", "", "Error in option token:: [0]: does not match pattern /^[^/]+$/ (found \"\")\n"},
        TextCase{"total_volume:{token=usdc}", "", "Error in option token:: Symbol usdc is not allowed here"}));

class ActorMetricText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ActorMetricText, ParsesToCanonicalText) { check_text(ActorUniswapV3Parser(usdc_weth()), GetParam()); }

// position can only be given by name, so {main} leaves it missing, while token may be positional.
// Most kinds may omit position, but liquidity demands it and token_amount demands its token. A
// named token beside a positional one is reported as a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Table, ActorMetricText,
    ::testing::Values(
        TextCase{"liquidity:{position=main}", "Liquidity { position: \"main\" }", "liquidity:{position=\"main\"}"},
        TextCase{"in_range", "InRange { position: None }", "in_range"},
        TextCase{"active_liquidity:{position=\"\"}", "ActiveLiquidity { position: Some(\"\") }",
                 "active_liquidity:{position=\"\"}"},
        TextCase{"token_amount:{USDC}", "TokenAmount { token: WhitelistIndex(0), position: None }",
                 "token_amount:{token=\"USDC\"}"},
        TextCase{"token_amount:{token=USDC}", "TokenAmount { token: WhitelistIndex(0), position: None }",
                 "token_amount:{token=\"USDC\"}"},
        // Options are written sorted by name: the position before the token.
        TextCase{"token_amount:{USDC, position=main}",
                 "TokenAmount { token: WhitelistIndex(0), position: Some(\"main\") }",
                 "token_amount:{position=\"main\", token=\"USDC\"}"},
        TextCase{"fees_collected:{position=p1, token=USDC}",
                 "FeesCollected { token: Some(WhitelistIndex(0)), position: Some(\"p1\") }",
                 "fees_collected:{position=\"p1\", token=\"USDC\"}"},
        TextCase{"fees_collected", "FeesCollected { token: None, position: None }", "fees_collected"},
        TextCase{"fees_not_collected:{WETH}", "FeesNotCollected { token: Some(WhitelistIndex(1)), position: None }",
                 "fees_not_collected:{token=\"WETH\"}"},
        TextCase{"net_position:{position=ghost}", "NetPosition { position: Some(\"ghost\") }",
                 "net_position:{position=\"ghost\"}"},
        TextCase{"total_fees", "TotalFees { position: None }", "total_fees"},
        TextCase{"abs_impermanent_loss", "AbsImpermanentLoss { position: None }", "abs_impermanent_loss"},
        TextCase{"perc_impermanent_loss", "PercImpermanentLoss { position: None }", "perc_impermanent_loss"},
        TextCase{"static_ptf_value", "StaticPtfValue { position: None }", "static_ptf_value"},
        TextCase{"permanent_loss", "PermanentLoss { position: None }", "permanent_loss"},
        TextCase{"loss_versus_rebalancing:{position=a}", "LossVersusRebalancing { position: Some(\"a\") }",
                 "loss_versus_rebalancing:{position=\"a\"}"},
        TextCase{"lower_bound_price", "LowerBoundPrice { position: None }", "lower_bound_price"},
        TextCase{"upper_bound_price", "UpperBoundPrice { position: None }", "upper_bound_price"},
        TextCase{"liquidity", "", "Missing named parameter position"},
        TextCase{"liquidity:{main}", "", "Missing named parameter position"},
        TextCase{"in_range:{position=main, x}", "", "Unknown positional parameter 0: x"},
        TextCase{"token_amount", "", "Missing named positional parameter token(0)"},
        TextCase{"fees_collected:{USDC, token=WETH}", "", "Duplicate parameter token: WETH and USDC at position 0"},
        TextCase{"fees_not_collected:{XYZ, position=main}", "", "Error in option token:: Symbol XYZ is not allowed here"},
        TextCase{"net_position:{position=main, label=x}", "", "Unknown named parameter label: x"},
        TextCase{"Net_position", "", "Unknown field Net_position"}));

// Every variant of both kinds, with the whitelist [A, B].
std::vector<DynField> every_variant() {
    using P = FieldUniswapV3;
    using A = FieldActorUniswapV3;
    // The five pool kinds without options come first, then one field of each option-taking pool
    // kind.
    std::vector<DynField> out;
    for (auto k : {P::Kind::DexSpot, P::Kind::Liquidity, P::Kind::TotalVolumeNumeraire, P::Kind::TotalValueLocked,
                   P::Kind::CurrentTick}) {
        out.push_back(DynField::make(*P::without_option(k)));
    }
    // Option values stay within the two-token whitelist so each field renders; total_fees appears
    // both with and without its token.
    out.push_back(DynField::make(P::total_volume({1})));
    out.push_back(DynField::make(P::total_holdings({0})));
    out.push_back(DynField::make(P::total_fees(std::nullopt)));
    out.push_back(DynField::make(P::total_fees(WhitelistIndex{1})));
    out.push_back(DynField::make(P::tick_liquidity_net(SharedText("-887272"))));
    // For each actor kind, kinds taking a token get index k % 2, alternating A and B. Every kind
    // is added with position p1, and all but two are also added without options.
    for (std::size_t k = 0; k < A::kKindCount; ++k) {
        const auto kind = static_cast<A::Kind>(k);
        std::optional<WhitelistIndex> token;
        if (A::has_token(kind)) token = WhitelistIndex{k % 2};
        // liquidity and token_amount are left out of the option-less form: their texts require a
        // position or a token, so such a field could not be parsed back.
        if (kind != A::Kind::Liquidity && kind != A::Kind::TokenAmount) {
            out.push_back(DynField::make(A::make(kind, std::nullopt, std::nullopt)));
        }
        out.push_back(DynField::make(A::make(kind, token, SharedText("p1"))));
    }
    return out;
}

TEST(Univ3Fields, EveryVariantRoundTripsThroughTextJsonAndMessagePack) {
    const Whitelist ab = *Whitelist::from_tokens(std::vector<std::string>{"A", "B"});
    const UniswapV3Parser pool(ab);
    const ActorUniswapV3Parser actor(ab);
    const auto pool_a = *IdentifierOrAddr::from_str("pool_a");
    for (const DynField& field : every_variant()) {
        SCOPED_TRACE(field.debug());
        // The pool parser renders FieldUniswapV3 fields and the actor parser renders the rest of
        // the list.
        const bool is_pool = field.as<FieldUniswapV3>() != nullptr;
        // Casting one branch to the FieldParser base gives the conditional operator a common type
        // for the two parser classes.
        const FieldParser& parser = is_pool ? static_cast<const FieldParser&>(pool) : actor;
        auto text = parser.field_to_string(field);
        ASSERT_TRUE(text);
        // The text round trip comes first; the same field, wrapped in a SimulationField, then goes
        // through JSON and MessagePack.
        Parsed p(*text);
        auto parsed = parser.parse(p.id.components.back(), p.id);
        ASSERT_TRUE(parsed) << *text;
        EXPECT_EQ(*parsed, field);

        // Pool fields sit at protocol level, and actor fields at actor level, under the same
        // pool_a protocol.
        const SimulationField sf = is_pool ? SimulationField::protocol_field(field, pool_a)
                                           : SimulationField::actor_protocol_field(field, pool_a,
                                                                                   Identifier::known("alice"));
        // The readable JSON is written to text and parsed again, so the check covers the text form
        // and not only the value tree.
        const std::string json_text = record::to_json_string(sf.to_value(Form::Readable));
        auto from_json = record::try_decode<SimulationField>(testing::json(json_text));
        ASSERT_TRUE(from_json) << json_text;
        EXPECT_EQ(*from_json, sf);
        EXPECT_EQ(from_json->hash(), sf.hash());
        auto from_msgpack = SimulationField::from_msgpack(sf.to_msgpack());
        ASSERT_TRUE(from_msgpack) << from_msgpack.error().text();
        EXPECT_EQ(*from_msgpack, sf);
        EXPECT_EQ(from_msgpack->debug(), sf.debug());
    }
}

TEST(Univ3Fields, WrittenFormsAndTexts) {
    const Whitelist ab = *Whitelist::from_tokens(std::vector<std::string>{"A", "B"});
    struct Case {
        DynField field;
        std::string text;
        std::string json;
        std::string compact;
    };
    using A = FieldActorUniswapV3;
    // A plain pool kind is written as a bare string. Readable JSON names each option, while
    // Compact lists the options in order in an array. A whitelist index is written as [index,
    // null] in both forms.
    const Case cases[] = {
        {DynField::make(FieldUniswapV3::plain(FieldUniswapV3::Kind::DexSpot)), "dex_spot", R"({"FieldUniswapV3":"DexSpot"})",
         R"({"FieldUniswapV3":"DexSpot"})"},
        {DynField::make(FieldUniswapV3::total_volume({1})), R"(total_volume:{token="B"})",
         R"({"FieldUniswapV3":{"TotalVolume":{"token":[1,null]}}})", R"({"FieldUniswapV3":{"TotalVolume":[[1,null]]}})"},
        {DynField::make(FieldUniswapV3::total_fees(std::nullopt)), "total_fees",
         R"({"FieldUniswapV3":{"TotalFees":{"token":null}}})", R"({"FieldUniswapV3":{"TotalFees":[null]}})"},
        {DynField::make(FieldUniswapV3::tick_liquidity_net(SharedText("-887272"))), R"(tick_liquidity_net:{tick="-887272"})",
         R"({"FieldUniswapV3":{"TickLiquidityNet":{"tick":"-887272"}}})",
         R"({"FieldUniswapV3":{"TickLiquidityNet":["-887272"]}})"},
        {DynField::make(A::make(A::Kind::FeesCollected, WhitelistIndex{0}, SharedText("p1"))),
         R"(fees_collected:{position="p1", token="A"})",
         R"({"FieldActorUniswapV3":{"FeesCollected":{"token":[0,null],"position":"p1"}}})",
         R"({"FieldActorUniswapV3":{"FeesCollected":[[0,null],"p1"]}})"},
        {DynField::make(A::make(A::Kind::TokenAmount, WhitelistIndex{0}, std::nullopt)), R"(token_amount:{token="A"})",
         R"({"FieldActorUniswapV3":{"TokenAmount":{"token":[0,null],"position":null}}})",
         R"({"FieldActorUniswapV3":{"TokenAmount":[[0,null],null]}})"},
        {DynField::make(A::make(A::Kind::InRange, std::nullopt, std::nullopt)), "in_range",
         R"({"FieldActorUniswapV3":{"InRange":{"position":null}}})", R"({"FieldActorUniswapV3":{"InRange":[null]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const bool is_pool = c.field.as<FieldUniswapV3>() != nullptr;
        auto text = is_pool ? UniswapV3Parser(ab).field_to_string(c.field) : ActorUniswapV3Parser(ab).field_to_string(c.field);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        EXPECT_EQ(record::to_json_string(c.field.to_value(Form::Readable)), c.json);
        EXPECT_EQ(record::to_json_string(c.field.to_value(Form::Compact)), c.compact);
        // The compact form read back must rebuild an equal field.
        EXPECT_EQ(read_dyn_field(testing::json(c.compact)), c.field);
    }
}

// A pool field is made only with the options its kind takes: `plain` accepts the five kinds
// without option (any other does not compile), `without_option` checks a kind known at run time.
// An actor field may miss an option its kind wants; it is still hashed, printed and written.
TEST(Univ3Fields, NoConstructorBuildsAFieldMissingWhatItsHashOrPrintReads) {
    using P = FieldUniswapV3;
    using A = FieldActorUniswapV3;
    const Whitelist ab = *Whitelist::from_tokens(std::vector<std::string>{"A", "B"});
    struct Case {
        P::Kind kind;
        bool plain;
    };
    // The five kinds flagged true are the ones without options; the rest need a token or a tick.
    const Case cases[] = {{P::Kind::DexSpot, true},       {P::Kind::Liquidity, true},
                          {P::Kind::TotalVolumeNumeraire, true}, {P::Kind::TotalVolume, false},
                          {P::Kind::TotalHoldings, false}, {P::Kind::TotalFees, false},
                          {P::Kind::TotalValueLocked, true}, {P::Kind::CurrentTick, true},
                          {P::Kind::TickLiquidityNet, false}};
    for (const Case& c : cases) {
        // without_option yields a field only for plain kinds, so a kind known only at run time
        // cannot make a pool field that lacks a required option.
        const auto field = P::without_option(c.kind);
        EXPECT_EQ(P::is_plain(c.kind), c.plain) << static_cast<int>(c.kind);
        ASSERT_EQ(field.has_value(), c.plain) << static_cast<int>(c.kind);
        if (!field) continue;
        EXPECT_EQ(field->kind(), c.kind);
        EXPECT_FALSE(field->token());
        const DynField dyn = DynField::make(*field);
        // Two separately built fields of the same kind hash alike.
        EXPECT_EQ(hash_of(dyn), hash_of(DynField::make(*P::without_option(c.kind))));
        EXPECT_EQ(dyn.debug().find(' '), std::string::npos) << dyn.debug();  // the bare variant name
        auto text = UniswapV3Parser(ab).field_to_string(dyn);
        ASSERT_TRUE(text);
        // A plain kind renders as its bare symbol, with no option braces.
        EXPECT_EQ(*text, field->symbol());
    }

    // Every actor kind is tried with each of the four token and position combinations, including
    // ones the text parser refuses, and each must still hash consistently, render and serialise.
    for (std::size_t k = 0; k < A::kKindCount; ++k) {
        const auto kind = static_cast<A::Kind>(k);
        for (const auto& token : {std::optional<WhitelistIndex>{}, std::optional<WhitelistIndex>{WhitelistIndex{1}}}) {
            for (const auto& position : {std::optional<SharedText>{}, std::optional<SharedText>{SharedText("p")}}) {
                const DynField dyn = DynField::make(A::make(kind, token, position));
                SCOPED_TRACE(dyn.debug());
                EXPECT_EQ(hash_of(dyn), hash_of(DynField::make(A::make(kind, token, position))));
                EXPECT_TRUE(ActorUniswapV3Parser(ab).field_to_string(dyn));
                EXPECT_FALSE(record::to_json_string(dyn.to_value(Form::Compact)).empty());
            }
        }
    }
}

TEST(Univ3Fields, EqualityAndHashing) {
    using A = FieldActorUniswapV3;
    using P = FieldUniswapV3;
    // Wraps any concrete field in a DynField, to keep the cases short.
    const auto d = [](auto f) { return DynField::make(std::move(f)); };
    // Equal options: equal fields, equal hashes (texts compared by content, not by identity).
    EXPECT_EQ(d(P::tick_liquidity_net(SharedText("60"))), d(P::tick_liquidity_net(SharedText("60"))));
    // Separately built SharedText values with equal content make equal fields with equal hashes.
    EXPECT_EQ(hash_of(d(P::tick_liquidity_net(SharedText("60")))), hash_of(d(P::tick_liquidity_net(SharedText("60")))));
    EXPECT_EQ(hash_of(d(A::make(A::Kind::NetPosition, std::nullopt, SharedText("m")))),
              hash_of(d(A::make(A::Kind::NetPosition, std::nullopt, SharedText("m")))));
    // Each pair differs in one respect and must differ in both equality and hash. The differences
    // are: tick text compared literally (60 against +60), token index, kind, a present token
    // against none, pool against actor kind of the same name, and an empty position against none.
    const std::vector<std::pair<DynField, DynField>> different = {
        {d(P::tick_liquidity_net(SharedText("60"))), d(P::tick_liquidity_net(SharedText("+60")))},
        {d(P::total_volume({0})), d(P::total_volume({1}))},
        {d(P::total_volume({0})), d(P::total_holdings({0}))},
        {d(P::total_fees(std::nullopt)), d(P::total_fees(WhitelistIndex{0}))},
        {d(P::plain(P::Kind::Liquidity)), d(A::make(A::Kind::Liquidity, std::nullopt, SharedText("x")))},
        {d(P::total_fees(std::nullopt)), d(A::make(A::Kind::TotalFees, std::nullopt, std::nullopt))},
        {d(A::make(A::Kind::ActiveLiquidity, std::nullopt, SharedText(""))),
         d(A::make(A::Kind::ActiveLiquidity, std::nullopt, std::nullopt))},
        {d(A::make(A::Kind::FeesCollected, WhitelistIndex{0}, std::nullopt)),
         d(A::make(A::Kind::FeesCollected, std::nullopt, std::nullopt))},
        {d(A::make(A::Kind::FeesCollected, std::nullopt, std::nullopt)),
         d(A::make(A::Kind::FeesNotCollected, std::nullopt, std::nullopt))},
    };
    for (const auto& [a, b] : different) {
        SCOPED_TRACE(a.debug() + " / " + b.debug());
        EXPECT_FALSE(a == b);
        // Unequal hashes are asserted outright, so a hashing change that makes any of these pairs
        // collide fails here.
        EXPECT_NE(hash_of(a), hash_of(b));
    }
}

// Returns the reader's error text, or "read " followed by the field's debug when reading succeeds,
// so one table holds both outcomes.
std::string read_error(const std::string& json_text) {
    try {
        const DynField f = read_dyn_field(testing::json(json_text));
        return "read " + f.debug();
    } catch (const record::ReadError& e) {
        return e.text();
    }
}

TEST(Univ3Fields, ReadingErrors) {
    // Both written forms are covered: a missing required key, an array of the wrong length, a
    // wrong type, or a repeated key each give their own message.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"FieldUniswapV3":"Nope"})",
         "unknown variant `Nope`, expected one of `DexSpot`, `Liquidity`, `TotalVolumeNumeraire`, `TotalVolume`, "
         "`TotalHoldings`, `TotalFees`, `TotalValueLocked`, `CurrentTick`, `TickLiquidityNet`"},
        {R"({"FieldActorUniswapV3":{"Nope":{}}})",
         "unknown variant `Nope`, expected one of `ActiveLiquidity`, `Liquidity`, `TokenAmount`, `NetPosition`, "
         "`TotalFees`, `FeesNotCollected`, `FeesCollected`, `AbsImpermanentLoss`, `PercImpermanentLoss`, "
         "`StaticPtfValue`, `PermanentLoss`, `LossVersusRebalancing`, `LowerBoundPrice`, `UpperBoundPrice`, `InRange`"},
        {R"({"FieldUniswapV3":{"TotalVolume":{}}})", "missing field `token`"},
        {R"({"FieldUniswapV3":{"TotalVolume":[]}})",
         "invalid length 0, expected struct variant FieldUniswapV3::TotalVolume with 1 element"},
        {R"({"FieldUniswapV3":{"TotalVolume":{"token":[0,null],"token":[1,null]}}})", "duplicate field `token`"},
        {R"({"FieldUniswapV3":{"TickLiquidityNet":{}}})", "missing field `tick`"},
        {R"({"FieldUniswapV3":{"TotalVolume":5}})", "invalid type: integer `5`, expected struct variant FieldUniswapV3::TotalVolume"},
        {R"({"FieldActorUniswapV3":{"Liquidity":{}}})", "missing field `position`"},
        {R"({"FieldActorUniswapV3":{"TokenAmount":{}}})", "missing field `token`"},
        {R"({"FieldActorUniswapV3":{"TokenAmount":[[0,null]]}})",
         "invalid length 1, expected struct variant FieldActorUniswapV3::TokenAmount with 2 elements"},
        // A missing optional option reads as absent; unknown keys are ignored; an index is not checked.
        {R"({"FieldUniswapV3":{"TotalFees":{}}})", "read DynField(TotalFees { token: None })"},
        {R"({"FieldActorUniswapV3":{"NetPosition":{"other":1}}})", "read DynField(NetPosition { position: None })"},
        {R"({"FieldActorUniswapV3":{"FeesCollected":{"token":[7,null]}}})",
         "read DynField(FeesCollected { token: Some(WhitelistIndex(7)), position: None })"},
    };
    for (const auto& [json_text, expected] : cases) EXPECT_EQ(read_error(json_text), expected) << json_text;

    // Reading a parser value of the wrong length, or one missing its whitelist, must throw;
    // reaching ADD_FAILURE means the read did not throw.
    for (const auto& [json_text, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"UniswapV3Parser":[]})", "invalid length 0, expected struct UniswapV3Parser with 1 element"},
             {R"({"ActorUniswapV3Parser":{}})", "missing field `whitelist`"}}) {
        try {
            read_field_parser(testing::json(json_text));
            ADD_FAILURE() << json_text;
        } catch (const record::ReadError& e) {
            EXPECT_EQ(e.text(), expected);
        }
    }
    // The parsers are written and read back with their whitelist.
    const UniswapV3Parser parser(usdc_weth());
    // Writing and reading the parser keeps its whitelist, which the debug text lists in order.
    auto back = read_field_parser(parser_to_value(parser));
    EXPECT_EQ(back->debug(), parser.debug());
    EXPECT_EQ(parser.debug(), "UniswapV3Parser { whitelist: Whitelist([TokenSymbol(SharedText(\"USDC\")), "
              "TokenSymbol(SharedText(\"WETH\"))]) }");
}

TEST(Univ3Fields, WritingRefusesForeignFieldsAndTokensOutsideTheWhitelist) {
    const UniswapV3Parser pool(usdc_weth());
    const ActorUniswapV3Parser actor(usdc_weth());
    // A token position beyond the whitelist (only from altered saved data) is an error, not a read
    // outside the whitelist.
    auto beyond = pool.field_to_string(DynField::make(FieldUniswapV3::total_volume({2})));
    // Index 2 lies past the two whitelist tokens, so rendering fails; the actor parser likewise
    // refuses index 5.
    ASSERT_FALSE(beyond);
    auto beyond_actor = actor.field_to_string(DynField::make(
        FieldActorUniswapV3::make(FieldActorUniswapV3::Kind::FeesCollected, WhitelistIndex{5}, SharedText("p"))));
    ASSERT_FALSE(beyond_actor);
    // The pool parser's error is the one token_text gives for the same index and whitelist.
    EXPECT_EQ(beyond.error().message(), token_text(usdc_weth(), {2}).error().message());
    const DynField global = DynField::make(GlobalField(GlobalField::Kind::CurrentTime));
    // A field of another parser's kind is refused with the parser-switched message, by either
    // parser.
    EXPECT_EQ(pool.field_to_string(global).error().message(), "Parser was switched during runtime");
    EXPECT_EQ(actor.field_to_string(DynField::make(FieldUniswapV3::plain(FieldUniswapV3::Kind::DexSpot)))
                  .error()
                  .message(),
              "Parser was switched during runtime");
}

}  // namespace
}  // namespace kelvara::fields
