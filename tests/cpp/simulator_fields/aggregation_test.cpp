// Aggregation targets and outputs: their texts resolved through a registry and printed back, the
// observable descriptions, the expansion over actors, and the rule that sums a target's sources.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator_fields/aggregation.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using decimal::Decimal;
using testing::json;

// The same address in lower and upper case. The registry registers the lower-case form, and the
// tests show that a protocol written as the upper-case form is still found and is printed back in
// the case it was written in.
constexpr std::string_view kAddress = "0xabcdef0123456789abcdef0123456789abcdef01";
constexpr std::string_view kUpperAddress = "0xABCDEF0123456789ABCDEF0123456789ABCDEF01";
// The shape that rejection messages end with, for one side of a target or mapping.
const std::string kShape = "(*.)?<protocol>.<metric>(:{<options>})?";

std::vector<std::string> weth_usdc() { return {"WETH", "USDC"}; }

// The given actors; common tokens WETH and USDC; the protocol "pool" and a protocol named by an
// address, each with wallet-style fields on both of its sides.
SimulatorRegistry sample_registry(std::vector<std::string> actors = {"alice", "bob"}) {
    // A single registration step supplies the actors, the common tokens WETH and USDC, and the two
    // protocols.
    std::vector<RegistrationStep> steps;
    // The actor list is captured by copy, so the step owns what it registers.
    steps.push_back([actors]() -> std::expected<ObservableRegistration, DynError> {
        ObservableRegistration r;
        r.agent_ids = actors;
        r.common_tokens = weth_usdc();
        // Both protocols get a parser on each side, each with the whitelist in the order WETH,
        // USDC. WETH is index 0 and USDC index 1, as the WhitelistIndex values in the debug texts
        // show.
        for (std::string_view name : {std::string_view("pool"), kAddress}) {
            r.push_entry(name, std::make_unique<ActorAnyProtocolFieldParser>(*Whitelist::from_tokens(weth_usdc())),
                         std::make_unique<ActorAnyProtocolFieldParser>(*Whitelist::from_tokens(weth_usdc())));
        }
        return r;
    });
    // A failed build is shown with its whole chain before the result is dereferenced.
    auto registry = SimulatorRegistry::build(steps);
    EXPECT_TRUE(registry) << registry.error().chain();
    return *std::move(registry);
}

// The debug text of a protocol given as an identifier.
std::string id(std::string_view name) { return "Identifier(Identifier(SharedText(\"" + std::string(name) + "\")))"; }
// The debug text of an aggregation field; actor is true for texts that start with "*.".
std::string agg(bool actor, const std::string& protocol, const std::string& field) {
    return "AggregationField { actor: " + std::string(actor ? "true" : "false") + ", protocol: " + protocol +
           ", field: DynField(" + field + ") }";
}

// One refused text and the error chain it must produce.
struct Rejected {
    std::string text;
    std::string chain;       // every message, ": " between them
    bool syntax_cause = false;  // the chain then only starts with `chain`, followed by the syntax error
};

// With syntax_cause set, the top message must match exactly and the chain must continue with a
// syntax error; the error's position is not compared. Otherwise the whole chain must match.
void expect_rejected(const std::expected<void, FieldError>& result, const Rejected& x) {
    ASSERT_FALSE(result);
    const std::string chain = result.error().chain();
    if (x.syntax_cause) {
        EXPECT_EQ(result.error().message(), x.chain);
        EXPECT_TRUE(chain.starts_with(x.chain + ": Syntax Error: error at ")) << chain;
    } else {
        EXPECT_EQ(chain, x.chain);
    }
}

// Keeps only success or the error, so one checker serves results of any value type.
template <class T>
std::expected<void, FieldError> drop_value(const std::expected<T, FieldError>& r) {
    if (r) return {};
    return std::unexpected(r.error());
}

