/*
 * Holds a run's start block, optional stop block and BlockProvider, and turns blocks into instants
 * for the engine and the spot view. The constructors either take a provider or fetch one from a
 * BlockSource on the global runtime, blocking the caller. They reject a stop block of 2^64 − 1,
 * because no block follows it. ClockShape::of scans a list provider's rows once for runs of
 * consecutive, evenly spaced rows and for the longest step; even_run and even_blocks_from use
 * these to hand out whole runs of block instants at once. Failed lookups clamp to the first or
 * latest instant, and the block arithmetic gives end blocks, next blocks and observation points.
 */
#include "simulator/simulation_clock/simulation_time.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "runtime/runtime.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

namespace {

constexpr std::uint64_t kMaxBlock = std::numeric_limits<std::uint64_t>::max();

std::string unreachable_stop_text() {
    return fmt::format("the stop block cannot be {}: no block follows it, so a run could never end after it",
                       kMaxBlock);
}

// Runs the fetch on the process-wide runtime while the calling thread waits.
std::expected<TarvixBlockProvider, SimulatorError> fetch_on_runtime(const BlockSource& source,
                                                                   BlockNumberOrTimestamp begin,
                                                                   BlockNumberOrTimestamp end) {
    // A missing runtime becomes a Generic error. The lambda captures by reference, which is sound
    // because block_on returns only after it has run.
    auto runtime = runtime::global_runtime();
    if (!runtime) return std::unexpected(SimulatorError::generic(std::move(runtime.error())));
    return runtime->block_on([&] { return TarvixBlockProvider::from_interval(source, begin, end); });
}

}  // namespace

// ---- identity -----------------------------------------------------------------------------------

std::uint64_t ClockIdentity::next() noexcept { return spot::fresh_clock_identity(); }

// ---- spot view ----------------------------------------------------------------------------------

std::uint64_t SpotTimeView::start_block() const { return time_->start_block(); }
std::optional<std::uint64_t> SpotTimeView::stop_block() const { return time_->stop_block(); }
// Clamps the instant into the spot view's time-point range.
spot::Instant SpotTimeView::time_at(std::uint64_t block) const { return time_->time_at(block).to_sys_saturating(); }
std::uint64_t SpotTimeView::clock_identity() const { return time_->clock_identity(); }
std::optional<std::int64_t> SpotTimeView::longest_step_seconds() const { return time_->longest_step_seconds(); }

