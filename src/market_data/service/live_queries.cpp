#include "market_data/service/live_queries.hpp"

#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "market_data/endpoint/key_mask.hpp"
#include "market_data/service/connection.hpp"
#include "market_data/service/message_rows.hpp"
#include "market_data/replies/reply_decoder.hpp"
#include "market_data/rows/known_rows.hpp"
#include "market_data/rows/pool_abi.hpp"
#include "market_data/rows/service_rows.hpp"

namespace kelvara::market_data::service {

namespace {

constexpr std::uint64_t kMaxWire = 4294967295u;

std::string address_bytes(const rows::EthAddr& a) {
    const auto& b = a.bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A block number as the service takes it, or the refusal of one it cannot take.
std::expected<std::uint32_t, DynError> wire_block(std::uint64_t block) {
    if (block > kMaxWire) {
        return std::unexpected(grpc_error(TarvixClientError::invalid_argument(
            fmt::format("block number {} is above 4294967295, the largest block number the service takes", block))));
    }
    return static_cast<std::uint32_t>(block);
}

// An instant as the service takes it: whole Unix seconds in 32 bits.
std::expected<std::uint32_t, DynError> wire_time(Instant t) {
    const auto seconds = t.unix_seconds();
    if (seconds < 0 || static_cast<std::uint64_t>(seconds) > kMaxWire) {
        return std::unexpected(grpc_error(TarvixClientError::invalid_argument(
            fmt::format("instant {} is outside 1970-01-01T00:00:00Z..2106-02-07T06:28:15Z, the times the service takes",
                        t.rfc3339()))));
    }
    return static_cast<std::uint32_t>(seconds);
}

// The one preparation of every fetch, steps that send nothing: the data source's `grpc` endpoint,
// then the query's own checks of its arguments (`checks` returns the refusal, if any), then the
// client settings built from the endpoint (a failure is the client error's text).
template <class Checks>
std::expected<ClientSettings, DynError> prepare(const data_source::DataSource& source, Checks&& checks) {
    auto endpoint = source.grpc_endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    if (std::optional<DynError> refused = checks()) return std::unexpected(std::move(*refused));
    auto settings = settings_from_endpoint(**endpoint);
    if (!settings) return std::unexpected(DynError(settings.error().text()));
    return std::move(*settings);
}

std::expected<ClientSettings, DynError> prepare(const data_source::DataSource& source) {
    return prepare(source, [] { return std::optional<DynError>(); });
}

// The status with the API key masked in its message and in its metadata's names and values, before
// any of them is quoted into a text: a service may quote the request in its answer (an
// authentication error, say).
void hide_key(Status& status, const std::optional<std::string>& key) {
    if (!key) return;
    market_data::endpoint::hide_key(status.message, *key);
    for (auto& [name, value] : status.metadata) {
        market_data::endpoint::hide_key(name, *key);
        market_data::endpoint::hide_key(value, *key);
    }
}

// A refusal of the service's data that quotes its bytes in hex (a pool call's selector), with the
// API key masked where those digits spell it.
std::string hide_key_in_hex(std::string text, const std::optional<std::string>& key) {
    if (key) market_data::endpoint::hide_key_in_hex(text, *key);
    return text;
}

// One call on a connection of its own: the request goes out as bytes (start) and the replies come
// in as bytes, decoded here by this client's own rules (a reply that does not decode is a failed
// call, never the end of the stream). A failed call's status comes with the API key masked.
class Call {
public:
    Call(std::unique_ptr<grpc_client::Connection> connection, std::optional<std::string> key)
        : connection_(std::move(connection)), key_(std::move(key)) {}

    // Sends the call's headers and its one request message (its wire bytes).
    void start(const grpc_client::CallOptions& options, const std::string& request) {
        connection_->start(options, message_bytes(request));
    }

    // The next reply message's bytes (valid until the next read), nothing at the end of a reply
    // whose status is OK, or the failed call's status.
    std::expected<std::optional<replies::ReplyBytes>, Status> read() {
        auto next = connection_->read();
        if (!next) hide_key(next.error(), key_);
        return next;
    }

    // Ends the call now (a reply refused): the stream is reset.
    void cancel() { connection_->cancel(); }
    // Whether the reply's headers have come: a failure from then on is the stream's.
    bool headers_arrived() const { return connection_->headers_arrived(); }

private:
    std::unique_ptr<grpc_client::Connection> connection_;
    std::optional<std::string> key_;
};

Status decode_failure(std::string text) { return Status{kInternal, std::move(text), {}}; }

// How a server stream failed: a row refused by the query's conversion (its error as it is), or a
// status, met before the reply's headers came (the call's failure: none, an HTTP status other than
// 200, a trailers-only reply) or after them (the stream's, whether a message came or not).
struct StreamFailure {
    std::optional<DynError> refused;
    Status status;
    bool before_headers = false;
};

// Reads a server stream to its end, decoding each message and handing it to `take`, which
// returns an error to refuse it. A refused or undecodable message cancels the call at once.
template <class Message, class Take>
std::optional<StreamFailure> read_stream(Call& call, Take&& take) {
    Message message;
    for (;;) {
        auto next = call.read();
        if (!next) {
            call.cancel();
            return StreamFailure{std::nullopt, std::move(next.error()), !call.headers_arrived()};
        }
        if (!*next) break;
        message.Clear();
        if (auto decoded = replies::decode_reply(**next, message); !decoded) {
            call.cancel();
            return StreamFailure{std::nullopt, decode_failure(std::move(decoded.error())), false};
        }
        if (std::optional<DynError> refused = take(message)) {
            call.cancel();
            return StreamFailure{std::move(refused), {}, false};
        }
    }
    return std::nullopt;
}

// The failure as the block and exchange-rate queries report it.
DynError stream_failure_error(StreamFailure failure) {
    if (failure.refused) return std::move(*failure.refused);
    if (failure.before_headers) return grpc_error(TarvixClientError::status(std::move(failure.status)));
    return stream_error(failure.status);
}

// The rows of a stream while it is read: in blocks of at most kBlockRows, so that no single row
// added copies all the rows before it. A vector that doubles at millions of rows copies hundreds of
// megabytes into new pages at once, taking longer than the gap between two looks at the deadline
// may take.
template <class Row>
class StreamRows {
public:
    static constexpr std::size_t kBlockRows = std::size_t{1} << 16;

    void push_back(Row&& row) {
        if (blocks_.empty() || blocks_.back().size() == kBlockRows) {
            blocks_.emplace_back();
            if (blocks_.size() > 1) blocks_.back().reserve(kBlockRows);
        }
        blocks_.back().push_back(std::move(row));
        ++size_;
    }

    // The rows in their order, as one vector (a stream of one block hands its vector over).
    std::vector<Row> take() && {
        if (blocks_.empty()) return {};
        if (blocks_.size() == 1) return std::move(blocks_.front());
        std::vector<Row> all;
        all.reserve(size_);
        for (auto& block : blocks_) {
            std::move(block.begin(), block.end(), std::back_inserter(all));
            std::vector<Row>().swap(block);
        }
        return all;
    }

    // Drops the rows of a stream that failed. Many of them (a stream that kept sending until the
    // deadline: millions of rows, hundreds of megabytes) take tens of milliseconds or more to give
    // back to the system, so those are freed on a thread of their own and the call ends by its
    // deadline.
    void drop() && {
        if (size_ < kBlockRows) return;
        try {
            std::thread([dropped = std::move(blocks_)] {}).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the rows were freed here, with the callable that held them.
        }
    }

private:
    std::vector<std::vector<Row>> blocks_;
    std::size_t size_ = 0;
};

// Drains a server stream into rows. A failure status before the reply's headers is the call's
// failure ("gRPC error: "); after them, or a message that does not decode, a failure of the stream
// ("stream error: "); either way no rows.
template <class Message, class Row, class Map>
std::expected<std::vector<Row>, DynError> drain(Call& call, Map&& map) {
    StreamRows<Row> rows;
    auto failure = read_stream<Message>(call, [&](const Message& message) -> std::optional<DynError> {
        auto row = map(message);
        if (!row) return std::move(row.error());
        rows.push_back(std::move(*row));
        return std::nullopt;
    });
    if (failure) {
        std::move(rows).drop();
        return std::unexpected(stream_failure_error(std::move(*failure)));
    }
    return std::move(rows).take();
}

// A unary call: the first reply message decoded (INTERNAL "failed to decode Protobuf message: …"
// when it does not; INTERNAL "Missing response message." when the reply holds none), and a
// failure status in the trailers.
template <class Message>
std::expected<Message, Status> unary_call(Call& call) {
    auto first = call.read();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(Status{kInternal, "Missing response message.", {}});
    Message message;
    if (auto decoded = replies::decode_reply(**first, message); !decoded) {
        call.cancel();
        return std::unexpected(decode_failure(std::move(decoded.error())));
    }
    // The reply's end: a failure status in the trailers fails the call.
    for (;;) {
        auto next = call.read();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
    }
    return message;
}

DynError deadline_exceeded() {
    return grpc_error(TarvixClientError::status(Status{kDeadlineExceeded, "Deadline Exceeded", {}}));
}

// A call on `path` over a new connection, ending by the fetch's deadline: the connection's or the
// call options' failure as the query reports it; none is made once the deadline has passed.
std::expected<Call, DynError> open_call(const ClientSettings& settings, std::string path,
                                           const std::string& request) {
    if (FetchDeadline::left() <= std::chrono::milliseconds::zero()) return std::unexpected(deadline_exceeded());
    auto connection = open_connection(settings);
    if (!connection) return std::unexpected(grpc_error(connection.error()));
    auto options = call_options(settings, std::move(path));
    if (!options) return std::unexpected(grpc_error(TarvixClientError::status(std::move(options.error()))));
    const auto left = FetchDeadline::left();
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(deadline_exceeded());
    options->timeout = std::min(options->timeout, left);
    Call call(std::move(*connection), settings.api_key);
    call.start(*options, request);
    return call;
}

std::expected<std::vector<rows::BlockInfo>, DynError> block_range(const ClientSettings& settings, bool by_time,
                                                               std::uint32_t start, std::uint32_t end) {
    if (end < start) {
        return std::unexpected(grpc_error(TarvixClientError::invalid_argument(
            by_time ? "end_timestamp must be greater than or equal to start_timestamp"
                    : "end_block must be greater than or equal to start_block")));
    }
    proto::chain::v1::GetBlocksByTimestampRequest by_time_request;
    proto::chain::v1::GetBlocksByNumberRequest by_number_request;
    if (by_time) {
        by_time_request.set_start_timestamp(start);
        by_time_request.set_end_timestamp(end);
    } else {
        by_number_request.set_start_block(start);
        by_number_request.set_end_block(end);
    }
    auto call = open_call(
        settings, by_time ? "/chain.v1.BlockService/GetBlocksByTimestamp" : "/chain.v1.BlockService/GetBlocksByNumber",
        by_time ? by_time_request.SerializeAsString() : by_number_request.SerializeAsString());
    if (!call) return std::unexpected(std::move(call.error()));
    return drain<proto::chain::v1::BlockInfo, rows::BlockInfo>(
        *call, [](const proto::chain::v1::BlockInfo& b) -> std::expected<rows::BlockInfo, DynError> {
            return block_row(b);
        });
}

// One unary block lookup by time (GetLastBlockBeforeTimestamp or GetFirstBlockAfterTimestamp).
std::expected<proto::chain::v1::BlockInfoResponse, DynError> block_lookup(const ClientSettings& settings, bool last_before,
                                                                   std::uint32_t seconds) {
    proto::chain::v1::TimestampRequest request;
    request.set_timestamp(seconds);
    auto call = open_call(settings,
                          last_before ? "/chain.v1.BlockService/GetLastBlockBeforeTimestamp"
                                      : "/chain.v1.BlockService/GetFirstBlockAfterTimestamp",
                          request.SerializeAsString());
    if (!call) return std::unexpected(std::move(call.error()));
    auto response = unary_call<proto::chain::v1::BlockInfoResponse>(*call);
    if (!response) return std::unexpected(grpc_error(TarvixClientError::status(std::move(response.error()))));
    return std::move(*response);
}

// A begin or end of the exchange-rate range as a block: numbers as they are, times through the
// service.
std::expected<std::uint32_t, DynError> range_block(const ClientSettings& settings, const BlockNumberOrTimestamp& bound,
                                                   bool last_before) {
    if (const auto* block = std::get_if<std::uint64_t>(&bound)) return wire_block(*block);
    const Instant t = std::get<Instant>(bound);
    auto seconds = wire_time(t);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    auto response = block_lookup(settings, last_before, *seconds);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->has_block()) return std::unexpected(no_block_for_timestamp_error(t));
    return response->block().number();
}

thread_local std::optional<std::chrono::steady_clock::time_point> t_fetch_deadline;

}  // namespace

FetchDeadline::FetchDeadline() : outermost_(!t_fetch_deadline) {
    if (outermost_) t_fetch_deadline = std::chrono::steady_clock::now() + data_source::call_timeout();
}

FetchDeadline::~FetchDeadline() {
    if (outermost_) t_fetch_deadline.reset();
}

std::chrono::milliseconds FetchDeadline::left() {
    if (!t_fetch_deadline) return data_source::call_timeout();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t_fetch_deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
}

DynError no_block_for_timestamp_error(Instant at) {
    return DynError::fmt("No block found for timestamp {}", at.unix_seconds());
}

double decimals_factor(int token0_decimals, int token1_decimals) {
    const int diff = token0_decimals - token1_decimals;
    unsigned n = static_cast<unsigned>(diff < 0 ? -diff : diff);
    double result = (n & 1) ? 10.0 : 1.0;
    double base = 10.0;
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
std::expected<std::vector<rows::BlockInfo>, DynError> blocks_between(const data_source::DataSource& source, const Bound& begin,
                                                                   const std::optional<Bound>& end, ToWire to_wire,
                                                                   bool by_time) {
    auto p = prepare(source);
    if (!p) return std::unexpected(std::move(p.error()));
    auto start = to_wire(begin);
    if (!start) return std::unexpected(std::move(start.error()));
    std::uint32_t stop = static_cast<std::uint32_t>(kMaxWire);
    if (end) {
        auto e = to_wire(*end);
        if (!e) return std::unexpected(std::move(e.error()));
        stop = *e;
    }
    return block_range(*p, by_time, *start, stop);
}

}  // namespace

std::expected<std::vector<rows::BlockInfo>, DynError> blocks_by_number_uncached(const data_source::DataSource& source,
                                                                             std::uint64_t begin,
                                                                             std::optional<std::uint64_t> end) {
    FetchDeadline fetch;
    return blocks_between(source, begin, end, wire_block, false);
}

std::expected<std::vector<rows::BlockInfo>, DynError> blocks_by_timestamp_uncached(const data_source::DataSource& source,
                                                                                Instant begin,
                                                                                std::optional<Instant> end) {
    FetchDeadline fetch;
    return blocks_between(source, begin, end, wire_time, true);
}

std::expected<std::optional<rows::BlockInfo>, DynError> block_before_timestamp_uncached(const data_source::DataSource& source,
                                                                                     Instant at) {
    FetchDeadline fetch;
    auto p = prepare(source);
    if (!p) return std::unexpected(std::move(p.error()));
    auto seconds = wire_time(at);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    auto response = block_lookup(*p, true, *seconds);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->has_block()) return std::optional<rows::BlockInfo>();
    return std::optional<rows::BlockInfo>(block_row(response->block()));
}

