// Written forms: simulation fields in JSON and MessagePack, the registry with its parsers, and the
// observation sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using record::Value;
using testing::json;

// A mixed-case 40-hex address. It serves both as a protocol key, which is accepted, and as an
// actor name, which the identifier pattern refuses in ReadingErrors.
const std::string kAddress = "0xABCDEF0123456789abcdef0123456789ABCDEF01";

struct Sample {
    SimulationField field;
    std::string json;     // the JSON form
    std::string compact;  // the compact (MessagePack) tree, shown as JSON
};

// There is one sample for each SimulationField variant, plus a protocol given by address. The
// readable form writes named maps. The compact form writes arrays in the order field, protocol,
// actor. A token index is written as a pair [index, null].
std::vector<Sample> samples() {
    const auto p = [](std::string_view t) { return *IdentifierOrAddr::from_str(t); };
    const auto spot = DynField::make(CommonField::market_spot({WhitelistIndex{1}, WhitelistIndex{0}}));
    const auto holdings = DynField::make(ActorAnyProtocolField::wallet_holdings(WhitelistIndex{3}));
    const auto pnl = DynField::make(ActorAnyProtocolField::total(ActorAnyProtocolField::Kind::Pnl));
    // Base index 1 and quote index 0 become {"base":[1,null],"quote":[0,null]}.
    const std::string spot_json = R"({"CommonField":{"MarketSpot":{"pair":{"base":[1,null],"quote":[0,null]}}}})";
    return {
        {SimulationField::base(DynField::make(GlobalField(GlobalField::Kind::CurrentTime))),
         R"({"BaseField":{"field":{"GlobalField":"CurrentTime"}}})", R"({"BaseField":[{"GlobalField":"CurrentTime"}]})"},
        {SimulationField::protocol_field(spot, p("common")), R"({"ProtocolField":{"field":)" + spot_json + R"(,"protocol":"common"}})",
         R"({"ProtocolField":[{"CommonField":{"MarketSpot":[[[1,null],[0,null]]]}},"common"]})"},
        {SimulationField::actor_protocol_field(holdings, p("all"), Identifier::known("alice")),
         R"({"ActorProtocolField":{"field":{"ActorAnyProtocolField":{"WalletHoldings":{"token":[3,null]}}},"protocol":"all","actor":"alice"}})",
         R"({"ActorProtocolField":[{"ActorAnyProtocolField":{"WalletHoldings":[[3,null]]}},"all","alice"]})"},
        {SimulationField::actor_protocol_field(pnl, p(kAddress), Identifier::known("bob")),
         R"({"ActorProtocolField":{"field":{"ActorAnyProtocolField":"Pnl"},"protocol":")" + kAddress + R"(","actor":"bob"}})",
         R"({"ActorProtocolField":[{"ActorAnyProtocolField":"Pnl"},")" + kAddress + R"(","bob"]})"},
    };
}

// Each sample must write both forms exactly, then read back equal with the same hash, python_hash
// and debug text.
TEST(FieldsForms, WrittenFormsReadBackEqual) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.json);
        EXPECT_EQ(record::to_json_string(s.field.to_value(Form::Readable)), s.json);
        EXPECT_EQ(record::to_json_string(s.field.to_value(Form::Compact)), s.compact);

        const SimulationField from_json = SimulationField::from_value(json(s.json));
        EXPECT_EQ(from_json, s.field);
        EXPECT_EQ(from_json.hash(), s.field.hash());

        const std::vector<std::uint8_t> bytes = s.field.to_msgpack();
        auto from_msgpack = SimulationField::from_msgpack(bytes);
        ASSERT_TRUE(from_msgpack) << from_msgpack.error().message();
        EXPECT_EQ(*from_msgpack, s.field);
        EXPECT_EQ(from_msgpack->python_hash(), s.field.python_hash());
        EXPECT_EQ(from_msgpack->debug(), s.field.debug());
        // Both layouts of the variant's fields are read whatever the format.
        EXPECT_EQ(SimulationField::from_value(json(s.compact)), s.field);
        auto map_in_msgpack = SimulationField::from_msgpack(record::to_msgpack(json(s.json)));
        ASSERT_TRUE(map_in_msgpack);
        EXPECT_EQ(*map_in_msgpack, s.field);
    }
}

