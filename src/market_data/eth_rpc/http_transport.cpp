#include "market_data/eth_rpc/http_transport.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "record/json_out.hpp"
#include "market_data/endpoint/root_certificates.hpp"
#include "runtime/runtime.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

// Bodies larger than this are refused (a node's answer to the system's two calls is small).
constexpr std::size_t kMaxBody = 64u << 20;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A multi handle driving one transfer; the transfer is taken out of it before both are freed.
class OneTransfer {
public:
    explicit OneTransfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
        if (multi_ && curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }
    ~OneTransfer() {
        if (!multi_) return;
        curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
    }
    OneTransfer(const OneTransfer&) = delete;
    OneTransfer& operator=(const OneTransfer&) = delete;

    // Runs the transfer to its end (libcurl's own timeouts hold); with a cancellation flag, looks at
    // it at least every runtime::kCancelCheckInterval and stops the transfer once it is set
    // (CURLE_ABORTED_BY_CALLBACK, `cancelled` set).
    CURLcode perform(const std::atomic<bool>* flag, bool& cancelled) {
        if (!multi_) return CURLE_OUT_OF_MEMORY;
        const int wait_ms = flag ? static_cast<int>(runtime::kCancelCheckInterval.count()) : 1000;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_RECV_ERROR;
            if (running == 0) break;
            if (flag && flag->load(std::memory_order_relaxed)) {
                cancelled = true;
                return CURLE_ABORTED_BY_CALLBACK;
            }
            if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
        }
        return CURLE_RECV_ERROR;
    }

private:
    CURL* easy_;
    CURLM* multi_;
};

// Sleeps `wait`, or less when the current cancellation is set meanwhile; false then.
bool sleep_unless_cancelled(std::chrono::milliseconds wait) {
    const std::atomic<bool>* flag = runtime::current_cancellation();
    if (!flag) {
        std::this_thread::sleep_for(wait);
        return true;
    }
    const auto until = Clock::now() + wait;
    for (;;) {
        if (flag->load(std::memory_order_relaxed)) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, runtime::kCancelCheckInterval));
    }
}

struct Sink {
    std::string body;
    bool too_large = false;
};
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > kMaxBody) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

// The node's answer read from its body, with the key masked (NodeAddress::redact) in each of its
// texts that a text or a file of the module may quote: an error's message and data (raw JSON: also
// where its strings spell the key with escapes), an id that is a text, and the refusal of a body
// that does not read. This is where the node's texts come in, so no layer above (the retries, the
// response cache and its call log, the provider's errors, the log lines) ever holds the key. A
// result is the node's data, kept as it came: it is not masked. Only an error or a text id costs a
// mask; a valid answer pays one look at each reply.
std::expected<eth_rpc::JsonRpcAnswer, DynError> read_node_answer(std::string_view body, const NodeAddress& address) {
    auto answer = eth_rpc::parse_json_rpc_answer(body);
    if (!answer) return std::unexpected(DynError(address.redact(answer.error().message())));
    for (auto& reply : answer->replies) {
        if (reply.id.kind == eth_rpc::JsonRpcId::Kind::Text) reply.id.text = address.redact(reply.id.text);
        if (!reply.error) continue;
        reply.error->message = address.redact(reply.error->message);
        if (reply.error->data) reply.error->data = address.redact_json(*reply.error->data);
    }
    return answer;
}

// Whether an answer is the node's own rate-limit error.
bool rate_limit_answer(const eth_rpc::JsonRpcAnswer& answer) {
    for (const auto& reply : answer.replies) {
        if (reply.error && (reply.error->code == 429 || reply.error->code == -32005)) return true;
    }
    return false;
}

}  // namespace

std::string JsonRpcRequest::body() const {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id.json();
    out += ",\"method\":";
    record::append_json_string(out, method);
    if (params) {
        out += ",\"params\":";
        out += *params;
    }
    out += '}';
    return out;
}

std::string RequestPacket::body() const {
    if (!batch && requests.size() == 1) return requests.front().body();
    std::string out = "[";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i) out += ',';
        out += requests[i].body();
    }
    out += ']';
    return out;
}

const std::expected<std::string, std::string>& HttpTransport::certificates() const {
    std::call_once(certificates_read_, [this] { certificates_ = endpoint::system_root_certificates(); });
    return certificates_;
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (value.size() > 9) return std::chrono::milliseconds(std::chrono::hours(24 * 365));
        std::uint64_t seconds = 0;
        for (char c : value) seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        return std::chrono::milliseconds(seconds * 1000);
    }
    const std::string text(value);
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return std::chrono::milliseconds(at > now ? static_cast<std::int64_t>(at - now) * 1000 : 0);
}