// Each accepted text must parse to the given debug text and print back in its normal form, for
// example "{USDC}" as "{token=\"USDC\"}". Parsing the printed text again must give an equal
// target.
TEST(FieldsAggregation, TargetTexts) {
    struct Accepted {
        std::string text;
        std::string debug;
        std::string printed;
    };
    const std::string address = "Address(EthAddress(SharedText(\"" + std::string(kUpperAddress) + "\")))";
    const Accepted accepted[] = {
        {"*.all.total_fees", agg(true, id("all"), "TotalFees"), "*.all.total_fees"},
        {"*.all.wallet_holdings:{USDC}", agg(true, id("all"), "WalletHoldings { token: WhitelistIndex(1) }"),
         "*.all.wallet_holdings:{token=\"USDC\"}"},
        {"common.market_spot:{pair=\"WETH/USDC\"}",
         agg(false, id("common"),
             "MarketSpot { pair: TokenIdPair { base: WhitelistIndex(0), quote: WhitelistIndex(1) } }"),
         "common.market_spot:{pair=\"WETH/USDC\"}"},
        {"pool.net_position", agg(false, id("pool"), "NetPosition"), "pool.net_position"},
        // An address keeps the spelling of the text.
        {"*." + std::string(kUpperAddress) + ".total_fees", agg(true, address, "TotalFees"),
         "*." + std::string(kUpperAddress) + ".total_fees"},
    };
    // "common" has market_spot only without the actor prefix, and "all" has total_fees only with
    // it. A named actor such as "alice." is refused, as is a missing or extra part. A trailing
    // space, a missing dot or an empty text fail as syntax errors. An unknown token or option
    // names the option.
    const Rejected rejected[] = {
        {"*.common.market_spot:{pair=\"WETH/USDC\"}", "Unknown field market_spot"},
        {"all.total_fees", "Unknown field total_fees"},
        {"alice.all.total_fees", "alice.all.total_fees is not a valid aggregation field: should be " + kShape},
        {"total_fees", "total_fees is not a valid aggregation field: should be " + kShape},
        {"*.a.b.c", "*.a.b.c is not a valid aggregation field: should be " + kShape},
        // The pattern's text form: named options sorted, values quoted.
        {"alice.all.x:{b=1, a=z}",
         "alice.all.x:{a=\"z\", b=\"1\"} is not a valid aggregation field: should be " + kShape},
        {"*.nopool.total_fees", "Unknown protocol nopool"},
        {"*.all", "Unknown protocol *"},
        {"*.all.wallet_holdings:{DAI}", "Error in option token:: Symbol DAI is not allowed here"},
        {"*.all.net_position:{x=1}", "Unknown named parameter x: 1"},
        {"*.all.total_fees ", "*.all.total_fees  is not a valid aggregation field, should be " + kShape, true},
        {"*all.total_fees", "*all.total_fees is not a valid aggregation field, should be " + kShape, true},
        {"", " is not a valid aggregation field, should be " + kShape, true},
    };

    const SimulatorRegistry registry = sample_registry();
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.text);
        auto target = parse_aggregation_target(a.text, registry);
        ASSERT_TRUE(target) << target.error().chain();
        EXPECT_EQ(target->debug(), "AggregationTargetInfo { field: " + a.debug + ", op: Sum }");
        auto printed = aggregation_field_to_string(target->field, registry);
        ASSERT_TRUE(printed) << printed.error().chain();
        EXPECT_EQ(*printed, a.printed);
        // Parsing the printed text must reproduce the target, so printing loses nothing the parser
        // needs.
        auto again = parse_aggregation_target(*printed, registry);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *target);
    }
    for (const Rejected& x : rejected) {
        SCOPED_TRACE(x.text);
        expect_rejected(drop_value(parse_aggregation_target(x.text, registry)), x);
    }
    // An unknown protocol carries a RegistryError and an unknown field an UnknownField, both
    // checked by type through get<>.
    EXPECT_NE(parse_aggregation_target("*.nopool.x", registry).error().get<RegistryError>(), nullptr);
    EXPECT_NE(parse_aggregation_target("all.x", registry).error().get<UnknownField>(), nullptr);
}

