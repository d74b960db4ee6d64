// Transaction requests and payloads: written forms, the JSON view and the typed reading a
// protocol does, payload downcasts, and the registries' tagged forms with their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_test_support.hpp"
#include "record/read.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/engine/tx_request.hpp"

namespace {

using namespace kelvara::sim;
using engine_test::id;
using engine_test::json;
using engine_test::pid;
using kelvara::record::Value;

// The written form keeps this address in lower case, as the expected JSON below shows.
const EthAddr kSender = *EthAddr::from_hex("0x1b1b569bc799682257848a97973a27ab021a4ca1");

GenericPayload swap_payload() {
    // "b" is inserted before "a", so the outputs below show insertion order rather than sorted
    // order.
    GenericArgs args;
    args.insert(id("b"), Value::integer(2));
    args.insert(id("a"), json(R"({"x":[1,"y"]})"));
    return GenericPayload(id("swap"), std::move(args));
}

TxRequest request(double order, std::unique_ptr<TxRequestPayload> payload = nullptr) {
    // A null payload defaults to the swap payload, so request(order) differs only in order.
    if (!payload) payload = std::make_unique<GenericPayload>(swap_payload());
    return TxRequest(pid("pool_x"), kelvara::SharedText("alice"), kSender, order, std::move(payload));
}

// A payload kind that cannot write its content.
class BrokenPayload final : public TxRequestPayload {
public:
    std::string debug_text() const override { return "BrokenPayload"; }
    std::unique_ptr<TxRequestPayload> clone_box() const override { return std::make_unique<BrokenPayload>(); }
    // to_json_value turns this throw into a null view, as TypedReadingFromTheJsonView checks.
    Value to_value() const override { throw std::runtime_error("cannot be written"); }
    std::string_view registered_name() const override { return "BrokenPayload"; }
};

// A protocol's own action type: only "raw_swap" {amount} is known.
struct RawSwap {
    std::uint64_t amount = 0;
    // This reads {"name", "args": {"amount"}} and only afterwards checks the name, so a
    // well-formed record with another name fails with unknown_variant listing "raw_swap".
    static RawSwap from_value(const Value& node) {
        std::string name;
        RawSwap out;
        kelvara::record::RecordReader(node, "struct RawAction")
            .required("name", name)
            .field(
                "args",
                [&](const Value& v) { kelvara::record::RecordReader(v, "struct RawSwap").required("amount", out.amount).read(); },
                kelvara::record::RecordReader::Presence::Required)
            .read();
        if (name != "raw_swap") throw kelvara::record::ReadError::unknown_variant(name, {"raw_swap"});
        return out;
    }
};

class EnginePayloads : public ::testing::Test {
protected:
    // Registration makes "GenericPayload" known to the payload registry that requests read
    // through.
    void SetUp() override { engine_test::register_all(); }
};

TEST_F(EnginePayloads, GenericPayloadKeepsArgumentOrder) {
    const GenericPayload p = swap_payload();
    EXPECT_EQ(kelvara::record::to_json_string(p.to_json_value()), R"({"name":"swap","args":{"b":2,"a":{"x":[1,"y"]}}})");
    EXPECT_EQ(p.debug_text(),
              "GenericPayload { name: Identifier(SharedText(\"swap\")), args: {Identifier(SharedText(\"b\")): 2, "
              "Identifier(SharedText(\"a\")): {\"x\":[1,\"y\"]}} }");
    // Read back from the record form and from the two-element array form.
    EXPECT_EQ(GenericPayload::from_value(p.to_value()), p);
    // The two-element array [name, args] reads to the same payload as the record form.
    EXPECT_EQ(GenericPayload::from_value(json(R"(["swap", {"b": 2, "a": {"x": [1, "y"]}}])")), p);
    // A name put again replaces its value in place.
    GenericArgs args = p.args;
    // Re-inserting "b" keeps it in first position and only changes its value to 3.
    args.insert(id("b"), Value::integer(3));
    EXPECT_EQ(args.entries().front().key.as_string(), "b");
    EXPECT_EQ(*args.find("b"), Value::integer(3));
}

TEST_F(EnginePayloads, RequestsWrittenAndReadBack) {
    const TxRequest original = request(0.25);
    const std::string written = kelvara::record::to_json_string(original.to_value());
    EXPECT_EQ(written,
              R"({"protocol":"pool_x","source":"alice","sender":"0x1b1b569bc799682257848a97973a27ab021a4ca1",)"
              R"("order":0.25,"payload":{"GenericPayload":{"name":"swap","args":{"b":2,"a":{"x":[1,"y"]}}}}})");
    auto back = kelvara::record::read_json<TxRequest>(written);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->protocol, original.protocol);
    EXPECT_EQ(back->source, original.source);
    EXPECT_EQ(back->sender, original.sender);
    EXPECT_EQ(back->order, original.order);
    ASSERT_NE(back->payload->as<GenericPayload>(), nullptr);
    EXPECT_EQ(*back->payload->as<GenericPayload>(), swap_payload());
    EXPECT_EQ(back->debug_text(), original.debug_text());
    EXPECT_EQ(original.debug_text(),
              "TxRequest { protocol: Identifier(Identifier(SharedText(\"pool_x\"))), source: \"alice\", sender: "
              "EthAddr(0x1b1b569bc799682257848a97973a27ab021a4ca1), order: 0.25, payload: " +
                  swap_payload().debug_text() + " }");

