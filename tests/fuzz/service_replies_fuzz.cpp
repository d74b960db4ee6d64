// The market-data service's reply messages: the first input byte chooses the message (a block, a
// block lookup's answer, a call trace, an exchange rate, the liquidity positions), the rest is its
// wire bytes, read by the client's own strict decoder (`decode_reply`, as the live queries read
// them). A message that decodes must hold the same known fields as the protobuf library's parser
// reads from the same bytes, when that parser accepts them (it refuses a key written in more than
// five bytes, which the strict rules read as any varint), and must decode again to the same message
// from its written form. It is then converted into rows as the live queries convert
// it; the rows are written as MessagePack and as compact JSON, read back, and must be equal.
#include <cmath>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_support.hpp"
#include "market_data/service/message_rows.hpp"
#include "market_data/replies/reply_decoder.hpp"
#include "market_data/rows/market_rows.hpp"

namespace rows = kelvara::market_data::rows;
namespace replies = kelvara::market_data::replies;
namespace service = kelvara::market_data::service;

namespace {

template <class T>
void round_trip(const T& rows) {
    const auto packed = rows::to_msgpack(rows);
    auto back = rows::read_msgpack<T>(packed);
    if (!back) fuzz::fail("written rows do not read back from MessagePack", back.error().message());
    const std::string json = rows::to_compact_json(rows);
    fuzz::same_form(json, rows::to_compact_json(*back), "rows read back from MessagePack");
    auto from_json = rows::read_json<T>(json);
    if (!from_json) fuzz::fail("written rows do not read back from JSON", from_json.error().message());
    fuzz::same_form(json, rows::to_compact_json(*from_json), "compact JSON written again");
}

// Decodes `body` strictly; on success checks it against the library's parser and its own
// written form, and returns true.
template <class Message>
bool decode(const std::uint8_t* body, std::size_t length, Message& message) {
    auto decoded = replies::decode_reply({body, length}, message);
    if (!decoded) {
        if (!decoded.error().starts_with(replies::kDecodeErrorPrefix)) fuzz::fail("a decode error without its prefix", decoded.error());
        return false;
    }
    const std::string written = message.SerializeAsString();
    Message library;
    if (library.ParseFromArray(body, static_cast<int>(length))) {
        library.DiscardUnknownFields();
        fuzz::same_form(library.SerializeAsString(), written, "the known fields as the library reads them");
    }
    Message again;
    auto reread = replies::decode_reply(service::message_bytes(written), again);
    if (!reread) fuzz::fail("a decoded message written again does not decode", reread.error());
    fuzz::same_form(written, again.SerializeAsString(), "the written message decoded again");
    return true;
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
    const std::size_t length = size - 1;
    switch (kind) {
        case 0: {
            chain::v1::BlockInfo block;
            if (!decode(body, length, block)) return 0;
            round_trip(std::vector<rows::BlockInfo>{service::block_row(block)});
            break;
        }
        case 1: {
            chain::v1::BlockInfoResponse response;
            if (!decode(body, length, response)) return 0;
            std::optional<rows::BlockInfo> row;
            if (response.has_block()) row = service::block_row(response.block());
            round_trip(row);
            break;
        }
        case 2: {
            tarvix_index::v1::TraceRow trace;
            if (!decode(body, length, trace)) return 0;
            const auto& abi = rows::uniswap_v3_pool_abi();
            if (!abi) fuzz::fail("the embedded pool ABI does not read", abi.error().message());
            auto row = service::pool_call_row(abi->abi, trace);
            if (!row || !*row) return 0;
            round_trip(std::vector<rows::UniswapV3PoolCallsRowData>{**row});
            break;
        }
        case 3: {
            protocols::v1::ExchangeRate rate;
            if (!decode(body, length, rate)) return 0;
            std::vector<rows::UniswapV3PoolExchangeRateRowData> rows;
            for (double factor : {1.0, 1e-12, 1e12}) rows.push_back(service::exchange_rate_row(rate, service::kSqrtPriceDivisor, factor));
            // NaN never comes out of the conversion; an infinite rate is written as null and reads
            // back as NaN, so only finite rows are compared.
            std::erase_if(rows, [](const auto& r) { return !std::isfinite(r.exchange_rate); });
            round_trip(std::optional(rows));
            break;
        }
        default: {
            protocols::v1::GetPoolPositionsResponse response;
            if (!decode(body, length, response)) return 0;
            std::vector<rows::UniswapV3PoolLiquidityPositionsRowData> rows;
            for (const auto& position : response.positions()) {
                auto row = service::position_row(position);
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
