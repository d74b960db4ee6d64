/*
 * Runs the client's block, trace and Uniswap V3 pool queries against the gRPC service named by a
 * data source, and turns each reply message into rows. Each query resolves the source's endpoint
 * into a connection and its settings, checks and narrows its bounds to the 32-bit values the
 * service takes, opens a channel and a stub for one service, and prepares the call context. It
 * then either reads one unary response or drains a server stream. Failures come back as DynError
 * values; most pass through grpc_error, while the pool-calls query builds its errors from plain
 * text. Exchange-rate bounds given as times are first turned into blocks by separate lookups, and
 * only then is the rate stream opened.
 */
#include "market_data/service/queries.hpp"

#include <fmt/format.h>

#include "chain/v1/block.grpc.pb.h"
#include "market_data/service/connection.hpp"
#include "market_data/service/message_rows.hpp"
#include "index/v1/trace.grpc.pb.h"
#include "protocols/v1/uniswap_v3.grpc.pb.h"
#include "market_data/rows/known_rows.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/service_rows.hpp"

namespace kelvara::grpc_libclient {

namespace {

// The largest unsigned 32-bit value, 2^32 - 1. Block numbers and Unix seconds above it do not fit
// the service's fields, and the same value stands in as the end of a block range given no end.
constexpr std::uint64_t kMaxWire = 4294967295u;

// Copies the address's raw bytes into a std::string, the form a protobuf bytes field takes; no hex
// text is made.
std::string address_bytes(const io::EthAddr& a) {
    const auto& b = a.bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A block number as the service takes it, or the refusal of one it cannot take.
std::expected<std::uint32_t, DynError> wire_block(std::uint64_t block) {
    // The check comes before the cast, so for example 4294967296 is refused instead of wrapping to
    // 0.
    if (block > kMaxWire) {
        return std::unexpected(grpc_error(TarvixClientError::invalid_argument(
            fmt::format("block number {} is above 4294967295, the largest block number the service takes", block))));
    }
    return static_cast<std::uint32_t>(block);
}

// An instant as the service takes it: whole Unix seconds in 32 bits.
std::expected<std::uint32_t, DynError> wire_time(Instant t) {
    const auto seconds = t.unix_seconds();
    // Negative seconds (before 1970) and seconds past 2^32 - 1 are both refused; the range in the
    // message is those two limits written as times.
    if (seconds < 0 || static_cast<std::uint64_t>(seconds) > kMaxWire) {
        return std::unexpected(grpc_error(TarvixClientError::invalid_argument(
            fmt::format("instant {} is outside 1970-01-01T00:00:00Z..2106-02-07T06:28:15Z, the times the service takes",
                        t.rfc3339()))));
    }
    return static_cast<std::uint32_t>(seconds);
}

// The endpoint, the connection and its settings: steps that send nothing.
struct Prepared {
    // The connection is kept beside the settings pointer taken from it, so callers use the
    // settings while the connection that gave them still exists.
    std::unique_ptr<TarvixConnection> connection;
    const ClientSettings* settings = nullptr;
};

// Resolves the endpoint first, then asks the connection for its client settings; either failure is
// passed back unchanged.
std::expected<Prepared, DynError> prepare(const io::DataSource& source) {
    auto endpoint = source.grpc_endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    // The connection lives on the heap, so its address stays fixed when Prepared is moved out of
    // this function.
    Prepared p{std::make_unique<TarvixConnection>(**endpoint), nullptr};
    auto settings = p.connection->client();
    if (!settings) return std::unexpected(std::move(settings.error()));
    p.settings = *settings;
    return p;
}

// Drains a server stream into rows. A failure status before any message is the call's failure
// ("gRPC error: "); after one, a failure of the stream ("stream error: "); either way no rows.
template <class Message, class Row, class Map>
std::expected<std::vector<Row>, DynError> drain(grpc::ClientReader<Message>& reader, grpc::ClientContext& context,
                                                Map&& map) {
    std::vector<Row> rows;
    Message message;
    // Records whether at least one message arrived; this alone chooses between the two error kinds
    // at the end.
    bool any = false;
    while (reader.Read(&message)) {
        any = true;
        auto row = map(message);
        if (!row) {
            // A mapping failure cancels the call and finishes the reader to close the stream; the
            // Finish status is dropped and the mapping error is returned instead.
            context.TryCancel();
            (void)reader.Finish();
            return std::unexpected(std::move(row.error()));
        }
        // Map may return either Row or optional<Row>; an empty optional is a skipped message that
        // adds nothing, so the row count can be lower than the message count.
        if constexpr (std::is_same_v<std::decay_t<decltype(*row)>, std::optional<Row>>) {
            if (*row) rows.push_back(std::move(**row));
        } else {
            rows.push_back(std::move(*row));
        }
    }
    // Finish gives the final status only after Read has returned false; a non-OK status discards
    // every row read so far.
    const grpc::Status status = reader.Finish();
    if (!status.ok()) {
        auto s = status_of(status, context);
        // For example, a call refused outright yields no messages and becomes a status error,
        // while a stream that fails after three blocks becomes a stream error.
        if (!any) return std::unexpected(grpc_error(TarvixClientError::status(std::move(s))));
        return std::unexpected(stream_error(s));
    }
    return rows;
}

// Opens a channel from the settings and a stub of Service on it. The channel is returned beside
// the stub so the caller keeps it alive for as long as the stub is used, and so it can be passed
// to prepare_call.
template <class Service>
std::expected<std::pair<std::shared_ptr<grpc::Channel>, std::unique_ptr<typename Service::Stub>>, DynError> stub_for(
    const ClientSettings& settings) {
    auto channel = connect_channel(settings);
    if (!channel) return std::unexpected(grpc_error(channel.error()));
    auto stub = Service::NewStub(*channel);
    return std::pair{std::move(*channel), std::move(stub)};
}

std::expected<std::vector<io::BlockInfo>, DynError> block_range(const ClientSettings& settings, bool by_time,
                                                               std::uint32_t start, std::uint32_t end) {
    // An inverted range is refused before any channel is opened; by_time chooses whether the
    // message speaks of timestamps or of blocks.
    if (end < start) {
        return std::unexpected(grpc_error(TarvixClientError::invalid_argument(
            by_time ? "end_timestamp must be greater than or equal to start_timestamp"
                    : "end_block must be greater than or equal to start_block")));
    }
    auto client = stub_for<chain::v1::BlockService>(settings);
    if (!client) return std::unexpected(std::move(client.error()));
    auto& [channel, stub] = *client;
    grpc::ClientContext context;
    // prepare_call returns a status only when the call must not go ahead; it then becomes a status
    // error and no request is written.
    if (auto refused = prepare_call(context, *channel, settings)) {
        return std::unexpected(grpc_error(TarvixClientError::status(std::move(*refused))));
    }
    std::unique_ptr<grpc::ClientReader<chain::v1::BlockInfo>> reader;
    // The same start and end values are read as Unix seconds when by_time is set, and as block
    // numbers otherwise.
    if (by_time) {
        chain::v1::GetBlocksByTimestampRequest request;
        request.set_start_timestamp(start);
        request.set_end_timestamp(end);
        reader = stub->GetBlocksByTimestamp(&context, request);
    } else {
        chain::v1::GetBlocksByNumberRequest request;
        request.set_start_block(start);
        request.set_end_block(end);
        reader = stub->GetBlocksByNumber(&context, request);
    }
    // Converting a streamed block cannot fail, so errors here come only from the stream's final
    // status.
    return drain<chain::v1::BlockInfo, io::BlockInfo>(
        *reader, context, [](const chain::v1::BlockInfo& b) -> std::expected<io::BlockInfo, DynError> {
            return block_row(b);
        });
}

// One unary block lookup by time (GetLastBlockBeforeTimestamp or GetFirstBlockAfterTimestamp).
std::expected<chain::v1::BlockInfoResponse, DynError> block_lookup(const ClientSettings& settings, bool last_before,
                                                                   std::uint32_t seconds) {
    auto client = stub_for<chain::v1::BlockService>(settings);
    if (!client) return std::unexpected(std::move(client.error()));
    auto& [channel, stub] = *client;
    grpc::ClientContext context;
    if (auto refused = prepare_call(context, *channel, settings)) {
        return std::unexpected(grpc_error(TarvixClientError::status(std::move(*refused))));
    }
    chain::v1::TimestampRequest request;
    request.set_timestamp(seconds);
    chain::v1::BlockInfoResponse response;
    // last_before chooses the RPC: true asks for the last block before the time, false for the
    // first block after it.
    const grpc::Status status = last_before ? stub->GetLastBlockBeforeTimestamp(&context, request, &response)
                                            : stub->GetFirstBlockAfterTimestamp(&context, request, &response);
    // An OK response may still hold no block; each caller checks has_block and decides what that
    // means.
    if (!status.ok()) return std::unexpected(grpc_error(TarvixClientError::status(status_of(status, context))));
    return response;
}

// A begin or end of the exchange-rate range as a block: numbers as they are, times through the
// service.
std::expected<std::uint32_t, DynError> range_block(const ClientSettings& settings, const BlockNumberOrTimestamp& bound,
                                                   bool last_before) {
    // Block bounds are only range-checked. Time bounds need a service lookup, so each one costs an
    // extra unary call.
    if (const auto* block = std::get_if<std::uint64_t>(&bound)) return wire_block(*block);
    const Instant t = std::get<Instant>(bound);
    auto seconds = wire_time(t);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    auto response = block_lookup(settings, last_before, *seconds);
    if (!response) return std::unexpected(std::move(response.error()));
    // An OK response without a block becomes the no-block error that names the time's Unix
    // seconds.
    if (!response->has_block()) return std::unexpected(no_block_for_timestamp_error(t));
    return response->block().number();
}

}  // namespace

DynError no_block_for_timestamp_error(Instant at) {
    // The time is shown as whole Unix seconds, for example "No block found for timestamp 1000".
    return DynError::fmt("No block found for timestamp {}", at.unix_seconds());
}

// Returns 10^|token0_decimals - token1_decimals|, inverted when token1 has more decimals. It uses
// squaring: each bit of n decides whether the matching power 10, 100, 10^4 and so on is multiplied
// in.
double decimals_factor(int token0_decimals, int token1_decimals) {
    const int diff = token0_decimals - token1_decimals;
    // n is the absolute difference; for example diff = -3 gives n = 3 and a final result of
    // 1/1000.
    unsigned n = static_cast<unsigned>(diff < 0 ? -diff : diff);
    double result = (n & 1) ? 10.0 : 1.0;
    double base = 10.0;
    // Trace for n = 5 (binary 101): the result starts at 10 from bit 0; after the shift n = 2,
    // base = 100, and bit 0 is clear; after the next shift n = 1, base = 10^4, and it is
    // multiplied in, giving 10^5.
    for (n >>= 1; n; n >>= 1) {
        base *= base;
        if (n & 1) result *= base;
    }
    return diff < 0 ? 1.0 / result : result;
}

namespace {

// The blocks from `begin` to `end` (open without one), bounds of either kind made wire values by
// `to_wire`.
template <class Bound, class ToWire>
std::expected<std::vector<io::BlockInfo>, DynError> blocks_between(const io::DataSource& source, const Bound& begin,
                                                                   const std::optional<Bound>& end, ToWire to_wire,
                                                                   bool by_time) {
    // The connection is prepared before the bounds are converted, so an endpoint or settings
    // failure is reported ahead of an out-of-range bound.
    auto p = prepare(source);
    if (!p) return std::unexpected(std::move(p.error()));
    auto start = to_wire(begin);
    if (!start) return std::unexpected(std::move(start.error()));
    // With no end the range runs to 2^32 - 1, read as a block or as seconds depending on by_time.
    std::uint32_t stop = static_cast<std::uint32_t>(kMaxWire);
    if (end) {
        auto e = to_wire(*end);
        if (!e) return std::unexpected(std::move(e.error()));
        stop = *e;
    }
    // block_range still refuses an end below the start once both are wire values.
    return block_range(*p->settings, by_time, *start, stop);
}

}  // namespace

std::expected<std::vector<io::BlockInfo>, DynError> blocks_by_number_uncached(const io::DataSource& source,
                                                                             std::uint64_t begin,
                                                                             std::optional<std::uint64_t> end) {
    // Both bounds are checked by wire_block and sent as block numbers.
    return blocks_between(source, begin, end, wire_block, false);
}

std::expected<std::vector<io::BlockInfo>, DynError> blocks_by_timestamp_uncached(const io::DataSource& source,
                                                                                Instant begin,
                                                                                std::optional<Instant> end) {
    // Both bounds are checked by wire_time and sent as Unix seconds.
    return blocks_between(source, begin, end, wire_time, true);
}

std::expected<std::optional<io::BlockInfo>, DynError> block_before_timestamp_uncached(const io::DataSource& source,
                                                                                     Instant at) {
    auto p = prepare(source);
    if (!p) return std::unexpected(std::move(p.error()));
    auto seconds = wire_time(at);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    auto response = block_lookup(*p->settings, true, *seconds);
    if (!response) return std::unexpected(std::move(response.error()));
    // Unlike range_block, a missing block here is an empty optional rather than an error.
    if (!response->has_block()) return std::optional<io::BlockInfo>();
    return std::optional<io::BlockInfo>(block_row(response->block()));
}

std::expected<std::vector<io::UniswapV3PoolCallsRowData>, DynError> uniswap_v3_pool_calls_uncached(
    const io::DataSource& source, const io::EthAddr& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    // Builds its own connection and error texts. The order of checks is the endpoint, then the
    // pool ABI, then the argument rules, then the bound sizes, and only then the settings.
    auto endpoint = source.grpc_endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    TarvixConnection connection(**endpoint);
    const auto& abi = io::uniswap_v3_pool_abi();
    if (!abi) return std::unexpected(DynError(abi.error().message()));
    // This query takes no paging, and its bounds must be block numbers: limit, offset and time
    // bounds are each refused before anything is sent.
    if (limit) return std::unexpected(DynError("Limit must not be provided"));
    if (offset) return std::unexpected(DynError("Offset must not be provided"));
    if (!std::holds_alternative<std::uint64_t>(begin)) return std::unexpected(DynError("Begin block number must be provided"));
    if (!end || !std::holds_alternative<std::uint64_t>(*end)) {
        return std::unexpected(DynError("End block number must be provided"));
    }
    auto start = wire_block(std::get<std::uint64_t>(begin));
    if (!start) return std::unexpected(std::move(start.error()));
    auto stop = wire_block(std::get<std::uint64_t>(*end));
    if (!stop) return std::unexpected(std::move(stop.error()));

    auto settings = connection.client();
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto channel = connect_channel(**settings);
    // Channel and call-preparation failures keep only their text; they are not wrapped through
    // grpc_error as the other queries do.
    if (!channel) return std::unexpected(DynError((channel.error().text())));
    auto stub = tarvix_index::v1::TraceService::NewStub(*channel);
    grpc::ClientContext context;
    if (auto refused = prepare_call(context, **channel, **settings)) {
        return std::unexpected(DynError(TarvixClientError::status(std::move(*refused)).text()));
    }
    tarvix_index::v1::GetTracesRequest request;
    request.set_contract_address(address_bytes(contract));
    request.set_start_block(*start);
    request.set_end_block(*stop);
    // The request lists every selector of the pool ABI as raw bytes, in the ABI's order.
    for (const auto& s : abi->selectors) request.add_selectors(std::string(reinterpret_cast<const char*>(s.data()), s.size()));
    auto reader = stub->GetTraces(&context, request);
    // Errors here carry no prefix: a status as its own text, a row's failure as its message.
    std::vector<io::UniswapV3PoolCallsRowData> rows;
    tarvix_index::v1::TraceRow trace;
    bool any = false;
    while (reader->Read(&trace)) {
        any = true;
        // A trace the row code skips yields an empty optional and adds no row; a conversion error
        // cancels the stream and returns the row's message.
        auto row = pool_call_row(abi->abi, trace);
        if (!row) {
            context.TryCancel();
            (void)reader->Finish();
            return std::unexpected(DynError(row.error().message()));
        }
        if (*row) rows.push_back(std::move(**row));
    }
    const grpc::Status status = reader->Finish();
    // The same split as drain: with no message read, the error is the status error's text; after
    // one, it is the status text alone. Any rows read are dropped either way.
    if (!status.ok()) {
        auto s = status_of(status, context);
        if (!any) return std::unexpected(DynError(TarvixClientError::status(std::move(s)).text()));
        return std::unexpected(DynError(s.text()));
    }
    return rows;
}

std::expected<std::optional<std::vector<io::UniswapV3PoolExchangeRateRowData>>, DynError>
uniswap_v3_pool_exchange_rate_uncached(const io::DataSource& source, const io::EthAddr& contract,
                                       const BlockNumberOrTimestamp& begin,
                                       const std::optional<BlockNumberOrTimestamp>& end,
                                       std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    using Rows = std::vector<io::UniswapV3PoolExchangeRateRowData>;
    auto p = prepare(source);
    if (!p) return std::unexpected(std::move(p.error()));
    const ClientSettings& settings = *p->settings;
    // Both bounds must fit the wire before the first lookup is sent.
    for (const auto* bound : {&begin, end ? &*end : nullptr}) {
        if (!bound) continue;
        auto fits = std::holds_alternative<std::uint64_t>(*bound) ? wire_block(std::get<std::uint64_t>(*bound))
                                                                  : wire_time(std::get<Instant>(*bound));
        if (!fits) return std::unexpected(std::move(fits.error()));
    }
    // begin resolves to the last block before its time and end to the first block after its time,
    // so each bound moves outward from the time it was given.
    auto start = range_block(settings, begin, true);
    if (!start) return std::unexpected(std::move(start.error()));
    std::optional<std::uint32_t> stop;
    if (end) {
        auto e = range_block(settings, *end, false);
        if (!e) return std::unexpected(std::move(e.error()));
        stop = *e;
    }
    // An unknown pool gives an empty optional rather than an error, even though the time lookups
    // have already run.
    auto info = io::known_pool_info(contract);
    if (!info) return std::unexpected(DynError(info.error().message()));
    if (!*info) return std::optional<Rows>();
    const double divisor = kSqrtPriceDivisor;
    // For token decimals 18 and 6 the factor is 10^12; each rate row uses it together with the
    // 2^96 divisor.
    const double factor = decimals_factor((*info)->token0_decimals, (*info)->token1_decimals);

    auto client = stub_for<protocols::v1::UniswapV3Service>(settings);
    if (!client) return std::unexpected(std::move(client.error()));
    auto& [channel, stub] = *client;
    grpc::ClientContext context;
    if (auto refused = prepare_call(context, *channel, settings)) {
        return std::unexpected(grpc_error(TarvixClientError::status(std::move(*refused))));
    }
    protocols::v1::GetExchangeRatesRequest request;
    request.set_pool_address(address_bytes(contract));
    request.set_start_block(*start);
    // With no end, end_block is left unset in the request.
    if (stop) request.set_end_block(*stop);
    auto reader = stub->GetExchangeRates(&context, request);
    auto rows = drain<protocols::v1::ExchangeRate, io::UniswapV3PoolExchangeRateRowData>(
        *reader, context,
        [&](const protocols::v1::ExchangeRate& m) -> std::expected<io::UniswapV3PoolExchangeRateRowData, DynError> {
            return exchange_rate_row(m, divisor, factor);
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Offset and limit are applied to the whole drained stream. An offset past the end gives an
    // empty result: offset 5 of 3 rows gives from 3 and count 0. Offset 4 with limit 2 of 10 rows
    // keeps rows 4 and 5.
    const std::size_t from = std::min<std::size_t>(offset.value_or(0), rows->size());
    const std::size_t count = std::min<std::size_t>(limit.value_or(0xFFFFFFFFu), rows->size() - from);
    Rows out(std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(from)),
             std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(from + count)));
    return std::optional<Rows>(std::move(out));
}

std::expected<std::vector<io::UniswapV3PoolLiquidityPositionsRowData>, DynError>
uniswap_v3_pool_liquidity_positions_by_number_uncached(const io::DataSource& source, const io::EthAddr& contract,
                                                       std::uint64_t at) {
    auto endpoint = source.grpc_endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    TarvixConnection connection(**endpoint);
    // The settings are taken before the block is checked, so an endpoint or settings failure is
    // reported ahead of an oversized block.
    auto settings = connection.client();
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto block = wire_block(at);
    if (!block) return std::unexpected(std::move(block.error()));
    auto client = stub_for<protocols::v1::UniswapV3Service>(**settings);
    if (!client) return std::unexpected(std::move(client.error()));
    auto& [channel, stub] = *client;
    grpc::ClientContext context;
    if (auto refused = prepare_call(context, *channel, **settings)) {
        return std::unexpected(grpc_error(TarvixClientError::status(std::move(*refused))));
    }
    protocols::v1::GetPoolPositionsRequest request;
    request.set_pool_address(address_bytes(contract));
    request.set_block_number(*block);
    protocols::v1::GetPoolPositionsResponse response;
    // One unary call returns every position at that block in a single response.
    const grpc::Status status = stub->GetPoolPositions(&context, request, &response);
    if (!status.ok()) return std::unexpected(grpc_error(TarvixClientError::status(status_of(status, context))));
    std::vector<io::UniswapV3PoolLiquidityPositionsRowData> rows;
    // Rows follow the response's position order; the first position that fails to convert fails
    // the whole query, and no partial rows are returned.
    rows.reserve(static_cast<std::size_t>(response.positions_size()));
    for (const auto& position : response.positions()) {
        auto row = position_row(position);
        if (!row) return std::unexpected(DynError(row.error().message()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace kelvara::grpc_libclient
