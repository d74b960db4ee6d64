// Token whitelists: lookups with their errors, making and growing, written forms.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "test_support.hpp"

namespace kelvara::fields {
namespace {

using types::TokenSymbolPairError;

// Builds a whitelist from texts the caller knows are valid: a refused list records a test failure
// through EXPECT_TRUE, but the optional is still dereferenced.
Whitelist make(std::vector<std::string> tokens) {
    auto w = Whitelist::from_tokens(tokens);
    EXPECT_TRUE(w.has_value());
    return *w;
}

// Copies the stored symbols in their stored order, so tests can check both the order and which
// repeats were kept or dropped.
std::vector<std::string> texts(const Whitelist& w) {
    std::vector<std::string> out;
    for (const auto& s : w.symbols()) out.push_back(s.str());
    return out;
}

// What a lookup gave: an index or pair, or the error's kind and message.
struct Found {
    std::vector<std::uint64_t> indexes;  // one for a token, base and quote for a pair
    std::string not_found;               // the symbol of SymbolNotFound
    std::optional<TokenSymbolPairError::Kind> pair_error;
    // True when the error carries a symbol report, which the cases below show for text that fails
    // the symbol pattern.
    bool symbol_report = false;
    std::string message;
};

// On success only the index is filled; on failure the message, the missing symbol (if any) and the
// report flag are taken. A single-token lookup must never produce a pair error, which is checked
// before returning.
Found token(const Whitelist& w, std::string_view text) {
    Found f;
    auto r = w.parse_token(text);
    if (r) {
        f.indexes = {r->index};
        return f;
    }
    f.message = r.error().message();
    if (auto* e = r.error().not_found()) f.not_found = e->symbol().str();
    f.symbol_report = r.error().symbol_report() != nullptr;
    EXPECT_EQ(r.error().pair_error(), nullptr);
    return f;
}

// Mirrors token, but keeps base then quote on success and the pair error's kind on failure. A pair
// lookup must never produce a symbol report.
Found pair(const Whitelist& w, std::string_view text) {
    Found f;
    auto r = w.parse_token_pair(text);
    if (r) {
        f.indexes = {r->base.index, r->quote.index};
        return f;
    }
    f.message = r.error().message();
    if (auto* e = r.error().not_found()) f.not_found = e->symbol().str();
    if (auto* e = r.error().pair_error()) f.pair_error = e->kind();
    EXPECT_EQ(r.error().symbol_report(), nullptr);
    return f;
}

// Lookups are case-sensitive, so "weth" is not found in a list holding "WETH". An empty whitelist
// refuses every well-formed symbol as not found. Text that fails /^[^/]+$/, either empty or
// holding a slash, gives a pattern report instead, even against the empty whitelist.
TEST(FieldsWhitelist, TokenLookups) {
    const Whitelist empty;
    const Whitelist w = make({"USDC", "WETH"});
    struct Case {
        const Whitelist* whitelist;
        std::string text;
        std::vector<std::uint64_t> indexes;
        std::string not_found;
        bool symbol_report;
        std::string message;
    };
    const Case cases[] = {
        {&w, "USDC", {0}, "", false, ""},
        {&w, "WETH", {1}, "", false, ""},
        {&w, "weth", {}, "weth", false, "Symbol weth is not allowed here"},
        {&empty, "WETH", {}, "WETH", false, "Symbol WETH is not allowed here"},
        {&empty, "", {}, "", true, "[0]: does not match pattern /^[^/]+$/ (found \"\")\n"},
        {&w, "WETH/USDC", {}, "", true, "[0]: does not match pattern /^[^/]+$/ (found \"WETH/USDC\")\n"},
    };
    // SCOPED_TRACE tags any failure inside the loop with the text being looked up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Found f = token(*c.whitelist, c.text);
        EXPECT_EQ(f.indexes, c.indexes);
        EXPECT_EQ(f.not_found, c.not_found);
        EXPECT_EQ(f.symbol_report, c.symbol_report);
        EXPECT_EQ(f.message, c.message);
    }
}

// Indexes come back in base, quote order. Text with no slash is InvalidFormat, a repeated token is
// TokensCannotBeTheSame, and an extra or empty part is InvalidToken. Unknown symbols give
// not-found, naming the base when both are unknown.
TEST(FieldsWhitelist, PairLookups) {
    const Whitelist w = make({"USDC", "WETH"});
    using K = TokenSymbolPairError::Kind;
    struct Case {
        std::string text;
        std::vector<std::uint64_t> indexes;
        std::string not_found;
        std::optional<K> pair_error;
    };
    const Case cases[] = {
        {"WETH/USDC", {1, 0}, "", {}},
        {"USDC/WETH", {0, 1}, "", {}},
        {"WETH", {}, "", K::InvalidFormat},
        {"WETH/WETH", {}, "", K::TokensCannotBeTheSame},
        {"WETH/USDC/DAI", {}, "", K::InvalidToken},
        {"/USDC", {}, "", K::InvalidToken},
        {"DAI/WBTC", {}, "DAI", {}},   // the base is checked first
        {"WETH/WBTC", {}, "WBTC", {}},
        {"DAI/WETH", {}, "DAI", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Found f = pair(w, c.text);
        EXPECT_EQ(f.indexes, c.indexes);
        EXPECT_EQ(f.not_found, c.not_found);
        EXPECT_EQ(f.pair_error, c.pair_error);
    }
    // The case table checks only error kinds, so the two message forms are checked here.
    EXPECT_EQ(pair(w, "WETH/WETH").message, "Tokens in token pair WETH/WETH cannot be the same");
    EXPECT_EQ(pair(w, "DAI/WBTC").message, "Symbol DAI is not allowed here");
}

// from_tokens keeps the first of any repeats, and one text failing the pattern refuses the whole
// list.
TEST(FieldsWhitelist, MakingAndGrowing) {
    EXPECT_EQ(texts(make({"WETH", "WETH"})), (std::vector<std::string>{"WETH"}));
    const std::vector<std::string> invalid = {"WETH", "A/B"};
    auto refused = Whitelist::from_tokens(invalid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "[0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n");

    const std::vector<TokenSymbol> symbols = {TokenSymbol::known("B"), TokenSymbol::known("A"), TokenSymbol::known("B")};
    // from_symbols also drops repeats and keeps first-seen order: B, A, B becomes B, A.
    EXPECT_EQ(texts(Whitelist::from_symbols(symbols)), (std::vector<std::string>{"B", "A"}));

    Whitelist w = make({"USDC", "WETH"});
    const std::vector<std::string> more = {"WETH", "WETH", "DAI"};
    // add_tokens appends only texts not already present, counting repeats within the call: WETH,
    // WETH, DAI adds just DAI.
    ASSERT_TRUE(w.add_tokens(more));
    EXPECT_EQ(texts(w), (std::vector<std::string>{"USDC", "WETH", "DAI"}));
    // An invalid text refuses the whole call: DAI2 is not appended either.
    const std::vector<std::string> bad = {"DAI2", "A/B"};
    EXPECT_FALSE(w.add_tokens(bad));
    EXPECT_EQ(texts(w), (std::vector<std::string>{"USDC", "WETH", "DAI"}));

    // Lookup by index gives a pointer, and index 3 is one past the three stored symbols, so it
    // yields nullptr.
    EXPECT_EQ(w.token(WhitelistIndex{2})->str(), "DAI");
    EXPECT_EQ(w.token(WhitelistIndex{3}), nullptr);
}

// An index is written as a two-element array whose second item is null. A pair is written as an
// object in readable form and as an array in compact form, and a whitelist is written as a plain
// list of texts.
TEST(FieldsWhitelist, WrittenForms) {
    EXPECT_EQ(record::to_json_string(to_value(WhitelistIndex{3})), "[3,null]");
    const TokenIdPair p{WhitelistIndex{1}, WhitelistIndex{0}};
    EXPECT_EQ(record::to_json_string(to_value(p, Form::Readable)), R"({"base":[1,null],"quote":[0,null]})");
    EXPECT_EQ(record::to_json_string(to_value(p, Form::Compact)), "[[1,null],[0,null]]");
    EXPECT_EQ(record::to_json_string(to_value(make({"USDC", "WETH"}))), R"(["USDC","WETH"])");

    // Decoding accepts both pair forms, and object keys in either order.
    EXPECT_EQ(record::decode<TokenIdPair>(testing::json(R"({"quote":[0,null],"base":[1,null]})")), p);
    EXPECT_EQ(record::decode<TokenIdPair>(testing::json("[[1,null],[0,null]]")), p);
    // Saved whitelists are read as written, repeats included.
    EXPECT_EQ(texts(record::decode<Whitelist>(testing::json(R"(["A","B","A"])"))),
              (std::vector<std::string>{"A", "B", "A"}));

    struct Bad {
        std::string json;
        std::string message;
    };
    // Each text breaks one part of the [index, null] shape: a short array, a non-null second item,
    // a bare number, or a negative index.
    const Bad index_errors[] = {
        {"[3]", "invalid length 1, expected tuple struct WhitelistIndex with 2 elements at line 1 column 3"},
        {"[3,1]", "invalid type: integer `1`, expected unit at line 1 column 4"},
        {"3", "invalid type: integer `3`, expected tuple struct WhitelistIndex at line 1 column 1"},
        {"[-1,null]", "invalid value: integer `-1`, expected usize at line 1 column 3"},
    };
    for (const Bad& b : index_errors) {
        auto r = record::try_decode<WhitelistIndex>(testing::json(b.json));
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error().message(), b.message);
    }
    // A whitelist must be a list, and each item must still pass the symbol pattern when read back.
    auto not_a_list = record::try_decode<Whitelist>(testing::json(R"({"a":1})"));
    ASSERT_FALSE(not_a_list);
    EXPECT_EQ(not_a_list.error().text(), "invalid type: map, expected tuple struct Whitelist");
    auto bad_symbol = record::try_decode<Whitelist>(testing::json(R"(["A/B"])"));
    ASSERT_FALSE(bad_symbol);
    EXPECT_EQ(bad_symbol.error().text(), "[0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n");
}

}  // namespace
}  // namespace kelvara::fields
