/*
 * Gathers spot price processes through several add methods into `processes_`; each add method
 * appends only after every step has succeeded. Stochastic kinds are checked either before or after
 * the pool lookup, and the order decides which error wins and how it is worded. The historical
 * maker lives in a function-local static behind a mutex. It is installed from outside and copied
 * out under the lock before use. `build()` checks the mandatory tokens, duplicate pairs, and that
 * the pairs form one tree over all tokens. It then moves the processes into a map and precomputes,
 * for every token pair without a direct process, the tree path between them.
 */
#include "simulator/spot/builder.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <numeric>

#include "simulator/spot/pool_lookup.hpp"

namespace kelvara::spot {

namespace {

// Function-local statics are created on first use; this mutex guards `maker_slot()`.
std::mutex& maker_mutex() {
    static std::mutex m;
    return m;
}
HistoricalProcessMaker& maker_slot() {
    static HistoricalProcessMaker maker;
    return maker;
}

// Unix seconds of the block before the start block (block 0 when the run starts at 0).
std::int64_t start_timestamp(const SimulationTimeView& time) {
    // For example, start block 100 uses the time of block 99, while start block 0 uses block 0
    // itself, since 0 − 1 would wrap.
    const std::uint64_t start = time.start_block();
    return unix_seconds(time.time_at(start == 0 ? 0 : start - 1));
}

// A union-find over token positions. It uses path halving and no ranks; `join` hangs a's root
// under b's root.
struct DisjointSets {
    std::vector<std::size_t> parent;
    explicit DisjointSets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
    std::size_t find(std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    // False when both were already joined.
    bool join(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return false;
        parent[a] = b;
        return true;
    }
};

// The process of one kind with its values tested: all three kinds refuse a non-finite value, GBM
// and WGN a negative s0 or vol, WGN also a negative mean. The builder's methods name the
// configuration that refused them before its error ("GBM process config calibrated error: ..."); a
// configuration's entry shows the error alone, after its own place.
SpotResult<StochasticProcess> checked_process(StochasticKind kind, std::uint64_t seed, const SimulationTimeView& time,
                                              const TokenSymbolPair& pair, double s0, double mean, double vol,
                                              bool named) {
    // `named` decides whether the configuration's name is placed before the error text.
    auto refused = [named](std::string_view prefix, const CalibrationError& e) {
        return std::unexpected(SpotError::generic(named ? std::string(prefix) + e.message() : e.message()));
    };
    switch (kind) {
        case StochasticKind::Gbm: {
            auto config = GBMProcessConfigCalibrated::create(pair, s0, mean, vol);
            if (!config) return refused("GBM process config calibrated error: ", config.error());
            return StochasticProcess{GBMProcess::create(seed, std::move(*config), start_timestamp(time))};
        }
        case StochasticKind::Wgn: {
            auto config = WGNProcessConfigCalibrated::create(pair, s0, mean, vol);
            if (!config) return refused("WGN process config calibrated error: ", config.error());
            return StochasticProcess{WGNProcess::create(seed, std::move(*config), start_timestamp(time))};
        }
        // `Ou` leaves the switch and takes the OU code below. A kind value outside the enum would
        // also end up there.
        case StochasticKind::Ou: break;
    }
    auto config = OUProcessConfig::create(pair, s0, mean, vol);
    if (!config) return refused("OU process config error: ", config.error());
    return StochasticProcess{OUProcess{std::move(*config), start_timestamp(time)}};
}

}  // namespace

SpotResult<void> SpotOracleBuilder::add_stochastic(std::uint64_t seed, const SimulationTimeView& time,
                                                   const TokenSymbolPair& pair, double s0, double mean, double vol,
                                                   StochasticKind kind, ValuesTested tested) {
    // With `AfterLookup`, the lookup runs first, so a lookup error wins over a value error. With
    // `BeforeLookup`, the values are checked first, and the lookup below runs only if they pass.
    std::optional<SpotResult<SpotPairInfo>> info;
    if (tested == ValuesTested::AfterLookup) {
        info = resolve_pair_info(pair);
        if (!*info) return std::unexpected(std::move(info->error()));
    }
    auto process = checked_process(kind, seed, time, pair, s0, mean, vol, tested == ValuesTested::AfterLookup);
    if (!process) return std::unexpected(std::move(process.error()));
    if (!info) {
        info = resolve_pair_info(pair);
        if (!*info) return std::unexpected(std::move(info->error()));
    }
    auto oracle = StochasticSpotOracle::create(std::move(**info), std::move(*process), seed);
    if (!oracle) return std::unexpected(std::move(oracle.error()));
    // This is reached only after the process and the oracle were both created, so a failure leaves
    // `processes_` unchanged.
    processes_.emplace_back(std::move(*oracle));
    return {};
}

SpotResult<void> SpotOracleBuilder::add_config_process(StochasticKind kind, std::uint64_t seed,
                                                       const SimulationTimeView& time, const TokenSymbolPair& pair,
                                                       double s0, double mean, double vol) {
    return add_stochastic(seed, time, pair, s0, mean, vol, kind, ValuesTested::BeforeLookup);
}

SpotResult<void> SpotOracleBuilder::add_gbm_process(std::uint64_t seed, const SimulationTimeView& time,
                                                    const TokenSymbolPair& pair, double s0, double mean, double vol) {
    return add_stochastic(seed, time, pair, s0, mean, vol, StochasticKind::Gbm, ValuesTested::AfterLookup);
}

SpotResult<void> SpotOracleBuilder::add_wgn_process(std::uint64_t seed, const SimulationTimeView& time,
                                                    const TokenSymbolPair& pair, double s0, double mean, double vol) {
    return add_stochastic(seed, time, pair, s0, mean, vol, StochasticKind::Wgn, ValuesTested::AfterLookup);
}

SpotResult<void> SpotOracleBuilder::add_ou_process(std::uint64_t seed, const SimulationTimeView& time,
                                                   const TokenSymbolPair& pair, double s0, double mean, double vol) {
    return add_stochastic(seed, time, pair, s0, mean, vol, StochasticKind::Ou, ValuesTested::AfterLookup);
}

SpotResult<void> SpotOracleBuilder::add_custom_process(const TokenSymbolPair& pair, const std::vector<Instant>& timestamps,
                                                       const std::vector<std::optional<decimal::Decimal>>& path) {
    auto custom = CustomSpotOracle::create(pair, timestamps, path);
    if (!custom) return std::unexpected(std::move(custom.error()));
    processes_.emplace_back(std::move(*custom));
    return {};
}

void install_historical_process_maker(HistoricalProcessMaker maker) {
    std::lock_guard lock(maker_mutex());
    maker_slot() = std::move(maker);
}

// The maker is copied under the lock and called outside it. A slow maker therefore doesn't block
// `install_historical_process_maker`, and a concurrent install doesn't change the call already in
// progress.
SpotResult<void> SpotOracleBuilder::add_historical_process(const TokenSymbolPair& pair, const SimulationTimeView& time) {
    HistoricalProcessMaker maker;
    {
        std::lock_guard lock(maker_mutex());
        maker = maker_slot();
    }
    if (!maker) return std::unexpected(SpotError::generic("No historical price source for pair " + pair.str()));
    auto process = maker(pair, time);
    if (!process) return std::unexpected(std::move(process.error()));
    processes_.emplace_back(std::move(*process));
    return {};
}

SpotOracleBuilder& SpotOracleBuilder::with_config(std::vector<SpotProcess> processes) {
    // Processes are appended without checks; duplicates and graph shape are checked only in
    // `build()`.
    for (auto& p : processes) processes_.push_back(std::move(p));
    return *this;
}

std::expected<void, SpotValidationError> SpotOracleBuilder::validate_tokens() const {
    // The numeraire always counts as known, even when there are no processes.
    DetHashSet<TokenSymbol> known{numeraire_};
    for (const auto& p : processes_) {
        known.insert(p.pair().base);
        known.insert(p.pair().quote);
    }
    for (const auto& token : mandatory_tokens_) {
        if (!known.contains(token)) return std::unexpected(SpotValidationError::missing_mandatory_token(token));
    }
    return {};
}

std::expected<SpotOracle, SpotValidationError> SpotOracleBuilder::build() && {
    if (auto ok = validate_tokens(); !ok) return std::unexpected(std::move(ok.error()));

    // Duplicates: each process contributes its pair, then the reverse; a pair met a second time is
    // recorded once.
    DetHashMap<TokenSymbolPair, int> seen;
    std::vector<TokenSymbolPair> duplicates;
    for (const auto& p : processes_) {
        for (TokenSymbolPair pair : {p.pair(), TokenSymbolPair{p.pair().quote, p.pair().base}}) {
            // Example: processes A/B then B/A. The second process brings B/A and then A/B to a
            // count of 2, so both are recorded. A self-pair A/A reaches 2 within its own process.
            // A third occurrence reaches 3 and is not recorded again.
            if (++seen[pair] == 2) duplicates.push_back(std::move(pair));
        }
    }
    if (!duplicates.empty()) return std::unexpected(SpotValidationError::duplicate_processes(std::move(duplicates)));

    SpotOracle::ProcessMap processes;
    // The numeraire is included. The list is sorted and deduplicated so that `position` can
    // binary-search it.
    std::vector<TokenSymbol> tokens{numeraire_};
    for (const auto& p : processes_) {
        tokens.push_back(p.pair().base);
        tokens.push_back(p.pair().quote);
    }
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());

