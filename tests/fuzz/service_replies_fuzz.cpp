// The market-data service's reply messages: the first input byte chooses the message (a block, a
// block lookup's answer, a call trace, an exchange rate, the liquidity positions), the rest is its
// protobuf encoding. A message that parses is converted into rows as the live queries convert it;
// the rows are written as MessagePack and as compact JSON, read back, and must be equal.
#include <google/protobuf/stubs/logging.h>

#include "fuzz_support.hpp"
#include "market_data/service/message_rows.hpp"
#include "market_data/rows/market_rows.hpp"

namespace io = kelvara::tarvix::io;
namespace gc = kelvara::grpc_libclient;

namespace {

template <class T>
void round_trip(const T& rows) {
    const auto packed = io::to_msgpack(rows);
    auto back = io::read_msgpack<T>(packed);
    if (!back) fuzz::fail("written rows do not read back from MessagePack", back.error().message());
    const std::string json = io::to_compact_json(rows);
    fuzz::same_form(json, io::to_compact_json(*back), "rows read back from MessagePack");
    auto from_json = io::read_json<T>(json);
    if (!from_json) fuzz::fail("written rows do not read back from JSON", from_json.error().message());
    fuzz::same_form(json, io::to_compact_json(*from_json), "compact JSON written again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);  // the parser's complaints about bad UTF-8
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const int kind = data[0] % 5;
    const auto* body = data + 1;
    const int length = static_cast<int>(size - 1);
    switch (kind) {
        case 0: {
            chain::v1::BlockInfo block;
            if (!block.ParseFromArray(body, length)) return 0;
            round_trip(std::vector<io::BlockInfo>{gc::block_row(block)});
            break;
        }
        case 1: {
            chain::v1::BlockInfoResponse response;
            if (!response.ParseFromArray(body, length)) return 0;
            std::optional<io::BlockInfo> row;
            if (response.has_block()) row = gc::block_row(response.block());
            round_trip(row);
            break;
        }
        case 2: {
            tarvix_index::v1::TraceRow trace;
            if (!trace.ParseFromArray(body, length)) return 0;
            const auto& abi = io::uniswap_v3_pool_abi();
            if (!abi) fuzz::fail("the embedded pool ABI does not read", abi.error().message());
            auto row = gc::pool_call_row(abi->abi, trace);
            if (!row || !*row) return 0;
            round_trip(std::vector<io::UniswapV3PoolCallsRowData>{**row});
            break;
        }
        case 3: {
            protocols::v1::ExchangeRate rate;
            if (!rate.ParseFromArray(body, length)) return 0;
            std::vector<io::UniswapV3PoolExchangeRateRowData> rows;
            for (double factor : {1.0, 1e-12, 1e12}) rows.push_back(gc::exchange_rate_row(rate, gc::kSqrtPriceDivisor, factor));
            // NaN never comes out of the conversion; an infinite rate is written as null and reads
            // back as NaN, so only finite rows are compared.
            std::erase_if(rows, [](const auto& r) { return !std::isfinite(r.exchange_rate); });
            round_trip(std::optional(rows));
            break;
        }
        default: {
            protocols::v1::GetPoolPositionsResponse response;
            if (!response.ParseFromArray(body, length)) return 0;
            std::vector<io::UniswapV3PoolLiquidityPositionsRowData> rows;
            for (const auto& position : response.positions()) {
                auto row = gc::position_row(position);
                if (!row) {
                    const auto& m = row.error().message();
                    if (m != "input string has an invalid number of bytes" && m != "Value too large for Uint") {
                        fuzz::fail("an unexpected position error", m);
                    }
                    return 0;
                }
                rows.push_back(*row);
            }
            round_trip(rows);
        }
    }
    return 0;
}
