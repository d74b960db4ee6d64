// The engine's market-data sources over the typed queries: the block source of historical
// simulation times, the lookup of the pool behind a priced pair and the token descriptions of
// wallets and pools. `register_market_data_sources()` installs all three in the engine's slots
// (the Python module does so at start).
//
// Each runs its query on the process-wide runtime while the caller waits, with the process-wide
// data context (market_data/query_cache/query_context.hpp), so its call texts and cache files are those of
// every other caller of the same question.
//
// Without a data-source configuration (TARVIX_CONFIG unset and nothing loaded) the pair lookup and
// the token source answer none, so offline runs keep their defaults silently; the block source
// fails with the data context's error ("Tarvix error: TARVIX_CONFIG environment variable not set").
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "simulator/simulation_clock/block_provider.hpp"
#include "simulator/spot/pool_lookup.hpp"
#include "simulator/wallet/token_info.hpp"
#include "market_data/queries/typed_queries.hpp"

namespace kelvara::sim {}
namespace kelvara::history::sources {

using namespace kelvara::sim;


namespace queries = kelvara::market_data::queries;
using kelvara::market_data::query_cache::TarvixDataSource;

// True when a data-source configuration is named (TARVIX_CONFIG is set) or the data context of
// the roads without a path was built from one (a configuration given only as a path serves them not).
bool data_source_configured();
// What the data context would fail with when there is none.
inline constexpr const char* kNoConfiguration = "TARVIX_CONFIG environment variable not set";

// The blocks of an interval for the simulation clock: blocks_by_number or blocks_by_timestamp by the
// bounds' kind. Tarvix when the data context cannot be had, MismatchedBlockIntervalBounds for bounds
// of two kinds, Generic carrying the query's error (a list out of order included).
std::expected<std::vector<BlockInfo>, SimulatorError> fetch_blocks_from_interval(
    const TarvixDataSource& context, const BlockNumberOrTimestamp& begin,
    const std::optional<BlockNumberOrTimestamp>& end);

class TarvixBlockSource final : public BlockSource {
public:
    std::expected<std::vector<BlockInfo>, SimulatorError> fetch_blocks_from_interval(
        const BlockNumberOrTimestamp& begin, const std::optional<BlockNumberOrTimestamp>& end) const override;
};

// The pool chosen for a pair: of the known pools of the pair, the one with the largest total value
// locked (NaN skipped, ties to the later row), described with its own token order, decimals and fee.
// A row without a token symbol fails with the Spot error MissingAsset; a symbol that is no valid
// token symbol with the engine's UnvalidatedField (carried whole: "Unvalidated field in report: …").
kelvara::spot::SpotResult<kelvara::spot::HistoricalPoolInfo> fetch_pair_pool_info(const TarvixDataSource& context,
                                                                 const types::TokenSymbolPair& pair);

class TarvixPairPoolLookup final : public kelvara::spot::PairPoolLookup {
public:
    kelvara::spot::SpotResult<std::optional<kelvara::spot::HistoricalPoolInfo>> resolve(const types::TokenSymbolPair& pair) const override;
};

// token_info on Ethereum for a symbol; errors as "Generic error: …".
std::expected<std::optional<queries::TokenInfo>, DynError> fetch_token_info(const types::TokenSymbol& symbol);

class TarvixTokenInfoSource final : public TokenInfoSource {
public:
    std::expected<std::optional<TokenDescription>, DynError> token_info(const types::TokenSymbol& symbol) const override;
    bool may_answer() const override { return data_source_configured(); }
    // Without a configuration kNoConfiguration (the context is not built, as for the block source);
    // else the cache settings' failure, if any.
    std::optional<DynError> context_failure() const override;
};

// The engine's forms of the cached queries: the same call texts, every error as Generic
// ("Generic error: " and the query's error).
std::expected<std::optional<queries::TokenInfo>, SimulatorError> token_info(const TarvixDataSource& context,
                                                                       queries::BlockchainId chain,
                                                                       const queries::TokenDescriptor& descriptor);
std::expected<std::vector<BlockInfo>, SimulatorError> blocks_by_number(const TarvixDataSource& context,
                                                                       queries::BlockchainId chain, std::uint64_t begin,
                                                                       std::optional<std::uint64_t> end);
std::expected<std::vector<BlockInfo>, SimulatorError> blocks_by_timestamp(const TarvixDataSource& context,
                                                                          queries::BlockchainId chain, const Instant& begin,
                                                                          const std::optional<Instant>& end);
std::expected<std::optional<BlockInfo>, SimulatorError> block_before_timestamp(const TarvixDataSource& context,
                                                                               queries::BlockchainId chain,
                                                                               const Instant& at);

// Installs the block source, the pair pool lookup and the token-info source.
void register_market_data_sources();

}  // namespace kelvara::history::sources
