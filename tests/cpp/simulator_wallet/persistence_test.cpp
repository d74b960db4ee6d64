// Saved forms of wallets and position tokens: the published MessagePack bytes, round trips through
// MessagePack (both forms) and JSON, the accepted variations and the reading errors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "record/msgpack.hpp"
#include "simulator/wallet/persistence.hpp"
#include "wallet_test_util.hpp"

using namespace kelvara::sim;
using namespace wallet_test;
using kelvara::SharedText;
using kelvara::record::Value;

namespace {

// The wallet of the published example: alice holding 1500 raw units of USDC.
Wallet example_wallet() {
    Wallet w(id("alice"));
    // raw() builds an Unscaled amount, so the saved form tags this holding "Unscaled" with the
    // text "1500", as the JSON test below shows; the 6 decimals sit in the metadata and are not
    // applied.
    w.holdings.insert_or_assign(sym("USDC"), raw("1500"));
    w.tokens_metadata.insert_or_assign(sym("USDC"), TokenMetadata{SharedText("USD Coin"), sym("USDC"), 6});
    return w;
}

// The position token of the published example.
LPTokenUniv3 example_token() {
    // Both fee growths and both owed lists keep their defaults, which the JSON test expects as 0.0
    // and [].
    LPTokenUniv3 t;
    t.token_id = SharedText("7");
    t.tick_lower = -887220;
    t.tick_upper = 887220;
    // 10^18 is wider than 32 bits, so it is saved as two 32-bit limbs, low limb first: 10^18 =
    // 232830643 × 2^32 + 2808348672. That is the [2808348672,232830643] the JSON test expects.
    t.liquidity = BigUint::from_u64(1000000000000000000ULL);
    t.pool_name = SharedText("pool_a");
    return t;
}

// A wallet using every member, with amounts and doubles that a careless form would lose.
Wallet rich_wallet() {
    Wallet w = example_wallet();
    // The trailing zero of 12.50 must survive as scale 2, which RoundTrips checks. The NaN and the
    // tiny negative amount exercise the special and extreme decimal texts. The symbol with
    // umlauts, a space and quotes exercises text escaping.
    w.holdings.insert_or_assign(sym("DAI"), raw("12.50"));
    w.holdings.insert_or_assign(sym("WETH"), UnscaledAmount::nan());
    w.holdings.insert_or_assign(sym("ÄÖ \"q\""), raw("-0.000000000000000000000000001"));
    w.tokens_metadata.insert_or_assign(sym("DAI"), meta("DAI", 18));
    LPTokenUniv3 a = example_token();
    // A NaN fee growth is written as null in JSON and must come back as NaN; expect_same and
    // same_double exist because NaN never equals itself.
    a.fee_growth_inside_0_last_x128 = std::numeric_limits<double>::quiet_NaN();
    a.fee_growth_inside_1_last_x128 = 3.4028236692093846e38;
    // One bit wider than 128, so its limb list is longer than any u128 could fill.
    a.tokens_owed_0 = *BigUint::from_decimal("340282366920938463463374607431768211457");  // 2^128 + 1
    // 2^32 saves as the limbs [0, 1].
    a.tokens_owed_1 = BigUint::from_u128(kelvara::wide_int::U128{1} << 32);
    LPTokenUniv3 b = example_token();
    b.tick_lower = -1;
    b.tick_upper = 200;
    b.fee_growth_inside_0_last_x128 = -0.5;
    // The two tokens share id and pool name; erc721_tokens is compared position by position, so
    // their order must survive.
    w.erc721_tokens = {a, b};
    // In JSON a key pair is written as the text of a two-element array. The comma, quote and
    // bracket in the second key therefore test escaping inside that nested text. The empty list
    // and the empty byte list below check that empty values survive.
    w.mapping_token_ids[TokenIdKey{SharedText("7"), SharedText("pool_a")}] = {SharedText("7_#1"), SharedText("7_#2")};
    w.mapping_token_ids[TokenIdKey{SharedText("a,\"b"), SharedText("]")}] = {};
    // 0 and 255 are both ends of u8; pushing 256 into this list is one of the reading errors.
    w.user_metadata_store[SharedText("USDC")] = {0, 1, 255, 128};
    w.user_metadata_store[SharedText("empty")] = {};
    return w;
}

// NaN compares unequal to itself, so two NaNs count as the same here; every other pair uses ==.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Equality with NaN fee growths counted as equal.
void expect_same(const Wallet& a, const Wallet& b) {
    // Members are compared one by one so a failure names the member. Amount equality goes by
    // representation, so 12.50 and 12.5 would differ.
    EXPECT_EQ(a.holdings, b.holdings);
    EXPECT_EQ(a.tokens_metadata, b.tokens_metadata);
    ASSERT_EQ(a.erc721_tokens.size(), b.erc721_tokens.size());
    for (std::size_t i = 0; i < a.erc721_tokens.size(); ++i) {
        // Copies, so the fee growths can be zeroed after same_double has checked them. The token's
        // own == then covers every other field without tripping on NaN.
        LPTokenUniv3 x = a.erc721_tokens[i], y = b.erc721_tokens[i];
        EXPECT_TRUE(same_double(x.fee_growth_inside_0_last_x128, y.fee_growth_inside_0_last_x128)) << i;
        EXPECT_TRUE(same_double(x.fee_growth_inside_1_last_x128, y.fee_growth_inside_1_last_x128)) << i;
        x.fee_growth_inside_0_last_x128 = y.fee_growth_inside_0_last_x128 = 0;
        x.fee_growth_inside_1_last_x128 = y.fee_growth_inside_1_last_x128 = 0;
        EXPECT_EQ(x, y) << i;
    }
    EXPECT_EQ(a.actor_name, b.actor_name);
    EXPECT_EQ(a.mapping_token_ids, b.mapping_token_ids);
    EXPECT_EQ(a.user_metadata_store, b.user_metadata_store);
}

// Linear search over a map Value's entries that matches string keys only. A missing name throws
// std::logic_error, so a change aimed at a member that is not there fails the test instead of
// passing silently.
Value& member(Value& map, std::string_view name) {
    for (auto& e : map.entries()) {
        if (e.key.is_string() && e.key.as_string() == name) return e.value;
    }
    throw std::logic_error("no member " + std::string(name));
}

// Collapses a read into one text: "accepted" on success, otherwise the error message, so each case
// compares a single string.
std::string read_outcome(const std::vector<std::uint8_t>& bytes) {
    auto w = Wallet::from_msgpack(bytes);
    return w ? "accepted" : w.error().message();
}

// Two lower-case hex digits per byte, in order, matching the expected strings below.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

// A wallet's default to_msgpack is the form with member names, since these bytes contain the name
// "decimals" (see the truncation test). Writing and reading must both agree with the file exactly.
TEST(WalletMsgPack, PublishedExamplesByteForByte) {
    const auto wallet_bytes = read_hex_file("wallet_alice.msgpack.hex");
    // Checking the size first makes a damaged or missing file fail with a clear count rather than
    // as a byte mismatch.
    ASSERT_EQ(wallet_bytes.size(), 173u);
    EXPECT_EQ(example_wallet().to_msgpack(), wallet_bytes);
    auto wallet = Wallet::from_msgpack(wallet_bytes);
    ASSERT_TRUE(wallet) << wallet.error().message();
    EXPECT_EQ(*wallet, example_wallet());

    const auto token_bytes = read_hex_file("lp_token_7.msgpack.hex");
    ASSERT_EQ(token_bytes.size(), 51u);
    EXPECT_EQ(example_token().to_msgpack(), token_bytes);
    auto token = LPTokenUniv3::read_msgpack(token_bytes);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, example_token());
}

