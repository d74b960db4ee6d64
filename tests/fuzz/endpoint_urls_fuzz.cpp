// The endpoint URLs of both remote clients: the input as a URL text through the one reader
// (`EndpointUrl::parse`), the market-data service's settings (`settings_from_endpoint`) and the
// Ethereum node's address (`node_address`). A URL with a host written back must read back the same;
// the two clients must decide alike where a key and user information may travel; the node's shown
// URL must hold neither the key (also where the URL's own text holds it) nor the password.
#include "fuzz_support.hpp"
#include "market_data/service/connection.hpp"
#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/endpoint/endpoint_url.hpp"

namespace endpoint = kelvara::market_data::endpoint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text_of(data, size));
    const auto url = endpoint::EndpointUrl::parse(text);
    if (!url) {
        if (url.error().kind.empty()) fuzz::fail("a refusal without its kind", text);
        return 0;
    }
    if (!url->host().empty()) {
        for (bool with_user_info : {true, false}) {
            const auto written = url->written(with_user_info, std::nullopt);
            if (!written) fuzz::fail("a URL with a host that cannot be written back", text);
            const auto again = endpoint::EndpointUrl::parse(*written);
            if (!again) fuzz::fail("the written URL does not read back", *written);
            if (again->scheme() != url->scheme() || again->host() != url->host() || again->port() != url->port() ||
                again->has_user_info() != (with_user_info && url->has_user_info())) {
                fuzz::fail("the written URL reads back otherwise", text + "\n" + *written);
            }
        }
    }
    // https reads the root certificates: only plain-text schemes are compared.
    if (url->scheme() == "https" || text.starts_with("unix:")) return 0;
    const std::string key = "KEY-7f3a";
    const auto settings = kelvara::market_data::service::settings_from_endpoint({text, key, false});
    if (!settings) fuzz::fail("the service refuses a URL the reader reads", text);
    if (settings->key_may_travel() != url->loopback()) fuzz::fail("the service's loopback rule differs", text);
    if (url->scheme() != "http" || url->host().empty()) return 0;
    const auto with_key = kelvara::market_data::eth_rpc::node_address(text, key);
    const auto with_user = kelvara::market_data::eth_rpc::node_address(text, std::nullopt);
    if (with_key.has_value() != url->loopback()) fuzz::fail("the node's rule for the key differs", text);
    if (with_user.has_value() != (url->loopback() || !url->has_user_info())) {
        fuzz::fail("the node's rule for user information differs", text);
    }
    if (with_key) {
        // Not even where the URL's own text holds the key.
        const std::string& shown = with_key->shown_url;
        if (shown.find(key) != std::string::npos || endpoint::EndpointUrl::parse(shown)->has_user_info()) {
            fuzz::fail("the shown URL holds a credential", shown);
        }
        if (with_key->request_url.find(key) == std::string::npos) fuzz::fail("the key is not sent", with_key->request_url);
    }
    return 0;
}
