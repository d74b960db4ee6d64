// The slot 0 read of the data provider: the node of TARVIX_CONFIG's "eth-rpc" endpoint, read at each
// call, or of the provider's own configuration when a path made it; the block of a time through the
// given lookup, slot0() and the block's header, with the failures classified as the provider reports
// them.
#include <fmt/format.h>

#include "market_data/eth_rpc/eth_provider.hpp"
#include "market_data/access/args.hpp"
#include "market_data/access/calls.hpp"
#include "market_data/access/point.hpp"

namespace kelvara::market_data::access::calls {

CallResult<PoolSlot0Record> read_pool_slot0(const TarvixDataSource& context, NodeConfiguration node,
                                            const types::EthAddr& contract, const BlockNumberOrTimestamp& date,
                                            const BlockBefore& block_before) {
    auto fail = [](std::string_view text) { return std::unexpected(with_prefix(Method::PoolSlot0Data, text)); };
    std::shared_ptr<const data_source::DataSource> configuration = context.configuration;
    if (node == NodeConfiguration::Environment) {
        // TARVIX_CONFIG as it is now: unset, or naming another file than the one loaded, is refused.
        auto named = eth_rpc::node_configuration();
        if (!named) return fail(named.error().message());
        configuration = std::move(*named);
    }
    auto endpoint = configuration->eth_rpc_endpoint();
    if (!endpoint) return fail(endpoint.error().message());
    auto provider = eth_rpc::build_eth_provider_for(**endpoint, eth_rpc::ProviderSettings::from_env());
    if (!provider) return fail(provider.error().message());

    std::uint64_t block = 0;
    if (const auto* n = std::get_if<std::uint64_t>(&date)) {
        block = *n;
    } else {
        const Instant& t = std::get<Instant>(date);
        auto found = block_before(t);
        if (!found) return fail(generic(found.error()));
        if (!*found) return fail(generic(fmt::format("No block found before timestamp {}", utc_text(t))));
        block = (*found)->number;
    }

    auto slot = eth_rpc::read_pool_slot0(**provider, contract, block);
    if (!slot) {
        const eth_rpc::EthError& e = slot.error();
        const std::string& m = e.message;
        if (m.find("block not found") != std::string::npos || m.find("-32001") != std::string::npos) {
            return fail(fmt::format("Block not found: {}", block));
        }
        const bool overrun = e.kind == eth_rpc::EthError::Kind::Decode && e.abi &&
                             *e.abi == eth_rpc::AbiDecodeError::Kind::BufferOverrun;
        if (overrun || m.find("execution reverted") != std::string::npos) {
            return fail(fmt::format("Contract {} not found at block {}", types::Asset{contract}.debug(), block));
        }
        return fail(generic(m));
    }

    auto header = eth_rpc::read_block(**provider, block);
    if (!header) return fail(generic(header.error().message));
    if (header->timestamp > static_cast<std::uint64_t>(kLastConvertibleSecond)) {
        return fail(generic(fmt::format("Cannot convert {} to a datetime", header->timestamp)));
    }
    const Instant time = Instant::from_unix(static_cast<std::int64_t>(header->timestamp));

    const auto& price = slot->sqrt_price_x96;
    std::vector<std::uint32_t> digits;
    for (unsigned i = 0; i < 3; ++i) {
        const std::uint64_t limb = price.limb(i);
        digits.push_back(static_cast<std::uint32_t>(limb));
        digits.push_back(static_cast<std::uint32_t>(limb >> 32));
    }
    return PoolSlot0Record{time, block, slot->tick, wide_int::BigUint::from_digits(std::move(digits))};
}

}  // namespace kelvara::market_data::access::calls