// Reports the blocks from `block` to run.last as evenly spaced by step seconds, capped where the
// view's clamping would break the spacing. If the first instant is 24·10^9 ns before the view's
// end and the step is 12 s, room is 2, so at most block + 2 is reported.
spot::EvenBlocks SpotTimeView::even_blocks_from(std::uint64_t block) const {
    const EvenRun run = time_->even_run(block);
    const spot::Instant first = run.first_time.to_sys_saturating();
    spot::EvenBlocks out{block, run.last, spot::unix_seconds(first), run.step_seconds};
    // A zero step or a single block cannot reach the clamp.
    if (run.step_seconds == 0 || run.last == block) return out;
    // The view clamps instants to its time points' range: past its end they all stand still at
    // the end; the blocks up to there keep the step (whole seconds added keep the fraction).
    constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
    const std::int64_t ns = first.time_since_epoch().count();
    // The first instant is already clamped to the end, so every block up to run.last stands still
    // there, with step 0.
    if (ns == kEnd) return {block, run.last, out.first_seconds, 0};
    // Clamped at the start, or a negative step: only `block` itself is reported, with step 0.
    if (ns == std::numeric_limits<std::int64_t>::min() || run.step_seconds < 0) return {block, block, out.first_seconds, 0};
    const std::uint64_t room = (static_cast<std::uint64_t>(kEnd) - static_cast<std::uint64_t>(ns)) /
                               static_cast<std::uint64_t>(run.step_seconds * 1'000'000'000);
    out.last = room < run.last - block ? block + room : run.last;
    return out;
}

// ---- constructors -------------------------------------------------------------------------------

std::expected<SimulationTime, SimulatorError> SimulationTime::create(std::uint64_t start_block,
                                                                     std::optional<std::uint64_t> stop_block,
                                                                     BlockProvider provider) {
    // A stop of 2^64 − 1 is rejected here; this keeps end_block's + 1 from overflowing.
    if (stop_block == kMaxBlock) return std::unexpected(SimulatorError::generic(DynError(unreachable_stop_text())));
    return SimulationTime(start_block, stop_block, std::move(provider));
}

std::expected<SimulationTime, SimulatorError> SimulationTime::from_block_range(const BlockSource& source,
                                                                               std::uint64_t start, std::uint64_t end) {
    if (end == kMaxBlock) return std::unexpected(SimulatorError::generic(DynError(unreachable_stop_text())));
    // The fetch starts one block before `start` (or at block 0), so the provider also holds the
    // row preceding the run.
    auto provider = fetch_on_runtime(source, start == 0 ? 0 : start - 1, end);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return SimulationTime(start, end, std::move(*provider));
}

std::expected<SimulationTime, SimulatorError> SimulationTime::first_and_stop_blocks(const Instant& start,
                                                                                    std::optional<Instant> stop,
                                                                                    BlockProvider provider) {
    // The provider must be in place before the block lookups below can use it.
    SimulationTime time(0, std::nullopt, std::move(provider));
    // A start instant before the rows falls back to the first row's block.
    time.start_block_ = time.block_at_or_first(start);
    if (stop) {
        auto block = time.block_provider_.block_at(*stop);
        // The provider's error is wrapped under a Generic error that names the stop block.
        if (!block) {
            return std::unexpected(
                SimulatorError::generic(DynError("Cannot get the stop block", block.error().to_dyn_error())));
        }
        if (*block == kMaxBlock) return std::unexpected(SimulatorError::generic(DynError(unreachable_stop_text())));
        time.stop_block_ = *block;
    }
    return time;
}

std::expected<SimulationTime, SimulatorError> SimulationTime::from_timestamp_range(const BlockSource& source,
                                                                                   const Instant& start,
                                                                                   const Instant& stop) {
    auto provider = fetch_on_runtime(source, start, stop);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return first_and_stop_blocks(start, stop, std::move(*provider));
}

// ---- conversions --------------------------------------------------------------------------------

Instant SimulationTime::time_at(std::uint64_t block) const {
    // checked_time_at's reading, without its result's copy on the road of every observed block.
    auto t = block_provider_.time_at(block);
    if (t) return *t;
    // UnderRangeBlockRetrieve comes only from a non-empty list, since an empty list answers as the
    // synthetic chain, so first_time has a value here.
    if (t.error().kind() == SimulatorError::Kind::UnderRangeBlockRetrieve) {
        auto first = block_provider_.first_time();
        if (!first) invariant_failure("Cannot get the timestamp at the first block");
        return *first;
    }
    // Any other failure means the block is past the provider's limits, so the latest instant that
    // exists is used.
    return block_provider_.latest_time();
}

std::expected<Instant, SimulatorError> SimulationTime::checked_time_at(std::uint64_t block) const {
    auto t = block_provider_.time_at(block);
    // Errors other than falling below the rows, such as BlockNotFound, are passed on unchanged.
    if (t || t.error().kind() != SimulatorError::Kind::UnderRangeBlockRetrieve) return t;
    auto first = block_provider_.first_time();
    if (!first) invariant_failure("Cannot get the timestamp at the first block");
    return *first;
}

ClockShape ClockShape::of(const BlockProvider& provider) {
    ClockShape shape;
    auto data = std::make_shared<Data>();
    const TarvixBlockProvider* list = provider.tarvix();
    // The synthetic chain, or an empty list, steps exactly 12 s everywhere and has no runs.
    if (list == nullptr || list->cache.empty()) {
        data->longest_step = kBlockIntervalSeconds;
        shape.data_ = std::move(data);
        return shape;
    }
    const auto& rows = list->cache;
    const std::size_t n = rows.size();
    for (std::size_t i = 1; i < n; ++i) {
        // With numbers that do not ascend strictly, the default shape is returned, carrying no
        // data.
        if (rows[i - 1].number >= rows[i].number) return shape;  // searches may miss rows: nothing known
    }
    // Run ends are stored as uint32 indices, so longer lists get no shape.
    if (n > std::numeric_limits<std::uint32_t>::max()) return shape;
    // Steps: 0 before the rows, 12 s through a hole and past the last row (then 0 past the
    // extrapolation limit), the jump onto the row after a hole, and less where the view clamps
    // instants. Whole seconds of two instants differ by at most one more than the instants' span.
    std::uint64_t longest = kBlockIntervalSeconds;
    bool bounded = true;
    data->run_end.resize(n);
    data->run_end[n - 1] = static_cast<std::uint32_t>(n - 1);
    // The scan walks backwards so that run_end[i + 1] is already known when row i is decided.
    for (std::size_t i = n - 1; i-- > 0;) {
        const TimeDelta span = rows[i + 1].time - rows[i].time;
        // Rows 100 at t and 103 at t + 40 give between 2 and jump 40 − 24 = 16. The size is then
        // 17, with the + 1 allowing for whole-second rounding of the two instants.
        const std::uint64_t between = rows[i + 1].number - rows[i].number - 1;  // blocks of the hole
        if (between > kLargestExtrapolation) {
            // A hole wider than the extrapolation limit leaves blocks without instants, so no
            // longest step is recorded.
            bounded = false;
        } else {
            const std::int64_t jump = span.seconds() - kBlockIntervalSeconds * static_cast<std::int64_t>(between);
            const std::uint64_t size = (jump < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(jump)
                                                 : static_cast<std::uint64_t>(jump)) + 1;
            longest = std::max(longest, size);
        }
        const bool even = between == 0 && span.subsec_nanos() == 0;
        const bool continues = even && i + 2 < n && rows[i + 2].number == rows[i + 1].number + 1 &&
                               rows[i + 2].time - rows[i + 1].time == span;
        // For rows 10, 11, 12 at t, t + 12, t + 24 and row 13 at t + 30, the run ends are 2, 2, 3
        // and 3. Row 10's run ends at row 12, spaced by 12 s, and row 12's run ends at row 13,
        // spaced by 6 s.
        data->run_end[i] = continues ? data->run_end[i + 1] : static_cast<std::uint32_t>(even ? i + 1 : i);
    }
    // Otherwise longest_step keeps its default.
    if (bounded && longest < (std::uint64_t{1} << 62)) data->longest_step = static_cast<std::int64_t>(longest);
    shape.data_ = std::move(data);
    return shape;
}

namespace {

// Inside a list whose numbers ascend (as `shape` knows), the rows from `block`'s on that are
// consecutive blocks evenly spaced by whole seconds, or `block`'s row alone; none when `block` has
// no row or nothing is known of the rows.
std::optional<EvenRun> rows_run(const TarvixBlockProvider& list, const ClockShape& shape, std::uint64_t block) {
    const auto& cache = list.cache;
    auto it = std::lower_bound(cache.begin(), cache.end(), block,
                               [](const BlockEntry& e, std::uint64_t n) { return e.number < n; });
    // Only a block that has its own row is answered from the rows.
    if (it == cache.end() || it->number != block) return std::nullopt;
    const auto index = static_cast<std::size_t>(it - cache.begin());
    const auto end = shape.run_end(index);
    // Nothing is known, or the row starts no run, so the row stands alone with step 0.
    if (!end || *end == index) return EvenRun{it->time, block, 0};
    // A run's step is the whole-second span of its first pair.
    return EvenRun{it->time, cache[*end].number, (cache[index + 1].time - cache[index].time).seconds()};
}

}  // namespace

EvenRun SimulationTime::even_run(std::uint64_t block) const {
    const TarvixBlockProvider* list = block_provider_.tarvix();
    // An empty list behaves as the synthetic chain, so it is handled as none.
    if (list != nullptr && list->cache.empty()) list = nullptr;
    // A block with a row of an ascending list: its row is its instant.
    if (list != nullptr) {
        if (auto rows = rows_run(*list, shape_, block)) return *rows;
    }
    // Whether a list's search for `block` passes every entry it looks at (so it ends past them):
    // then it does so for every later block too, and their instants extrapolate from the last entry.
    const auto past_the_list = [&] {
        const auto& cache = list->cache;
        return std::lower_bound(cache.begin(), cache.end(), block, [](const BlockEntry& e, std::uint64_t n) {
                   return e.number < n;
               }) == cache.end();
    };
    auto t = block_provider_.time_at(block);
    if (!t) {
        if (t.error().kind() == SimulatorError::Kind::UnderRangeBlockRetrieve) {
            // The search fell below every entry it looked at, the first of them included: so
            // it does for the blocks up to the smallest number among those entries.
            const auto& cache = list->cache;
            std::uint64_t smallest = kMaxBlock;
            // The smallest number among the entries at indices n/2, n/4, …, 0 (for n = 8, indices
            // 4, 2, 1, 0). Every block below it also falls under range and clamps to the first
            // instant.
            for (std::size_t len = cache.size(); len > 0; len /= 2) smallest = std::min(smallest, cache[len / 2].number);
            return {time_at(block), smallest > block ? smallest - 1 : block, 0};
        }
        // Past the provider's limits: so is every later block (for a list only when the search
        // ends past it).
        if (list == nullptr || past_the_list()) return {time_at(block), kMaxBlock, 0};
        return {time_at(block), block, 0};
    }
    // The synthetic chain is even through block 2^31 − 1.
    if (list == nullptr) return {*t, kLargestSimulatedBlock, kBlockIntervalSeconds};
    // A block inside the rows' range with no row of its own, such as one in a hole, stands alone.
    if (!past_the_list()) return {*t, block, 0};
    const std::uint64_t back = list->cache.back().number;
    // The last block that extrapolation can reach, saturating at 2^64 − 1.
    const std::uint64_t limit = kLargestExtrapolation > kMaxBlock - back ? kMaxBlock : back + kLargestExtrapolation;
    // Instants past the 64-bit range of seconds have none.
    const std::uint64_t room = (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                                static_cast<std::uint64_t>(t->unix_seconds())) /
                               static_cast<std::uint64_t>(kBlockIntervalSeconds);
    // The run stops at whichever comes first: the extrapolation limit, or the last block whose
    // seconds stay within the 64-bit range.
    return {*t, room < limit - block ? block + room : limit, kBlockIntervalSeconds};
}

std::expected<Instant, SimulatorError> SimulationTime::try_time_at(std::uint64_t block) const {
    return block_provider_.time_at(block);
}

std::expected<std::uint64_t, SimulatorError> SimulationTime::block_at(const Instant& t) const {
    return block_provider_.block_at(t);
}

std::uint64_t SimulationTime::block_at_or_first(const Instant& t) const {
    auto block = block_provider_.block_at(t);
    if (block) return *block;
    auto first = block_provider_.first_block();
    // block_at fails only by falling below a non-empty list, so a first block exists here.
    if (!first) invariant_failure("Cannot get the first block");
    return *first;
}

// ---- block arithmetic ---------------------------------------------------------------------------

bool SimulationTime::is_finished(std::uint64_t block) const {
    // Without a stop block, only 2^64 − 1 counts as finished.
    return stop_block_ ? block > *stop_block_ : block == kMaxBlock;
}

std::uint64_t SimulationTime::end_block() const {
    if (!stop_block_) return kMaxBlock;
    // The stop block is never 2^64 − 1 once constructed, so + 1 does not wrap.
    return *stop_block_ == kMaxBlock ? kMaxBlock : *stop_block_ + 1;
}

std::uint64_t SimulationTime::next_current_block(const NextBlock& hint) const {
    const std::uint64_t end = end_block();
    auto block = hint.block();
    // A Never hint, or a hint at or past the end, moves straight to the end block.
    return block && *block < end ? *block : end;
}

ObservationPoint SimulationTime::observation_point(std::uint64_t block, std::uint64_t interval) const {
    // An interval of 0 observes nothing and gives the default point.
    if (interval == 0) return {};
    const std::uint64_t distance = block >= start_block_ ? block - start_block_ : start_block_ - block;
    const std::uint64_t r = distance % interval;
    const std::uint64_t step = interval - r;  // 1 … interval
    const std::uint64_t next = step > kMaxBlock - block ? kMaxBlock : block + step;
    // For start 100 and interval 10: block 123 gives r 3, so it is not observed and the next block
    // is 130; block 130 is observed, and the next is 140.
    return {r == 0, NextBlock::block(next)};
}

// ---- renderings and written form ----------------------------------------------------------------

std::string SimulationTime::debug() const {
    return fmt::format("SimulationTime {{ start_block: {}, stop_block: {}, block_provider: {} }}", start_block_,
                       stop_block_ ? fmt::format("Some({})", *stop_block_) : std::string("None"),
                       block_provider_.debug());
}

record::Value SimulationTime::to_value() const {
    record::Value out = record::Value::map();
    out.insert("start_block", record::Value::integer(start_block_));
    // A missing stop block is written as null.
    out.insert("stop_block", stop_block_ ? record::Value::integer(*stop_block_) : record::Value::null());
    out.insert("block_provider", block_provider_.to_value());
    return out;
}

SimulationTime SimulationTime::from_value(const record::Value& node) {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> stop;
    std::optional<BlockProvider> provider;
    const record::Value* stop_node = nullptr;
    record::RecordReader(node, "struct SimulationTime")
        .required("start_block", start)
        .field(
            "stop_block",
            [&](const record::Value& v) {
                stop = record::decode<std::optional<std::uint64_t>>(v);
                // The node is kept so that a stop error can point at it; it is set whenever `stop`
                // has a value.
                stop_node = &v;
            },
            record::RecordReader::Presence::Optional)
        .field(
            "block_provider", [&](const record::Value& v) { provider = BlockProvider::from_value(v); },
            record::RecordReader::Presence::Required)
        .read();
    // A written stop of 2^64 − 1 is rejected, as in create.
    if (stop == kMaxBlock) throw std::move(record::ReadError::custom(unreachable_stop_text()).at(*stop_node));
    return SimulationTime(start, stop, std::move(*provider));
}

std::expected<TimeDelta, SimulatorError> SimulationClock::checked_elapsed_time() const {
    // The elapsed time is the current time minus the start time; an error from either lookup is
    // passed on unchanged.
    auto now = checked_current_time();
    if (!now) return std::unexpected(std::move(now.error()));
    auto start = time_->checked_start_time();
    if (!start) return std::unexpected(std::move(start.error()));
    return *now - *start;
}

std::string SimulationClock::debug() const {
    return fmt::format("SimulationClock {{ time: {}, current_block: {} }}", time_->debug(), current_block_);
}

}  // namespace kelvara::sim
