// Block providers: map block numbers to UTC instants and back.
//
//   SimulationBlockProvider  a synthetic chain: block n at the origin instant + 12·n seconds, for
//                            n up to 2^31 − 1 (block 2^31 − 1 is produced at 2832-03-10T06:15:37Z)
//   TarvixBlockProvider      the real chain: the (number, instant) rows fetched once from the
//                            market-data service; blocks and instants past the rows are
//                            extrapolated with the same 12-second spacing, at most 2^31 − 1 blocks
//                            past the last row; an empty list behaves as the synthetic chain
//
// A block that has no instant (past the limits above) fails with BlockNotFound(n); a block or an
// instant before the first row fails with UnderRangeBlockRetrieve.
//
// Written forms: {"Simulation": null} or {"Tarvix": {"cache": [[number, "RFC 3339 instant"], …]}}.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/value.hpp"
#include "simulator_types/block.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "instant/instant.hpp"

namespace kelvara::sim {

using types::BlockNumberOrTimestamp;
using types::BlockInfo;

using instant::Instant;


// 2015-07-30T15:26:13Z: block 0 of the synthetic chain.
inline constexpr Instant kOriginInstant = Instant::from_unix(1438269973);
inline constexpr std::int64_t kBlockIntervalSeconds = 12;
inline constexpr std::uint64_t kLargestSimulatedBlock = 2'147'483'647;
inline constexpr std::uint64_t kLargestExtrapolation = 2'147'483'647;

// ---- the market-data service's blocks ------------------------------------------------------------

// Where historical block providers get their rows: the market-data layer implements it over its
// block queries; tests use a list in memory.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // The rows of every block of the closed interval [begin, end] in chain order. Fails with
    // MismatchedBlockIntervalBounds when the bounds are of different kinds, Tarvix when the
    // market-data context cannot be obtained, Generic carrying the query's error.
    virtual std::expected<std::vector<BlockInfo>, SimulatorError> fetch_blocks_from_interval(
        const BlockNumberOrTimestamp& begin, const std::optional<BlockNumberOrTimestamp>& end) const = 0;
};

// The process-wide block source, installed by the market-data layer at module start.
void install_block_source(std::shared_ptr<const BlockSource> source);
// The installed source; without one, Tarvix "the market-data service is not available".
std::expected<std::shared_ptr<const BlockSource>, SimulatorError> installed_block_source();

// ---- providers -----------------------------------------------------------------------------------

struct SimulationBlockProvider {
    // The block's instant; BlockNotFound above block 2^31 − 1.
    std::expected<Instant, SimulatorError> time_at(std::uint64_t block) const;
    // The block current at `t`: 0 before the origin, else floor(whole milliseconds since the
    // origin / 12000). Never fails.
    std::uint64_t block_at(const Instant& t) const;
    // The instant of the last block that has one (block 2^31 − 1).
    Instant latest_time() const;

    std::string debug() const { return "SimulationBlockProvider"; }
    friend bool operator==(const SimulationBlockProvider&, const SimulationBlockProvider&) = default;
};

struct BlockEntry {
    std::uint64_t number = 0;
    Instant time;
    friend bool operator==(const BlockEntry&, const BlockEntry&) = default;
};

struct TarvixBlockProvider {
    // In the order the market-data service returned them: ascending by number and by instant,
    // every block between the first and the last (never sorted or checked here).
    std::vector<BlockEntry> cache;

    // A provider over the rows of [begin, end] in the order the source returned them; the source's
    // errors are returned unchanged, and an interval without rows fails with Tarvix.
    static std::expected<TarvixBlockProvider, SimulatorError> from_interval(const BlockSource& source,
                                                                            const BlockNumberOrTimestamp& begin,
                                                                            const BlockNumberOrTimestamp& end);

    // The entry's instant; before the first entry UnderRangeBlockRetrieve; otherwise extrapolated
    // from the nearest entry below (the last one, for a gap-free list), BlockNotFound more than
    // 2^31 − 1 blocks past it.
    std::expected<Instant, SimulatorError> time_at(std::uint64_t block) const;
    // The number of the last entry at or before `t`; before the first entry
    // UnderRangeBlockRetrieve; after the last entry last + floor(whole milliseconds since it /
    // 12000), saturating at 2^64 − 1.
    std::expected<std::uint64_t, SimulatorError> block_at(const Instant& t) const;
    std::optional<std::uint64_t> first_block() const;
    std::optional<Instant> first_time() const;
    // The instant of the last block that has one.
    Instant latest_time() const;

    // "TarvixBlockProvider { cache: [(100, 2015-07-30T15:26:13Z), …] }".
    std::string debug() const;
    friend bool operator==(const TarvixBlockProvider&, const TarvixBlockProvider&) = default;
};

class BlockProvider {
public:
    BlockProvider(SimulationBlockProvider p) : value_(p) {}               // NOLINT: implicit on purpose
    BlockProvider(TarvixBlockProvider p) : value_(std::move(p)) {}        // NOLINT: implicit on purpose

    const TarvixBlockProvider* tarvix() const { return std::get_if<TarvixBlockProvider>(&value_); }
    bool is_simulation() const { return std::holds_alternative<SimulationBlockProvider>(value_); }

    std::expected<Instant, SimulatorError> time_at(std::uint64_t block) const;
    std::expected<std::uint64_t, SimulatorError> block_at(const Instant& t) const;
    // 0 for the synthetic chain; the first entry's number, none for an empty list.
    std::optional<std::uint64_t> first_block() const;
    // The origin for the synthetic chain; the first entry's instant, none for an empty list.
    std::optional<Instant> first_time() const;
    // The instant of the last block that has one.
    Instant latest_time() const;

    // "Simulation(SimulationBlockProvider)" or "Tarvix(TarvixBlockProvider { … })".
    std::string debug() const;
    record::Value to_value() const;
    // Throws record::ReadError.
    static BlockProvider from_value(const record::Value& node);

    friend bool operator==(const BlockProvider&, const BlockProvider&) = default;

private:
    // Declaration order of the written variants: "Tarvix", then "Simulation".
    std::variant<TarvixBlockProvider, SimulationBlockProvider> value_;
};

record::Value to_value(const TarvixBlockProvider& provider);
TarvixBlockProvider read_tarvix_block_provider(const record::Value& node);


}  // namespace kelvara::sim
