// The client's settings from endpoint URLs, its error texts and the exchange-rate scale: what needs
// no service. The calls themselves are tested against a real service (tests/python).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "market_data/service/connection.hpp"
#include "market_data/service/errors.hpp"
#include "market_data/service/live_queries.hpp"

using namespace kelvara;
using namespace kelvara::market_data::service;

namespace {

// The third member of the descriptor is always false here. Only the URL and the optional key vary
// between cases.
market_data::data_source::EndpointDescriptor endpoint(std::string url, std::optional<std::string> key = std::nullopt) {
    return {std::move(url), std::move(key), false};
}

}  // namespace

TEST(GrpcClientSettings, TargetsFromUrls) {
    struct Case {
        const char* url;
        const char* target;
        bool unix_socket;
        bool loopback_key;  // whether a key may travel (no TLS in these cases)
    };
    // Loopback addresses, "localhost" in any case and Unix sockets let a key travel without TLS. A
    // zoned link-local IPv6 address, a private 10.x address or a remote name does not.
    const Case cases[] = {
        {"unix:/run/market.sock", "unix:/run/market.sock", true, true},
        {"unix:///run/market.sock", "unix:/run/market.sock", true, true},
        {"unix:relative.sock", "unix:relative.sock", true, true},
        {"http://127.0.0.1:50051/base/path?q=1", "ipv4:127.0.0.1:50051", false, true},
        {"http://127.8.9.10", "ipv4:127.8.9.10:80", false, true},
        {"http://localhost:1", "localhost:1", false, true},
        {"http://[::1]:7", "ipv6:[::1]:7", false, true},
        {"http://[0:0:0:0:0:0:0:1]:7", "ipv6:[::1]:7", false, true},
        {"http://[fe80::1%25eth0]:7", "ipv6:[fe80::1%25eth0]:7", false, false},
        {"http://127.1:8", "ipv4:127.0.0.1:8", false, true},
        {"http://LOCALHOST:1", "LOCALHOST:1", false, true},
        {"HTTP://user:pw@data.example:9/x", "data.example:9", false, false},
        {"http://10.0.0.1:1", "ipv4:10.0.0.1:1", false, false},
        // Capitals are no Unix-socket prefix: read as a URI with scheme "unix" and no host.
        {"UNIX:/run/market.sock", "", false, false},
        {"data.example:50051", "", false, false},
    };
    for (const auto& c : cases) {
        auto s = settings_from_endpoint(endpoint(c.url));
        // has_value is asserted first, so error() is only reached on failure, where its cause() is
        // printed.
        ASSERT_TRUE(s.has_value()) << c.url << ": " << s.error().cause();
        EXPECT_EQ(s->target, c.target) << c.url;
        EXPECT_EQ(s->unix_socket, c.unix_socket) << c.url;
        // None of these URLs is https, so TLS is off in every case.
        EXPECT_FALSE(s->tls) << c.url;
        EXPECT_EQ(s->key_may_travel(), c.loopback_key) << c.url;
    }
}

TEST(GrpcClientSettings, UnusableUrlsFailAsTransportErrors) {
    // Each unusable URL is refused: text that is not a URI, the empty text, an unclosed IPv6
    // bracket, a port above 65535, a non-numeric port, and https with an empty host or no
    // authority. All of them fail through the transport-error path, whose text carries two
    // prefixes.
    for (const char* url : {"not a url", "", "http://[::1", "http://h:99999", "http://h:8x", "https:///path", "https:/h"}) {
        auto s = settings_from_endpoint(endpoint(url));
        ASSERT_FALSE(s.has_value()) << url;
        EXPECT_TRUE(s.error().text().starts_with("grpc transport error: transport error: ")) << url << s.error().text();
    }
    // The text says what failed.
    const std::string text = settings_from_endpoint(endpoint("not a url")).error().text();
    EXPECT_TRUE(text.starts_with("grpc transport error: transport error: the URL is not a URI")) << text;
}

// An https URL turns TLS on. It defaults the port to 443 and loads root certificates from the file
// named by SSL_CERT_FILE. Blocks that fail to parse as certificates are dropped from the result.
TEST(GrpcClientSettings, HttpsReadsTheRootCertificates) {
    const auto dir = std::filesystem::temp_directory_path() / "kelvara_grpc_settings_test";
    std::filesystem::create_directories(dir);
    const auto pem = dir / "roots.pem";
    // A block that does not read as a certificate, then the first certificate of the system's bundle:
    // the bad one is left out, the good one kept.
    std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
    std::string line, good;
    // Each BEGIN line restarts `good` and the loop stops at the first END line, so `good` ends up
    // holding exactly the first certificate of the bundle.
    while (std::getline(bundle, line)) {
        if (line == "-----BEGIN CERTIFICATE-----") good.clear();
        good += line + "\n";
        if (line == "-----END CERTIFICATE-----") break;
    }
    ASSERT_TRUE(good.starts_with("-----BEGIN CERTIFICATE-----")) << "no system bundle";
    // The unreadable "MIIB" block comes first, so the test shows that a bad block does not stop
    // later good ones from being kept.
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" << good;
    const auto empty = dir / "empty.pem";
    std::ofstream(empty) << "";
    // The caller's environment values are copied before being changed, so they can be restored
    // when the test ends.
    const char* saved = std::getenv("SSL_CERT_FILE");
    const std::string saved_value = saved ? saved : "";
    const char* saved_dir = std::getenv("SSL_CERT_DIR");
    const std::string saved_dir_value = saved_dir ? saved_dir : "";
    // The third argument 1 makes setenv overwrite any existing value.
    setenv("SSL_CERT_FILE", pem.c_str(), 1);
    unsetenv("SSL_CERT_DIR");  // the file alone is the store here
    auto first = settings_from_endpoint(endpoint("https://data.example/v1", "k"));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->tls);
    EXPECT_EQ(first->target, "data.example:443");
    // Over TLS a key may travel even to a non-loopback host.
    EXPECT_TRUE(first->key_may_travel());
    EXPECT_EQ(first->root_certificates.find("MIIB\n"), std::string::npos);
    // The kept roots must equal the good certificate byte for byte: the bad block is gone and
    // nothing is added.
    EXPECT_EQ(first->root_certificates, good);
    EXPECT_EQ(first->address.root_certificates, good);  // what the transport is given
    // Each variable is restored to its saved value, or removed if it had none before.
    if (saved) setenv("SSL_CERT_FILE", saved_value.c_str(), 1); else unsetenv("SSL_CERT_FILE");
    if (saved_dir) setenv("SSL_CERT_DIR", saved_dir_value.c_str(), 1);
    // The temporary directory is removed so that later runs start empty.
    std::filesystem::remove_all(dir);
}