TEST(WalletMsgPack, IntegerForms) {
    LPTokenUniv3 t;
    t.tick_lower = -1;
    t.tick_upper = 200;
    t.liquidity = BigUint::from_u128(kelvara::wide_int::U128{1} << 32);
    // 99, a0 (empty id), ff, cc c8, [0, 1], a0, two doubles, empty owed lists.
    EXPECT_EQ(hex(t.to_msgpack()), "99a0ffccc8920001a0cb0000000000000000cb00000000000000009090");
    // -200 no longer fits a single byte, so the tick_upper field grows; substr(6, 6) takes the hex
    // where that field starts, after the three bytes listed above.
    t.tick_upper = -200;
    EXPECT_EQ(hex(t.to_msgpack()).substr(6, 6), "d1ff38");
}

// The same from_msgpack reads both forms, so the reader must tell the map form and the array form
// apart by itself.
TEST(WalletMsgPack, RoundTrips) {
    const Wallet w = rich_wallet();
    for (RecordForm form : {RecordForm::Map, RecordForm::Array}) {
        auto back = Wallet::from_msgpack(w.to_msgpack(form));
        ASSERT_TRUE(back) << back.error().message();
        expect_same(*back, w);
        // Representation survives, not just value: 12.50 keeps scale 2.
        EXPECT_EQ(back->holdings.at(sym("DAI")).inner().scale(), 2u);
    }
    // Tokens are compared by re-encoding rather than with ==, so a NaN fee growth still counts as
    // a match.
    for (const LPTokenUniv3& t : w.erc721_tokens) {
        auto back = LPTokenUniv3::read_msgpack(t.to_msgpack());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->to_msgpack(), t.to_msgpack());
    }
}