std::expected<std::vector<rows::UniswapV3PoolCallsRowData>, DynError> uniswap_v3_pool_calls_uncached(
    const data_source::DataSource& source, const rows::EthAddr& contract, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> offset) {
    FetchDeadline fetch;
    // The arguments are checked after the endpoint, before the settings are built.
    const std::expected<rows::EmbeddedPoolAbi, rows::PoolCallError>* abi = nullptr;
    std::uint32_t start = 0, stop = 0;
    auto settings = prepare(source, [&]() -> std::optional<DynError> {
        abi = &rows::uniswap_v3_pool_abi();
        if (!*abi) return DynError(abi->error().message());
        if (limit) return DynError("Limit must not be provided");
        if (offset) return DynError("Offset must not be provided");
        if (!std::holds_alternative<std::uint64_t>(begin)) return DynError("Begin block number must be provided");
        if (!end || !std::holds_alternative<std::uint64_t>(*end)) return DynError("End block number must be provided");
        auto first = wire_block(std::get<std::uint64_t>(begin));
        if (!first) return std::move(first.error());
        auto last = wire_block(std::get<std::uint64_t>(*end));
        if (!last) return std::move(last.error());
        start = *first;
        stop = *last;
        return std::nullopt;
    });
    if (!settings) return std::unexpected(std::move(settings.error()));
    proto::index::v1::GetTracesRequest request;
    request.set_contract_address(address_bytes(contract));
    request.set_start_block(start);
    request.set_end_block(stop);
    for (const auto& s : (*abi)->selectors) request.add_selectors(std::string(reinterpret_cast<const char*>(s.data()), s.size()));
    auto call = open_call(*settings, "/index.v1.TraceService/GetTraces", request.SerializeAsString());
    if (!call) return std::unexpected(std::move(call.error()));
    // Failures read as on the other roads: "gRPC error: …" for the call, "stream error: …" for the
    // stream, a row's failure as its message.
    std::vector<rows::UniswapV3PoolCallsRowData> rows;
    auto failure = read_stream<proto::index::v1::TraceRow>(
        *call, [&](const proto::index::v1::TraceRow& trace) -> std::optional<DynError> {
            auto row = pool_call_row((*abi)->abi, trace);
            if (!row) return DynError(hide_key_in_hex(row.error().message(), settings->api_key));
            if (*row) rows.push_back(std::move(**row));
            return std::nullopt;
        });
    if (failure) return std::unexpected(stream_failure_error(std::move(*failure)));
    return rows;
}

