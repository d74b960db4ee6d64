// Cache: the prefetch window of a historical consumer (a historical spot process, a replay
// generator). It fetches the rows of a block range ahead of the simulation clock as a task of the
// process-wide runtime, hands a finished fetch to its owner's store step, and makes the simulation
// wait only when the clock reaches a range that is still being fetched.
//
// The window keeps no rows: only `cached_up_to` (the first block whose rows have not been stored),
// the look-ahead settings and the one running fetch. Its owner supplies the row source (`gen`, a
// shared, immutable Fetcher whose `fetch(start, end)` gives the rows of [start, end), nothing, or a
// SimulatorError; it runs on a worker thread) and, at every call of `prefetch`, the store step.
//
// Block arithmetic saturates at the largest 64-bit value. A failed fetch leaves `cached_up_to`
// where it was, so the next call asks for the same rows again; the window never retries on its own
// and never logs. A copy shares the running fetch (the range is asked for once and each copy
// stores its rows); a window read from its written form has none.
//
// Written form: {"ignore_past", "chunk_size", "max_cache", "cached_up_to", "gen"}; read from a map
// (any order, unknown keys skipped, every field required) or a sequence of the five; "struct Cache".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record/decode.hpp"
#include "record/value.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "runtime/runtime.hpp"

namespace kelvara::sim {

using runtime::wait_through_hook;
using runtime::on_runtime_worker;
using runtime::kWaitOnOwnWorker;
using runtime::StateRuntime;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// What one fetch gives: the rows (none: no rows for the range, which still counts as fetched).
template <class Row>
using FetchResult = std::expected<std::optional<std::vector<Row>>, SimulatorError>;

// The row source of a window. `fetch` runs on a worker thread of the runtime, concurrently with the
// simulation: it must not touch its owner's state.
template <class Row>
class CacheFetcher {
public:
    virtual ~CacheFetcher() = default;
    virtual FetchResult<Row> fetch(std::uint64_t start, std::uint64_t end) const = 0;
};

// One fetch as the windows that share it see it: the task's handle, and its outcome once one of
// them has joined it.
template <class Row>
struct FetchState {
    std::mutex mutex;
    std::future<FetchResult<Row>> handle;
    std::optional<FetchResult<Row>> outcome;
};

// The running fetch of [start_block, stop_block), shared by a window and its copies.
template <class Row>
struct GeneratorTask {
    std::uint64_t start_block = 0;
    std::uint64_t stop_block = 0;
    std::shared_ptr<FetchState<Row>> state;

    bool finished() const {
        std::lock_guard lock(state->mutex);
        return state->outcome || state->handle.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    std::string debug() const {
        return "GeneratorTask { start_block: " + std::to_string(start_block) + ", stop_block: " +
               std::to_string(stop_block) + ", handle: JoinHandle { .. } }";
    }
};

// `Fetcher` is the owner's row source type (a CacheFetcher<Row> with `to_value` and `debug`).
template <class Row, class Fetcher>
class Cache {
public:
    bool ignore_past = false;
    std::uint64_t chunk_size = 0;
    std::uint64_t max_cache = 0;
    std::uint64_t cached_up_to = 0;
    std::optional<GeneratorTask<Row>> current_task;
    std::shared_ptr<const Fetcher> gen;

    Cache() = default;
    Cache(Cache&&) noexcept = default;
    Cache& operator=(Cache&&) noexcept = default;
    // A copy shares the row source and the running fetch: the copies' collects join the one task
    // and each gets its rows, so the range is asked for once.
    Cache(const Cache& other)
        : ignore_past(other.ignore_past),
          chunk_size(other.chunk_size),
          max_cache(other.max_cache),
          cached_up_to(other.cached_up_to),
          current_task(other.current_task),
          gen(other.gen) {}
    Cache& operator=(const Cache& other) {
        if (this != &other) *this = Cache(other);
        return *this;
    }

    // A window at `first` whose first fetch, of [first, min(first + chunk_size, stop + 1)), is
    // already running (none when that range is empty). Nothing waits here.
    static Cache create(std::shared_ptr<const Fetcher> gen, std::uint64_t first, std::uint64_t chunk_size,
                        std::uint64_t max_cache, bool ignore_past, std::optional<std::uint64_t> stop,
                        const StateRuntime& runtime) {
        Cache c;
        c.ignore_past = ignore_past;
        c.chunk_size = chunk_size;
        c.max_cache = max_cache;
        c.cached_up_to = first;
        c.gen = std::move(gen);
        std::uint64_t end = saturating_add(first, chunk_size);
        if (stop) end = std::min(end, saturating_add(*stop, 1));
        if (end > first) c.spawn(first, end, runtime);
        return c;
    }