TEST(WalletMsgPack, AcceptedVariations) {
    // to_value gives the map form, since members are looked up by name below. Each variation edits
    // a fresh copy, so changes never combine.
    const Value example = to_value(example_wallet());
    const std::vector<std::function<void(Value&)>> variations = {
        // map keys given as member positions
        [](Value& v) {
            // Key i becomes integer i, the member's position in declaration order: holdings is 0
            // and user_metadata_store is 5.
            for (std::size_t i = 0; i < v.entries().size(); ++i) v.entries()[i].key = Value::integer(i);
        },
        // an unknown member, and an unknown position
        [](Value& v) {
            // Position 6 is one past the six members, so both additions are skipped rather than
            // refused.
            v.insert("extra", Value::sequence({Value::integer(1)}));
            v.insert(Value::integer(6), Value::null());
        },
        // a typed amount whose members come value first
        [](Value& v) {
            Value& amount = member(member(v, "holdings"), "USDC");
            // In the written form type comes before value; swapping them checks that member order
            // is free.
            std::swap(amount.entries()[0], amount.entries()[1]);
        },
        // the amount as an integer, a text with an underscore, a float
        [](Value& v) { member(member(member(v, "holdings"), "USDC"), "value") = Value::integer(1500); },
        [](Value& v) { member(member(member(v, "holdings"), "USDC"), "value") = Value::string("1_500"); },
        [](Value& v) { member(member(member(v, "holdings"), "USDC"), "value") = Value::floating(1500.0); },
        // the tag as an index, the amount as an array
        [](Value& v) { member(member(member(v, "holdings"), "USDC"), "type") = Value::integer(1); },
        [](Value& v) {
            // Both parts given positionally, tag first.
            member(member(v, "holdings"), "USDC") = Value::sequence({Value::string("Unscaled"), Value::string("1500")});
        },
        // metadata keyed and valued by binary strings
        [](Value& v) {
            Value& metadata = member(member(v, "tokens_metadata"), "USDC");
            // Entry 0 is name, the first TokenMetadata member.
            metadata.entries()[0].key = Value::bytes({'n', 'a', 'm', 'e'});
            metadata.entries()[0].value = Value::bytes({'U', 'S', 'D', ' ', 'C', 'o', 'i', 'n'});
        },
    };
    for (std::size_t i = 0; i < variations.size(); ++i) {
        Value tree = example;
        variations[i](tree);
        auto w = Wallet::from_msgpack(kelvara::record::to_msgpack(tree));
        ASSERT_TRUE(w) << i << ": " << w.error().message();
        EXPECT_EQ(*w, example_wallet()) << i;
    }
    // The array form, with bytes after the record.
    auto bytes = example_wallet().to_msgpack(RecordForm::Array);
    // The array form starts with a different marker from the map form. A byte appended after the
    // complete record is never read, so it causes no error.
    EXPECT_EQ(bytes[0], 0x96);
    bytes.push_back(0xc1);
    EXPECT_EQ(read_outcome(bytes), "accepted");
    // NaN in any letter case.
    for (const char* text : {"nan", "NaN", "nAN"}) {
        Value tree = example;
        // Any letter case of nan is read as NaN here, while amount_from_text in the wallet-parts
        // tests refuses "nan".
        member(member(member(tree, "holdings"), "USDC"), "value") = Value::string(text);
        auto w = Wallet::from_msgpack(kelvara::record::to_msgpack(tree));
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->holdings.at(sym("USDC")).is_nan()) << text;
    }
}

