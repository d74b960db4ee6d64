// The data-source configuration: the input as a TOML document (`parse_data_source`, read only). A
// document that reads is rendered (`redacted_debug`, `url_with_api_key`): the rendering must not
// depend on the API keys (they are redacted), so the same source with other keys renders the same.
// A refused document's report must have its shape: position, excerpt, reason.
//
// Then a known key is planted as a value in a document made of the input: the first byte chooses
// the quotes (basic, literal, multi-line basic, multi-line literal) and whether the value is an
// array's first element; the rest, cut at its first NUL byte, is the text before and after
// "= <quote>KEY<quote>". Wherever the text around it leaves the key (a value, inside another
// string, a word after a closed string), no error text may contain it.
#include "fuzz_support.hpp"
#include "market_data/rows/data_source.hpp"

namespace io = kelvara::tarvix::io;

namespace {

constexpr std::string_view kKey = "sk_live_Qz7Wm4Rt9Xv2Lp8K";

void check_report(const std::string& text) {
    if (!text.starts_with("TOML parse error at line ") || text.ends_with("\n") || text.find(" |\n") == std::string::npos) {
        fuzz::fail("a refused document's report without its shape", text);
    }
}

void check_planted_key(std::string_view input) {
    if (input.empty() || input.find(kKey) != std::string_view::npos) return;  // the key must be ours alone
    const auto choice = static_cast<unsigned char>(input[0]);
    static constexpr std::string_view kQuotes[] = {"\"", "'", "\"\"\"", "'''"};
    const std::string_view quote = kQuotes[choice % 4];
    const auto rest = input.substr(1);
    const auto cut = rest.find('\0');
    const auto before = rest.substr(0, cut);
    const auto after = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    std::string doc(before);
    doc += (choice & 4) ? "= [" : "= ";
    doc += quote;
    doc += kKey;
    doc += quote;
    doc += after;
    const auto parsed = io::parse_data_source(doc);
    if (parsed) return;
    const std::string& text = parsed.error().message();
    check_report(text);
    if (text.find(kKey) != std::string::npos) fuzz::fail("an error text shows the planted key", doc + "\n----\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text_of(data, size);
    check_planted_key(input);
    const auto parsed = io::parse_data_source(input);
    if (!parsed) {
        check_report(parsed.error().message());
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
