// Wallets assembled from the parts Python hands over, holdings snapshots, and the saved form of
// plain token metadata.
#include <gtest/gtest.h>

#include "simulator/wallet/wallet_parts.hpp"
#include "wallet_test_util.hpp"

namespace {

using namespace wallet_test;
using kelvara::sim::LPTokenUniv3;
using kelvara::sim::PyTokenMetadata;
using kelvara::sim::Wallet;
using kelvara::sim::WalletPartsError;
using kelvara::sim::WalletSnapshot;

using Holdings = std::vector<std::pair<std::string, UnscaledAmount>>;
using Metadata = std::vector<std::pair<std::string, PyTokenMetadata>>;

// Two hex digits per byte; an odd final character is ignored.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

TEST(WalletParts, KeepsRawAmounts) {
    // Holdings and metadata come as symbol-keyed pairs and the actor as plain text, each checked
    // while the wallet is built.
    auto w = kelvara::sim::wallet_from_parts({{"ETH", raw("5")}, {"USDC", raw("1.50")}},
                                             {{"ETH", {"Ether", "ETH", 18}}, {"USDC", {"USD Coin", "USDC", 6}}},
                                             {LPTokenUniv3{}}, "alice");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->get_balance_of(sym("ETH")), raw("5"));  // raw units: the decimals are not applied
    EXPECT_EQ(w->get_balance_of(sym("USDC")), raw("1.50"));
    EXPECT_EQ(w->tokens_metadata.at(sym("USDC")).name, kelvara::SharedText("USD Coin"));
    EXPECT_EQ(w->erc721_tokens.size(), 1u);
    EXPECT_EQ(w->actor_name, id("alice"));
    EXPECT_TRUE(w->mapping_token_ids.empty());
}

TEST(WalletParts, ReportsTheFirstBadPartInOrder) {
    struct Case {
        Holdings holdings;
        Metadata metadata;
        std::string actor;
        WalletPartsError::Kind kind;
        std::string text;
    };
    // Checks stop at the first failure in this order: metadata keys, metadata symbols, holding
    // symbols, the actor name, then for each holding its metadata before its amount. So X/Y is
    // reported before A/B, and A/B before the bad actor 1a. X at -1 with no metadata reports the
    // missing metadata.
    const Case cases[] = {
        {{{"A/B", raw("1")}}, {{"X/Y", {"x", "X", 1}}}, "1a", WalletPartsError::Kind::TokenSymbol, "X/Y"},
        {{{"A/B", raw("1")}}, {{"X", {"x", "S/T", 1}}}, "1a", WalletPartsError::Kind::TokenSymbol, "S/T"},
        {{{"A/B", raw("1")}}, {}, "1a", WalletPartsError::Kind::TokenSymbol, "A/B"},
        {{}, {}, "1a", WalletPartsError::Kind::Identifier, "1a"},
        {{{"X", raw("-1")}}, {{"X", {"x", "X", 1}}}, "a", WalletPartsError::Kind::Wallet,
         "Invalid amount: -1(unscaled) X for actor a: negative amounts are refused"},
        {{{"X", UnscaledAmount::nan()}}, {{"X", {"x", "X", 1}}}, "a", WalletPartsError::Kind::Wallet,
         "Invalid amount: NaN(unscaled) X for actor a: NaN amounts are refused"},
        // a holding needs its token's metadata, as in the engine's wallet build: checked before its amount
        {{{"ETH", raw("5")}, {"BTC", raw("7")}}, {{"ETH", {"Ether", "ETH", 18}}}, "alice",
         WalletPartsError::Kind::Wallet, "Missing token metadata for BTC in the initial holdings of actor alice"},
        {{{"X", raw("-1")}}, {}, "a", WalletPartsError::Kind::Wallet,
         "Missing token metadata for X in the initial holdings of actor a"},
    };
    for (const Case& c : cases) {
        auto w = kelvara::sim::wallet_from_parts(c.holdings, c.metadata, {}, c.actor);
        ASSERT_FALSE(w) << c.text;
        EXPECT_EQ(w.error().kind, c.kind) << c.text;
        // For symbol and identifier errors the text is the offending input; for wallet errors it
        // is the full message.
        EXPECT_EQ(w.error().text, c.text);
    }
}

