// TarvixHistoricalGenerator: replays the recorded calls of a real Uniswap V3 pool against the
// simulated pool of the same protocol id, block by block. Registered as "TarvixHistoricalGenerator".
//
// The calls come from the market-data service in windows of 50,000 blocks fetched in the
// background up to 1,000,000 blocks ahead of the clock (the prefetch window, which starts a window
// at the clock's block once the clock has passed `cached_up_to`). Each call becomes one raw pool
// action (replay.hpp) in a request with protocol = the replayed id, source = the pool address
// ("0x" + 40 lower-case digits), order 0.0 (before the arbitrager's 2.0) and sender = the address
// the call acts for. Those requests are the system's own: `claims_system_request` claims exactly
// them (this source and protocol, a raw action acting for its own sender), so the engine lets them
// move the pool for chain addresses that have no wallet.
//
// `next` at block B hands out the queued calls of B in fetch order and hints at the block of the
// next queued call (or at `cached_up_to` when none is queued, never before B + 1). Calls queued for
// a block the clock has already passed (a clock moved past them, a snapshot read later) are handed
// out at once with a WARN naming their block, instead of holding up the queue for ever.
//
// Written form: {"id", "cache" (the window, whose "gen" is the HistoricalLoader), "values" (the
// queued calls as [block, trace_index, TxRequest])}; the running fetch is never written.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/univ3_replay/replay.hpp"
#include "simulator/prefetch/prefetch_window.hpp"
#include "simulator/engine/interfaces.hpp"
#include "runtime/runtime.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator_types/identifier.hpp"
#include "market_data/query_cache/query_context.hpp"

namespace kelvara::univ3 {}
namespace kelvara::history::sources {}
namespace kelvara::history::univ3_replay {

using namespace kelvara::univ3;
using namespace kelvara::history::sources;


inline constexpr std::string_view kHistoricalGeneratorName = "TarvixHistoricalGenerator";
inline constexpr std::uint64_t kReplayChunkSize = 50'000;
inline constexpr std::uint64_t kReplayMaxCache = 1'000'000;

// The row source of a replay: the pool whose calls are fetched, the protocol they are replayed
// against and the pool's decimal factors (10^⌊(d0 + d1) / 2⌋, 10^d0, 10^d1 when built here), kept
// as the decimal texts they are written as. Immutable; shared with the running fetch.
class HistoricalLoader final : public sim::CacheFetcher<ReplayEntry> {
public:
    std::shared_ptr<const market_data::query_cache::TarvixDataSource> source;
    types::IdentifierOrAddr name;
    // The pool contract, as the market-data queries name it; written as its address alone.
    types::Asset pool_address;
    // Arbitrary-precision decimals in their plain decimal text ("1000000", "123", "0.5").
    std::string factor;
    std::string factor0;
    std::string factor1;

    HistoricalLoader(std::shared_ptr<const market_data::query_cache::TarvixDataSource> source, types::IdentifierOrAddr name,
                     EthAddr pool_address, std::uint8_t decimals0, std::uint8_t decimals1);
    HistoricalLoader(std::shared_ptr<const market_data::query_cache::TarvixDataSource> source, types::IdentifierOrAddr name,
                     EthAddr pool_address, std::string factor, std::string factor0, std::string factor1)
        : source(std::move(source)), name(std::move(name)), pool_address{pool_address}, factor(std::move(factor)),
          factor0(std::move(factor0)), factor1(std::move(factor1)) {}

    // The calls of blocks [start, end − 1] through the cached query uniswap_v3_pool_calls, as
    // replay entries; "Generic error: …" for a failed query, "JSON error: …" for a call that does
    // not convert (the whole window fails).
    sim::FetchResult<ReplayEntry> fetch(std::uint64_t start, std::uint64_t end) const override;

    // "0x" + 40 lower-case digits.
    std::string pool_text() const;
    record::Value to_value() const;
    std::string debug() const;
    // Throws record::ReadError; `source` is bound to the process-wide data context (its build
    // error fails the read). A factor is a text holding a decimal number (sign, digits with an
    // optional fraction, an optional exponent), kept in its plain form: "123" stays "123", "1e3"
    // becomes "1000"; another text fails with "invalid value: string {}, expected a decimal number
    // written as text", a plain form beyond 1024 characters too.
    static std::shared_ptr<const HistoricalLoader> from_value(const record::Value& node);
};

// The loader of a pool: its description through the cached query uniswap_v3_pool_info; "Pool not
// found: …" when the pool is not a known one, "Generic error: …" for a failed query. Blocks the
// calling thread.
std::expected<std::shared_ptr<const HistoricalLoader>, sim::SimulatorError> fetch_pool_info(
    std::shared_ptr<const market_data::query_cache::TarvixDataSource> source, const types::IdentifierOrAddr& name,
    const EthAddr& pool);

using ReplayWindow = sim::Cache<ReplayEntry, HistoricalLoader>;

class TarvixHistoricalGenerator final : public sim::TxGenerator {
public:
    TarvixHistoricalGenerator(types::Identifier id, ReplayWindow cache, std::deque<ReplayEntry> values);

    // The generator of `protocol` replaying `pool` from the time's start block: the loader is built
    // and the first window fetched before it returns (the calling thread waits). Fails with "Generic
    // error: protocol name cannot be used to generate identifier for backtest" when "backtest_" and
    // the protocol id is no identifier, with the loader's and the first window's errors.
    static std::expected<std::unique_ptr<TarvixHistoricalGenerator>, sim::SimulatorError> create(
        const types::IdentifierOrAddr& protocol, const EthAddr& pool, const sim::SimulationTime& time,
        const runtime::StateRuntime& runtime, std::shared_ptr<const market_data::query_cache::TarvixDataSource> source);

    types::Identifier id_value;
    ReplayWindow cache;
    std::deque<ReplayEntry> values;

    std::unique_ptr<sim::TxGenerator> clone_box() const override;
    std::string debug_text() const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kHistoricalGeneratorName; }
    const SharedText& id() const override { return id_text_; }
    std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> next(
        sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest> pending,
        const sim::ObserverOutputs& observed) override;
    bool claims_system_request(const sim::TxRequest& request) const override;

    // Throws record::ReadError ("struct TarvixHistoricalGenerator").
    static std::unique_ptr<TarvixHistoricalGenerator> from_value(const record::Value& node);

private:
    SharedText id_text_;
    SharedText source_text_;  // the pool address text every replayed request carries
};

// Registers "TarvixHistoricalGenerator" in the generator registry. Further calls do nothing.
void register_historical_generator();

}  // namespace kelvara::history::univ3_replay
