// Address book: the generators' published vectors, actor addresses, collisions, the address text,
// the written form, and recorded changes with undo.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "revertible/journal.hpp"
#include "simulator/address_book/address_book.hpp"
#include "simulator/address_book/xoshiro.hpp"
#include "support/log.hpp"

using namespace kelvara::sim;
using kelvara::types::Identifier;
using kelvara::types::TokenSymbol;

namespace {

// Wraps the text as a known Identifier.
Identifier id(std::string_view s) { return Identifier::known(s); }

// Each wallet carries USDC metadata with 6 decimals. A USDC holding is added only when usdc is
// nonzero, so wallet_of("dave") holds nothing.
Wallet wallet_of(std::string_view actor, std::uint64_t usdc = 0) {
    Wallet w(id(actor));
    w.tokens_metadata.insert_or_assign(TokenSymbol::known("USDC"),
                                       TokenMetadata{kelvara::SharedText("USD Coin"), TokenSymbol::known("USDC"), 6});
    if (usdc) w.holdings.insert_or_assign(TokenSymbol::known("USDC"), UnscaledAmount::from_u64(usdc));
    return w;
}

// Lines stay stored in a function-local static so that capture, a plain function, can serve as the
// log sink. The list is never cleared.
std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
}

void capture(std::string_view line) { lines().emplace_back(line); }

}  // namespace

TEST(AddressBookRandom, PublishedVectors) {
    // SplitMix64 from 0, as published with the generator.
    SplitMix64 sm(0);
    const std::uint64_t splitmix[] = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
                                      0xf88bb8a8724c81ecULL};
    // Compares the first four outputs of a SplitMix64 seeded with 0 against the listed values.
    for (std::uint64_t expected : splitmix) EXPECT_EQ(sm.next(), expected);

    // xoshiro256++ from the state {1, 2, 3, 4} (reference implementation's outputs).
    Xoshiro256PlusPlus x({1, 2, 3, 4});
    const std::uint64_t outputs[] = {41943041ULL,
                                     58720359ULL,
                                     3588806011781223ULL,
                                     3591011842654386ULL,
                                     9228616714210784205ULL,
                                     9973669472204895162ULL,
                                     14011001112246962877ULL,
                                     12406186145184390807ULL,
                                     15849039046786891736ULL,
                                     10450023813501588000ULL};
    for (std::uint64_t expected : outputs) EXPECT_EQ(x.next(), expected);

    // The 32-byte seed is read as four little-endian words; all zeros takes SplitMix64 from 0.
    std::array<std::uint8_t, 32> seed{};
    // Bytes 0, 8, 16 and 24 are the low bytes of the four words, so the state reads {1, 2, 3, 4}.
    seed[0] = 1;
    seed[8] = 2;
    seed[16] = 3;
    seed[24] = 4;
    EXPECT_EQ(Xoshiro256PlusPlus::from_seed(seed).state(), (Xoshiro256PlusPlus::State{1, 2, 3, 4}));
    const std::array<std::uint8_t, 32> zeros{};
    // An all-zero seed is expanded instead: the state becomes the four SplitMix64 outputs checked
    // above.
    EXPECT_EQ(Xoshiro256PlusPlus::from_seed(zeros).state(),
              (Xoshiro256PlusPlus::State{splitmix[0], splitmix[1], splitmix[2], splitmix[3]}));
}

TEST(AddressBookAddresses, DerivedFromTheName) {
    EXPECT_EQ(address_from_text("alice").lower_hex(), "0x1b1b569bc799682257848a97973a27ab021a4ca1");
    EXPECT_EQ(address_from_text("").lower_hex(), "0x613d918ceb77c7e6a058323d439fe7ffd3127d79");
    // Names are zero-padded before the address is derived, so five NUL bytes give the same address
    // as the empty name.
    EXPECT_EQ(address_from_text(std::string(5, '\0')), address_from_text(""));  // zero padding
    const std::string name32(32, 'n');
    // Only the first 32 bytes count, so any suffix after them is ignored. The collision test
    // relies on this.
    EXPECT_EQ(address_from_text(name32), address_from_text(name32 + "suffix"));
    // Dropping the first byte shifts every byte of the name, which gives a different address.
    EXPECT_NE(address_from_text(name32), address_from_text(name32.substr(1)));
}

