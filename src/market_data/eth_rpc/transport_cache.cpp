/*
 * Answers one JSON-RPC request either from its cache file or from the inner transport, choosing by
 * the store's cache action, and records each outcome in the store's call log. TransportCache::call
 * reads the stored file once up front and splits it into header parts and decoded data. It then
 * either returns early with a file answer or a refusal, or calls the inner transport and
 * afterwards writes, compares or leaves the result. json_values_equal, mismatch_dump_paths,
 * reference_payload and pretty serve the Verify path, turning stored and live text into comparable
 * values and dump files.
 */
#include "market_data/eth_rpc/transport_cache.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include <fmt/format.h>

#include "record/json.hpp"
#include "support/log.hpp"

namespace kelvara::market_data::eth_rpc {

namespace {

using Steady = std::chrono::steady_clock;

// One generator per thread, seeded once from random_device, so concurrent calls share no generator
// state; the tag only names a mismatch's two dump files.
std::uint32_t random_tag() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

// True for an optional minus followed by one or more ASCII digits and nothing else: "-42" passes,
// while "4.2", "1e3" and "-" do not.
bool wide_integer_text(std::string_view raw) {
    if (!raw.empty() && raw.front() == '-') raw.remove_prefix(1);
    return !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last value of each member name.
std::map<std::string_view, const record::Value*> members_of(const record::Value& v) {
    // Later duplicates overwrite earlier ones and non-string keys are dropped; the views and
    // pointers point into v, so the map is valid only while v lives.
    std::map<std::string_view, const record::Value*> out;
    for (const auto& e : v.entries()) {
        if (e.key.is_string()) out[e.key.as_string()] = &e.value;
    }
    return out;
}

// The payload of a stored body as a value; null when the body is not a JSON object with one.
record::Value reference_payload(std::string_view body) {
    // The stored body is parsed again here, so Verify needs only a readable header; an unparsable
    // body, a non-object or a missing "payload" all give null.
    auto tree = record::parse_json(body);
    if (!tree || !tree->is_map()) return record::Value::null();
    auto members = members_of(*tree);
    auto it = members.find("payload");
    if (it == members.end()) return record::Value::null();
    return *it->second;
}

// The call as the call log names it: the method and the canonical parameters text.
std::string call_text(std::string_view method, const record::Value& params) {
    return fmt::format("{}({})", method, canonical_params_text(params));
}

// A value that cannot be rendered yields an empty string, so its dump file is written empty
// instead of the exception ending the call.
std::string pretty(const record::Value& v) {
    try {
        return record::to_json_pretty(v);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

bool json_values_equal(const record::Value& a, const record::Value& b) {
    // Kinds must match before values are looked at, so 1 and 1.0 are unequal because their kinds
    // differ.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case record::Kind::Null: return true;
        case record::Kind::Bool: return a.as_bool() == b.as_bool();
        case record::Kind::U64: return a.as_u64() == b.as_u64();
        case record::Kind::I64: return a.as_i64() == b.as_i64();
        case record::Kind::U128: return a.as_u128() == b.as_u128();
        case record::Kind::I128: return a.as_i128() == b.as_i128();
        case record::Kind::Float:
            // Integer texts held as Float are compared as text, so two 30-digit numbers that
            // differ only in the last digit stay unequal even though their doubles match.
            if (wide_integer_text(a.raw_text()) && wide_integer_text(b.raw_text())) return a.raw_text() == b.raw_text();
            return a.as_double() == b.as_double();
        case record::Kind::String: return a.as_string() == b.as_string();
        case record::Kind::Bytes: return a.as_bytes() == b.as_bytes();
        case record::Kind::Seq: {
            const auto& x = a.items();
            const auto& y = b.items();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!json_values_equal(x[i], y[i])) return false;
            }
            return true;
        }
        // Maps compare by distinct names with their last values: {"a":1,"b":2} equals
        // {"b":2,"a":1}, and {"a":0,"a":1} equals {"a":1}.
        case record::Kind::Map: {
            auto x = members_of(a);
            auto y = members_of(b);
            if (x.size() != y.size()) return false;
            for (const auto& [name, value] : x) {
                auto it = y.find(name);
                if (it == y.end() || !json_values_equal(*value, *it->second)) return false;
            }
            return true;
        }
    }
    return false;
}

std::optional<MismatchDumps> mismatch_dump_paths(std::string_view key, const std::optional<std::filesystem::path>& cache_dir,
                                                 std::uint32_t tag) {
    // No cache path for the key means no dumps. Example: a cache file with stem abc and tag 0x1F
    // gives abc.mismatch_0000001F.ref.json and abc.mismatch_0000001F.call.json in the same folder.
    auto path = rpc_cache_path(key, cache_dir);
    if (!path) return std::nullopt;
    const std::string stem = path->stem().string();
    const std::filesystem::path dir = path->parent_path();
    return MismatchDumps{dir / fmt::format("{}.mismatch_{:08X}.ref.json", stem, tag),
                         dir / fmt::format("{}.mismatch_{:08X}.call.json", stem, tag)};
}

std::expected<eth_rpc::JsonRpcAnswer, TransportError> TransportCache::call(const RequestPacket& request) {
    // This refusal comes before any store read and writes no call-log line.
    if (request.batch || request.requests.size() != 1)
        return std::unexpected(TransportError{TransportError::Kind::Refused, std::string(kBatchRefusal)});
    const JsonRpcRequest& req = request.requests.front();
    const std::shared_ptr<CacheStore> store = store_;  // held for the whole call
    const std::string& method = req.method;
    record::Value params;
    // Params that do not parse as JSON leave params default-constructed, and the key is computed
    // from that value.
    if (req.params) {
        if (auto parsed = record::parse_json(*req.params)) params = std::move(*parsed);
    }
    const std::string key = rpc_cache_key(method, params);
    const CacheAction action = store->action();
    // The clock starts before the store read, so every logged elapsed time includes reading the
    // cache file.
    const Steady::time_point start = Steady::now();
    const std::optional<std::string> stored = store->read(key);
    const std::optional<std::filesystem::path> file = rpc_cache_path(key, store->cache_dir());
    const std::optional<std::string> file_text = file ? std::optional<std::string>(file->string()) : std::nullopt;
    auto elapsed_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
    };