std::expected<HttpReply, TransportError> HttpTransport::post(std::string_view body, Clock::time_point deadline) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    init_curl_once();
    const auto& address = settings_.address;
    // libcurl's own text may quote the request's URL, key and all.
    auto fail = [&](TransportError::Kind kind, std::string_view detail) {
        return std::unexpected(TransportError{
            kind, address.redact(fmt::format("error sending request to {}: {}", address.shown_url, detail))});
    };
    const auto left = duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(TransportError::Kind::Deadline, "the request's deadline has passed");
    // An https node is trusted by the system's root certificates alone: without them nothing is sent.
    const std::string* roots = nullptr;
    if (address.https) {
        const auto& pem = certificates();
        if (!pem) return fail(TransportError::Kind::Http, pem.error());
        roots = &*pem;
    }

    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return fail(TransportError::Kind::Http, "libcurl could not start a transfer");
    std::unique_ptr<curl_slist, ListDeleter> headers;
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    char error_text[CURL_ERROR_SIZE] = {0};
    Sink sink;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, address.request_url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(left, settings_.connect_timeout).count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // A loopback node is reached directly: a proxy set in the environment must not see the key.
    if (address.loopback) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (roots) {
        curl_blob blob{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }

    bool cancelled = false;
    OneTransfer transfer(c);
    const CURLcode rc = transfer.perform(runtime::current_cancellation(), cancelled);
    if (cancelled) return fail(TransportError::Kind::Cancelled, "the request was cancelled");
    if (rc != CURLE_OK) {
        std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        if (sink.too_large) detail = fmt::format("the answer is larger than {} bytes", kMaxBody);
        const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + milliseconds(5) >= deadline;
        return fail(timed_out ? TransportError::Kind::Deadline : TransportError::Kind::Http, detail);
    }
    HttpReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    curl_header* header = nullptr;
    if (curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header && header->value)
        reply.retry_after = parse_retry_after(header->value);
    return reply;
}

std::expected<eth_rpc::JsonRpcAnswer, TransportError> RetryTransport::call(const RequestPacket& request) {
    const std::string body = request.body();
    std::optional<std::expected<eth_rpc::JsonRpcAnswer, TransportError>> out;
    runtime::wait_through_hook([&] { out.emplace(send(body)); });
    return std::move(*out);
}

std::expected<eth_rpc::JsonRpcAnswer, TransportError> RetryTransport::send(const std::string& body) {
    using std::chrono::milliseconds;
    const auto& settings = http_->settings();
    const Clock::time_point deadline = Clock::now() + settings.call_timeout;
    const std::uint32_t at_entry = in_flight_.fetch_add(1) + 1;
    struct Leave {
        std::atomic<std::uint32_t>& n;
        ~Leave() { n.fetch_sub(1); }
    } leave{in_flight_};
    const std::uint64_t admitted = std::max<std::uint64_t>(1, settings_.compute_units_per_second / settings_.units_per_request);
    const std::string& url = settings.address.shown_url;

    for (std::uint32_t attempt = 0;; ++attempt) {
        auto reply = http_->post(body, deadline);
        if (!reply) return std::unexpected(std::move(reply.error()));
        std::optional<eth_rpc::JsonRpcAnswer> answer;
        std::string limit_text;
        if (reply->status == 429) {
            limit_text = fmt::format("HTTP status 429 (Too Many Requests) from {}", url);
        } else if (reply->status < 200 || reply->status > 299) {
            // A node that sends its JSON-RPC error with a failure status: its message is kept.
            std::string text = fmt::format("HTTP status {} from {}", reply->status, url);
            if (auto parsed = read_node_answer(reply->body, settings.address);
                parsed && !parsed->replies.empty() && parsed->replies.front().error) {
                text += ": " + parsed->replies.front().error->text();
            }
            return std::unexpected(TransportError{TransportError::Kind::Http, std::move(text)});
        } else {
            auto parsed = read_node_answer(reply->body, settings.address);
            if (!parsed) {
                return std::unexpected(TransportError{TransportError::Kind::InvalidAnswer,
                                                      fmt::format("{} (from {})", parsed.error().message(), url)});
            }
            if (!rate_limit_answer(*parsed)) return std::move(*parsed);
            limit_text = fmt::format("rate limited by the node at {}: {}", url,
                                     parsed->replies.front().error ? parsed->replies.front().error->text()
                                                                   : std::string("rate limit"));
        }
        if (attempt >= settings_.max_retries) {
            return std::unexpected(TransportError{
                TransportError::Kind::RateLimited,
                fmt::format("max rate limit retries reached ({} retries): {}", settings_.max_retries, limit_text)});
        }
        milliseconds wait = reply->retry_after.value_or(settings_.initial_backoff);
        const std::uint32_t now_in_flight = in_flight_.load();
        if (now_in_flight > admitted)
            wait += std::chrono::seconds(std::min(now_in_flight, at_entry) / admitted);
        if (Clock::now() + wait >= deadline)
            return std::unexpected(TransportError{TransportError::Kind::RateLimited, std::move(limit_text)});
        if (!sleep_unless_cancelled(wait))
            return std::unexpected(TransportError{TransportError::Kind::Cancelled,
                                                  fmt::format("the request was cancelled: {}", limit_text)});
    }
}

}  // namespace kelvara::market_data::eth_rpc