TEST(AddressBookAddresses, ChecksummedText) {
    // EIP-55's published examples.
    for (const char* text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                             "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
        // Each example must parse and write back to exactly the same mixed-case text.
        auto addr = engine_from_str(text);
        ASSERT_TRUE(addr) << text;
        EXPECT_EQ(addr->checksummed(), text);
    }
}

TEST(AddressBookAddresses, EngineFromStr) {
    const std::string digits = "1b1b569bc799682257848a97973a27ab021a4ca1";
    struct Case {
        std::string text;
        bool ok;
    };
    // Accepted forms are 40 hex digits, with or without a lower-case "0x". Rejected: an upper-case
    // "0X", 39 or 41 digits, a non-hex digit, empty text, or leading space.
    const Case cases[] = {
        {"0x" + digits, true},
        {digits, true},
        {"0x1B1B569BC799682257848A97973A27AB021A4CA1", true},  // the case is not checked
        {"0X" + digits, false},
        {"0x" + digits.substr(1), false},
        {"0x" + digits + "1", false},
        {"0x" + digits.substr(1) + "g", false},
        {"", false},
        {" 0x" + digits, false},
    };
    for (const Case& c : cases) {
        auto r = engine_from_str(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(*r, address_from_text("alice"));
        } else {
            // Every rejection gives the same message.
            EXPECT_EQ(r.error().message(), "field `0` parse failed.");
        }
    }
}

TEST(AddressBookWallets, CreateFindInsert) {
    // Routes info events of the address book to capture, so the create events below can be
    // compared as text.
    ASSERT_TRUE(kelvara::log::activate_with_sink(kelvara::log::Filter::parse("simulator::address_book=info"), &capture));
    AddressBook book;
    auto first = book.create_wallet(id("alice"), wallet_of("alice", 1));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, address_from_text("alice"));
    // Creating the wallet of an existing actor again keeps its address and replaces its wallet.
    auto again = book.create_wallet(id("alice"), wallet_of("alice", 2));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // The second create added neither a second actor entry nor a second wallet.
    EXPECT_EQ(book.actor_addrs.size(), 1u);
    EXPECT_EQ(book.wallets.size(), 1u);
    // The balance is 2, from the replacing wallet, not 1 from the first.
    EXPECT_EQ(book.get_wallet(*first)->get_balance_of(TokenSymbol::known("USDC")), UnscaledAmount::from_u64(2));
    EXPECT_EQ(book.actor_address(id("alice")), first);
    EXPECT_EQ(book.actor_address(id("bob")), std::nullopt);
    EXPECT_EQ(book.get_wallet(address_from_text("bob")), nullptr);

    // The event prints the checksummed address; the written form uses lower case.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           " INFO simulator::address_book: create wallet: actor: alice address: " + first->checksummed(),
                           " INFO simulator::address_book: create wallet: actor: alice address: " + first->checksummed(),
                       }));
    // For this address the two texts differ, so the log check above really tests the checksummed
    // form.
    EXPECT_NE(first->checksummed(), first->lower_hex());

    // Wallets can be stored at any address; the previous one is handed back.
    const EthAddr elsewhere = address_from_text("pool");
    // An empty slot hands back nullopt.
    EXPECT_EQ(book.insert_wallet(elsewhere, wallet_of("carol", 5)), std::nullopt);
    auto previous = book.insert_wallet(elsewhere, wallet_of("dave"));
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->actor_name, id("carol"));
    EXPECT_EQ(book.get_wallet(elsewhere)->actor_name, id("dave"));
}

