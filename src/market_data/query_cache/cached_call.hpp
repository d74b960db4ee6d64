// The cached-call wrapper every market-data query runs through. A query gives its name, its
// arguments text and its live part (a function computing the answer); the wrapper names the call,
// acts by the settings' CacheAction on the call's cache file, runs the live part when needed and
// writes the call log.
//
//   Cache    read the file; when it does not read, run live and store the answer (a missing file
//            is created; a file that is there but does not read is replaced, with a WARN; what
//            cannot be replaced, a directory, stays, with the writer's ERROR)
//   Write    run live and store the answer, replacing any file in one step
//   Read     answer from the file only
//   TryRead  read the file; when it does not read, run live without storing
//   Verify   read the file (its error is the answer), run live, compare; on a difference write the
//            two JSON dumps; the answer is the live value
//
// Without a cache directory every action runs live. The outcome logged follows the branch taken:
// Read, Write, None or Mismatch(tag); a write that failed (the writer's ERROR says why) did nothing
// with the file, and is logged None.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/dyn_error.hpp"
#include "support/log.hpp"
#include "market_data/query_cache/cache_file.hpp"
#include "market_data/query_cache/call_log.hpp"
#include "market_data/query_cache/settings.hpp"

namespace kelvara::market_data::query_cache {

// The identity of one cached call.
struct CacheCall {
    std::string call;                // "{function}({args})", every line feed replaced by a space
    std::optional<fs::path> path;    // the cache file; none without a cache directory

    static CacheCall make(const CacheSettings& settings, std::string_view function, std::string_view args);
};

template <class T>
using LivePart = std::function<std::expected<T, DynError>()>;

namespace detail {
template <class T>
std::expected<T, DynError> run_live(const CacheSettings& settings, Clock::time_point start, const CacheCall& call,
                                    const LivePart<T>& live) {
    if (settings.log_precall) log_will_call(settings, start, call.call);
    try {
        return live();
    } catch (const std::exception& e) {
        return std::unexpected(DynError::from(e));
    }
}
void warn_unreadable(const CacheCall& call, const DynError& error);
}  // namespace detail

// What a cached call answers: the stored value itself (Form::type is T), or another form of it
// that its cache file reads straight into (decode_payload<Form::type>) and that a live value is
// turned into by Form::from_live. The Verify action compares stored values.
template <class T>
struct StoredForm {
    using type = T;
    static T from_live(T&& value) { return std::move(value); }
};

namespace detail {
template <class Form, class T>
std::expected<typename Form::type, DynError> as_form(std::expected<T, DynError>&& live) {
    if (!live) return std::unexpected(std::move(live.error()));
    return Form::from_live(std::move(*live));
}
}  // namespace detail

template <class T, class Form = StoredForm<T>>
std::expected<typename Form::type, DynError> cached_call(const CacheSettings& settings, std::string_view function,
                                                         std::string_view args, const LivePart<T>& live,
                                                         data_source::CacheFileStore& store = data_source::local_file_store()) {
    using R = typename Form::type;
    const CacheCall call = CacheCall::make(settings, function, args);
    const Clock::time_point start = Clock::now();
    CacheOutcome outcome;
    std::expected<R, DynError> result = std::unexpected(DynError(""));

    if (!call.path) {
        result = detail::as_form<Form>(detail::run_live(settings, start, call, live));
    } else {
        const fs::path& path = *call.path;
        switch (settings.action) {
            case CacheAction::Cache: {
                auto bytes = store.read(path);
                std::optional<DynError> unreadable;
                if (!bytes) {
                    unreadable = std::move(bytes.error());
                } else if (*bytes) {
                    auto cached = decode_cache_file<R>(call.call, **bytes);
                    if (cached) {
                        result = std::move(cached);
                        outcome = CacheOutcome::read();
                        break;
                    }
                    unreadable = std::move(cached.error());
                }
                outcome = CacheOutcome::write();
                auto fresh = detail::run_live(settings, start, call, live);
                if (fresh) {
                    const Stored stored = write_cache_file(call.call, path, 0, *fresh, settings.format,
                                                           unreadable ? WriteMode::Replace : WriteMode::CreateIfAbsent,
                                                           store);
                    if (stored == Stored::Failed) outcome = CacheOutcome::none();
                    if (unreadable && stored == Stored::Written) detail::warn_unreadable(call, *unreadable);
                }
                result = detail::as_form<Form>(std::move(fresh));
                break;
            }
            case CacheAction::Write: {
                outcome = CacheOutcome::write();
                auto fresh = detail::run_live(settings, start, call, live);
                if (fresh && write_cache_file(call.call, path, 0, *fresh, settings.format, WriteMode::Replace, store) ==
                                 Stored::Failed) {
                    outcome = CacheOutcome::none();
                }
                result = detail::as_form<Form>(std::move(fresh));
                break;
            }
            case CacheAction::Read:
                outcome = CacheOutcome::read();
                result = read_cache_file<R>(call.call, path, store);
                break;
            case CacheAction::TryRead:
                result = read_cache_file<R>(call.call, path, store);
                if (result) {
                    outcome = CacheOutcome::read();
                } else {
                    outcome = CacheOutcome::none();
                    result = detail::as_form<Form>(detail::run_live(settings, start, call, live));
                }
                break;
            case CacheAction::Verify: {
                auto cached = read_cache_file<T>(call.call, path, store);
                log_will_call(settings, start, call.call);
                if (!cached) {
                    outcome = CacheOutcome::read();
                    result = std::unexpected(std::move(cached.error()));
                    break;
                }
                auto fresh = detail::run_live(settings, start, call, live);
                if (!fresh) {
                    outcome = CacheOutcome::none();
                    result = std::unexpected(std::move(fresh.error()));
                    break;
                }
                auto [mismatch, tag] = verify_cache_result(call.call, path, *cached, *fresh, store);
                outcome = mismatch ? CacheOutcome::mismatch(tag) : CacheOutcome::read();
                result = detail::as_form<Form>(std::move(fresh));
                break;
            }
        }
    }
    log_call_result(settings, start, outcome, call.call, call.path,
                    result ? std::nullopt : std::optional<std::string>(result.error().message()));
    return result;
}

}  // namespace kelvara::market_data::query_cache