std::expected<std::optional<std::vector<rows::UniswapV3PoolExchangeRateRowData>>, DynError>
uniswap_v3_pool_exchange_rate_uncached(const data_source::DataSource& source, const rows::EthAddr& contract,
                                       const BlockNumberOrTimestamp& begin,
                                       const std::optional<BlockNumberOrTimestamp>& end,
                                       std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    FetchDeadline fetch;
    using Rows = std::vector<rows::UniswapV3PoolExchangeRateRowData>;
    auto p = prepare(source);
    if (!p) return std::unexpected(std::move(p.error()));
    const ClientSettings& settings = *p;
    // Both bounds must fit the wire before the first lookup is sent.
    for (const auto* bound : {&begin, end ? &*end : nullptr}) {
        if (!bound) continue;
        auto fits = std::holds_alternative<std::uint64_t>(*bound) ? wire_block(std::get<std::uint64_t>(*bound))
                                                                  : wire_time(std::get<Instant>(*bound));
        if (!fits) return std::unexpected(std::move(fits.error()));
    }
    auto start = range_block(settings, begin, true);
    if (!start) return std::unexpected(std::move(start.error()));
    std::optional<std::uint32_t> stop;
    if (end) {
        auto e = range_block(settings, *end, false);
        if (!e) return std::unexpected(std::move(e.error()));
        stop = *e;
    }
    auto info = rows::known_pool_info(contract);
    if (!info) return std::unexpected(DynError(info.error().message()));
    if (!*info) return std::optional<Rows>();
    const double divisor = kSqrtPriceDivisor;
    const double factor = decimals_factor((*info)->token0_decimals, (*info)->token1_decimals);

    proto::protocols::v1::GetExchangeRatesRequest request;
    request.set_pool_address(address_bytes(contract));
    request.set_start_block(*start);
    if (stop) request.set_end_block(*stop);
    auto call = open_call(settings, "/protocols.v1.UniswapV3Service/GetExchangeRates", request.SerializeAsString());
    if (!call) return std::unexpected(std::move(call.error()));
    auto rows = drain<proto::protocols::v1::ExchangeRate, rows::UniswapV3PoolExchangeRateRowData>(
        *call,
        [&](const proto::protocols::v1::ExchangeRate& m) -> std::expected<rows::UniswapV3PoolExchangeRateRowData, DynError> {
            return exchange_rate_row(m, divisor, factor);
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::size_t from = std::min<std::size_t>(offset.value_or(0), rows->size());
    const std::size_t count = std::min<std::size_t>(limit.value_or(0xFFFFFFFFu), rows->size() - from);
    Rows out(std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(from)),
             std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(from + count)));
    return std::optional<Rows>(std::move(out));
}

