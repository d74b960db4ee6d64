// The JSON-RPC envelope reader, the cache file's readers and texts, and the cache layer's refusals
// of batches (which the provider never sends, so the Python tests cannot reach them).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "market_data/eth_rpc/cache_store.hpp"
#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/eth_rpc/eth_answers.hpp"
#include "market_data/eth_rpc/transport_cache.hpp"
#include "record/json.hpp"
#include "support/log.hpp"
#include "market_data/eth_rpc/json_rpc.hpp"

namespace eth_rpc = kelvara::market_data::eth_rpc;

namespace {

struct EnvelopeCase {
    const char* body;
    const char* error;  // nullptr: reads
};

TEST(JsonRpcEnvelope, ReadsStrictly) {
    const EnvelopeCase cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"a": [1, 2]}})", nullptr},
        {R"({"id":"x","result":null,"jsonrpc":"2.0","extra":1})", nullptr},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m","data":[1]}})", nullptr},
        {R"({"jsonrpc":"1.0","id":1,"result":1})", "the member \"jsonrpc\" is not \"2.0\""},
        {R"({"id":1,"result":1})", "no member \"jsonrpc\""},
        {R"({"jsonrpc":"2.0","result":1})", "no member \"id\""},
        {R"({"jsonrpc":"2.0","id":-1,"result":1})", "the id is not null"},
        {R"({"jsonrpc":"2.0","id":1.5,"result":1})", "the id is not null"},
        {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":""}})", "not exactly one"},
        {R"({"jsonrpc":"2.0","id":1})", "not exactly one"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"result":1})", "the member \"id\" is given twice"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":""}})", "the error code is not a 64-bit integer"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"message":""}})", "the error code is not"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "the error has no message"},
        {R"([])", "an empty batch"},
        {R"({"jsonrpc":"2.0","id":1,"result":1} x)", "invalid JSON-RPC response"},
    };
    for (const auto& c : cases) {
        auto answer = eth_rpc::parse_json_rpc_answer(c.body);
        if (!c.error) {
            EXPECT_TRUE(answer.has_value()) << c.body << ": " << answer.error().message();
        } else {
            ASSERT_FALSE(answer.has_value()) << c.body;
            EXPECT_NE(answer.error().message().find(c.error), std::string::npos) << answer.error().message();
        }
    }
    auto reply = eth_rpc::parse_json_rpc_reply(R"( {"jsonrpc":"2.0","id":7,"result":{"a": [1, 2]}} )");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, R"({"a": [1, 2]})");
    EXPECT_EQ(reply->id, eth_rpc::JsonRpcId::of(7));
    auto error = eth_rpc::parse_json_rpc_reply(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m","data": [1 ]}})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error->text(), "error code -32000: m, data: [1 ]");
    auto batch = eth_rpc::parse_json_rpc_answer(R"([{"jsonrpc":"2.0","id":0,"result":"a"}, {"jsonrpc":"2.0","id":1,"result":[ "b" ]}])");
    ASSERT_TRUE(batch && batch->batch);
    EXPECT_EQ(batch->replies[1].result, R"([ "b" ])");
    EXPECT_FALSE(eth_rpc::parse_json_rpc_reply(R"([{"jsonrpc":"2.0","id":0,"result":"a"}])"));
}