// Whitespace around "->", newlines and tabs included, is accepted, and the printed form puts
// single spaces around the arrow. The two sides are resolved independently, so one side may carry
// the actor prefix and the other not.
TEST(FieldsAggregation, OutputTexts) {
    struct Accepted {
        std::string text;
        std::string from;
        std::string to;
        std::string printed;
    };
    const Accepted accepted[] = {
        {"*.all.net_position -> *.all.total_holding", agg(true, id("all"), "NetPosition"),
         agg(true, id("all"), "TotalHolding"), "*.all.net_position -> *.all.total_holding"},
        {"*.pool.total_fees->pool.total_fees", agg(true, id("pool"), "TotalFees"), agg(false, id("pool"), "TotalFees"),
         "*.pool.total_fees -> pool.total_fees"},
        {"pool.wallet_holdings:{WETH}\n->\t*.all.wallet_holdings:{token=WETH}",
         agg(false, id("pool"), "WalletHoldings { token: WhitelistIndex(0) }"),
         agg(true, id("all"), "WalletHoldings { token: WhitelistIndex(0) }"),
         "pool.wallet_holdings:{token=\"WETH\"} -> *.all.wallet_holdings:{token=\"WETH\"}"},
    };
    // The shape named when the arrow or a side is missing.
    const std::string mapping_shape = kShape + " -> " + kShape;
    // A missing arrow or an empty right side is a syntax error of the whole mapping. A side that
    // fails to resolve gives that side's own error; for "*.nopool.x -> *.nothing.y" the left side
    // is reported.
    const Rejected rejected[] = {
        {"*.all.net_position",
         "*.all.net_position is not a valid aggregation field mapping, should be " + mapping_shape, true},
        {"*.all.net_position -> ", "*.all.net_position ->  is not a valid aggregation field mapping, should be " +
                                       mapping_shape,
         true},
        {"*.nopool.x -> *.nothing.y", "Unknown protocol nopool"},
        {"*.all.net_position -> all.total_holding", "Unknown field total_holding"},
        {"alice.all.net_position -> *.all.total_holding",
         "alice.all.net_position is not a valid aggregation field: should be " + kShape},
        {"*.all.net_position -> total_holding", "total_holding is not a valid aggregation field: should be " + kShape},
    };

    const SimulatorRegistry registry = sample_registry();
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.text);
        auto output = parse_aggregation_mapping(a.text, registry);
        ASSERT_TRUE(output) << output.error().chain();
        EXPECT_EQ(output->debug(), "AggregationOutputInfo { from: " + a.from + ", to: " + a.to + " }");
        auto printed = aggregation_output_to_string(*output, registry);
        ASSERT_TRUE(printed) << printed.error().chain();
        EXPECT_EQ(*printed, a.printed);
        auto again = parse_aggregation_mapping(*printed, registry);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *output);
    }
    for (const Rejected& x : rejected) {
        SCOPED_TRACE(x.text);
        expect_rejected(drop_value(parse_aggregation_mapping(x.text, registry)), x);
    }
}

// A field made by "common"'s market spot parser cannot be printed under another protocol. An
// unknown name fails as an unknown protocol, and "pool" fails because its parser is not the one
// that made the field. An output with such a side fails the same way.
TEST(FieldsAggregation, PrintingNeedsTheParserThatMadeTheField) {
    const SimulatorRegistry registry = sample_registry();
    const AggregationField spot = parse_aggregation_target("common.market_spot:{\"WETH/USDC\"}", registry)->field;
    AggregationField unknown = spot;
    unknown.protocol = *IdentifierOrAddr::from_str("elsewhere");
    EXPECT_EQ(aggregation_field_to_string(unknown, registry).error().message(), "Unknown protocol elsewhere");
    AggregationField switched = spot;
    switched.protocol = *IdentifierOrAddr::from_str("pool");
    EXPECT_EQ(aggregation_field_to_string(switched, registry).error().message(), "Parser was switched during runtime");
    const AggregationOutputInfo output{spot, switched};
    EXPECT_EQ(aggregation_output_to_string(output, registry).error().message(), "Parser was switched during runtime");
}

