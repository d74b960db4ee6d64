// The replay generator's written form through the generator registry, bound to an offline data
// context: read and written back unchanged, its refusals, and which requests it claims.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "history/univ3_replay/historical_generator.hpp"
#include "history/univ3_replay/pool_data.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"

namespace {

using namespace kelvara;

// Used both as the generator's pool_address and as the source of each request it should claim.
const char* kSource = "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801";

// gen_pool and values are spliced in as raw JSON, so tests can pass "null" or a malformed list in
// their place.
std::string generator_text(std::string_view gen_pool, std::string_view values) {
    return std::string(R"({"TarvixHistoricalGenerator":{"id":"backtest_univ3","cache":{"ignore_past":true,"chunk_size":50000,)"
                       R"("max_cache":1000000,"cached_up_to":15,"gen":{"source":"TarvixDataSource","name":"univ3",)"
                       R"("pool_address":)") +
           std::string(gen_pool) +
           R"(,"factor":"1000000000000000000","factor0":"1000000000000000000","factor1":"1000000000000000000"}},"values":)" +
           std::string(values) + "}}";
}

// Takes sender and from separately so the claim test can make them differ.
std::string request(std::string_view sender, std::string_view from, std::string_view source = kSource) {
    return std::string(R"({"protocol":"univ3","source":")") + std::string(source) + R"(","sender":")" + std::string(sender) +
           R"(","order":0.0,"payload":{"RawUniswapV3Action":{"name":"raw_burn","args":{"from":")" + std::string(from) +
           R"(","tick_lower":-600,"tick_upper":600,"amount":"4"}}}})";
}

class GeneratorForm : public ::testing::Test {
protected:
    // Writes a configuration with a gRPC url, points the cache at a temporary directory in "Read"
    // mode, and registers the engine, pool and historical components once before any test reads a
    // generator.
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        const fs::path dir = fs::temp_directory_path() / "kelvara-univ3-historical-test";
        fs::create_directories(dir / "cache");
        std::ofstream(dir / "tarvix.toml") << "[grpc]\nurl = \"http://127.0.0.1:9\"\n";
        ::setenv("TARVIX_CONFIG", (dir / "tarvix.toml").c_str(), 1);
        ::setenv("TARVIX_CACHE_DIR", (dir / "cache").c_str(), 1);
        ::setenv("TARVIX_CACHE_ACTION", "Read", 1);
        sim::register_engine_components();
        univ3::register_univ3_pool();
        history::univ3_replay::register_historical_pools();
    }
    // Dereferences the parse result directly and lets the registry's read errors propagate as
    // exceptions.
    static std::unique_ptr<sim::TxGenerator> read(const std::string& text) {
        return sim::generator_registry().read(*record::parse_json(text));
    }
};

const char* kAlice = "0x5615deb798bb3e4dfa0139dfa1b3d433cc23b72f";
const char* kBob = "0x00000000000000000000000000000000000000bb";

TEST_F(GeneratorForm, ReadsAndWritesBackUnchanged) {
    const std::string text = generator_text(std::string("\"") + kSource + "\"",
                                            "[[15,0," + request(kAlice, kAlice) + "],[16,3," + request(kBob, kBob) + "]]");
    auto g = read(text);
    EXPECT_EQ(g->id().view(), "backtest_univ3");
    // The input is parsed and re-serialized by the same writer before comparison, so only content,
    // not whitespace, must match.
    EXPECT_EQ(record::to_json_string(sim::write_registered(*g)), record::to_json_string(*record::parse_json(text)));
    // A cloned generator must write exactly what its source writes.
    auto copy = g->clone_box();
    EXPECT_EQ(record::to_json_string(sim::write_registered(*copy)), record::to_json_string(sim::write_registered(*g)));
}

TEST_F(GeneratorForm, ClaimsOnlyItsOwnRequests) {
    auto g = read(generator_text(std::string("\"") + kSource + "\"", "[]"));
    // Parses each request text into a TxRequest and asks the generator whether it claims it.
    auto claims = [&](const std::string& r) { return g->claims_system_request(sim::TxRequest::from_value(*record::parse_json(r))); };
    // A request is claimed only when sender equals from and its source is the generator's pool
    // address.
    EXPECT_TRUE(claims(request(kAlice, kAlice)));
    EXPECT_FALSE(claims(request(kBob, kAlice)));                                    // acting for another address
    EXPECT_FALSE(claims(request(kAlice, kAlice, "0x00000000000000000000000000000000000000cc")));  // another source
}

// The loader in the generator's debug text: its protocol id in its own form, its pool as the Asset
// the market-data queries name it by.
TEST_F(GeneratorForm, DebugTextShowsTheLoadersIdAndAddressInTheirForms) {
    auto g = read(generator_text(std::string("\"") + kSource + "\"", "[]"));
    const std::string text = g->debug_text();
    // Looks for the name wrapped in its nested Identifier form and the pool address shown as an
    // Asset.
    EXPECT_NE(text.find(std::string(", name: Identifier(Identifier(SharedText(\"univ3\"))), pool_address: Asset { address: ") +
                        kSource + " }, factor: "),
              std::string::npos)
        << text;
}