// Status texts pair the standard gRPC code description with the message, written as an escaped
// string after "self:". An empty message drops the "self" part. Metadata is listed in the order
// given, with keys and values quoted and escaped.
TEST(GrpcClientErrors, Texts) {
    EXPECT_EQ(grpc_error(TarvixClientError::invalid_argument("abc")).message(), "gRPC error: Invalid argument: abc");
    EXPECT_EQ(TarvixClientError::internal("abc").text(), "Internal error: abc");
    EXPECT_EQ(TarvixClientError::internal("a\"b").debug(), "Internal(\"a\\\"b\")");
    EXPECT_EQ(TarvixClientError::address("Bad address checksum").text(), "Address error: Bad address checksum");
    EXPECT_EQ(TarvixClientError::status({kUnknown, "Service was not ready: x", {}}).text(),
              "grpc status: status: 'Unknown error', self: \"Service was not ready: x\"");
    // The message is empty, so only the code's description appears.
    EXPECT_EQ(stream_error({kUnavailable, "", {}}).message(), "stream error: status: 'The service is currently unavailable'");
    EXPECT_EQ(status_text(Status{5, "x\ny", {{"k", "v"}, {"a", "\"q\""}}}),
              "status: 'Some requested entity was not found', self: \"x\\ny\", metadata: {\"k\": \"v\", \"a\": \"\\\"q\\\"\"}");
    // Bytes that are not UTF-8 (a percent-encoded grpc-message, a -bin trailer) are written as \xHH.
    using namespace std::string_literals;
    EXPECT_EQ(status_text(Status{13, "\xff\xfe \xc3\xa9 \xe2\x82", {{"x-trace-bin", "\xff\x00"s}}}),
              "status: 'Internal error', self: \"\\xFF\\xFE \xc3\xa9 \\xE2\\x82\", metadata: {\"x-trace-bin\": \"\\xFF\\0\"}");
    // Codes outside the standard gRPC range 0 to 16, such as 17, fall back to "Unknown error".
    EXPECT_EQ(status_code_description(17), "Unknown error");
    // A transport failure's text ends in its cause.
    const auto e = grpc_error(TarvixClientError::transport("refused"));
    EXPECT_EQ(e.message(), "gRPC error: grpc transport error: transport error: refused");
    // chain() adds nothing beyond message() for a transport error, so the cause is not written
    // twice.
    EXPECT_EQ(e.chain(), e.message());
    // Only whole seconds are shown: the 999 ns are dropped. Negative seconds print with their
    // sign.
    EXPECT_EQ(no_block_for_timestamp_error(instant::Instant::from_unix(1700000000, 999)).message(),
              "No block found for timestamp 1700000000");
    EXPECT_EQ(no_block_for_timestamp_error(instant::Instant::from_unix(-5)).message(), "No block found for timestamp -5");
}

// decimals_factor(a, b) is 10 to the power (a - b) as a double. For example, (18, 6) gives 1e12,
// (6, 18) gives 1e-12 and equal decimals give 1. The comparisons are exact, so the 10^-23 case
// spells its expected value as that particular product.
TEST(GrpcClientQueries, DecimalsFactor) {
    EXPECT_EQ(decimals_factor(18, 6), 1e12);
    EXPECT_EQ(decimals_factor(6, 18), 1.0 / 1e12);
    EXPECT_EQ(decimals_factor(8, 8), 1.0);
    EXPECT_EQ(decimals_factor(7, 0), 1e7);
    EXPECT_EQ(decimals_factor(0, 23), 1.0 / (1e16 * 1e4 * 1e2 * 10.0));
}

// With a default DataSource, the missing gRPC configuration is reported before any argument is
// looked at. That is why the reversed block range 10..9 still yields this message.
TEST(GrpcClientQueries, MissingConfigurationComesFirst) {
    const market_data::data_source::DataSource none;
    EXPECT_EQ(blocks_by_number_uncached(none, 10, 9).error().message(), "gRPC configuration missing");
    EXPECT_EQ(uniswap_v3_pool_calls_uncached(none, {}, std::uint64_t{1}, std::nullopt, 5, 5).error().message(),
              "gRPC configuration missing");
}
