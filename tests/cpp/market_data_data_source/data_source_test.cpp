// The data-source document: accepted forms, refused forms with their reasons, the report's layout,
// the API key kept out of every text, and the timeout settings.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "market_data/data_source/data_source.hpp"

using namespace kelvara::market_data::data_source;

namespace {

// One accepted document with the gRPC and eth-RPC endpoints it must produce; nullopt means that
// table is absent.
struct Accepted {
    const char* doc;
    std::optional<EndpointDescriptor> grpc;
    std::optional<EndpointDescriptor> eth_rpc;
};

// Builds an expected endpoint; the key defaults to absent and compression to false.
EndpointDescriptor ep(std::string url, std::optional<std::string> key = std::nullopt, bool compression = false) {
    return EndpointDescriptor{std::move(url), std::move(key), compression};
}

}  // namespace

// Empty and comment-only documents give no endpoints. An endpoint can be a table, an inline table,
// or an array of at least two elements read by position as url, api-key and enable-compression,
// with any elements past the third ignored. Quoted keys and literal strings read like bare keys
// and basic strings. An empty api-key is kept as present.
TEST(DataSourceToml, AcceptedDocuments) {
    const Accepted cases[] = {
        {"", std::nullopt, std::nullopt},
        {"# only a comment\n\n", std::nullopt, std::nullopt},
        {"[grpc]\nurl = \"http://127.0.0.1:1\"\n", ep("http://127.0.0.1:1"), std::nullopt},
        {"[grpc]\nurl = \"u\"\napi-key = \"\"\nenable-compression = true\n", ep("u", "", true), std::nullopt},
        {"[eth-rpc]\nurl = \"https://n?x=1\"\napi-key = \"k\"\n", std::nullopt, ep("https://n?x=1", "k")},
        {"grpc = { url = \"a\", enable-compression = false }\neth-rpc = { url = \"b\" }\n", ep("a"), ep("b")},
        {"grpc = [\"a\", \"k\"]\n", ep("a", "k"), std::nullopt},
        {"grpc = [\"a\", \"k\", true, 5, \"ignored\"]\n", ep("a", "k", true), std::nullopt},
        {"[\"grpc\"]\n'url' = 'lit'\n", ep("lit"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_data_source(c.doc);
        ASSERT_TRUE(r.has_value()) << c.doc << "\n" << r.error().message();
        EXPECT_EQ(r->grpc, c.grpc) << c.doc;
        EXPECT_EQ(r->eth_rpc, c.eth_rpc) << c.doc;
    }
}

// Each refused document's message starts with the fixed location header and ends with its reason.
// Names match exactly, so underscores instead of hyphens, or uppercase, make an unknown field.
// Arrays of zero or one element are refused by length. A wrong-typed api-key or second array
// element is reported without its value, unlike url = 5.
TEST(DataSourceToml, RefusedDocumentsEndWithTheirReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"eth_rpc = { url = \"x\" }\n", "unknown field `eth_rpc`, expected `grpc` or `eth-rpc`"},
        {"[grpc]\nurl = \"x\"\napi_key = \"k\"\n",
         "unknown field `api_key`, expected one of `url`, `api-key`, `enable-compression`"},
        {"[grpc]\nurl = \"x\"\nenable_compression = true\n",
         "unknown field `enable_compression`, expected one of `url`, `api-key`, `enable-compression`"},
        {"[GRPC]\nurl = \"x\"\n", "unknown field `GRPC`, expected `grpc` or `eth-rpc`"},
        {"[grpc]\napi-key = \"k\"\n", "missing field `url`"},
        {"grpc = [\"only\"]\n", "invalid length 1, expected struct EndpointDescriptor with 3 elements"},
        {"grpc = []\n", "invalid length 0, expected struct EndpointDescriptor with 3 elements"},
        {"grpc = \"http://x\"\n", "invalid type: string, expected struct EndpointDescriptor"},
        {"grpc = 5\n", "invalid type: integer `5`, expected struct EndpointDescriptor"},
        {"[grpc]\nurl = 5\n", "invalid type: integer `5`, expected a string"},
        {"[grpc]\nurl = \"x\"\nenable-compression = \"yes\"\n", "invalid type: string, expected a boolean"},
        {"[grpc]\nurl = \"x\"\napi-key = 1234\n", "invalid type: integer, expected a string"},
        {"grpc = [\"a\", 77]\n", "invalid type: integer, expected a string"},
    };
    for (const auto& [doc, reason] : cases) {
        auto r = parse_data_source(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        const std::string& text = r.error().message();
        EXPECT_TRUE(text.starts_with("TOML parse error at line ")) << text;
        EXPECT_TRUE(text.ends_with(reason)) << doc << "\n" << text;
    }
}

// Repeated keys, a repeated table header, an unterminated string or inline table, and a line with
// no key before '=' are all refused with the same header.
TEST(DataSourceToml, SyntaxErrorsAndRepeatedKeysAreRefused) {
    for (const char* doc : {"[grpc]\nurl = \"x\"\nurl = \"y\"\n", "[grpc]\nurl = \"x\n", "grpc = {\n", "= 1\n",
                            "[grpc]\nurl = \"x\"\n[grpc]\nurl = \"y\"\n"}) {
        auto r = parse_data_source(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line ")) << r.error().message();
    }
}

// Code points that the TOML reader's whitespace check once treated as unreachable (undefined
// behaviour, found by fuzzing): outside a string, and after the line-ending backslash of a
// multi-line string.
TEST(DataSourceToml, NonAsciiWhereWhitespaceIsChecked) {
    // Non-ASCII code points inside a bare key or after a table header are refused. Inside a
    // multi-line basic string, a line-ending backslash drops the newline and the following spaces
    // but keeps the non-ASCII character after them.
    EXPECT_FALSE(parse_data_source("[grpc]\nurl = \"x\"\na\xd0\x96\xd2\x9c" "ey = 1\n").has_value());
    EXPECT_FALSE(parse_data_source("[grpc] \xef\xbc\x81\nurl = \"x\"\n").has_value());
    auto r = parse_data_source("[grpc]\nurl = \"\"\"a\\\n  \xd0\x96" "b\"\"\"\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->grpc->url, "a\xd0\x96" "b");
    // After a line-ending backslash only tab and space go: U+00A0, U+2003 and U+FEFF stay.
    for (const std::string cp : {"\xc2\xa0", "\xe2\x80\x83", "\xef\xbb\xbf"}) {
        auto kept = parse_data_source("[grpc]\nurl = \"\"\"a\\\n \t" + cp + "b\"\"\"\n");
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        EXPECT_EQ(kept->grpc->url, "a" + cp + "b");
        // The same code points between '=' and a value do not count as whitespace, so the document
        // is refused.
        EXPECT_FALSE(parse_data_source("[grpc]\nurl =" + cp + "\"x\"\n").has_value());
    }
}

// The report gives line and column, then the offending line with its value masked by asterisks,
// then a caret run under the key, then the reason.
TEST(DataSourceToml, ReportShowsTheLineAndACaretUnderTheKey) {
    auto r = parse_data_source("[grpc]\nurl = \"x\"\nbogus = 1\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "TOML parse error at line 3, column 1\n"
              "  |\n"
              "3 | bogus = *\n"
              "  | ^^^^^\n"
              "unknown field `bogus`, expected one of `url`, `api-key`, `enable-compression`");
}

// The api-key value must not appear in any error message, whatever failed. The cases cover wrong
// types, unknown fields, unterminated and bare strings, errors after multi-line strings, and a
// secret under an unrelated key or in a comment. The number 123456789 used as a key must not
// appear either.
TEST(DataSourceToml, TheKeyAppearsInNoText) {
    const std::string key = "s3cr3t-KEY";
    const std::string docs[] = {
        "[grpc]\nurl = 5\napi-key = \"" + key + "\"\n",
        "[grpc]\napi_key = \"" + key + "\"\nurl = \"x\"\n",
        "grpc = { url = \"x\", api-key = \"" + key + "\", extra = 1 }\n",
        "grpc = [\"x\", \"" + key + "\", \"no\"]\n",
        "[grpc]\nurl = \"x\"\napi-key = \"" + key + "\n",  // unterminated string
        "[grpc]\nurl = \"x\"\napi-key = " + key + "\n",   // bare word
        "grpc = [\"x\", \"" + key + "\" oops]\n",
        "[grpc]\nurl = \"x\"\napi-key = \"\"\"\n" + key + "\n\"\"\" oops\n",
        "[grpc]\nurl = \"x\"\napi-key = 123456789\nother = 1\n",
        // A line-ending backslash on an earlier line, then an error on the key's line.
        "[grpc]\nurl = \"\"\"a\\\n b\"\"\"\napi-key = \"" + key + "\" x\n",
        "[grpc]\nurl = \"\"\"a\\\n\\\n b\"\"\"\nx = \"" + key + "\"\n",
        // Keys that are not secret-looking, quoted with a dot, and a key where a flag belongs.
        "\"x.y\" = \"" + key + "\"\n",
        "x = '" + key + "'\n",
        "[grpc]\nurl = \"u\"\nenable-compression = \"" + key + "\"\n",
        "[grpc]\nurl = \"u\"\nz = 1 # old: " + key + "\n",
        "[grpc]\nurl = \"u\"\nq = \"\"\"" + key + "\"\"\"\"\" z\n",
        // Bare words where no key ends: after a header, before a key's '=', alone on a line after a
        // multi-line string's opening quotes lost one.
        "[grpc] " + key + "\nurl = \"u\"\n",
        "[[grpc]] " + key + "\n",
        "[grpc]\napi-key " + key + " = \"v\"\n",
        "[grpc]\nurl = \"u\"\napi-key = ''\n" + key + "'''\n",
    };
    for (const auto& doc : docs) {
        auto r = parse_data_source(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_EQ(r.error().message().find(key), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find("123456789"), std::string::npos) << r.error().message();
    }
    // A key holding "=[", "={" or '="' that a typo left alone on its line reads as a key, a '=' and a
    // value that begins: the line does not read, so none of its words shows.
    const std::pair<std::string, std::string> bare[] = {
        {"[grpc]\nurl = \"u\"\napi-key = \"\"\nsk_Qz7W=[m4Rt9X\"\n", "4 | *******=[******\""},
        {"[grpc]\nurl = \"u\"\napi-key = \"\"\nsk_Qz7W={m4Rt9X\"\n", "4 | *******={******\""},
        {"[grpc]\nurl = 'u'\napi-key = ''\nsk_Qz7W=\"m4\"Rt9X'\n", "4 | *******=\"**\"****'"},
        // (a run of four or more punctuation code points shows none of them: `= "", ` here)
        {"grpc = { url = \"u\", api-key = \"\", sk_Qz7W=[m4Rt9X\" }\n", "1 | grpc = { url = \"*\", api-key * *** *******=[******\" *"},
        {"[grpc]\nurl = \"u\"\napi-key = \"\"\nQz7W=[{,]m4Rt9X\"\n", "4 | ***************\""},
        {"[grpc]\nurl = \"u\"\napi-key = \"\"\n=[{,]m4Rt9X\"\n", "4 | ***********\""},
        {"[grpc]\nurl = \"u\"\napi-key = \"\"\n[sk_Qz7W]m4Rt9X\"\n", "4 | [*******]******\""},
    };
    for (const auto& [doc, excerpt] : bare) {
        auto r = parse_data_source(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_NE(r.error().message().find("\n" + excerpt + "\n"), std::string::npos) << r.error().message();
    }
    // In a valid document, redacted_debug shows the api-key as <redacted> and leaves the url and
    // the other fields visible.
    auto ok = parse_data_source("[grpc]\nurl = \"http://h\"\napi-key = \"" + key + "\"\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->redacted_debug(),
              "DataSource { grpc: Some(EndpointDescriptor { url: \"http://h\", api_key: Some(<redacted>), "
              "enable_compression: false }), eth_rpc: None }");
}

TEST(DataSourceToml, EndpointLookupsAndUrlWithKey) {
    DataSource empty;
    EXPECT_EQ(empty.grpc_endpoint().error().message(), "gRPC configuration missing");
    EXPECT_EQ(empty.eth_rpc_endpoint().error().message(), "eth RPC configuration missing");
    EXPECT_EQ(ep("https://n").url_with_api_key(), "https://n");
    EXPECT_EQ(ep("https://n", "").url_with_api_key(), "https://n?api-key=");
    EXPECT_EQ(ep("https://n?a=b", "k&x").url_with_api_key(), "https://n?a=b?api-key=k&x");
}

// Timeouts are positive decimal seconds converted to milliseconds, and a trailing dot is allowed:
// 0.25 gives 250 ms, and 0.0001, below one millisecond, gives 1 ms.
TEST(DataSourceToml, TimeoutSettings) {
    using std::chrono::milliseconds;
    const milliseconds fb{7000};
    EXPECT_EQ(parse_timeout_setting("N", "2", fb), milliseconds(2000));
    EXPECT_EQ(parse_timeout_setting("N", "0.25", fb), milliseconds(250));
    EXPECT_EQ(parse_timeout_setting("N", "0.0001", fb), milliseconds(1));
    EXPECT_EQ(parse_timeout_setting("N", "12.", fb), milliseconds(12000));
    // Empty, zero, negative, exponent, non-finite, padded, suffixed, malformed and oversized
    // values are all refused. The message starts with the variable name and the quoted value and
    // ends with the fallback in whole seconds, here 7 s from 7000 ms.
    for (const char* bad : {"", "0", "0.0", "-1", "1e3", "inf", "nan", " 1", "1s", "1.2.3", ".", "99999999999"}) {
        auto r = parse_timeout_setting("TARVIX_CALL_TIMEOUT_SECS", bad, fb);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().starts_with("TARVIX_CALL_TIMEOUT_SECS=\"")) << r.error();
        EXPECT_TRUE(r.error().ends_with("; fallback to 7 s")) << r.error();
    }
}