    auto position = [&](const TokenSymbol& t) -> std::optional<std::size_t> {
        auto it = std::lower_bound(tokens.begin(), tokens.end(), t);
        if (it == tokens.end() || *it != t) return std::nullopt;
        return static_cast<std::size_t>(it - tokens.begin());
    };

    // The token graph: one undirected edge per process. It must be one tree over every token.
    const std::size_t n = tokens.size();
    std::vector<std::vector<std::size_t>> adjacent(n);
    DisjointSets sets(n);
    bool cycle = false;
    for (const auto& p : processes_) {
        auto a = position(p.pair().base);
        if (!a) return std::unexpected(SpotValidationError::missing_token_symbol(p.pair().base));
        auto b = position(p.pair().quote);
        if (!b) return std::unexpected(SpotValidationError::missing_token_symbol(p.pair().quote));
        adjacent[*a].push_back(*b);
        adjacent[*b].push_back(*a);
        // A failed join means the edge links tokens that were already connected, which is a cycle.
        // A self-pair A/A also fails here.
        if (!sets.join(*a, *b)) cycle = true;
    }
    std::size_t components = 0;
    // Each root counts as one component. With n tokens, one component and no cycle means the edges
    // form a single tree.
    for (std::size_t i = 0; i < n; ++i) components += sets.find(i) == i ? 1 : 0;
    if (components > 1 || cycle) return std::unexpected(SpotValidationError::bad_graph());