TEST(RpcCacheFile, HeaderAndBody) {
    const std::string good = "m(null)\n__DATA(JSON)__\n{\"payload\": [1,2] , \"id\": \"s\"}\n \t\r\n";
    auto parts = eth_rpc::parse_rpc_cache_file(good);
    ASSERT_TRUE(parts);
    auto data = eth_rpc::cached_response(parts->body);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->payload, "[1,2]");
    EXPECT_EQ(data->id, eth_rpc::JsonRpcId::of_text("s"));
    for (const char* bad : {"m(null)\n", "m(null)", "m\n__DATA(MessagePack)__\n{}", "m\n__DATA(JSON)__ \n{}", "\xff\n__DATA(JSON)__\n{}",
                            "m\n__DATA(JSON)__"}) {
        EXPECT_FALSE(eth_rpc::parse_rpc_cache_file(bad)) << bad;
    }
    for (const char* id : {"-1", "1.5", "true", "[]", "{}"}) {
        EXPECT_FALSE(eth_rpc::cached_response(std::string("{\"id\":") + id + ",\"payload\":1}")) << id;
    }
    for (const char* id : {"\"x\"", "7", "null", "18446744073709551615"}) {
        EXPECT_TRUE(eth_rpc::cached_response(std::string("{\"id\":") + id + ",\"payload\":1}")) << id;
    }
    EXPECT_FALSE(eth_rpc::cached_response(R"({"id":1})"));
    EXPECT_FALSE(eth_rpc::cached_response(R"({"id":1,"payload":1,"payload":2})"));
    EXPECT_FALSE(eth_rpc::cached_response(R"({"id":1,"payload":1} {})"));
    auto params = kelvara::record::parse_json(R"({"b":1,"a":2})");
    EXPECT_EQ(eth_rpc::rpc_cache_file_text("eth_call", *params, eth_rpc::CacheData{eth_rpc::JsonRpcId::of(3), "\"0x\""}),
              "eth_call({\"b\":1,\"a\":2})\n__DATA(JSON)__\n{\"id\":3,\"payload\":\"0x\"}\n");
}

TEST(RpcCallResult, Texts) {
    using eth_rpc::RpcCallResult;
    EXPECT_EQ(RpcCallResult::success(eth_rpc::CacheOutcome::mismatch(255), "/c/rpc/eth_call/ab.json", 12).text(),
              "Success in 12_ms [Mismatch(000000FF) /c/rpc/eth_call/ab.json]");
    EXPECT_EQ(RpcCallResult::success(eth_rpc::CacheOutcome::mismatch(255), std::nullopt, 12).text(), "Success in 12_ms");
    EXPECT_EQ(RpcCallResult::failure("/p.json", "a\nb", 3).text(), "Failure(a\\nb) in 3_ms [Read /p.json]");
    EXPECT_EQ(RpcCallResult::failure(std::nullopt, "e", 0).text(), "Failure(e) in 0_ms");
    EXPECT_EQ(eth_rpc::error_payload_text(-32000, "execution reverted", std::nullopt), "error code -32000: execution reverted");
}

// A transport that counts its calls and answers with a batch.
struct BatchNode final : eth_rpc::JsonRpcTransport {
    int calls = 0;
    std::expected<eth_rpc::JsonRpcAnswer, eth_rpc::TransportError> call(const eth_rpc::RequestPacket&) override {
        ++calls;
        eth_rpc::JsonRpcAnswer answer;
        answer.batch = true;
        answer.replies.push_back({eth_rpc::JsonRpcId::of(0), "1", std::nullopt});
        return answer;
    }
};

TEST(TransportCache, BatchesAreRefused) {
    auto node = std::make_shared<BatchNode>();
    auto store = std::make_shared<eth_rpc::FileCacheStore>("c", std::nullopt, std::nullopt, eth_rpc::CacheAction::Cache);
    eth_rpc::TransportCache layer(node, store);
    eth_rpc::RequestPacket batch{{{"eth_call", eth_rpc::JsonRpcId::of(0), "[]"}, {"eth_call", eth_rpc::JsonRpcId::of(1), "[]"}}, true};
    auto refused = layer.call(batch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Batch requests are not supported yet");
    EXPECT_EQ(node->calls, 0);
    auto answered = layer.call(eth_rpc::RequestPacket::single({"eth_call", eth_rpc::JsonRpcId::of(0), "[]"}));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message, "Batch requests are not supported yet");
    EXPECT_EQ(node->calls, 1);
}

// A transport that answers every request with the result 1 and counts its calls.
struct OneNode final : eth_rpc::JsonRpcTransport {
    int calls = 0;
    std::expected<eth_rpc::JsonRpcAnswer, eth_rpc::TransportError> call(const eth_rpc::RequestPacket& request) override {
        ++calls;
        eth_rpc::JsonRpcAnswer answer;
        answer.replies.push_back({request.requests.front().id, "1", std::nullopt});
        return answer;
    }
};

std::vector<std::string>& warn_lines() {
    static std::vector<std::string> lines;
    return lines;
}

