// The market-data service's reply messages: the first input byte chooses the message (a block, a
// block lookup's answer, a call trace, an exchange rate, the liquidity positions), the rest is its
// wire bytes, read by the client's own strict decoder (`decode_reply`, as the live queries read
// them) into the module's own message classes. A message that decodes must hold the same known
// fields as the protobuf library's parser reads into protoc's classes from the same bytes, when that
// parser accepts them (it refuses a key written in more than five bytes, which the strict rules read
// as any varint): its written form must be the library's, byte for byte; and it must decode again to
// the same message from its written form. It is then converted into rows as the live queries convert
// it; the rows are written as MessagePack and as compact JSON, read back, and must be equal.
#include <algorithm>
#include <cmath>

#include <google/protobuf/stubs/logging.h>

#include "chain/v1/block.pb.h"
#include "index/v1/trace.pb.h"
#include "protocols/v1/uniswap_v3.pb.h"
#include "fuzz_support.hpp"
#include "market_data/service/message_rows.hpp"
#include "market_data/replies/reply_decoder.hpp"
#include "market_data/rows/market_rows.hpp"

namespace rows = kelvara::market_data::rows;
namespace replies = kelvara::market_data::replies;
namespace service = kelvara::market_data::service;
namespace proto = kelvara::market_data::proto;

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

// Decodes `body` strictly; on success checks it against the library's parser (into `Library`, the
// class protoc makes of the message) and its own written form, and returns true.
template <class Library, class Message>
bool decode(const std::uint8_t* body, std::size_t length, Message& message) {
    auto decoded = replies::decode_reply({body, length}, message);
    if (!decoded) {
        if (!decoded.error().starts_with(replies::kDecodeErrorPrefix)) fuzz::fail("a decode error without its prefix", decoded.error());
        return false;
    }
    const std::string written = message.SerializeAsString();
    Library library;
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

// The requests the client sends, with values taken from the input: their written form must be the
// library's, byte for byte (a field with presence set or not as a byte of the input says).
void check_requests(const std::uint8_t* data, std::size_t size) {
    auto byte = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
    auto u32 = [&](std::size_t i) -> std::uint32_t {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(byte(i + k)) << (8 * k);
        return v >> (byte(i) % 32);  // small values too
    };
    auto text = [&](std::size_t i) {
        const std::size_t from = std::min(i, size);
        return std::string(reinterpret_cast<const char*>(data) + from, std::min<std::size_t>(byte(i) % 24, size - from));
    };
    auto same = [](const std::string& ours, const std::string& library, const char* what) {
        fuzz::same_form(library, ours, what);
    };
    {
        proto::chain::v1::GetBlocksByNumberRequest ours;
        ::chain::v1::GetBlocksByNumberRequest library;
        ours.set_start_block(u32(0));
        library.set_start_block(u32(0));
        ours.set_end_block(u32(4));
        library.set_end_block(u32(4));
        same(ours.SerializeAsString(), library.SerializeAsString(), "GetBlocksByNumberRequest");
    }
    {
        proto::chain::v1::GetBlocksByTimestampRequest ours;
        ::chain::v1::GetBlocksByTimestampRequest library;
        ours.set_start_timestamp(u32(8));
        library.set_start_timestamp(u32(8));
        ours.set_end_timestamp(u32(12));
        library.set_end_timestamp(u32(12));
        same(ours.SerializeAsString(), library.SerializeAsString(), "GetBlocksByTimestampRequest");
    }
    {
        proto::chain::v1::TimestampRequest ours;
        ::chain::v1::TimestampRequest library;
        ours.set_timestamp(u32(16));
        library.set_timestamp(u32(16));
        same(ours.SerializeAsString(), library.SerializeAsString(), "TimestampRequest");
    }
    {
        proto::index::v1::GetTracesRequest ours;
        ::tarvix_index::v1::GetTracesRequest library;
        ours.set_contract_address(text(20));
        library.set_contract_address(text(20));
        ours.set_start_block(u32(1));
        library.set_start_block(u32(1));
        ours.set_end_block(u32(5));
        library.set_end_block(u32(5));
        for (std::size_t i = 0; i < byte(2) % 4; ++i) {
            ours.add_selectors(text(9 + i));
            library.add_selectors(text(9 + i));
        }
        same(ours.SerializeAsString(), library.SerializeAsString(), "GetTracesRequest");
    }
    {
        proto::protocols::v1::GetExchangeRatesRequest ours;
        ::protocols::v1::GetExchangeRatesRequest library;
        ours.set_pool_address(text(3));
        library.set_pool_address(text(3));
        if (byte(6) & 1) {
            ours.set_start_block(u32(6));
            library.set_start_block(u32(6));
        }
        if (byte(6) & 2) {
            ours.set_end_block(u32(10));
            library.set_end_block(u32(10));
        }
        same(ours.SerializeAsString(), library.SerializeAsString(), "GetExchangeRatesRequest");
    }
    {
        proto::protocols::v1::GetPoolPositionsRequest ours;
        ::protocols::v1::GetPoolPositionsRequest library;
        ours.set_pool_address(text(7));
        library.set_pool_address(text(7));
        if (byte(7) & 1) {
            ours.set_block_number(u32(11));
            library.set_block_number(u32(11));
        }
        same(ours.SerializeAsString(), library.SerializeAsString(), "GetPoolPositionsRequest");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);  // the parser's complaints about bad UTF-8
        return true;
    }();
    (void)quiet;
    check_requests(data, size);
    if (size == 0) return 0;
    const int kind = data[0] % 5;
    const auto* body = data + 1;
    const std::size_t length = size - 1;
    switch (kind) {
        case 0: {
            proto::chain::v1::BlockInfo block;
            if (!decode<::chain::v1::BlockInfo>(body, length, block)) return 0;
            round_trip(std::vector<rows::BlockInfo>{service::block_row(block)});
            break;
        }
        case 1: {
            proto::chain::v1::BlockInfoResponse response;
            if (!decode<::chain::v1::BlockInfoResponse>(body, length, response)) return 0;
            std::optional<rows::BlockInfo> row;
            if (response.has_block()) row = service::block_row(response.block());
            round_trip(row);
            break;
        }
        case 2: {
            proto::index::v1::TraceRow trace;
            if (!decode<::tarvix_index::v1::TraceRow>(body, length, trace)) return 0;
            const auto& abi = rows::uniswap_v3_pool_abi();
            if (!abi) fuzz::fail("the embedded pool ABI does not read", abi.error().message());
            auto row = service::pool_call_row(abi->abi, trace);
            if (!row || !*row) return 0;
            round_trip(std::vector<rows::UniswapV3PoolCallsRowData>{**row});
            break;
        }
        case 3: {
            proto::protocols::v1::ExchangeRate rate;
            if (!decode<::protocols::v1::ExchangeRate>(body, length, rate)) return 0;
            std::vector<rows::UniswapV3PoolExchangeRateRowData> rows;
            for (double factor : {1.0, 1e-12, 1e12}) rows.push_back(service::exchange_rate_row(rate, service::kSqrtPriceDivisor, factor));
            // NaN never comes out of the conversion; an infinite rate is written as null and reads
            // back as NaN, so only finite rows are compared.
            std::erase_if(rows, [](const auto& r) { return !std::isfinite(r.exchange_rate); });
            round_trip(std::optional(rows));
            break;
        }
        default: {
            proto::protocols::v1::GetPoolPositionsResponse response;
            if (!decode<::protocols::v1::GetPoolPositionsResponse>(body, length, response)) return 0;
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