    std::optional<RpcCacheFileParts> parts;
    std::optional<CacheData> data;
    // data needs both a readable header and a decodable body; Verify needs only parts.
    if (stored) {
        parts = parse_rpc_cache_file(*stored);
        if (parts) {
            if (auto read = cached_response(parts->body)) data = std::move(*read);
        }
    }
    // Returns the stored payload under the current request's id, without calling the inner
    // transport, and logs the call as a Read.
    auto answer_from_file = [&]() -> std::expected<eth_rpc::JsonRpcAnswer, TransportError> {
        store->log(method, params, RpcCallResult::success(CacheOutcome::read(), file_text, elapsed_ms()));
        eth_rpc::JsonRpcAnswer answer;
        answer.replies.push_back(eth_rpc::JsonRpcReply{req.id, data->payload, std::nullopt});
        return answer;
    };
    auto refuse = [&](std::string_view text) -> std::expected<eth_rpc::JsonRpcAnswer, TransportError> {
        store->log(method, params, RpcCallResult::failure(file_text, std::string(text), elapsed_ms()));
        return std::unexpected(TransportError{TransportError::Kind::Refused, fmt::format("{} (key: {})", text, key)});
    };

    switch (action) {
        case CacheAction::Write: break;
        case CacheAction::Cache:
        case CacheAction::TryRead:
            if (data) return answer_from_file();
            // A file that exists but did not decode is warned about, and the node is then asked as
            // though there were no file.
            if (stored) log::warn(kTransportCacheTarget, "Invalid cache data for {}, skipping caching", key);
            break;
        case CacheAction::Read:
            if (data) return answer_from_file();
            return refuse(stored ? "Invalid cache data in Read mode" : "Missing cache data in Read mode");
        case CacheAction::Verify:
            // A body without a usable payload still reaches the comparison, as null.
            if (!stored) return refuse("Missing cache data in Verify mode");
            if (!parts) return refuse("Invalid cache data in Verify mode");
            break;
    }

    // A transport error is logged without a file path and returned unchanged, keeping its own
    // kind.
    auto answer = inner_->call(request);
    if (!answer) {
        store->log(method, params, RpcCallResult::failure(std::nullopt, answer.error().message, elapsed_ms()));
        return answer;
    }
    if (answer->batch || answer->replies.size() != 1)
        return std::unexpected(TransportError{TransportError::Kind::Refused, std::string(kBatchRefusal)});
    const eth_rpc::JsonRpcReply& reply = answer->replies.front();

    if (action == CacheAction::Verify) {
        // parts is set here, because the Verify case returned early without it.
        const record::Value reference = reference_payload(parts->body);
        record::Value live;
        // An error reply or an unparsable result leaves live default-constructed, and that value
        // is what gets compared.
        if (reply.ok()) {
            if (auto parsed = record::parse_json(reply.result)) live = std::move(*parsed);
        }
        // An equal comparison adds no call-log line; a mismatch is logged under its tag even when
        // a dump could not be written.
        if (!json_values_equal(reference, live)) {
            const std::uint32_t tag = random_tag();
            if (auto dumps = mismatch_dump_paths(key, store->cache_dir(), tag)) {
                // A dump that could not be written is reported; the call log keeps the mismatch.
                const std::pair<const std::filesystem::path*, const record::Value*> files[] = {
                    {&dumps->reference, &reference}, {&dumps->call, &live}};
                // The reference is written first, then the live value; a failed write is reported
                // on its own and does not stop the other.
                for (const auto& [dump, value] : files) {
                    if (auto written = write_rpc_file(*store->cache_dir(), *dump, pretty(*value)); !written) {
                        data_source::report_store_failure(kTransportCacheTarget, call_text(method, params), *dump,
                                                          written.error());
                    }
                }
            }
            store->log(method, params, RpcCallResult::success(CacheOutcome::mismatch(tag), file_text, elapsed_ms()));
        }
    } else if (action == CacheAction::Cache || action == CacheAction::Write) {
        // The node's error reply is logged as a failure and not stored, yet it is still returned
        // to the caller as an answer.
        if (!reply.ok()) {
            store->log(method, params, RpcCallResult::failure(std::nullopt, reply.error->text(), elapsed_ms()));
        } else {
            // The file keeps the node's id with the raw result text; a later read answers with
            // that later request's id instead.
            const std::string text = rpc_cache_file_text(method, params, CacheData{reply.id, reply.result});
            // A write that failed did nothing with the file: it is reported, and logged as None.
            CacheOutcome outcome = CacheOutcome::write();
            // The store is written only when the key has a cache path.
            if (file) {
                if (auto written = store->write(key, text); !written) {
                    data_source::report_store_failure(kTransportCacheTarget, call_text(method, params), *file,
                                                      written.error());
                    outcome = CacheOutcome::none();
                }
            }
            store->log(method, params, RpcCallResult::success(outcome, file_text, elapsed_ms()));
        }
    }
    // In TryRead mode a node answer reaches this point with neither a write nor a call-log line.
    return answer;
}

}  // namespace kelvara::market_data::eth_rpc