    // This moves the processes out of `processes_`, leaving moved-from elements behind; `build()`
    // is rvalue-qualified.
    for (auto& p : processes_) {
        TokenSymbolPair pair = p.pair();
        processes.insert_or_assign(std::move(pair), std::move(p));
    }

    // Paths: from every token, the tree's parent links give the one path to every other token.
    SpotOracle::PathMap paths;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // A breadth-first search from each token records parent links. Each search costs O(n + edges),
    // so the loop costs about O(n²) in all.
    for (std::size_t a = 0; a < n; ++a) {
        std::vector<std::size_t> parent(n, kNone);
        parent[a] = a;
        std::deque<std::size_t> queue{a};
        while (!queue.empty()) {
            const std::size_t x = queue.front();
            queue.pop_front();
            for (std::size_t y : adjacent[x]) {
                if (parent[y] == kNone) {
                    parent[y] = x;
                    queue.push_back(y);
                }
            }
        }
        for (std::size_t b = 0; b < n; ++b) {
            if (b == a) continue;
            // Pairs covered by a direct process, in either direction, get no path entry.
            if (processes.contains(TokenSymbolPair{tokens[a], tokens[b]}) ||
                processes.contains(TokenSymbolPair{tokens[b], tokens[a]})) {
                continue;
            }
            if (parent[b] == kNone) return std::unexpected(SpotValidationError::bad_graph());
            std::vector<TokenSymbol> path;
            // Climbs from b to a and then reverses the list. Example: in the tree A–B–C with a=A
            // and b=C, parent[C]=B and parent[B]=A, giving C,B,A, reversed to A,B,C.
            for (std::size_t x = b; x != a; x = parent[x]) path.push_back(tokens[x]);
            path.push_back(tokens[a]);
            std::reverse(path.begin(), path.end());
            paths.emplace(TokenSymbolPair{tokens[a], tokens[b]}, std::move(path));
        }
    }

    // Without a set execution mode, the oracle gets Simulation.
    return SpotOracle(numeraire_, execution_mode_.value_or(ExecutionMode::Simulation), std::move(tokens), std::move(processes), std::move(paths));
}

}  // namespace kelvara::spot
