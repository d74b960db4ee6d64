// The data-source configuration: the input as a TOML document (`parse_data_source`, read only). A
// document that reads is rendered (`redacted_debug`, `url_with_api_key`): the rendering must not
// depend on the API keys (they are redacted), so the same source with other keys renders the same.
// A refused document's report must have its shape: position, excerpt, reason.
#include "fuzz_support.hpp"
#include "market_data/rows/data_source.hpp"

namespace io = kelvara::tarvix::io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = io::parse_data_source(fuzz::text_of(data, size));
    if (!parsed) {
        const std::string& text = parsed.error().message();
        if (!text.starts_with("TOML parse error at line ") || text.ends_with("\n") || text.find(" |\n") == std::string::npos) {
            fuzz::fail("a refused document's report without its shape", text);
        }
        return 0;
    }
    const std::string debug = parsed->redacted_debug();
    io::DataSource other = *parsed;
    for (auto* endpoint : {&other.grpc, &other.eth_rpc}) {
        if (*endpoint && (*endpoint)->api_key) (*endpoint)->api_key = "another key";
    }
    if (other.redacted_debug() != debug) fuzz::fail("the debug text shows an API key", debug);
    for (const auto* endpoint : {&parsed->grpc, &parsed->eth_rpc}) {
        if (!*endpoint) continue;
        const std::string url = (*endpoint)->url_with_api_key();
        if (!url.starts_with((*endpoint)->url)) fuzz::fail("the URL with its key does not start with the URL", url);
    }
    if (!parsed->grpc_endpoint() != !parsed->grpc || !parsed->eth_rpc_endpoint() != !parsed->eth_rpc) {
        fuzz::fail("an endpoint lookup disagrees with the document");
    }
    return 0;
}