// Builds a description from texts that are known to parse; every parse result is dereferenced.
ObservableDescription describe(const SimulatorRegistry& registry, std::vector<std::string> ids,
                               std::vector<std::string> targets, std::vector<std::string> outputs) {
    ObservableDescription d;
    for (const std::string& i : ids) d.protocol_ids.push_back(*IdentifierOrAddr::from_str(i));
    for (const std::string& t : targets) d.aggregation_targets.push_back(*parse_aggregation_target(t, registry));
    for (const std::string& o : outputs) d.aggregation_outputs.push_back(*parse_aggregation_mapping(o, registry));
    return d;
}

// check_owned_targets requires each target's protocol to be among the description's ids. Outputs
// are not held to this rule, and the error embeds the description's debug text.
TEST(FieldsAggregation, DescriptionsOwnOnlyTheirTargets) {
    const SimulatorRegistry registry = sample_registry();
    const ObservableDescription core = describe(registry, {"all", "common", "variables"},
                                                {"*.all.total_fees", "*.all.total_holding"},
                                                {"*.all.net_position -> *.all.total_holding"});
    EXPECT_TRUE(core.check_owned_targets());
    EXPECT_EQ(core.debug(),
              "ObservableDescription { protocol_ids: [" + id("all") + ", " + id("common") + ", " + id("variables") +
                  "], aggregation_targets: [AggregationTargetInfo { field: " + agg(true, id("all"), "TotalFees") +
                  ", op: Sum }, AggregationTargetInfo { field: " + agg(true, id("all"), "TotalHolding") +
                  ", op: Sum }], aggregation_outputs: [AggregationOutputInfo { from: " +
                  agg(true, id("all"), "NetPosition") + ", to: " + agg(true, id("all"), "TotalHolding") + " }] }");
    EXPECT_EQ(ObservableDescription{}.debug(),
              "ObservableDescription { protocol_ids: [], aggregation_targets: [], aggregation_outputs: [] }");

    // An address id owns the targets of the same address in any letter case.
    EXPECT_TRUE(describe(registry, {std::string(kAddress)}, {"*." + std::string(kUpperAddress) + ".total_fees"}, {})
                    .check_owned_targets());

    // "*.pool.total_fees" belongs to pool, which is not among the ids, so this description fails.
    const ObservableDescription foreign =
        describe(registry, {"all", "common"}, {"*.all.total_fees", "*.pool.total_fees"}, {"*.pool.pnl -> pool.pnl"});
    auto owned = foreign.check_owned_targets();
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().chain(),
              foreign.debug() + " is invalid, aggregation targets must be owned by the observable");
    // Outputs may route into targets of other observables.
    EXPECT_TRUE(describe(registry, {"pool"}, {}, {"*.pool.total_fees -> *.all.total_fees"}).check_owned_targets());
}

