// The market-data scalar texts: RFC 3339 instants (written and read), the chain name, chain points
// and the input/output error.
#include <gtest/gtest.h>

#include "market_data/rows/scalars.hpp"

using namespace kelvara::market_data::rows;
using kelvara::instant::Instant;

namespace {
// 2024-01-02T03:04:05Z
constexpr std::int64_t kJan2 = 1704164645;
}  // namespace

// Each case is written with to_rfc3339 and read back with parse_rfc3339. The fraction is cut to
// the fewest of 3, 6 or 9 digits that hold it. For example, 5'000'000 ns gives ".005", 1'500 ns
// needs nine digits (".000001500"), 500'000'000 ns stays ".500", and a zero fraction is left out.
// Years past four digits get a leading '+' and years below zero a '-'.
TEST(MarketScalars, TimestampTexts) {
    const struct {
        Instant t;
        const char* text;
    } cases[] = {
        {Instant::from_unix(kJan2), "2024-01-02T03:04:05Z"},
        {Instant::from_unix(kJan2, 5'000'000), "2024-01-02T03:04:05.005Z"},
        {Instant::from_unix(kJan2, 5'000), "2024-01-02T03:04:05.000005Z"},
        {Instant::from_unix(kJan2, 5), "2024-01-02T03:04:05.000000005Z"},
        {Instant::from_unix(kJan2, 500'000'000), "2024-01-02T03:04:05.500Z"},
        {Instant::from_unix(kJan2, 123'456'000), "2024-01-02T03:04:05.123456Z"},
        {Instant::from_unix(kJan2, 1'500), "2024-01-02T03:04:05.000001500Z"},
        {Instant::from_unix(0), "1970-01-01T00:00:00Z"},
        {Instant::from_unix(253402300800), "+10000-01-01T00:00:00Z"},
        {Instant::from_unix(-62167219200 - 86400), "-0001-12-31T00:00:00Z"},
    };
    for (const auto& c : cases) {
        // Writing must give exactly the canonical text of the case.
        EXPECT_EQ(to_rfc3339(c.t), c.text);
        auto back = parse_rfc3339(c.text);
        // ASSERT stops this test on a failed read, so the dereference below never sees an error.
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        // Reading the canonical text must return the same instant, nanoseconds included.
        EXPECT_EQ(*back, c.t) << c.text;
    }
    // fmt_timestamp wraps the same RFC 3339 text in "Timestamp(...)".
    EXPECT_EQ(fmt_timestamp(Instant::from_unix(0)), "Timestamp(1970-01-01T00:00:00Z)");
}

// The reader accepts more than it writes: a space or a lower-case 't' between date and time, a
// lower-case 'z', "UTC" in either case with or without a space before it, offsets without a colon
// or with spaces, and trailing blanks. An offset moves the local time back to UTC, so "+02:00"
// gives kJan2 - 7200 and "-0130" gives kJan2 + 5400. In the case with escaped bytes before
// "01:00", the expected kJan2 + 3600 shows those bytes act as a negative sign. Fraction digits
// past the ninth are dropped, not rounded.
TEST(MarketScalars, TimestampReading) {
    const Instant utc = Instant::from_unix(kJan2);
    const struct {
        const char* text;
        // Holds either the instant a good text must yield or the exact error message a bad one
        // must produce.
        std::variant<Instant, const char*> expected;
    } cases[] = {
        {"2024-01-02 03:04:05+02:00", Instant::from_unix(kJan2 - 7200)},
        {"2024-01-02T03:04:05.5z", Instant::from_unix(kJan2, 500'000'000)},
        {"2024-01-02t03:04:05 UTC", utc},
        {"2024-01-02T03:04:05utc", utc},
        {"2024-01-02T03:04:05-0130", Instant::from_unix(kJan2 + 5400)},
        {"2024-01-02T03:04:05 +01 30", Instant::from_unix(kJan2 - 5400)},
        {"2024-01-02T03:04:05\xE2\x88\x92" "01:00", Instant::from_unix(kJan2 + 3600)},
        {"2024-01-02T03:04:05.1234567891Z", Instant::from_unix(kJan2, 123'456'789)},
        {"2024-01-02T03:04:05Z  ", utc},
        {"2024-01-02T03:04:05", "premature end of input"},
        {"2024-01-02T03:04:05+02", "premature end of input"},
        {"2024-01-02T03:04:05+02:60", "input is out of range"},
        {"2024-01-02T03:04:05+24:00", "input is out of range"},
        {"x2024-01-02T03:04:05Z", "input contains invalid characters"},
        {"2024-01-02X03:04:05Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05Zx", "trailing input"},
        {"2024-13-02T03:04:05Z", "input is out of range"},
        {"2023-02-29T03:04:05Z", "input is out of range"},
        {"2024-01-02T24:00:00Z", "input is out of range"},
        {"2024-01-02T03:04:60Z", "input is out of range"},
        {"", "premature end of input"},
        {"2024-01", "premature end of input"},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        // The alternative held by the variant decides whether the case expects success or a given
        // failure.
        if (const auto* t = std::get_if<Instant>(&c.expected)) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *t) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // Error texts are compared whole. A missing offset or a cut-off text gives "premature
            // end of input", a bad field value gives "input is out of range", a stray character
            // gives "invalid characters", and text after a complete instant gives "trailing
            // input".
            EXPECT_EQ(r.error(), std::get<const char*>(c.expected)) << c.text;
        }
    }
}

// Chain names are matched exactly: no case folding and no trimming of blanks, and the empty text
// is refused too. The error quotes the input as given.
TEST(MarketScalars, BlockchainIdAndChainPoints) {
    EXPECT_EQ(to_text(BlockchainId::Ethereum), "Ethereum");
    EXPECT_TRUE(blockchain_id_from_str("Ethereum"));
    for (const char* text : {"ethereum", "ETHEREUM", " Ethereum", "Ethereum ", ""}) {
        auto r = blockchain_id_from_str(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), std::string("Cannot convert string '") + text + "' into Blockchain id");
    }
    EXPECT_EQ(to_text(kelvara::types::BlockNumberOrTimestamp{std::uint64_t{0}}), "BlockNumber(0)");
    // The largest u64 block number is written in full decimal, with no sign or overflow.
    EXPECT_EQ(to_text(kelvara::types::BlockNumberOrTimestamp{UINT64_MAX}), "BlockNumber(18446744073709551615)");
    // A timestamp point uses the same RFC 3339 form as fmt_timestamp.
    EXPECT_EQ(to_text(kelvara::types::BlockNumberOrTimestamp{Instant::from_unix(kJan2)}),
              "Timestamp(2024-01-02T03:04:05Z)");
}

// message() gives a prefixed human text. debug() gives a variant name with a quoted, escaped
// payload.
TEST(MarketScalars, IoErrorTexts) {
    EXPECT_EQ(TarvixIoError::schema("x").message(), "Schema error: x");
    EXPECT_EQ(TarvixIoError::schema("a \"b\"").debug(), "Schema(\"a \\\"b\\\"\")");
    EXPECT_EQ(TarvixIoError::from_hex("Odd number of digits").message(), "Hex error: Odd number of digits");
    // For the from_hex kind, debug() maps known message texts to structured variants. "Odd number
    // of digits" becomes OddLength, and the invalid-character text becomes InvalidHexCharacter
    // with the character and index taken out of the message.
    EXPECT_EQ(TarvixIoError::from_hex("Odd number of digits").debug(), "FromHexError(OddLength)");
    EXPECT_EQ(TarvixIoError::from_hex("Invalid character 'g' at position 5").debug(),
              "FromHexError(InvalidHexCharacter { c: 'g', index: 5 })");
    EXPECT_EQ(TarvixIoError::conversion("too big").message(), "Conversion error: too big");
    EXPECT_EQ(TarvixIoError::conversion("too big").debug(), "Conversion(\"too big\")");
    EXPECT_EQ(TarvixIoError::parquet("bad file").message(), "Parquet error: bad file");
}