TEST_F(GeneratorForm, Refusals) {
    // Returns "ok" when the read succeeds, or otherwise the message of any std::exception it
    // throws.
    auto error_of = [&](const std::string& text) -> std::string {
        try {
            read(text);
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    // A null pool address, a two-element entry and a null values list are each refused.
    EXPECT_NE(error_of(generator_text("null", "[]")), "ok");
    EXPECT_NE(error_of(generator_text(std::string("\"") + kSource + "\"", "[[15,0]]")), "ok");
    EXPECT_NE(error_of(generator_text(std::string("\"") + kSource + "\"", "null")), "ok");
    std::string no_id = generator_text(std::string("\"") + kSource + "\"", "[]");
    // Deletes the id key together with its trailing comma, so the JSON stays well formed but lacks
    // id.
    no_id.replace(no_id.find("\"id\":\"backtest_univ3\","), std::string("\"id\":\"backtest_univ3\",").size(), "");
    EXPECT_NE(error_of(no_id).find("missing field `id`"), std::string::npos);
}

TEST_F(GeneratorForm, FactorsAreDecimalsWrittenAsTheirText) {
    // Each of the three factors, read and written back; what the system writes ("1" and zeros)
    // stays as it is.
    struct Case {
        std::string written;   // the factor's JSON value
        std::string expected;  // its text written back, or the error's text before its position
    };
    // A leading '!' marks an expected error; any other value is the expected text when written
    // back. Exponents are expanded ("1e3" gives "1000", "+15E-1" gives "1.5"), ".5" gains its
    // leading zero, and "-0" becomes "0", while the trailing zero of "1.50" is kept. A bare JSON
    // number is refused as the wrong type.
    const std::vector<Case> cases = {
        {R"("123")", "123"},
        {R"("1000000000000000000")", "1000000000000000000"},
        {R"("1e3")", "1000"},
        {R"("1.50")", "1.50"},
        {R"("-0.5")", "-0.5"},
        {R"("+15E-1")", "1.5"},
        {R"(".5")", "0.5"},
        {R"("-0")", "0"},
        {R"("1e999999999999")", "!invalid value: string \"1e999999999999\", expected a decimal number written as text"},
        {R"("abc")", "!invalid value: string \"abc\", expected a decimal number written as text"},
        {R"("1e")", "!invalid value: string \"1e\", expected a decimal number written as text"},
        {R"("")", "!invalid value: string \"\", expected a decimal number written as text"},
        {"123", "!invalid type: integer `123`, expected a decimal number written as text"},
    };
    const std::string base = generator_text(std::string("\"") + kSource + "\"", "[]");
    // The closing quote in each key keeps "factor": from matching "factor0": or "factor1":.
    for (const char* field : {"\"factor\":", "\"factor0\":", "\"factor1\":"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(field) + c.written);
            std::string text = base;
            const std::size_t at = text.find(field) + std::string(field).size();
            // Replaces the old value up to the next comma or closing brace with the case's text.
            text.replace(at, text.find_first_of(",}", at) - at, c.written);
            try {
                auto g = read(text);
                const std::string out = record::to_json_string(sim::write_registered(*g));
                EXPECT_NE(out.find(std::string(field) + "\"" + c.expected + "\""), std::string::npos) << out;
                // Reaching here with a '!' case means an expected error was not raised.
                EXPECT_EQ(c.expected.front() == '!', false);
                // Written back, it reads to the same.
                EXPECT_EQ(record::to_json_string(sim::write_registered(*read(out))), out);
            } catch (const kelvara::record::ReadError& e) {
                ASSERT_EQ(c.expected.front(), '!') << e.what();
                EXPECT_EQ(e.text(), c.expected.substr(1));
                EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos) << e.what();
            }
        }
    }
}

TEST_F(GeneratorForm, AQueuedEntryIsATupleOfThree) {
    const std::string entry = "15,0," + request(kAlice, kAlice);
    struct Case {
        std::string values;
        std::string error;  // before its position
    };
    // Wrong lengths, wrong types, an extra element, a negative block number and a non-list values
    // field are each refused with their own message.
    const std::vector<Case> cases = {
        {"[[15,0]]", "invalid length 2, expected a tuple of size 3"},
        {"[[]]", "invalid length 0, expected a tuple of size 3"},
        {"[5]", "invalid type: integer `5`, expected a tuple of size 3"},
        {"[{\"a\":1}]", "invalid type: map, expected a tuple of size 3"},
        {"[[" + entry + ",7]]", "trailing characters"},
        {"[[-1,0," + request(kAlice, kAlice) + "]]", "invalid value: integer `-1`, expected tuple struct BlockNumber"},
        {"5", "invalid type: integer `5`, expected a sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        try {
            read(generator_text(std::string("\"") + kSource + "\"", c.values));
            // Any case that reads without throwing fails the test.
            ADD_FAILURE() << "read";
        } catch (const kelvara::record::ReadError& e) {
            EXPECT_EQ(e.text(), c.error);
            EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos) << e.what();
        }
    }
}

}  // namespace