    // Copies clone the payload.
    const TxRequest copy = original;
    EXPECT_NE(copy.payload.get(), original.payload.get());
    EXPECT_EQ(*copy.payload->as<GenericPayload>(), swap_payload());
}

TEST_F(EnginePayloads, NonFiniteOrdersReadBackAsNaN) {
    for (double order : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        const std::string written = kelvara::record::to_json_string(request(order).to_value());
        EXPECT_NE(written.find(R"("order":null)"), std::string::npos) << written;
        auto back = kelvara::record::read_json<TxRequest>(written);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(std::isnan(back->order));
    }
    // The debug text keeps the sign of negative zero.
    EXPECT_NE(request(-0.0).debug_text().find("order: -0.0"), std::string::npos);
}

TEST_F(EnginePayloads, ReadingRequests) {
    const std::string payload = R"({"GenericPayload":{"args":{},"name":"swap"}})";
    const std::string sender = R"("0x1b1b569bc799682257848a97973a27ab021a4ca1")";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {R"({"payload":)" + payload + R"(,"order":1,"note":[1,2],"sender":)" + sender +
             R"(,"source":"bob","protocol":"0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"})",
         ""},
        {R"(["pool_x","bob",)" + sender + R"(,-1.5,)" + payload + "]", ""},
        {R"({"protocol":"pool_x","source":"bob","sender":)" + sender + R"(,"payload":)" + payload + "}",
         "missing field `order`"},
        {R"({"protocol":"pool_x","source":"bob","sender":)" + sender + R"(,"sender":)" + sender + "}",
         "duplicate field `sender`"},
        {R"(["pool_x","bob",)" + sender + R"(,-1.5])",
         "invalid length 4, expected struct TxRequest with 5 elements"},
        {R"(["pool_x","bob",)" + sender + R"(,1,{"Nope":{}}])",
         "unknown variant `Nope`, expected `GenericPayload`"},
        {R"(["pool_x","bob",)" + sender + R"(,1,"GenericPayload"])",
         "invalid type: string \"GenericPayload\", expected a map with a single key naming an implementation of "
         "TxRequestPayload"},
        {R"(["pool_x","bob",)" + sender + R"(,1,{"GenericPayload":{"name":"a","args":{}},"X":1}])",
         "invalid length 2, expected a map with a single key naming an implementation of TxRequestPayload"},
        {R"(["pool x","bob",)" + sender + R"(,1,)" + payload + "]", "?"},
    };
    for (const Case& c : cases) {
        auto r = kelvara::record::read_json<TxRequest>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << "\n" << r.error().message();
            // Both readable cases carry a GenericPayload with empty args.
            EXPECT_TRUE(r->payload->as<GenericPayload>()->args.empty());
        } else if (c.error == "?") {
            EXPECT_FALSE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
}

TEST_F(EnginePayloads, TaggedFormWithTwoKeysIsPlacedAtTheSecondKey) {
    const std::string shape = "a map with a single key naming an implementation of TxRequestPayload";
    const std::pair<std::string, std::string> json_cases[] = {
        {R"({"GenericPayload":{"name":"a","args":{}},"X":1})", "invalid length 2, expected " + shape + " at line 1 column 44"},
        {"{\n  \"GenericPayload\": null,\n  \"X\": 1\n}", "invalid length 2, expected " + shape + " at line 3 column 5"},
        {"{}", "invalid length 0, expected " + shape + " at line 1 column 2"},
    };
    for (const auto& [text, message] : json_cases) {
        auto r = kelvara::record::read_json<Value>(text);
        ASSERT_TRUE(r);
        try {
            payload_registry().read(*r);
            ADD_FAILURE() << text;
        } catch (const kelvara::record::ReadError& e) {
            EXPECT_EQ(e.message(), message) << text;
        }
    }
    const std::pair<std::string, std::string> yaml_cases[] = {
        {"GenericPayload: {name: a, args: {}}\nX: 1", "invalid length 2, expected " + shape + " at line 2 column 1"},
        {"{GenericPayload: ~, X: 1, Y: 2}", "invalid length 3, expected " + shape + " at line 1 column 21"},
    };
    for (const auto& [text, message] : yaml_cases) {
        auto r = kelvara::record::read_yaml<Value>(text);
        ASSERT_TRUE(r);
        try {
            payload_registry().read(*r);
            ADD_FAILURE() << text;
        } catch (const kelvara::record::ReadError& e) {
            EXPECT_EQ(e.message(), message) << text;
        }
    }
}

