/*
 * Maps block numbers to instants and back for two chains: a synthetic one with blocks 12 seconds
 * apart from a fixed origin, and a list of rows fetched from the process-wide BlockSource, which a
 * mutex guards. BlockProvider holds either one in a variant and forwards each query to it. A list
 * provider with an empty cache answers as the synthetic chain. Searches over the cache are binary
 * searches that rely on rows ascending by number and by instant, and blocks past the last row are
 * extrapolated with the 12-second spacing. Providers are also written to and read from record
 * values.
 */
#include "simulator/simulation_clock/block_provider.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "support/invariant.hpp"

namespace kelvara::sim {

namespace {

// The largest block number; block_at saturates to it instead of wrapping.
constexpr std::uint64_t kMaxBlock = std::numeric_limits<std::uint64_t>::max();

// `base` plus `blocks` · 12 s; none past the 64-bit range of seconds.
std::optional<Instant> after_blocks(const Instant& base, std::uint64_t blocks) {
    // blocks ≤ 2^31 − 1 here, so the product fits.
    return base.checked_add_seconds(static_cast<std::int64_t>(blocks) * kBlockIntervalSeconds);
}

// Whole 12-second blocks in the span from `from` to the later `to`.
std::uint64_t blocks_between(const Instant& from, const Instant& to) {
    // Callers pass a `to` no earlier than `from`, so the quotient is never negative. It truncates:
    // 25 s gives 25000 / 12000 = 2 blocks.
    const std::int64_t ms = (to - from).whole_milliseconds();
    return static_cast<std::uint64_t>(ms / (kBlockIntervalSeconds * 1000));
}

// Renders an interval bound for the empty-interval message, as "block 42" or as the instant in RFC
// 3339.
std::string point_text(const BlockNumberOrTimestamp& point) {
    if (const auto* n = std::get_if<std::uint64_t>(&point)) return fmt::format("block {}", *n);
    return std::get<Instant>(point).rfc3339();
}

// Serializes installing and reading the source. A reader gets its own shared_ptr copy, so a later
// install cannot end the life of a source that is still in use.
std::mutex g_source_mutex;
std::shared_ptr<const BlockSource> g_source;

}  // namespace

// ---- the process-wide source ------------------------------------------------------------------

void install_block_source(std::shared_ptr<const BlockSource> source) {
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(source);
}

std::expected<std::shared_ptr<const BlockSource>, SimulatorError> installed_block_source() {
    std::lock_guard lock(g_source_mutex);
    // Reading before any install fails with a Tarvix error rather than returning null.
    if (!g_source) return std::unexpected(SimulatorError::tarvix(DynError("the market-data service is not available")));
    return g_source;
}

// ---- synthetic chain --------------------------------------------------------------------------

std::expected<Instant, SimulatorError> SimulationBlockProvider::time_at(std::uint64_t block) const {
    // This bound keeps the offset at 2^31 − 1 · 12 ≈ 2.6·10^10 s, well inside 64-bit seconds, so
    // after_blocks always yields a value on the next line.
    if (block > kLargestSimulatedBlock) return std::unexpected(SimulatorError::block_not_found(block));
    return *after_blocks(kOriginInstant, block);
}

std::uint64_t SimulationBlockProvider::block_at(const Instant& t) const {
    // Instants before the origin clamp to block 0; origin + 25 s gives block 2.
    if (t < kOriginInstant) return 0;
    return blocks_between(kOriginInstant, t);
}

Instant SimulationBlockProvider::latest_time() const { return *after_blocks(kOriginInstant, kLargestSimulatedBlock); }

// ---- market-data chain ------------------------------------------------------------------------

std::expected<TarvixBlockProvider, SimulatorError> TarvixBlockProvider::from_interval(
    const BlockSource& source, const BlockNumberOrTimestamp& begin, const BlockNumberOrTimestamp& end) {
    // `end` is passed on as a present optional bound.
    auto rows = source.fetch_blocks_from_interval(begin, end);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No rows would make the provider answer with the synthetic chain's blocks, which are not
    // the chain asked for.
    if (rows->empty()) {
        return std::unexpected(SimulatorError::tarvix(DynError(fmt::format(
            "the market-data service has no blocks between {} and {}", point_text(begin), point_text(end)))));
    }
    // Rows are copied in the source's order and never sorted, yet the binary searches below depend
    // on that order.
    TarvixBlockProvider provider;
    provider.cache.reserve(rows->size());
    for (const auto& row : *rows) provider.cache.push_back({row.number, row.timestamp});
    return provider;
}

std::expected<Instant, SimulatorError> TarvixBlockProvider::time_at(std::uint64_t block) const {
    // An empty cache, such as one read back from a written form, answers as the synthetic chain.
    if (cache.empty()) return SimulationBlockProvider{}.time_at(block);
    auto it = std::lower_bound(cache.begin(), cache.end(), block,
                               [](const BlockEntry& e, std::uint64_t n) { return e.number < n; });
    if (it != cache.end() && it->number == block) return it->time;
    // `it` is the first entry numbered at or above the block; when that is the first entry, the
    // block lies before every row.
    if (it == cache.begin()) return std::unexpected(SimulatorError::under_range_block_retrieve());
    // The nearest entry below: the last one for a gap-free list.
    const BlockEntry& below = *std::prev(it);
    // For rows 100…105 and block 110: below is 105, distance is 5, and the result is row 105's
    // instant + 60 s. The distance limit keeps the product inside after_blocks within 64 bits.
    const std::uint64_t distance = block - below.number;
    if (distance > kLargestExtrapolation) return std::unexpected(SimulatorError::block_not_found(block));
    auto t = after_blocks(below.time, distance);
    // Fails when the extrapolated seconds leave the 64-bit range.
    if (!t) return std::unexpected(SimulatorError::block_not_found(block));
    return *t;
}

std::expected<std::uint64_t, SimulatorError> TarvixBlockProvider::block_at(const Instant& t) const {
    if (cache.empty()) return SimulationBlockProvider{}.block_at(t);
    // The first entry produced after t.
    auto it = std::upper_bound(cache.begin(), cache.end(), t,
                               [](const Instant& when, const BlockEntry& e) { return when < e.time; });
    // `t` is earlier than the first row's instant.
    if (it == cache.begin()) return std::unexpected(SimulatorError::under_range_block_retrieve());
    const BlockEntry& at_or_before = *std::prev(it);
    // A later entry exists, or `t` is exactly the last row's instant, so the answer is the row at
    // or before `t`. Past the last row, extrapolate: for the last row 102 at t0 + 24 and t = t0 +
    // 50, later = 26000 / 12000 = 2, giving 104.
    if (it != cache.end() || at_or_before.time == t) return at_or_before.number;
    const std::uint64_t later = blocks_between(at_or_before.time, t);
    return later > kMaxBlock - at_or_before.number ? kMaxBlock : at_or_before.number + later;
}

std::optional<std::uint64_t> TarvixBlockProvider::first_block() const {
    if (cache.empty()) return std::nullopt;
    return cache.front().number;
}

std::optional<Instant> TarvixBlockProvider::first_time() const {
    if (cache.empty()) return std::nullopt;
    return cache.front().time;
}

Instant TarvixBlockProvider::latest_time() const {
    if (cache.empty()) return SimulationBlockProvider{}.latest_time();
    const Instant& last = cache.back().time;
    // The last row plus 2^31 − 1 blocks. When that overflows, the result is the largest
    // representable instant.
    if (auto t = after_blocks(last, kLargestExtrapolation)) return *t;
    return Instant::from_unix(std::numeric_limits<std::int64_t>::max(), 999'999'999);
}

std::string TarvixBlockProvider::debug() const {
    std::string out = "TarvixBlockProvider { cache: [";
    for (std::size_t i = 0; i < cache.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", cache[i].number, cache[i].time.rfc3339());
    }
    return out + "] }";
}

// ---- either -----------------------------------------------------------------------------------

std::expected<Instant, SimulatorError> BlockProvider::time_at(std::uint64_t block) const {
    // Both alternatives return the same expected type, so visit can forward directly.
    return std::visit([block](const auto& p) { return p.time_at(block); }, value_);
}

std::expected<std::uint64_t, SimulatorError> BlockProvider::block_at(const Instant& t) const {
    // block_at is not visited because the synthetic provider returns a plain number, which is
    // wrapped here.
    if (const auto* p = tarvix()) return p->block_at(t);
    return SimulationBlockProvider{}.block_at(t);
}

std::optional<std::uint64_t> BlockProvider::first_block() const {
    if (const auto* p = tarvix()) return p->first_block();
    // The synthetic chain starts at block 0, at the origin instant.
    return 0;
}

std::optional<Instant> BlockProvider::first_time() const {
    if (const auto* p = tarvix()) return p->first_time();
    return kOriginInstant;
}

Instant BlockProvider::latest_time() const {
    return std::visit([](const auto& p) { return p.latest_time(); }, value_);
}

std::string BlockProvider::debug() const {
    if (const auto* p = tarvix()) return "Tarvix(" + p->debug() + ")";
    return "Simulation(SimulationBlockProvider)";
}

// ---- written forms ----------------------------------------------------------------------------

record::Value to_value(const TarvixBlockProvider& provider) {
    using record::Value;
    // Each entry becomes a pair of number and RFC 3339 text, in cache order.
    Value list = Value::sequence();
    for (const auto& e : provider.cache) {
        list.push(Value::sequence({Value::integer(e.number), Value::string(e.time.rfc3339())}));
    }
    Value out = Value::map();
    out.insert("cache", std::move(list));
    return out;
}

namespace {

BlockEntry read_entry(const record::Value& node) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    // Checks that the node is a sequence before the reader takes exactly two elements from it.
    record::read_seq(node, kExpected);
    record::SeqReader seq(node, std::string(kExpected), 2);
    BlockEntry entry;
    entry.number = seq.next<std::uint64_t>();
    const record::Value& text_node = seq.next();
    const std::string& text = record::read_string(text_node, "an RFC 3339 date and time");
    auto t = Instant::parse_rfc3339(text);
    // The parse error points at the string node itself, not at the pair.
    if (!t) {
        throw std::move(record::ReadError::invalid_value(record::Unexpected::string(text), "an RFC 3339 date and time")
                            .at(text_node));
    }
    entry.time = *t;
    seq.finish();
    return entry;
}

}  // namespace

