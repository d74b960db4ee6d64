/*
 * Checks the validated name types, each refusing bad text with a report whose exact wording is
 * compared here. Most reports come in two forms: message() or text() adds a (found "…") suffix to
 * pattern refusals, and the *_without_found forms omit it. IdentifierOrAddr chooses between the
 * address and identifier rules by the "0x" prefix. Its equality and DetHash ignore an address's
 * letter case, and its hash is rebuilt byte by byte in one test. EthAddr checksums are checked
 * against EIP-55, worked out in the test from keccak256. ValidationReport joins rule messages with
 * their paths.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"
#include "support/keccak.hpp"

using namespace kelvara;
using namespace kelvara::types;

namespace {
// Bare pattern report with no found suffix; tests compare it with message_without_found, or pass
// it through with_found to get the full text.
const std::string kIdentReport = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n";
const std::string kSymbolReport = "[0]: does not match pattern /^[^/]+$/\n";
// An address refusal names the refused text itself, so its message never gets a found suffix and
// is the same in both forms.
std::string bad_address(std::string_view t) {
    return "The address " + std::string(t) + " should be a valid crypto address (^0x[0-9a-fA-F]{40}$)";
}
const std::string kMixed = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";  // a published EIP-55 vector
}  // namespace

TEST(SimulatorTypes, IdentifierAcceptsAndRejects) {
    for (const char* ok : {"_", "a1", "A_b_9", "pool_0"}) {
        auto id = Identifier::create(ok);
        ASSERT_TRUE(id) << ok;
        EXPECT_EQ(id->view(), ok);
    }
    // Each refusal gives exactly one report entry. The bad texts include an empty string, a
    // leading digit, punctuation, a non-ASCII letter and a trailing newline, so the pattern's $
    // does not allow a final newline.
    for (std::string bad : {"", "1a", "a-b", "a.b", "a b", "caf\xc3\xa9", "a\n"}) {
        auto id = Identifier::create(bad);
        ASSERT_FALSE(id) << bad;
        ASSERT_EQ(id.error().entries().size(), 1u);
        EXPECT_EQ(id.error().text(), with_found(kIdentReport, bad)) << bad;
    }
}

TEST(SimulatorTypes, TokenSymbolAllowsAnythingButSlashAndEmpty) {
    // Spaces, newlines and multi-byte UTF-8 are all kept as given. Among the cases tried, only an
    // empty text or a slash is refused by the pattern.
    for (std::string ok : {"ETH", "eth", "a b", "\xe2\x82\xac", "line\nfeed"}) {
        auto s = TokenSymbol::create(ok);
        ASSERT_TRUE(s) << ok;
        EXPECT_EQ(s->view(), ok);
    }
    for (std::string bad : {"", "a/b", "/"}) {
        auto s = TokenSymbol::create(bad);
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().text(), with_found(kSymbolReport, bad));
    }
    // Symbols compare byte for byte, so case matters.
    EXPECT_NE(*TokenSymbol::create("ETH"), *TokenSymbol::create("eth"));
}

// A symbol is a text: bytes that are not UTF-8 are refused with the readers' text, as are pairs
// and records holding them.
TEST(SimulatorTypes, TokenSymbolRefusesInvalidUtf8) {
    struct Case {
        std::string text;
        std::size_t index;
    };
    // The index is the byte offset where the bad sequence starts, not where the fault shows. For
    // "US\xc3" it is 2, because the two ASCII bytes before it are valid.
    const Case cases[] = {{"\xff", 0}, {"US\xc3", 2}, {"a\xed\xa0\x80", 1}, {"\xc0\xaf", 0}, {"ok\xf4\x90\x80\x80", 2}};
    for (const Case& c : cases) {
        auto s = TokenSymbol::create(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().text(), "[0]: invalid utf-8 sequence from index " + std::to_string(c.index) + "\n");
    }
    // The index counts from the start of the failing side, not of the whole pair: the quote's
    // first byte is at index 4 of the text, yet the message reads index 0.
    auto pair = TokenSymbolPair::from_str("ETH/\xff");
    ASSERT_FALSE(pair);
    EXPECT_NE(pair.error().message().find("invalid utf-8 sequence from index 0"), std::string::npos)
        << pair.error().message();
}

TEST(SimulatorTypes, IdentifierOrAddrDecidesByPrefix) {
    struct Case {
        std::string text;
        bool ok;
        bool address;
        std::string message;
    };
    // Only a lower-case "0x" prefix selects the address rule, so "0x" with 39 or 41 digits, a bad
    // digit, or nothing at all gets the address message. "0X…" and "0" fall through to the
    // identifier pattern and fail on their leading digit.
    std::vector<Case> cases{
        {"uniswap_pool", true, false, ""},
        {kMixed, true, true, ""},
        {"0x" + std::string(39, 'a'), false, false, bad_address("0x" + std::string(39, 'a'))},
        {"0x" + std::string(41, 'a'), false, false, bad_address("0x" + std::string(41, 'a'))},
        {"0x" + std::string(39, 'a') + "g", false, false, bad_address("0x" + std::string(39, 'a') + "g")},
        {"0x", false, false, bad_address("0x")},
        {"0X" + std::string(40, 'a'), false, false, kIdentReport},
        {"0", false, false, kIdentReport},
        {"", false, false, kIdentReport},
    };
    for (const auto& c : cases) {
        auto v = IdentifierOrAddr::from_str(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v->is_address(), c.address);
            EXPECT_EQ(v->view(), c.text);  // printed exactly as given
        } else {
            EXPECT_EQ(v.error().message_without_found(), c.message) << c.text;
            // The found suffix is added only to identifier refusals; address messages are already
            // complete.
            EXPECT_EQ(v.error().message(), c.message == kIdentReport ? with_found(c.message, c.text) : c.message) << c.text;
            bool addr_error = c.text.starts_with("0x");
            // The error kind follows the same prefix test used to choose the rule.
            EXPECT_EQ(v.error().kind() == IdentifierOrAddrError::Kind::InvalidAddress, addr_error);
        }
    }
}

// The address is compared and hashed without regard to letter case, yet view() still returns the
// mixed-case text it was read from.
TEST(SimulatorTypes, AddressEqualityAndHashIgnoreCase) {
    auto mixed = *IdentifierOrAddr::from_str(kMixed);
    std::string lower = kMixed;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto low = *IdentifierOrAddr::from_str(lower);
    EXPECT_EQ(mixed, low);
    EXPECT_EQ(DetHash<IdentifierOrAddr>{}(mixed), DetHash<IdentifierOrAddr>{}(low));
    EXPECT_EQ(mixed.view(), kMixed);
    auto ident = *IdentifierOrAddr::from_str("pool");
    EXPECT_FALSE(ident == mixed);
    EXPECT_NE(DetHash<IdentifierOrAddr>{}(ident), DetHash<IdentifierOrAddr>{}(*IdentifierOrAddr::from_str("pool2")));
}

TEST(SimulatorTypes, ProtocolNameHashIsTheHashOfItsFeed) {
    // The hash kept with a protocol name is the finished hash of its feed: the discriminant
    // (address 0, identifier 1), then the identifier's bytes and 0xFF or the 20 address bytes.
    struct Case {
        std::string text;
        bool address;
    };
    const std::vector<Case> cases = {
        {"pool", false}, {"univ3_WETH_USDC_3000", false}, {"x", false}, {kMixed, true}, {"0x" + std::string(40, '0'), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto name = *IdentifierOrAddr::from_str(c.text);
        ASSERT_EQ(name.is_address(), c.address);
        // A fresh hasher per case is fed exactly what the name's hash is expected to consume, so
        // any change to the feed order or tag values breaks this test.
        DetHasher feed;
        if (c.address) {
            feed.write_u8(0);
            const auto bytes = name.address()->to_eth_addr().bytes();
            feed.write(bytes.data(), bytes.size());
        } else {
            feed.write_u8(1);
            feed.write_str(c.text);
        }
        // finish() is called a second time on the same feed at the copy check and must return the
        // same value. The copy must carry the same hash.
        EXPECT_EQ(DetHash<IdentifierOrAddr>{}(name), feed.finish());
        const IdentifierOrAddr copy = name;
        EXPECT_EQ(DetHash<IdentifierOrAddr>{}(copy), feed.finish());
    }
}

TEST(SimulatorTypes, EthAddrChecksumAndForms) {
    // Published EIP-55 vectors: the lower-case text checksums back to the mixed-case one.
    for (std::string v : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                          "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
        // is_address_text yields something dereferenceable only for valid address text; all four
        // vectors are valid, so it is dereferenced unchecked.
        auto addr = is_address_text(v)->to_eth_addr();
        EXPECT_EQ(addr.checksummed(), v);
        std::string lower = v;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(addr.lower_hex(), lower);
        EXPECT_EQ(*EthAddr::from_hex(lower), addr);
    }
    auto addr = is_address_text(kMixed)->to_eth_addr();
    // The abbreviated form keeps "0x" and the first four and last four checksummed digits, joined
    // by a single U+2026 character.
    EXPECT_EQ(addr.abbreviated(), std::string("0x5aAe") + "\u2026" + "eAed");
    // Debug output uses the lower-case form, not the checksummed one.
    EXPECT_EQ(Asset{addr}.debug(), "Asset { address: 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed }");
}

TEST(SimulatorTypes, EthAddrChecksumsStayRightWhenKept) {
    // Checksummed texts are kept per thread for the addresses named last. Many addresses sharing
    // and not sharing their kept slots (the same or different last bytes), asked for in a mixed
    // order, each against EIP-55 worked out here from the hash of its lower-case digits.
    const auto eip55 = [](const EthAddr& a) {
        // EIP-55 hashes the 40 lower-case ASCII digits without "0x". Digit i is upper-cased when
        // nibble i of the hash is 8 or more: the high nibble of byte i/2 for even i, the low
        // nibble for odd i. Decimal digits are unchanged by toupper.
        const std::string lower = a.lower_hex().substr(2);
        const auto hash = kelvara::keccak256(lower);
        std::string out = "0x";
        for (std::size_t i = 0; i < lower.size(); ++i) {
            const int nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 15;
            out += nibble >= 8 ? static_cast<char>(std::toupper(static_cast<unsigned char>(lower[i]))) : lower[i];
        }
        return out;
    };
    std::vector<EthAddr> addresses;
    for (int k = 0; k < 48; ++k) {
        EthAddr::Bytes b{};
        // A spread of byte values per address. For k = 0, 3, …, 45 (16 of the 48), the last two
        // bytes are then set equal, so those addresses share their final bytes.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((k * 37 + i * 101 + k * i) & 0xff);
        if (k % 3 == 0) {  // the last bytes of address 0: the same slot
            b[18] = 0x5a;
            b[19] = 0xed;
        }
        addresses.emplace_back(b);
    }
    addresses.push_back(*EthAddr::from_hex("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
    // A linear congruential sequence gives a fixed, repeatable order. The shift drops the low
    // bits, which cycle quickly under a power-of-two modulus, before picking one of the 49
    // addresses. ASSERT stops at the first mismatch and prints q.
    std::uint32_t r = 7;
    for (int q = 0; q < 3000; ++q) {
        r = r * 1103515245u + 12345u;
        const EthAddr& a = addresses[(r >> 8) % addresses.size()];
        ASSERT_EQ(a.checksummed(), eip55(a)) << q;
    }
    // The address added last must checksum to its published mixed-case text.
    EXPECT_EQ(addresses.back().checksummed(), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
}

TEST(SimulatorTypes, TokenSymbolPairParsing) {
    struct Case {
        std::string text;
        std::string result;  // printed pair, or the error message
        bool ok;
    };
    // Comparison is case-sensitive, so "eth/ETH" is accepted. An empty text gives a message that
    // starts with the empty text, hence the leading space. In "ETH/USDC/DAI" one side still holds
    // a slash and fails the symbol pattern.
    std::vector<Case> cases{
        {"ETH/USDC", "ETH/USDC", true},
        {"eth/ETH", "eth/ETH", true},
        {"ETH/ETH", "Tokens in token pair ETH/ETH cannot be the same", false},
        {"ETHUSDC", "ETHUSDC is not a valid token pair", false},
        {"", " is not a valid token pair", false},
        {"/USDC", kSymbolReport, false},
        {"ETH/", kSymbolReport, false},
        {"ETH/USDC/DAI", kSymbolReport, false},
    };
    for (const auto& c : cases) {
        auto p = TokenSymbolPair::from_str(c.text);
        ASSERT_EQ(p.has_value(), c.ok) << c.text;
        EXPECT_EQ(c.ok ? p->str() : p.error().message_without_found(), c.result) << c.text;
        // The found suffix quotes the whole pair text, not just the failing side, as the "ETH/"
        // case below confirms.
        if (!c.ok && c.result == kSymbolReport) EXPECT_EQ(p.error().message(), with_found(c.result, c.text));
    }
    auto p = *TokenSymbolPair::from_str("ETH/USDC");
    EXPECT_EQ(p.base.view(), "ETH");
    EXPECT_EQ(p.quote.view(), "USDC");
    // Order is significant: swapping base and quote gives a different pair.
    EXPECT_NE(p, *TokenSymbolPair::from_str("USDC/ETH"));
}

TEST(SimulatorTypes, PatternRefusalsShowTheRefusedText) {
    // The pattern rule's message followed by (found "…") in the one message every caller gets; a rule
    // naming what it refused (an index, an address's own text, a pair's form) is left as it is. The
    // bare form is there by name only.
    const std::string id_bare = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n";
    const std::string id_found = "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"9x\")\n";
    EXPECT_EQ(Identifier::create("9x").error().text(), id_found);
    EXPECT_EQ(Identifier::create("9x").error().text_without_found(), id_bare);
    EXPECT_EQ(IdentifierOrAddr::from_str("9x").error().message(), id_found);
    EXPECT_EQ(IdentifierOrAddr::from_str("9x").error().message_without_found(), id_bare);
    EXPECT_EQ(IdentifierOrAddr::from_str("0x12").error().message(), bad_address("0x12"));
    // A NUL byte has its own rule, whose message gives the index and gets no found suffix.
    EXPECT_EQ(TokenSymbol::create(std::string("U\0S", 3)).error().text(), "[0]: a NUL character at index 1\n");
    EXPECT_EQ(TokenSymbolPair::from_str("ETH/").error().message(),
              "[0]: does not match pattern /^[^/]+$/ (found \"ETH/\")\n");
    EXPECT_EQ(TokenSymbolPair::from_str("ETH/").error().message_without_found(), "[0]: does not match pattern /^[^/]+$/\n");
    for (const char* text : {"ETHUSDC", "ETH/ETH"}) {
        // Shape and same-token refusals already name the text, so both message forms match and
        // neither contains "(found".
        auto refused = TokenSymbolPair::from_str(text).error();
        EXPECT_EQ(refused.message_without_found(), refused.message()) << text;
        EXPECT_EQ(refused.message().find("(found"), std::string::npos) << text;
    }
    // The report's entries keep the rule's own message.
    EXPECT_EQ(Identifier::create("9x").error().entries().at(0).message, "does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/");
    // is_pattern_refusal tells pattern reports, which take the suffix, from messages such as the
    // address one.
    EXPECT_TRUE(is_pattern_refusal(kSymbolReport));
    EXPECT_FALSE(is_pattern_refusal(bad_address("0x12")));
}

TEST(SimulatorTypes, ValidationRulesAppendWithPaths) {
    ValidationReport report;
    // A pair built without the parser can hold invalid sides; the rule checks both patterns.
    auto id = *IdentifierOrAddr::from_str("pool");
    // A valid name adds nothing to the report, whatever path it is given.
    id.validate({std::string("pools"), std::size_t{2}, std::string("pool_name")}, report);
    EXPECT_TRUE(report.empty());
    Identifier::validate_text("9lives", {}, report);
    TokenSymbol::validate_text("a/b", {std::string("quote")}, report);
    // EthAddress reports a plain pattern refusal here, not the longer address message that
    // IdentifierOrAddr gives.
    EthAddress::validate_text("0xzz", {std::string("pools"), std::size_t{2}, std::string("address")}, report);
    EXPECT_EQ(report.text(),
              "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/\n"
              "quote[0]: does not match pattern /^[^/]+$/\n"
              "pools[2].address[0]: does not match pattern /^0x[0-9a-fA-F]{40}$/\n");
    ValidationReport bare;
    bare.add({}, "message alone");
    EXPECT_EQ(bare.text(), "message alone\n");
}

TEST(SimulatorTypes, DebugForms) {
    // The debug form shows the identifier wrapping a SharedText holding the quoted text.
    EXPECT_EQ(Identifier::known("abc").debug(), "Identifier(SharedText(\"abc\"))");
    EXPECT_EQ(BlockNumber{5}, BlockNumber{5});
}