TEST_F(EnginePayloads, TypedReadingFromTheJsonView) {
    GenericArgs args;
    args.insert(id("amount"), Value::integer(1));
    const GenericPayload swap(id("swap"), args);
    const GenericPayload raw_swap(id("raw_swap"), args);

    // The typed reading goes through the JSON view, so only the payload's name and args matter.
    auto typed = typed_payload_from_json<RawSwap>(raw_swap.to_json_value());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->amount, 1u);

    auto rejected = typed_payload_from_json<RawSwap>(swap.to_json_value());
    ASSERT_FALSE(rejected);
    // The outer error text is the JSON view that was read, and the reader's own error sits below
    // it in the chain.
    EXPECT_EQ(rejected.error().message(), R"(value: {"name":"swap","args":{"amount":1}})");
    EXPECT_EQ(rejected.error().chain(),
              R"(value: {"name":"swap","args":{"amount":1}}: unknown variant `swap`, expected `raw_swap`)");

    // A payload that cannot write itself has the view null, which no typed reading accepts.
    const BrokenPayload broken;
    EXPECT_TRUE(broken.to_json_value().is_null());
    auto from_null = typed_payload_from_json<RawSwap>(broken.to_json_value());
    ASSERT_FALSE(from_null);
    EXPECT_EQ(from_null.error().message(), "value: null");
}

TEST_F(EnginePayloads, PayloadAsReachesTheProtocolsOwnKind) {
    // On success the request's fields move over unchanged and the payload is reached as
    // GenericPayload.
    auto typed = TypedTxRequest<GenericPayload>::payload_as(request(2.0));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->protocol, pid("pool_x"));
    EXPECT_EQ(typed->source, "alice");
    EXPECT_EQ(typed->sender, kSender);
    EXPECT_EQ(typed->order, 2.0);
    EXPECT_EQ(typed->payload, swap_payload());
    EXPECT_EQ(typed->debug_text().rfind("TypedTxRequest { protocol: ", 0), 0u);

    TxRequest other = request(3.0, std::make_unique<BrokenPayload>());
    const TxRequestPayload* payload = other.payload.get();
    // A payload of another kind returns the whole request as the error, with the same payload
    // object and order untouched.
    auto back = TypedTxRequest<GenericPayload>::payload_as(std::move(other));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().payload.get(), payload);  // the same payload object, untouched
    EXPECT_EQ(back.error().order, 3.0);
    EXPECT_NE(back.error().payload->as<BrokenPayload>(), nullptr);
}

TEST_F(EnginePayloads, RegistryNamesMustBeUnique) {
    NamedRegistry<TxRequestPayload> registry("TxRequestPayload");
    auto reader = [](const Value&) { return std::unique_ptr<TxRequestPayload>(std::make_unique<BrokenPayload>()); };
    // Adding a name again is accepted, but names() lists it once, and reading it then fails as not
    // unique.
    registry.add("Once", reader);
    registry.add("Twice", reader);
    registry.add("Twice", reader);
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"Once", "Twice"}));
    EXPECT_NE(registry.read(json(R"({"Once": null})")), nullptr);
    try {
        registry.read(json(R"({"Twice": null})"));
        ADD_FAILURE() << "a name registered twice was read";
    } catch (const kelvara::record::ReadError& e) {
        EXPECT_EQ(e.text(),
                  "the name `Twice` is registered more than once for TxRequestPayload: it is not unique");
    }
    try {
        registry.read(json(R"({"Thrice": null})"));
        ADD_FAILURE() << "an unknown name was read";
    } catch (const kelvara::record::ReadError& e) {
        // An unknown name lists the registered names in the order they were added.
        EXPECT_EQ(e.text(), "unknown variant `Thrice`, expected `Once` or `Twice`");
    }
}

}  // namespace