// description_from_texts must give the same description as parsing each list separately, and empty
// lists give the empty description.
TEST(FieldsAggregation, DescriptionFromTexts) {
    const SimulatorRegistry registry = sample_registry();
    using Texts = std::vector<std::string>;
    const Texts ids = {"pool", std::string(kUpperAddress)};
    const Texts targets = {"*.pool.total_fees", "pool.net_position"};
    const Texts outputs = {"*.pool.net_position -> *.all.total_holding"};
    auto read = description_from_texts(ids, targets, outputs, registry);
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(read->debug(), describe(registry, ids, targets, outputs).debug());
    auto empty = description_from_texts({}, {}, {}, registry);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->debug(), ObservableDescription{}.debug());

    // The lists are read in order, ids first; the first failure is the result, as the reader gave it.
    const std::string short_address = "The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)";
    // Each case fails at its first bad text in list order: the short address comes before the bad
    // target, a bad target before a bad output, and the second output lacks its arrow.
    const struct {
        Texts ids, targets, outputs;
        std::string message;
    } rejected[] = {
        {{"pool", "0x12"}, {"nonsense"}, {"nonsense"}, short_address},
        {{"1pool"}, {}, {}, "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1pool\")\n"},
        {{"pool"}, {"*.pool.total_fees", "pool.nonsense"}, {"x"}, "Unknown field nonsense"},
        {{"pool"}, {"*.pool.total_fees"}, {"*.pool.pnl -> *.all.total_holding", "*.pool.pnl"},
         "*.pool.pnl is not a valid aggregation field mapping, should be "
         "(*.)?<protocol>.<metric>(:{<options>})? -> (*.)?<protocol>.<metric>(:{<options>})?"},
        {{}, {}, {"*.nopool.pnl -> *.all.total_holding"}, "Unknown protocol nopool"},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.message);
        auto failed = description_from_texts(r.ids, r.targets, r.outputs, registry);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), r.message);
    }
}

// Prints each field back through the registry.
std::vector<std::string> texts(const std::vector<SimulationField>& fields, const SimulatorRegistry& registry) {
    std::vector<std::string> out;
    for (const SimulationField& f : fields) out.push_back(*registry.field_to_string(f));
    return out;
}

// A "*." field expands to one field per actor in the registry's order, and any other field to
// itself. In a route both star sides use the same actor, and a single star side pairs each actor's
// field with the one plain field.
TEST(FieldsAggregation, ExpansionAndRoutesFollowTheActorOrder) {
    struct Case {
        std::string output;
        std::vector<std::string> routes;  // "target <- source", "{a}" standing for each actor in order
    };
    const Case cases[] = {
        {"*.pool.net_position -> *.all.total_holding", {"{a}.all.total_holding <- {a}.pool.net_position"}},
        {"*.pool.total_fees -> pool.total_fees", {"pool.total_fees <- {a}.pool.total_fees"}},
        {"pool.total_fees -> *.all.total_fees", {"{a}.all.total_fees <- pool.total_fees"}},
        {"pool.pnl -> pool.total_fees", {"pool.total_fees <- pool.pnl"}},
    };
    // With no actors, the star fields expand to nothing and routes that involve a star produce no
    // lines.
    for (const std::vector<std::string>& actors :
         {std::vector<std::string>{}, {"alice"}, {"alice", "bob", "carol", "dave"}}) {
        const SimulatorRegistry registry = sample_registry(actors);
        std::vector<std::string> order;  // the registry's actor order
        // The expected order is taken from the registry, not from the list that was passed in.
        for (const Identifier& a : registry.actors()) order.push_back(a.str());

        const AggregationField all_fees = parse_aggregation_target("*.all.total_fees", registry)->field;
        std::vector<std::string> expected;
        for (const std::string& a : order) expected.push_back(a + ".all.total_fees");
        EXPECT_EQ(texts(all_fees.expand(registry), registry), expected);
        EXPECT_EQ(texts(parse_aggregation_target("pool.pnl", registry)->field.expand(registry), registry),
                  std::vector<std::string>{"pool.pnl"});

        for (const Case& c : cases) {
            SCOPED_TRACE(c.output + " with " + std::to_string(actors.size()) + " actors");
            std::vector<std::string> want;
            for (const std::string& pattern : c.routes) {
                if (pattern.find("{a}") == std::string::npos) {
                    want.push_back(pattern);
                    continue;
                }
                for (const std::string& a : order) {
                    std::string line = pattern;
                    // Every "{a}" in the pattern is replaced, one at a time, until none is left.
                    for (std::size_t at; (at = line.find("{a}")) != std::string::npos;) line.replace(at, 3, a);
                    want.push_back(line);
                }
            }
            std::vector<std::string> got;
            const AggregationOutputInfo output = *parse_aggregation_mapping(c.output, registry);
            for (const AggregationRoute& r : aggregation_routes(output, registry)) {
                got.push_back(*registry.field_to_string(r.target) + " <- " + *registry.field_to_string(r.source));
            }
            EXPECT_EQ(got, want);
        }
    }
}