TEST(TransportCache, InvalidDataUnderCacheWarnsCallsTheNodeAndRewritesTheFile) {
    ASSERT_TRUE(kelvara::log::activate_with_sink(kelvara::log::Filter::parse("warn"),
                                                 [](std::string_view line) { warn_lines().emplace_back(line); }));
    const auto dir = std::filesystem::temp_directory_path() / ("response_cache_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string key = eth_rpc::rpc_cache_key("eth_call", kelvara::record::Value::null());
    const auto path = *eth_rpc::rpc_cache_path(key, dir);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "eth_call(null)\n__DATA(JSON)__\nnot json\n";
    auto node = std::make_shared<OneNode>();
    eth_rpc::TransportCache layer(node, std::make_shared<eth_rpc::FileCacheStore>("c", dir, std::nullopt, eth_rpc::CacheAction::Cache));
    auto answer = layer.call(eth_rpc::RequestPacket::single({"eth_call", eth_rpc::JsonRpcId::of(4), std::nullopt}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(node->calls, 1);
    ASSERT_EQ(warn_lines().size(), 1u);
    EXPECT_NE(warn_lines()[0].find("Invalid cache data for " + key + ", skipping caching"), std::string::npos) << warn_lines()[0];
    EXPECT_NE(warn_lines()[0].find("cache_common::transport_cache_service"), std::string::npos) << warn_lines()[0];
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "eth_call(null)\n__DATA(JSON)__\n{\"id\":4,\"payload\":1}\n");
    // Now valid: answered from the file with the next request's id.
    auto again = layer.call(eth_rpc::RequestPacket::single({"eth_call", eth_rpc::JsonRpcId::of(9), std::nullopt}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->replies.front().id, eth_rpc::JsonRpcId::of(9));
    EXPECT_EQ(node->calls, 1);
    std::filesystem::remove_all(dir);
}

TEST(NodeAddress, KeyEncodingAndShownForm) {
    auto a = eth_rpc::node_address("https://u:p@node.example:8443/v1?x=1#frag", std::string("k&y"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->request_url, "https://u:p@node.example:8443/v1?x=1&api-key=k%26y");
    EXPECT_EQ(a->shown_url, "https://node.example:8443/v1?x=1&api-key=***");
    EXPECT_EQ(a->redact("at " + a->request_url + " k&y k%26y"), "at " + a->shown_url + " *** ***");
}

TEST(NodeAddress, TheKeyIsHiddenInAnySpelling) {
    const std::string key = "Qz7W&m4 Rt9";
    // Some characters escaped (either case), an escape's '%' or digit escaped again, a blank as '+'.
    for (const std::string spelt : {"%51z7W&m4%20Rt9", "Q%7a7W%26m4%20Rt%39", "Qz7W%2526m4+Rt9", "Qz7W%%326m4%20Rt9"}) {
        auto a = eth_rpc::node_address("https://node.example/v2/" + spelt + "?t=" + spelt, key);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->shown_url, "https://node.example/v2/***?t=***&api-key=***") << spelt;
        EXPECT_EQ(a->redact("at /" + spelt + "/"), "at /***/") << spelt;
    }
    // Escapes nested a thousand deep, before the key's first byte and after the key.
    std::string deep = "%";
    for (int i = 0; i < 1000; ++i) deep += "25";
    auto c = eth_rpc::node_address("https://node.example/v1", key);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->redact("x" + deep + "51z7W&m4 Rt9 " + deep + "+"), "x*** " + deep + "+");
    EXPECT_EQ(c->redact("Qz7W&m4" + deep + "20Rt" + deep + "39" + "Qz7W&m4+Rt9Qz7W&m4 Rt"), "******Qz7W&m4 Rt");
    // A key holding an escape of its own is found as written, and decoded.
    auto b = eth_rpc::node_address("https://node.example/a%41b/a%2541b", std::string("a%41b"));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->shown_url, "https://node.example/***/***?api-key=***");
}

TEST(NodeAddress, AJsonTextIsMaskedInItsStringsAsTheyRead) {
    auto a = eth_rpc::node_address("https://node.example/v1", std::string("Qz7W&m4 Rt9/X"));
    ASSERT_TRUE(a) << a.error().message();
    struct Case {
        std::string json, shown;
    };
    for (const Case& c : std::vector<Case>{
             // '/' and '&' escaped, a letter escaped, the key in a member's name and percent-encoded.
             {R"({"url":"\/v1?api-key=Qz7W\u0026m4 Rt9\/X","n":1})", R"({"url":"/v1?api-key=***","n":1})"},
             {R"(["\u0051z7W&m4 Rt9/X",{"Qz7W&m4 Rt9\/X":null}])", R"(["***",{"***":null}])"},
             {R"("Qz7W%26m4%20Rt9\u00252FX")", R"("***")"},
             // An escaped quote before the key: the string goes on; written anew as this module writes it.
             {R"(["say \"Qz7W\u0026m4 Rt9\/X\"\t"])", R"(["say \"***\"\t"])"},
             // Strings the mask does not change are kept byte for byte; one without escapes is
             // masked as it is.
             {R"({"a":"\/x\u00e9","b":"Qz7W&m4 Rt9/X"} )", R"({"a":"\/x\u00e9","b":"***"} )"},
         }) {
        EXPECT_EQ(a->redact_json(c.json), c.shown) << c.json;
    }
}