TEST(FieldsForms, MessagePackBytesOfABaseField) {
    const SimulationField field = samples()[0].field;
    // fixmap(1) "BaseField" fixarray(1) fixmap(1) "GlobalField" "CurrentTime".
    std::vector<std::uint8_t> expected = {0x81, 0xa9};
    for (char c : std::string("BaseField")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.insert(expected.end(), {0x91, 0x81, 0xab});
    for (char c : std::string("GlobalField")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0xab);
    for (char c : std::string("CurrentTime")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(field.to_msgpack(), expected);

    // The variant may be named by its index; the outer map must have exactly one entry; input
    // that ends early is refused.
    Value by_index = Value::map();
    // Integer key 0 selects the first variant, BaseField.
    by_index.insert(Value::integer(0), json(R"([{"GlobalField":"CurrentTime"}])"));
    auto read = SimulationField::from_msgpack(record::to_msgpack(by_index));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, field);

    Value bad_index = Value::map();
    // There are three variants, so only keys 0 to 2 are valid.
    bad_index.insert(Value::integer(3), json(R"([{"GlobalField":"CurrentTime"}])"));
    EXPECT_EQ(SimulationField::from_msgpack(record::to_msgpack(bad_index)).error().text(),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");

    // A second key in the outer variant map is refused, even with a null value.
    Value two = json(R"({"BaseField":[{"GlobalField":"CurrentTime"}]})");
    two.insert("LastUpdate", Value::null());
    EXPECT_EQ(SimulationField::from_msgpack(record::to_msgpack(two)).error().text(),
              "invalid value: map, expected map with a single key");

    // Every proper prefix is refused with the buffer message, from empty input (cut 0) up to all
    // bytes but the last.
    for (std::size_t cut = 0; cut < expected.size(); ++cut) {
        auto truncated = SimulationField::from_msgpack(std::span(expected.data(), cut));
        ASSERT_FALSE(truncated) << cut;
        EXPECT_NE(truncated.error().text().find("failed to fill whole buffer"), std::string::npos)
            << truncated.error().text();
    }
}

TEST(FieldsForms, ReadingErrors) {
    const std::string F = R"({"GlobalField":"CurrentTime"})";
    struct Case {
        std::string json;
        std::string text;  // empty: the text reads
    };
    // An empty text means the JSON must decode. The first row shows that an unknown key inside a
    // variant's own map is ignored, while a second key in the outer map is refused. Array forms
    // must have exactly one, two or three elements. The protocol and actor must match the
    // identifier pattern, and the actor may not be an address.
    const Case cases[] = {
        {R"({"ProtocolField":{"protocol":"p","field":)" + F + R"(,"extra":1}})", ""},
        {R"({"ProtocolField":[)" + F + R"(,"p"]})", ""},
        {R"({"ProtocolField":[)" + F + R"(]})",
         "invalid length 1, expected struct variant SimulationField::ProtocolField with 2 elements"},
        {R"({"BaseField":[]})", "invalid length 0, expected struct variant SimulationField::BaseField with 1 element"},
        {R"({"ActorProtocolField":[)" + F + R"(,"p"]})",
         "invalid length 2, expected struct variant SimulationField::ActorProtocolField with 3 elements"},
        {R"("BaseField")", "invalid type: unit variant, expected struct variant"},
        {R"({"Field":{}})", "unknown variant `Field`, expected one of `BaseField`, `ProtocolField`, `ActorProtocolField`"},
        {R"([1])", "invalid type: sequence, expected enum SimulationField"},
        {R"({"BaseField":{"field":)" + F + R"(},"x":1})", "invalid value: map, expected map with a single key"},
        {R"({"BaseField":{}})", "missing field `field`"},
        {R"({"ProtocolField":{"field":)" + F + R"(}})", "missing field `protocol`"},
        {R"({"BaseField":{"field":)" + F + R"(,"field":)" + F + R"(}})", "duplicate field `field`"},
        {R"({"BaseField":"x"})", "invalid type: string \"x\", expected struct variant SimulationField::BaseField"},
        {R"({"BaseField":{"field":{"NoSuchKind":1}}})",
         "unknown variant `NoSuchKind`, expected one of `ActorAnyProtocolField`, `ActorVariable`, `CommonField`, `ConfigField`, "
         "`FieldActorUniswapV3`, `FieldUniswapV3`, `GlobalField`"},
        {R"({"BaseField":{"field":"GlobalField"}})", "invalid type: string \"GlobalField\", expected tuple struct DynField"},
        {R"({"BaseField":{"field":{"GlobalField":"Now"}}})", "unknown variant `Now`, expected `CurrentTime` or `LastUpdate`"},
        {R"({"BaseField":{"field":{"ActorAnyProtocolField":"Holdings"}}})",
         "unknown variant `Holdings`, expected one of `WalletHoldings`, `NetPosition`, `TotalHolding`, `Pnl`, `TotalFees`"},
        {R"({"BaseField":{"field":{"ActorAnyProtocolField":"WalletHoldings"}}})",
         "invalid type: unit variant, expected struct variant"},
        {R"({"BaseField":{"field":{"CommonField":{"MarketSpot":{"pair":{"base":[0,null]}}}}}})", "missing field `quote`"},
        {R"({"ProtocolField":{"field":)" + F + R"(,"protocol":"1p"}})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"1p\")\n"},
        {R"({"ActorProtocolField":{"field":)" + F + R"(,"protocol":"p","actor":")" + kAddress + R"("}})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"" + kAddress + "\")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = record::try_decode<SimulationField>(json(c.json));
        if (c.text.empty()) {
            EXPECT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), c.text);
        }
    }
}

// There is one registration step, with actors alice and bob, common tokens USDC and WETH, and an
// entry keyed by kAddress. The metrics below expect build to also provide a base parser and the
// "all" and "common" entries.
SimulatorRegistry sample_registry() {
    std::vector<RegistrationStep> steps;
    steps.push_back([]() -> std::expected<ObservableRegistration, DynError> {
        ObservableRegistration r;
        r.agent_ids = {"alice", "bob"};
        r.common_tokens = {"USDC", "WETH"};
        r.push_entry(kAddress, std::make_unique<GlobalFieldParser>(), std::make_unique<EmptyFieldParser>());
        return r;
    });
    return *SimulatorRegistry::build(steps);
}

// The registry is written to JSON and read back. Parsers are compared by their debug text, since
// parsers() maps each protocol key to an actor and a protocol parser.
TEST(FieldsForms, RegistryReadsBackWithItsParsers) {
    const SimulatorRegistry registry = sample_registry();
    const std::string text = record::to_json_string(registry.to_value());
    const SimulatorRegistry back = SimulatorRegistry::from_value(json(text));
    EXPECT_EQ(back.actors(), registry.actors());
    ASSERT_EQ(back.parsers().size(), registry.parsers().size());
    for (const auto& [key, entry] : registry.parsers()) {
        const auto& other = back.parsers().at(key);
        EXPECT_EQ(other.actor->debug(), entry.actor->debug());
        EXPECT_EQ(other.protocol->debug(), entry.protocol->debug());
    }
    // A field resolved by one renders through the other.
    const std::string metrics[] = {"alice.all.wallet_holdings:{token=\"WETH\"}", "common.market_spot:{pair=\"WETH/USDC\"}",
                                   "last_update", kAddress + ".current_time"};
    for (const std::string& metric : metrics) {
        auto field = registry.parse_field(metric);
        ASSERT_TRUE(field) << metric;
        EXPECT_EQ(back.parse_field(metric).value(), *field);
        EXPECT_EQ(back.field_to_string(*field).value(), metric);
    }

    // The parser forms inside the registry form.
    const Value tree = registry.to_value();
    // GlobalFieldParser writes an empty map, while EmptyFieldParser writes null.
    EXPECT_EQ(record::to_json_string(*tree.find("base_parser")), R"({"GlobalFieldParser":{}})");
    const Value* common = tree.find("parsers")->find("common");
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(record::to_json_string(*common),
              R"({"actor":{"EmptyFieldParser":null},"protocol":{"CommonFieldParser":{"whitelist":["USDC","WETH"]}}})");
    EXPECT_NE(tree.find("parsers")->find(kAddress), nullptr);
}

TEST(FieldsForms, RegistryReadingVariants) {
    const std::string parsers =
        R"({"all":{"actor":{"ActorAnyProtocolFieldParser":{"whitelist":["A"]}},"protocol":{"EmptyFieldParser":null}},)"
        R"("common":{"protocol":{"CommonFieldParser":{"whitelist":["A"]}},"actor":{"EmptyFieldParser":null}}})";
    // The sequence form, repeated actor names collapsing.
    const SimulatorRegistry r =
        SimulatorRegistry::from_value(json(R"([{"GlobalFieldParser":{}},["alice","alice","bob"],)" + parsers + "]"));
    EXPECT_EQ(r.actors().size(), 2u);
    // bob resolves under "all", whose whitelist holds only "A", given positionally.
    EXPECT_TRUE(r.parse_field("bob.all.wallet_holdings:{A}"));
    const MetricRegistry kept = MetricRegistry::from_value(r.to_value());
    EXPECT_EQ(kept.registry.actors(), r.actors());

    struct Bad {
        std::string json;
        std::string text;
    };
    // EmptyFieldParser is a unit struct, so a map in its place is refused. CommonFieldParser needs
    // its whitelist. Actor names must match the identifier pattern, so "a b" fails.
    const Bad cases[] = {
        {R"({"base_parser":{"GlobalFieldParser":{}},"actors":[]})", "missing field `parsers`"},
        {R"([{"GlobalFieldParser":{}},[]])", "invalid length 2, expected struct SimulatorRegistry with 3 elements"},
        {R"({"base_parser":{"GlobalFieldParser":{}},"actors":[],"parsers":{"p":{"actor":{"EmptyFieldParser":null}}}})",
         "missing field `protocol`"},
        {R"({"base_parser":{"GlobalFieldParser":{}},"actors":[],"parsers":{"p":[{"EmptyFieldParser":null}]}})",
         "invalid length 1, expected struct ProtocolRegistryEntry with 2 elements"},
        {R"({"base_parser":{"NoParser":{}},"actors":[],"parsers":{}})",
         "unknown variant `NoParser`, expected one of `ActorAnyProtocolFieldParser`, `ActorUniswapV3Parser`, `ActorVariableParser`, `CommonFieldParser`, "
         "`ConfigFieldParser`, `EmptyFieldParser`, `GlobalFieldParser`, `UniswapV3Parser`"},
        {R"({"base_parser":{"EmptyFieldParser":{}},"actors":[],"parsers":{}})",
         "invalid type: map, expected unit struct EmptyFieldParser"},
        {R"({"base_parser":{"CommonFieldParser":{}},"actors":[],"parsers":{}})", "missing field `whitelist`"},
        {R"({"base_parser":{"GlobalFieldParser":{}},"actors":["a b"],"parsers":{}})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"a b\")\n"},
    };
    for (const Bad& b : cases) {
        auto read = record::try_decode<SimulatorRegistry>(json(b.json));
        ASSERT_FALSE(read) << b.json;
        EXPECT_EQ(read.error().text(), b.text) << b.json;
    }
}

TEST(FieldsForms, KindRegistryNames) {
    // Registering this component again changes nothing; a name registered twice can no longer be
    // read.
    register_field_components();
    // Both name lists are expected in alphabetical order, with seven kinds and eight parsers.
    EXPECT_EQ(field_kind_names(), (std::vector<std::string>{"ActorAnyProtocolField", "ActorVariable", "CommonField", "ConfigField",
                                                            "FieldActorUniswapV3", "FieldUniswapV3", "GlobalField"}));
    EXPECT_EQ(field_parser_names(),
              (std::vector<std::string>{"ActorAnyProtocolFieldParser", "ActorUniswapV3Parser", "ActorVariableParser", "CommonFieldParser",
                                        "ConfigFieldParser", "EmptyFieldParser", "GlobalFieldParser", "UniswapV3Parser"}));
    const FieldReader reader = [](const Value& node) { return DynField::make(GlobalField::from_value(node)); };
    register_field_kind("TwiceRegistered", reader);
    // After one registration, the new name reads through read_dyn_field using the GlobalField
    // reader.
    EXPECT_EQ(read_dyn_field(json(R"({"TwiceRegistered":"LastUpdate"})")).debug(), "DynField(LastUpdate)");
    // A second registration of the same name makes decoding report UnknownVariant. The kind list
    // still has seven names afterwards, so the doubled name is not among them.
    register_field_kind("TwiceRegistered", reader);
    auto read = record::try_decode<SimulationField>(json(R"({"BaseField":[{"TwiceRegistered":"LastUpdate"}]})"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().category(), record::ReadError::Category::UnknownVariant);
    EXPECT_EQ(field_kind_names().size(), 7u);
}

TEST(FieldsForms, ObservableSources) {
    const auto pool = *IdentifierOrAddr::from_str("pool_a");
    struct Case {
        ObservableSource source;
        std::string json;
        std::string debug;
    };
    // BaseField is a unit variant written as a bare string. Generator is written as a number, and
    // its debug text wraps it in GeneratorId.
    const Case cases[] = {
        {ObservableSource::protocol(pool), R"({"Protocol":"pool_a"})", R"(Protocol(Identifier(Identifier(SharedText("pool_a")))))"},
        {ObservableSource::generator(3), R"({"Generator":3})", "Generator(GeneratorId(3))"},
        {ObservableSource::base_field(), R"("BaseField")", "BaseField"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record::to_json_string(c.source.to_value()), c.json);
        EXPECT_EQ(c.source.debug(), c.debug);
        EXPECT_EQ(ObservableSource::from_value(json(c.json)), c.source);
    }
    // A generator id must fit u64, so -1 is refused at read time.
    auto bad = record::try_decode<ObservableSource>(json(R"({"Generator":-1})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace kelvara::fields