SimulationField metric(const SimulatorRegistry& registry, std::string_view text) {
    auto f = registry.parse_field(text);
    EXPECT_TRUE(f) << text;
    return *f;
}

// A source attached twice is counted once. A source with no observed value, a NaN value or an
// overflowing sum make the result NaN instead of an error.
TEST(FieldsAggregation, RuleSumsEachSourceOnceAndNeverFailsOnAMissingValue) {
    const SimulatorRegistry registry = sample_registry();
    // The largest decimal with scale 0, so adding it twice overflows.
    const Decimal big = Decimal::max_with_scale(0);
    const std::map<std::string, Decimal> observed = {
        {"alice.pool.total_fees", *Decimal::parse("1.5")}, {"bob.pool.total_fees", *Decimal::parse("2.25")},
        {"pool.total_fees", Decimal::nan()},               {"alice.pool.pnl", big},
        {"bob.pool.pnl", big},                             {"alice.pool.net_position", *Decimal::parse("-1.50")},
    };
    std::vector<std::pair<SimulationField, Decimal>> values;
    for (const auto& [text, value] : observed) values.emplace_back(metric(registry, text), value);
    // Finds a field's observed value by linear search, or returns nullptr for a field that was
    // never observed.
    const AggregationRule::ValueOf value_of = [&](const SimulationField& f) -> const Decimal* {
        for (const auto& [field, value] : values) {
            if (field == f) return &value;
        }
        return nullptr;
    };

    struct Case {
        std::vector<std::string> sources;  // attached in this order, repeats included
        std::string sum;                   // the sum's text, "NaN" for no value
        std::size_t listed;
    };
    // Worked sums: 1.5 + 2.25 = 3.75. 1.5 + (−1.50) prints "0.00", keeping two decimal places.
    // Repeating both sources still gives 3.75 with two listed. A NaN or missing source gives NaN
    // in either order. Twice the same pnl source is listed once, so the sum is that value itself.
    const Case cases[] = {
        {{}, "0", 0},
        {{"alice.pool.total_fees", "bob.pool.total_fees"}, "3.75", 2},
        {{"alice.pool.total_fees", "alice.pool.net_position"}, "0.00", 2},
        {{"alice.pool.total_fees", "bob.pool.total_fees", "alice.pool.total_fees", "bob.pool.total_fees"}, "3.75", 2},
        {{"alice.pool.total_fees", "pool.total_fees"}, "NaN", 2},
        {{"alice.pool.total_fees", "bob.all.net_position"}, "NaN", 2},  // never observed
        {{"bob.all.net_position", "alice.pool.total_fees"}, "NaN", 2},
        {{"alice.pool.pnl", "bob.pool.pnl"}, "NaN", 2},  // overflow
        {{"alice.pool.pnl", "alice.pool.pnl"}, big.to_string(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sources));
        AggregationRule rule;
        std::vector<bool> added;
        // add_source reports whether the source was new, so the count of true answers must equal
        // the listed sources.
        for (const std::string& s : c.sources) added.push_back(rule.add_source(metric(registry, s)));
        EXPECT_EQ(rule.sources().size(), c.listed);
        EXPECT_EQ(std::count(added.begin(), added.end(), true), static_cast<long>(c.listed));
        EXPECT_EQ(rule.evaluate(value_of).to_string(), c.sum);
    }
}