TarvixBlockProvider read_tarvix_block_provider(const record::Value& node) {
    TarvixBlockProvider provider;
    record::RecordReader(node, "struct TarvixBlockProvider")
        .field(
            "cache",
            [&provider](const record::Value& v) {
                // The cache holds only the entries of this field.
                provider.cache.clear();
                // Entries keep their written order and are neither sorted nor checked for ascent.
                for (const auto& item : record::read_seq(v)) provider.cache.push_back(read_entry(item));
            },
            record::RecordReader::Presence::Required)
        .read();
    return provider;
}

record::Value BlockProvider::to_value() const {
    record::Value out = record::Value::map();
    if (const auto* p = tarvix()) {
        out.insert("Tarvix", sim::to_value(*p));
    } else {
        out.insert("Simulation", record::Value::null());
    }
    return out;
}

BlockProvider BlockProvider::from_value(const record::Value& node) {
    // Index 0 is "Tarvix" and 1 is "Simulation", following the order of the names list.
    const auto v = record::read_variant(node, "enum BlockProvider", {"Tarvix", "Simulation"});
    const record::Value& content = v.content_for("newtype variant");
    if (v.index == 0) return read_tarvix_block_provider(content);
    // The Simulation variant must carry a unit value (written as null).
    record::read_unit(content, "unit struct SimulationBlockProvider");
    return SimulationBlockProvider{};
}

}  // namespace kelvara::sim