TEST(NodeAddress, ARefusedSlot0ResultIsMaskedWhereItsHexSpellsTheKey) {
    // The third word, a 16-bit value, ends with the bytes whose lower-case digits the refusal
    // quotes: those a key of hexadecimal digits spells (in whatever case it was given), or another
    // key's own bytes.
    struct Case {
        std::string key;
        std::vector<std::uint8_t> planted;
    };
    for (const Case& c : std::vector<Case>{
             {"5E0C9F27B4D18A63", {0x5e, 0x0c, 0x9f, 0x27, 0xb4, 0xd1, 0x8a, 0x63}},
             {"5e0C9f27B4d18A63", {0x5e, 0x0c, 0x9f, 0x27, 0xb4, 0xd1, 0x8a, 0x63}},
             {"sk_live_xyz", {'s', 'k', '_', 'l', 'i', 'v', 'e', '_', 'x', 'y', 'z'}},
         }) {
        auto a = eth_rpc::node_address("https://node.example/v1", c.key);
        ASSERT_TRUE(a) << a.error().message();
        std::vector<std::uint8_t> data(eth_rpc::kSlot0ReturnSize, 0);
        std::copy(c.planted.begin(), c.planted.end(), data.begin() + 3 * 32 - static_cast<std::ptrdiff_t>(c.planted.size()));
        const auto refused = eth_rpc::decode_slot0_return(data);
        ASSERT_FALSE(refused) << c.key;
        EXPECT_EQ(a->redact_hex(refused.error().message),
                  "type check failed for \"(uint160,int24,uint16,uint16,uint16,uint8,bool)\" with data: " +
                      std::string(2 * (3 * 32 - c.planted.size()), '0') + "***" + std::string(2 * 4 * 32, '0'))
            << c.key;
    }
}

// Percent-decoded once: every "%XX" read as the byte it encodes.
std::string decoded_once(std::string_view text) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

TEST(NodeAddress, NoLevelOfTheShownTextSpellsTheKey) {
    // A mask that cut an escape of a deeper level short would leave its '%' and digits to be read
    // with the text before it, and spell the key there ("%2541%3A%", with the key's last '%' in
    // "%3A", shown as "%2541%3***", is "%2541%" one level down): a mask covers whole escapes of
    // every level.
    struct Case {
        std::string key, text, shown;
    };
    for (const Case& c : std::vector<Case>{
             {"%2541%", "%25%3%25%332%352%354%31%25%32%25%3353%2541%", "%25%3%25%332%352%354%31***"},
             {"A%", "%41%AA%A%1", "%41******1"},
             {"A%", "2%41%2A%3AAAA5%A5A235452", "2%41***AAA5%A5A235452"},
             {"%2541%", "x %252541%25 y", "x *** y"},
             // A key holding a '*' spelt anew with a mask's stars is masked again.
             {"a**", "a*a**", "*****"},
         }) {
        auto a = eth_rpc::node_address("https://node.example/v1", c.key);
        ASSERT_TRUE(a) << a.error().message();
        const std::string shown = a->redact(c.text);
        EXPECT_EQ(shown, c.shown) << c.text;
        for (std::string level = shown;;) {
            EXPECT_EQ(level.find(c.key), std::string::npos) << c.text << " shown as " << shown << " spells the key as " << level;
            std::string next = decoded_once(level);
            if (next == level) break;
            level = std::move(next);
        }
    }
}

}  // namespace
