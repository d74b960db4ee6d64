// The data provider's argument parsers over the input as text (read only): address texts (plain
// and as the pool address of the spot values), block-number texts, chain names and token
// descriptors; and the input's first eight bytes as Unix seconds of a chain point. What parses
// must read back the same from its own text; a refusal must carry one of its fixed texts.
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "market_data/access/args.hpp"
#include "market_data/access/point.hpp"

namespace {

// Here, not at file scope, where the C library's access() has the name.
namespace access = kelvara::market_data::access;

bool known_address_error(const std::string& e) {
    return e == "input string has an invalid prefix" || e == "input string has an invalid number of bytes" ||
           (e.starts_with("Invalid byte ") && e.find(" at position ") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);

    const auto address = access::parse_eth_address(text);
    if (address) {
        const std::string lower = address->lower_hex();
        const auto again = access::parse_eth_address(lower);
        if (!again || *again != *address) fuzz::fail("an address does not read back from its text", lower);
    } else if (!known_address_error(address.error())) {
        fuzz::fail("an address refusal without its text", address.error());
    }
    const auto asset = access::parse_asset_address(text);
    if (asset.has_value() != address.has_value()) fuzz::fail("the pool address disagrees with the address");
    if (!asset && !asset.error().starts_with("Invalid asset address ")) fuzz::fail("a pool address refusal", asset.error());

    const auto block = access::parse_block_number_text(text);
    if (block) {
        const std::string digits = std::to_string(*block);
        if (access::parse_block_number_text(digits) != block) fuzz::fail("a block number does not read back", digits);
    } else {
        const std::string& e = block.error();
        if (e != "Invalid block number: cannot parse integer from empty string" &&
            e != "Invalid block number: invalid digit found in string" &&
            e != "Invalid block number: number too large to fit in target type") {
            fuzz::fail("a block number refusal without its text", e);
        }
    }

    const auto chain = access::parse_blockchain(text);
    if (chain.has_value() != (text == "Ethereum")) fuzz::fail("a chain name other than Ethereum");

    const auto token = access::parse_token_descriptor(text);
    if (token) {
        if (token->is_address() != address.has_value()) fuzz::fail("a token descriptor disagrees with the address");
        if (!token->is_address() && (text.empty() || token->symbol() != text)) fuzz::fail("a symbol changed");
    } else if (address || (!text.empty() && text.find('/') == std::string_view::npos)) {
        fuzz::fail("a token refused that is an address or a symbol");
    }

    if (size >= 8) {
        std::int64_t seconds = 0;
        std::memcpy(&seconds, data, sizeof seconds);
        const auto t = access::timestamp_from_unix_seconds(seconds);
        const bool in_range = seconds >= access::kFirstConvertibleSecond && seconds <= access::kLastConvertibleSecond;
        if (t.has_value() != in_range) fuzz::fail("the range of convertible seconds");
        if (t) {
            const access::BlockNumberOrTimestamp point{*t};
            const std::string str = access::point_str(point), repr = access::point_repr(point);
            if (!str.starts_with("Timestamp(") || !str.ends_with(" UTC)") || !repr.ends_with("tzinfo=datetime.timezone.utc))")) {
                fuzz::fail("a chain point's text form", str + " / " + repr);
            }
            if (!access::same_point(point, point) || access::same_point(point, access::BlockNumberOrTimestamp{std::uint64_t{0}})) {
                fuzz::fail("a chain point's equality");
            }
            if (access::utc_text(*t).size() < 23) fuzz::fail("a time text", access::utc_text(*t));
        }
    }
    return 0;
}