TEST(AddressBookWallets, NamesSharingAnAddressDoNotReplaceWallets) {
    // Exactly 32 bytes, so the "_first" and "_second" names derive one address.
    const std::string prefix = "a_name_of_exactly_thirty_two_byt";
    ASSERT_EQ(prefix.size(), 32u);
    AddressBook book;
    auto first = book.create_wallet(id(prefix + "_first"), wallet_of("first", 7));
    ASSERT_TRUE(first);
    auto second = book.create_wallet(id(prefix + "_second"), wallet_of("second", 9));
    // The second name's address is taken by another actor, so creating its wallet is refused.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Cannot create the wallet of actor " + prefix +
                                            "_second: its address " + first->checksummed() +
                                            " already belongs to actor " + prefix + "_first");
    // The error also carries the contested address.
    EXPECT_EQ(second.error().address_taken().address, *first);
    // Nothing changed: the first actor keeps its wallet and the second name is not recorded.
    EXPECT_EQ(book.get_wallet(*first)->actor_name, id("first"));
    EXPECT_EQ(book.actor_addrs.size(), 1u);
    EXPECT_EQ(book.actor_address(id(prefix + "_second")), std::nullopt);

    // A wallet stored at an actor's address without the actor is that actor's to replace.
    const EthAddr erins = address_from_text("erin");
    // The wallet is stored at erin's address before any actor named erin exists.
    EXPECT_EQ(book.insert_wallet(erins, wallet_of("stored", 3)), std::nullopt);
    auto erin = book.create_wallet(id("erin"), wallet_of("erin", 4));
    ASSERT_TRUE(erin);
    EXPECT_EQ(*erin, erins);
    EXPECT_EQ(book.get_wallet(erins)->actor_name, id("erin"));
    EXPECT_EQ(book.actor_address(id("erin")), erins);
}

TEST(AddressBookJson, WrittenFormAndReading) {
    AddressBook book;
    ASSERT_TRUE(book.create_wallet(id("alice"), wallet_of("alice", 1500)));
    std::string text;
    // Actor addresses come first, then wallets keyed by lower-case address. Amounts are written as
    // a type tag with their value as a string.
    book.write_json(text);
    const std::string alice = "0x1b1b569bc799682257848a97973a27ab021a4ca1";
    EXPECT_EQ(text, "{\"actor_addrs\":{\"alice\":\"" + alice + "\"},\"wallets\":{\"" + alice +
                        "\":{\"holdings\":{\"USDC\":{\"type\":\"Unscaled\",\"value\":\"1500\"}},\"tokens_metadata\":{"
                        "\"USDC\":{\"name\":\"USD Coin\",\"symbol\":\"USDC\",\"decimals\":6}},\"erc721_tokens\":[],"
                        "\"actor_name\":\"alice\",\"mapping_token_ids\":{},\"user_metadata_store\":{}}}}");
    auto back = AddressBook::read_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, book);

    struct Case {
        std::string text;
        std::string outcome;
    };
    // An unknown member is ignored, and two values in an array are the positional form. Errors
    // report the line and column where reading stopped.
    const Case cases[] = {
        {"{\"wallets\":{},\"actor_addrs\":{},\"x\":1}", "accepted"},
        {"[{},{}]", "accepted"},
        {"{\"actor_addrs\":{}}", "missing field `wallets` at line 1 column 18"},
        {"{\"wallets\":{},\"wallets\":{}}", "duplicate field `wallets` at line 1 column 23"},
        {"[{}]", "invalid length 1, expected struct AddressBook with 2 elements at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto r = AddressBook::read_json(c.text);
        EXPECT_EQ(r ? "accepted" : r.error().message(), c.outcome) << c.text;
    }
}

TEST(AddressBookRecorded, WalletChangesUndoThroughTheBook) {
    using kelvara::revertible::Journal;
    using kelvara::revertible::Revertible;

    AddressBook book;
    const EthAddr alice = *book.create_wallet(id("alice"), wallet_of("alice", 3));
    const AddressBook before = book;
    Journal journal;
    {
        // Changes made through the handle are applied to book and recorded into the journal.
        Revertible<AddressBook> handle(book, journal.recorder());
        auto wallet = handle.wallets().get_mut(alice);
        ASSERT_TRUE(wallet);
        // Deposits 4 DAI, a token alice did not hold.
        ASSERT_TRUE(wallet_deposit_recorded(*wallet, TokenSymbol::known("DAI"), UnscaledAmount::from_u64(4)));
        // Sets alice's USDC to 1, replacing her 3.
        ASSERT_TRUE(wallet_set_value_recorded(*wallet, TokenSymbol::known("USDC"), UnscaledAmount::from_u64(1)));
        handle.wallets().insert(address_from_text("bob"), wallet_of("bob"));
    }
    // After the handle is gone, the book still holds the changes.
    EXPECT_EQ(book.get_wallet(alice)->get_balance_of(TokenSymbol::known("DAI")), UnscaledAmount::from_u64(4));
    // Undoing removes DAI and bob's wallet and restores USDC to 3, so the book equals the copy
    // taken before.
    kelvara::revertible::undo_journal(book, journal);
    EXPECT_EQ(book, before);
}
