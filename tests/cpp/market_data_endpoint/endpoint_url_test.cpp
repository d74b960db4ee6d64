// The endpoint URL both remote clients read: which texts are URLs, which have a host, how libcurl
// writes hosts, the loopback rule, the written forms and libcurl's percent-encoding.
#include <gtest/gtest.h>

#include <string>

#include "market_data/endpoint/endpoint_url.hpp"

using namespace kelvara::market_data::endpoint;

TEST(EndpointUrl, HostsAndLoopback) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;  // "" : no host
        const char* port;  // "" : none written
        bool user_info;
        bool loopback;
    };
    const Case cases[] = {
        {"http://127.0.0.1:50051/base?q=1#f", "http", "127.0.0.1", "50051", false, true},
        {"http://127.8.9.10", "http", "127.8.9.10", "", false, true},
        {"http://127.1:5", "http", "127.0.0.1", "5", false, true},
        {"http://0x7f.0.0.1/", "http", "127.0.0.1", "", false, true},
        {"http://2130706433/", "http", "127.0.0.1", "", false, true},
        {"http://127.000.0.1/", "http", "127.0.0.1", "", false, true},
        // Read as libcurl reads what it writes back: "127.14", then "127.0.0.14".
        {"http://127.1%34/", "http", "127.0.0.14", "", false, true},
        {"http://%6cocalhost/", "http", "localhost", "", false, true},
        {"http://localhost:1", "http", "localhost", "1", false, true},
        {"HTTP://LocalHost:1", "http", "LocalHost", "1", false, true},
        {"http://[::1]:7", "http", "[::1]", "7", false, true},
        {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", "", false, true},
        {"http://[::ffff:127.0.0.1]/", "http", "[::ffff:127.0.0.1]", "", false, true},
        {"http://[::1%25lo]/", "http", "[::1]", "", false, true},
        {"https://user:pw@data.example:9/x", "https", "data.example", "9", true, false},
        {"http://:pw@127.0.0.1/", "http", "127.0.0.1", "", true, true},
        {"http://u@h/", "http", "h", "", true, false},
        {"grpc://h:5", "grpc", "h", "5", false, false},
        {"http://128.0.0.1/", "http", "128.0.0.1", "", false, false},
        {"http://10.0.0.1/", "http", "10.0.0.1", "", false, false},
        {"http://[::2]/", "http", "[::2]", "", false, false},
        {"http://[::ffff:10.0.0.1]/", "http", "[::ffff:10.0.0.1]", "", false, false},
        {"http://localhost.example/", "http", "localhost.example", "", false, false},
        {"http://127.0.0.1.example/", "http", "127.0.0.1.example", "", false, false},
        // No authority: a URL without a host, whatever libcurl would read into it.
        {"https:///path", "https", "", "", false, false},
        {"http:/h/x", "http", "", "", false, false},
        {"UNIX:/run/market.sock", "unix", "", "", false, false},
        {"data.example:50051", "data.example", "", "", false, false},
        {"127.0.0.1:50051", "", "", "", false, false},
        {"https://", "https", "", "", false, false},
    };
    for (const auto& c : cases) {
        auto u = EndpointUrl::parse(c.url);
        ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().kind;
        EXPECT_EQ(u->scheme(), c.scheme) << c.url;
        EXPECT_EQ(u->host(), c.host) << c.url;
        EXPECT_EQ(u->port().value_or(""), c.port) << c.url;
        EXPECT_EQ(u->has_user_info(), c.user_info) << c.url;
        EXPECT_EQ(u->loopback(), c.loopback) << c.url;
    }
    EXPECT_EQ(EndpointUrl::parse("http://[fe80::1%25eth0]/")->zone(), "eth0");
    EXPECT_EQ(EndpointUrl::parse("http://[::1]/")->zone(), std::nullopt);
}

TEST(EndpointUrl, TextsThatAreNoUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "an empty URL"},
        {"not a url", "not a URL"},
        {"http://[::1", "Bad IPv6 address"},
        {"http://h:99999", "Port number was not a decimal number between 0 and 65535"},
        {"http://h:8x", "Port number was not a decimal number between 0 and 65535"},
        {"http://us06%ett/", "a percent sign in the host"},
        {std::string("http://h/\0x", 10), "a NUL byte in the URL"},
    };
    for (const auto& [url, kind] : cases) {
        auto u = EndpointUrl::parse(url);
        ASSERT_FALSE(u.has_value()) << url;
        EXPECT_EQ(u.error().kind, kind) << url;
    }
}

TEST(EndpointUrl, WrittenFormsAndCredentials) {
    auto u = EndpointUrl::parse("https://us%20er:p%40ss@node.example:8443/v1?x=1#frag");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->query(), "x=1");
    EXPECT_EQ(u->written(true, std::nullopt), "https://us%20er:p%40ss@node.example:8443/v1?x=1");
    EXPECT_EQ(u->written(false, "x=1&k=***"), "https://node.example:8443/v1?x=1&k=***");
    // The decoded "us er:p@ss" in base64.
    EXPECT_EQ(u->basic_authorization(), "Basic dXMgZXI6cEBzcw==");
    EXPECT_EQ(EndpointUrl::parse("http://:pw@h/")->basic_authorization(), "Basic OnB3");
    EXPECT_EQ(EndpointUrl::parse("http://h/")->basic_authorization(), std::nullopt);
    EXPECT_EQ(EndpointUrl::parse("http://h/")->query(), std::nullopt);
    EXPECT_EQ(EndpointUrl::parse("unix:/x")->written(false, std::nullopt), std::nullopt);
}

TEST(EndpointUrl, PercentEncoding) {
    EXPECT_EQ(percent_encode("s3cr&t key#?=/%~._-"), "s3cr%26t%20key%23%3F%3D%2F%25~._-");
    EXPECT_EQ(percent_encode(std::string("\xc3\xa9+\0\xff", 5)), "%C3%A9%2B%00%FF");
    EXPECT_EQ(percent_encode(""), "");
}