    // One call per processed block: starts at most one fetch and collects at most one. A collected
    // fetch's rows go to `sink(std::vector<Row>&&)`; its failure is returned (the window is then
    // idle with `cached_up_to` unchanged).
    template <class Sink>
    std::expected<void, SimulatorError> prefetch(Sink&& sink, std::optional<std::uint64_t> stop, std::uint64_t current,
                                                 const StateRuntime& runtime) {
        if (!current_task && cached_up_to <= saturating_add(current, max_cache)) {
            const std::uint64_t lo = std::max(cached_up_to, current);
            const std::uint64_t start = ignore_past ? lo : cached_up_to;
            std::uint64_t end = saturating_add(lo, chunk_size);
            if (stop) end = std::min(end, saturating_add(*stop, 1));
            // Everything up to the stop block is fetched (or the clock is past it).
            if (end <= start) return {};
            spawn(start, end, runtime);
            if (current < start && !current_task->finished()) return {};
        } else {
            if (!current_task) return {};
            if (current < current_task->start_block && !current_task->finished()) return {};
        }
        return collect(std::forward<Sink>(sink));
    }

    record::Value to_value() const {
        record::Value out = record::Value::map();
        out.insert("ignore_past", record::Value::boolean(ignore_past));
        out.insert("chunk_size", record::Value::integer(chunk_size));
        out.insert("max_cache", record::Value::integer(max_cache));
        out.insert("cached_up_to", record::Value::integer(cached_up_to));
        out.insert("gen", gen->to_value());
        return out;
    }

    // Throws record::ReadError; `read_gen` reads the row source's own form.
    template <class ReadGen>
    static Cache from_value(const record::Value& node, ReadGen&& read_gen) {
        Cache c;
        record::RecordReader(node, "struct Cache")
            .required("ignore_past", c.ignore_past)
            .required("chunk_size", c.chunk_size)
            .required("max_cache", c.max_cache)
            .required("cached_up_to", c.cached_up_to)
            .field("gen", [&](const record::Value& v) { c.gen = read_gen(v); }, record::RecordReader::Presence::Required)
            .read();
        return c;
    }

    // "Cache { ignore_past: …, chunk_size: …, max_cache: …, cached_up_to: …, current_task: …, gen: … }".
    std::string debug() const {
        return std::string("Cache { ignore_past: ") + (ignore_past ? "true" : "false") +
               ", chunk_size: " + std::to_string(chunk_size) + ", max_cache: " + std::to_string(max_cache) +
               ", cached_up_to: " + std::to_string(cached_up_to) +
               ", current_task: " + (current_task ? "Some(" + current_task->debug() + ")" : std::string("None")) +
               ", gen: " + (gen ? gen->debug() : std::string("None")) + " }";
    }

private:
    void spawn(std::uint64_t start, std::uint64_t end, const StateRuntime& runtime) {
        std::shared_ptr<const Fetcher> source = gen;
        auto state = std::make_shared<FetchState<Row>>();
        state->handle = runtime.spawn([source, start, end]() -> FetchResult<Row> { return source->fetch(start, end); });
        current_task.emplace(GeneratorTask<Row>{start, end, std::move(state)});
    }
    template <class Sink>
    std::expected<void, SimulatorError> collect(Sink&& sink) {
        GeneratorTask<Row> task = std::move(*current_task);
        current_task.reset();
        if (!task.finished()) {
            // A worker waiting for a task of its own runtime could wait forever.
            if (on_runtime_worker()) {
                return std::unexpected(SimulatorError::async(TaskError{false, kWaitOnOwnWorker}));
            }
        }
        FetchState<Row>& state = *task.state;
        std::unique_lock lock(state.mutex);
        if (!state.outcome) {
            if (state.handle.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                wait_through_hook([&state] { state.handle.wait(); });
            }
            try {
                state.outcome.emplace(state.handle.get());
            } catch (const std::exception& e) {
                state.outcome.emplace(std::unexpected(SimulatorError::async(TaskError{false, exception_text(e)})));
            } catch (...) {
                state.outcome.emplace(std::unexpected(SimulatorError::async(TaskError{false, "unknown failure"})));
            }
        }
        // The last window holding the fetch takes its rows; one that still shares it copies them.
        FetchResult<Row> result = task.state.use_count() == 1 ? std::move(*state.outcome) : *state.outcome;
        lock.unlock();
        if (!result) return std::unexpected(std::move(result.error()));
        cached_up_to = task.stop_block;
        if (*result) sink(std::move(**result));
        return {};
    }
};

}  // namespace kelvara::sim