TEST(WalletParts, SnapshotAndRestore) {
    auto w = kelvara::sim::wallet_from_parts({{"ETH", raw("5")}, {"USDC", raw("7.00")}},
                                             {{"ETH", {"Ether", "ETH", 18}}, {"USDC", {"USD Coin", "USDC", 6}}}, {},
                                             "alice");
    ASSERT_TRUE(w);
    // The snapshot holds whole numbers, so 7.00 is stored as 7.
    auto snapshot = kelvara::sim::snapshot_wallet(*w);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->holdings.size(), 2u);
    EXPECT_EQ(snapshot->tokens_metadata.size(), 2u);
    // Changes made after the snapshot, which restoring must undo.
    ASSERT_TRUE(w->transfer_to(sym("ETH"), raw("3")));
    ASSERT_TRUE(w->transfer_to(sym("NEW"), raw("1")));
    w->drop_token(sym("USDC"));
    // Copied after the changes, to show that restoring leaves metadata as it is.
    const auto metadata = w->tokens_metadata;
    // Holdings are replaced wholesale: NEW disappears, USDC returns and ETH goes back to 5.
    ASSERT_TRUE(kelvara::sim::restore_holdings(*w, *snapshot));
    EXPECT_EQ(w->holdings.size(), 2u);
    EXPECT_EQ(w->get_balance_of(sym("ETH")), raw("5"));
    EXPECT_EQ(w->get_balance_of(sym("USDC")), raw("7"));  // whole amounts of scale 0
    EXPECT_EQ(w->tokens_metadata, metadata);

    // A bad symbol is reported by its text, and the wallet is unchanged, so nothing is written
    // before every symbol has passed.
    WalletSnapshot bad{{{"A/B", 1}}, {}};
    const Wallet before = *w;
    EXPECT_EQ(kelvara::sim::restore_holdings(*w, bad).error(), "A/B");
    EXPECT_EQ(*w, before);

    using Kind = kelvara::decimal::U128ConversionError::Kind;
    const std::pair<const char*, Kind> failing[] = {
        {"NaN", Kind::NaN}, {"-1", Kind::Negative}, {"1.5", Kind::NonInteger}};
    for (const auto& [amount, kind] : failing) {
        // Snapshotting converts each amount to u128, so NaN, negative and fractional holdings fail
        // with the matching kind.
        w->holdings.insert_or_assign(sym("ETH"), raw(amount));
        auto s = kelvara::sim::snapshot_wallet(*w);
        ASSERT_FALSE(s) << amount;
        EXPECT_EQ(s.error().kind(), kind) << amount;
    }
}

TEST(WalletParts, AmountText) {
    EXPECT_EQ(*kelvara::sim::amount_from_text("-12.5"), raw("-12.5"));
    // Exponent notation is accepted; "nan" is refused here, unlike in the MessagePack reader.
    EXPECT_EQ(*kelvara::sim::amount_from_text("1e-07"), raw("0.0000001"));
    EXPECT_EQ(kelvara::sim::amount_from_text("nan").error().message(), "Invalid decimal: unknown character");
    EXPECT_FALSE(kelvara::sim::amount_from_text("abc"));
}

TEST(PyTokenMetadataMsgPack, BytesAndErrors) {
    // Written positionally as name, symbol, decimals; 200 fits the u8.
    const PyTokenMetadata m{"abc", "A", 200};
    EXPECT_EQ(m.to_msgpack(), hex("93a3616263a141ccc8"));
    EXPECT_EQ(*PyTokenMetadata::read_msgpack(hex("93a3616263a141ccc8c0")), m);  // trailing bytes ignored
    EXPECT_EQ(*PyTokenMetadata::read_msgpack(hex("83a673796d626f6ca141a46e616d65a3616263a8646563696d616c73ccc8")),
              m);  // map form, any key order
    // Too few and too many elements give different messages, as for wallets; 256 is one past u8.
    const std::pair<const char*, const char*> errors[] = {
        {"", "IO error while reading marker: failed to fill whole buffer"},
        {"92a141a142", "invalid length 2, expected struct PyTokenMetadata with 3 elements"},
        {"94a141a14201c0", "array had incorrect length, expected 3"},
        {"93a141a142cd0100", "invalid value: integer `256`, expected u8"},
    };
    for (const auto& [bytes, message] : errors) {
        auto r = PyTokenMetadata::read_msgpack(hex(bytes));
        ASSERT_FALSE(r) << bytes;
        EXPECT_EQ(r.error().message(), message) << bytes;
    }
}

}  // namespace