std::expected<std::vector<rows::UniswapV3PoolLiquidityPositionsRowData>, DynError>
uniswap_v3_pool_liquidity_positions_by_number_uncached(const data_source::DataSource& source, const rows::EthAddr& contract,
                                                       std::uint64_t at) {
    FetchDeadline fetch;
    auto settings = prepare(source);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto block = wire_block(at);
    if (!block) return std::unexpected(std::move(block.error()));
    proto::protocols::v1::GetPoolPositionsRequest request;
    request.set_pool_address(address_bytes(contract));
    request.set_block_number(*block);
    auto call = open_call(*settings, "/protocols.v1.UniswapV3Service/GetPoolPositions", request.SerializeAsString());
    if (!call) return std::unexpected(std::move(call.error()));
    auto reply = unary_call<proto::protocols::v1::GetPoolPositionsResponse>(*call);
    if (!reply) return std::unexpected(grpc_error(TarvixClientError::status(std::move(reply.error()))));
    const auto& response = *reply;
    std::vector<rows::UniswapV3PoolLiquidityPositionsRowData> rows;
    rows.reserve(static_cast<std::size_t>(response.positions_size()));
    for (const auto& position : response.positions()) {
        auto row = position_row(position);
        if (!row) return std::unexpected(DynError(row.error().message()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace kelvara::market_data::service