TEST(FieldsAggregation, RuleOfManySourcesListsEachOnceInItsCopiesToo) {
    // Past a few sources a rule keeps a set of them; a copy keeps its own.
    std::vector<std::string> actors;
    // Appended (g++ 12 reports a false -Wrestrict on "a" + string at -O3).
    for (int i = 0; i < 40; ++i) actors.push_back(std::string("a").append(std::to_string(i)));
    const SimulatorRegistry registry = sample_registry(actors);
    AggregationRule rule;
    // Thirty distinct sources, enough for the rule to keep a set.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(rule.add_source(metric(registry, actors[i] + ".pool.total_fees")));
    AggregationRule copy = rule;
    // The copy already holds all thirty, so each repeat is refused.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(copy.add_source(metric(registry, actors[i] + ".pool.total_fees")));
    for (int i = 30; i < 40; ++i) EXPECT_TRUE(copy.add_source(metric(registry, actors[i] + ".pool.total_fees")));
    // Sources added to the copy do not reach the original, so actor 35's field is still new here.
    EXPECT_TRUE(rule.add_source(metric(registry, actors[35] + ".pool.total_fees")));  // not in the copy's set
    EXPECT_FALSE(rule.add_source(metric(registry, actors[35] + ".pool.total_fees")));
    EXPECT_EQ(rule.sources().size(), 31u);
    EXPECT_EQ(copy.sources().size(), 40u);
    // Assignment copies the sources as well; the assigned rule refuses a source the copy holds and
    // compares equal to it.
    AggregationRule assigned;
    assigned = copy;
    EXPECT_FALSE(assigned.add_source(metric(registry, actors[39] + ".pool.total_fees")));
    EXPECT_EQ(assigned, copy);
}

// The written form is ["Sum", [sources]], each source in its map form. The holdings token is
// written as [1,null], 1 being USDC's whitelist index.
TEST(FieldsAggregation, RuleWrittenForm) {
    const SimulatorRegistry registry = sample_registry();
    AggregationRule rule;
    rule.add_source(metric(registry, "alice.pool.total_fees"));
    rule.add_source(metric(registry, "pool.wallet_holdings:{USDC}"));
    const std::string fees =
        R"({"ActorProtocolField":{"field":{"ActorAnyProtocolField":"TotalFees"},"protocol":"pool","actor":"alice"}})";
    const std::string holdings =
        R"({"ProtocolField":{"field":{"ActorAnyProtocolField":{"WalletHoldings":{"token":[1,null]}}},"protocol":"pool"}})";
    const std::string written = R"(["Sum",[)" + fees + "," + holdings + "]]";
    EXPECT_EQ(record::to_json_string(rule.to_value()), written);
    EXPECT_EQ(AggregationRule::from_value(json(written)), rule);
    // A rule with no sources writes an empty list.
    EXPECT_EQ(record::to_json_string(AggregationRule().to_value()), R"(["Sum",[]])");

    // Sources may come in the compact field form; a repeated source is read once.
    const AggregationRule compact = AggregationRule::from_value(
        json(R"(["Sum",[{"ActorProtocolField":[{"ActorAnyProtocolField":"TotalFees"},"pool","alice"]},)"
             + fees + "," +
             R"({"ProtocolField":[{"ActorAnyProtocolField":{"WalletHoldings":[[1,null]]}},"pool"]}]])"));
    EXPECT_EQ(compact, rule);

    struct Bad {
        std::string text;
        std::string message;  // without the position
    };
    const Bad bad[] = {
        {R"(["Add",[]])", "unknown variant `Add`, expected `Sum`"},
        {R"(["Sum"])", "invalid length 1, expected a tuple of size 2"},
        {R"({"Sum":[]})", "invalid type: map, expected a tuple of size 2"},
        {R"(["Sum",{}])", "invalid type: map, expected a sequence"},
        {R"(["Sum",[{"Field":{}}]])",
         "unknown variant `Field`, expected one of `BaseField`, `ProtocolField`, `ActorProtocolField`"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        // try_decode returns the error instead of throwing; its text omits the position, so the
        // messages can be compared exactly.
        auto read = record::try_decode<AggregationRule>(json(b.text));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), b.message);
    }
}

}  // namespace
}  // namespace kelvara::fields