TEST(WalletMsgPack, ReadingErrors) {
    // The rich wallet has entries in mapping_token_ids and user_metadata_store, which the last
    // cases edit at position 0.
    const Value example = to_value(rich_wallet());
    // Return references into the tree, so a case can overwrite or edit a nested member in place.
    auto amount = [](Value& v) -> Value& { return member(member(v, "holdings"), "USDC"); };
    auto first_token = [](Value& v) -> Value& { return member(v, "erc721_tokens").items()[0]; };
    struct Case {
        std::function<void(Value&)> change;
        std::string message;
    };
    // Each case makes one change, and only the first error met is expected. pop_back drops the
    // last member, user_metadata_store, and front() is holdings. A byte string where a wallet is
    // due is read as a sequence of integers: its first byte, 5, arrives where the holdings map is
    // due, and an empty one has length 0. Pattern errors carry a "[0]:" prefix and end with a
    // newline. type is the amount's first member, so erase(begin) removes it and pop_back removes
    // value.
    const Case cases[] = {
        {[](Value& v) { v.entries().pop_back(); }, "missing field `user_metadata_store`"},
        {[](Value& v) { v.insert("holdings", Value::map()); }, "duplicate field `holdings`"},
        {[](Value& v) { v.entries().front().key = Value::null(); }, "invalid type: unit value, expected field identifier"},
        {[](Value& v) { v.entries().front().key = Value::integer(-1); },
         "invalid type: integer `-1`, expected field identifier"},
        {[](Value& v) { v.entries().front().key = Value::floating(0.5); },
         "invalid type: floating point `0.5`, expected field identifier"},
        {[](Value& v) { v = Value::string("x"); }, "invalid type: string \"x\", expected struct Wallet"},
        {[](Value& v) { v = Value::bytes({5, 6}); }, "invalid type: integer `5`, expected a map"},
        {[](Value& v) { v = Value::bytes({}); }, "invalid length 0, expected struct Wallet with 6 elements"},
        {[&](Value& v) { member(amount(v), "type") = Value::string("Scaled"); }, "expected Unscaled, found Scaled"},
        {[&](Value& v) { member(amount(v), "type") = Value::string("Foo"); },
         "unknown variant `Foo`, expected `Scaled` or `Unscaled`"},
        {[&](Value& v) { member(amount(v), "type") = Value::integer(2); },
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {[&](Value& v) { amount(v).entries().erase(amount(v).entries().begin()); }, "missing field `type`"},
        {[&](Value& v) { amount(v).entries().pop_back(); }, "missing field `value`"},
        {[&](Value& v) { amount(v).insert("type", Value::string("Unscaled")); }, "duplicate field `type`"},
        {[&](Value& v) { member(amount(v), "value") = Value::string("abc"); },
         "invalid value: string \"abc\", expected a Decimal type representing a fixed-point number"},
        {[&](Value& v) { member(amount(v), "value") = Value::boolean(true); },
         "invalid type: boolean `true`, expected a Decimal type representing a fixed-point number"},
        {[](Value& v) { member(v, "holdings").entries()[0].key = Value::string("A/B"); },
         "[0]: does not match pattern /^[^/]+$/ (found \"A/B\")\n"},
        {[](Value& v) { member(v, "actor_name") = Value::string("9lives"); },
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"9lives\")\n"},
        {[](Value& v) { member(v, "holdings") = Value::integer(1); }, "invalid type: integer `1`, expected a map"},
        {[](Value& v) { member(member(member(v, "tokens_metadata"), "USDC"), "decimals") = Value::integer(256); },
         "invalid value: integer `256`, expected u8"},
        {[](Value& v) {
             // A TokenMetadata given positionally with two elements instead of name, symbol and
             // decimals.
             member(member(v, "tokens_metadata"), "USDC") = Value::sequence({Value::string("a"), Value::string("USDC")});
         },
         "invalid length 2, expected struct TokenMetadata with 3 elements"},
        {[&](Value& v) { first_token(v) = to_value(example_token(), RecordForm::Array); first_token(v).items().pop_back(); },
         "invalid length 8, expected struct LPTokenUniv3 with 9 elements"},
        {[&](Value& v) { member(first_token(v), "tick_lower") = Value::integer(2147483648LL); },
         "invalid value: integer `2147483648`, expected i32"},
        {[&](Value& v) { member(first_token(v), "liquidity").push(Value::integer(4294967296LL)); },
         "invalid value: integer `4294967296`, expected u32"},
        {[&](Value& v) { member(first_token(v), "fee_growth_inside_0_last_x128") = Value::string("1"); },
         "invalid type: string \"1\", expected f64"},
        {[](Value& v) { member(v, "user_metadata_store").entries()[0].value.push(Value::integer(256)); },
         "invalid value: integer `256`, expected u8"},
        {[](Value& v) { member(v, "mapping_token_ids").entries()[0].key = Value::integer(1); },
         "invalid type: integer `1`, expected a token id and pool name pair"},
    };
    // Fixed-width members are range-checked element by element. 2^31 is one past i32, a liquidity
    // limb of 2^32 one past u32, and 256 one past u8.
    for (const Case& c : cases) {
        Value tree = example;
        c.change(tree);
        EXPECT_EQ(read_outcome(kelvara::record::to_msgpack(tree)), c.message);
    }
}

TEST(WalletMsgPack, ArrayLengthsAndTruncation) {
    // The published map-form bytes, 173 long.
    const auto example = read_hex_file("wallet_alice.msgpack.hex");
    Value array = to_value(example_wallet(), RecordForm::Array);
    // One element too many and one too few give different messages. The surplus fails the
    // array-length check; the shortage is reported as a struct length.
    array.push(Value::null());
    EXPECT_EQ(read_outcome(kelvara::record::to_msgpack(array)), "array had incorrect length, expected 6");
    array.items().resize(5);
    EXPECT_EQ(read_outcome(kelvara::record::to_msgpack(array)), "invalid length 5, expected struct Wallet with 6 elements");

    const std::string marker = "IO error while reading marker: failed to fill whole buffer";
    const std::string data = "IO error while reading data: failed to fill whole buffer";
    // cut(n) keeps the first n bytes. "marker" means reading stopped where the next value's first
    // byte was due; "data" means it stopped inside a value already begun. 172 is the full 173
    // bytes less one.
    auto cut = [&](std::size_t n) { return read_outcome({example.begin(), example.begin() + static_cast<long>(n)}); };
    EXPECT_EQ(cut(0), marker);
    EXPECT_EQ(cut(100), marker);  // ends after the name "decimals": its value's marker is due
    EXPECT_EQ(cut(95), data);     // ends inside the name "decimals"
    EXPECT_EQ(cut(172), marker);  // the last member's value is due
}

TEST(WalletJson, PublishedExampleAndRoundTrip) {
    std::string text;
    example_wallet().write_json(text);
    // Members appear in declaration order, each amount as type then value, and empty collections
    // as {} or [].
    EXPECT_EQ(text,
              "{\"holdings\":{\"USDC\":{\"type\":\"Unscaled\",\"value\":\"1500\"}},\"tokens_metadata\":{\"USDC\":{"
              "\"name\":\"USD Coin\",\"symbol\":\"USDC\",\"decimals\":6}},\"erc721_tokens\":[],\"actor_name\":"
              "\"alice\",\"mapping_token_ids\":{},\"user_metadata_store\":{}}");

    Wallet with_token = example_wallet();
    // mint_erc721 appends the token. Its liquidity 10^18 is written as two 32-bit limbs, low
    // first, and the default fee growths as 0.0.
    with_token.mint_erc721(example_token());
    text.clear();
    with_token.write_json(text);
    EXPECT_NE(text.find("\"erc721_tokens\":[{\"token_id\":\"7\",\"tick_lower\":-887220,\"tick_upper\":887220,"
                        "\"liquidity\":[2808348672,232830643],\"pool_name\":\"pool_a\","
                        "\"fee_growth_inside_0_last_x128\":0.0,\"fee_growth_inside_1_last_x128\":0.0,"
                        "\"tokens_owed_0\":[],\"tokens_owed_1\":[]}]"),
              std::string::npos)
        << text;

    // Every member survives, a NaN fee growth included (written null, read back as NaN).
    const Wallet rich = rich_wallet();
    text.clear();
    rich.write_json(text);
    EXPECT_NE(text.find("\"fee_growth_inside_0_last_x128\":null"), std::string::npos);
    // The mapping key is the text of a JSON array of id and pool name, escaped once more as an
    // object key.
    EXPECT_NE(text.find("\"mapping_token_ids\":{\"[\\\"7\\\",\\\"pool_a\\\"]\":[\"7_#1\",\"7_#2\"]"), std::string::npos);
    // Reads back the text just written; expect_same lets the NaN fee growth match.
    auto back = Wallet::read_json(text);
    ASSERT_TRUE(back) << back.error().message();
    expect_same(*back, rich);
}

// Each message ends with the line and column where reading stopped.
TEST(WalletJson, ReadingErrorsCarryPositions) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string base =
        "{\"holdings\":{},\"tokens_metadata\":{},\"erc721_tokens\":[],\"actor_name\":\"alice\",\"mapping_token_ids\":{}";
    // JSON accepts the array form too. A seventh element, starting at column 25, is reported as
    // trailing characters rather than as a length error. Five elements fail at the closing
    // bracket, column 21. A mapping key such as "7" is not the text of a pair, so it is refused.
    const Case cases[] = {
        {base + "}", "missing field `user_metadata_store` at line 1 column 99"},
        {"[{},{},[],\"alice\",{},{},1]", "trailing characters at line 1 column 25"},
        {"[{},{},[],\"alice\",{}]", "invalid length 5, expected struct Wallet with 6 elements at line 1 column 21"},
        {"{\"0\":{}}", "missing field `holdings` at line 1 column 8"},  // a member named by digits is unknown
        {"[{\"A\":{\"value\":\"1\",\"type\":\"Scaled\"}},{},[],\"a\",{},{}]",
         "expected Unscaled, found Scaled at line 1 column 35"},
        {"[{\"A\":{\"type\":\"Unscaled\",\"value\":true}},{},[],\"a\",{},{}]",
         "invalid type: boolean `true`, expected a Decimal type representing a fixed-point number at line 1 column 37"},
        {"[{},{},[],\"a\",{\"7\":[]},{}]",
         "invalid value: string \"7\", expected a token id and pool name pair at line 1 column 18"},
    };
    for (const Case& c : cases) {
        auto w = Wallet::read_json(c.text);
        EXPECT_EQ(w ? "accepted" : w.error().message(), c.message) << c.text;
    }
    // A JSON number is a decimal too.
    auto w = Wallet::read_json("[{\"A\":{\"type\":\"Unscaled\",\"value\":12.5}},{},[],\"a\",{},{}]");
    ASSERT_TRUE(w) << w.error().message();
    // A JSON number 12.5 reads to an amount equal by representation to raw("12.5"), so it keeps
    // scale 1.
    EXPECT_EQ(w->holdings.at(sym("A")), raw("12.5"));
}
