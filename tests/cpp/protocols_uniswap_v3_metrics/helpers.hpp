// Shared pieces of the metrics-collector tests: a clock of blocks, spot oracles that can or cannot
// price token1, a transaction over one collector, and number helpers.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "protocols/uniswap_v3/metrics/float_price.hpp"
#include "protocols/uniswap_v3/metrics/metrics_collector.hpp"
#include "protocols/uniswap_v3/records/positions.hpp"
#include "revertible/journal.hpp"
#include "simulator/spot/oracle.hpp"
#include "support/log.hpp"

namespace metrics_test {

using namespace kelvara::univ3;
using kelvara::DynError;
using kelvara::SharedText;
using kelvara::revertible::Journal;
using kelvara::revertible::Recorder;
using kelvara::revertible::Revertible;
using kelvara::types::TokenSymbolPair;

inline U256 u256(std::string_view text) { return parse_u256(text).value(); }

inline EthAddr addr(std::uint8_t last) {
    EthAddr::Bytes bytes{};
    bytes[19] = last;
    return EthAddr(bytes);
}

inline U160 sqrt_at(I24 tick) { return get_sqrt_ratio_at_tick(tick).value(); }

// The Q64.96 square-root price nearest to sqrt(price) × 2^96, for prices of order 1.
inline U160 sqrt_price_of(double price) {
    const double scaled = std::sqrt(price) * std::ldexp(1.0, 48);  // exact in a double's 53 bits
    return U160(static_cast<std::uint64_t>(std::llround(scaled))) << 48;
}

// Block b at `start` + b × `step` seconds, unless `times` gives its Unix seconds.
class Clock final : public kelvara::spot::SimulationTimeView {
public:
    explicit Clock(std::int64_t step = 12, std::int64_t start = 1'700'000'000) : step_(step), start_(start) {}
    Clock& at(std::uint64_t block, std::int64_t unix_seconds) {
        times_[block] = unix_seconds;
        return *this;
    }
    std::int64_t seconds_at(std::uint64_t block) const {
        auto it = times_.find(block);
        return it != times_.end() ? it->second : start_ + static_cast<std::int64_t>(block) * step_;
    }
    std::uint64_t start_block() const override { return 0; }
    std::optional<std::uint64_t> stop_block() const override { return std::nullopt; }
    kelvara::spot::Instant time_at(std::uint64_t block) const override {
        return kelvara::spot::Instant(std::chrono::seconds(seconds_at(block)));
    }

private:
    std::int64_t step_;
    std::int64_t start_;
    std::map<std::uint64_t, std::int64_t> times_;
};

inline TokenSymbol sym(std::string_view text) { return TokenSymbol::known(text); }

// The pool's tokens in every test: WETH (token0) and USDC (token1).
inline Pair<TokenSymbol> pool_tokens() { return {sym("WETH"), sym("USDC")}; }

// An oracle whose numeraire USD prices USDC at `usdc_price` at every time.
inline kelvara::spot::SpotOracle oracle_pricing_token1(double usdc_price) {
    using namespace kelvara::spot;
    SpotOracle::ProcessMap processes;
    const TokenSymbolPair pair{sym("USDC"), sym("USD")};
    processes.insert_or_assign(pair,
                               SpotProcess(CustomSpotOracle(pair, {{0, usdc_price}, {4'000'000'000, usdc_price}})));
    return SpotOracle(sym("USD"), ExecutionMode::Simulation, {sym("USD"), sym("USDC")}, std::move(processes), {});
}

// An oracle that cannot price USDC in its numeraire.
inline kelvara::spot::SpotOracle oracle_without_prices() {
    using namespace kelvara::spot;
    return SpotOracle(sym("USD"), ExecutionMode::Simulation, {sym("USD")}, {}, {});
}

// A collector of a WETH/USDC pool with fee 3000 and spacing 60, built at `block`.
inline UniswapV3MetricsCollector make_collector(const U160& sqrt_price_x96, U128 liquidity = 0,
                                                const std::map<I24, I128>& nets = {},
                                                Pair<std::uint8_t> decimals = {6, 6}, std::uint64_t block = 100) {
    return UniswapV3MetricsCollector::create(SharedText("pool"), pool_tokens(), decimals, 3000, 60,
                                             get_tick_at_sqrt_ratio(sqrt_price_x96).value(), liquidity, sqrt_price_x96,
                                             nets, BlockNumber{block});
}

// A transaction over a collector: every write through `h` is recorded in `journal`.
struct Tx {
    explicit Tx(UniswapV3MetricsCollector& c) : collector(c), h(c, journal.recorder()) {}

    UniswapV3MetricsCollector& collector;
    Journal journal;
    Revertible<UniswapV3MetricsCollector> h;

    // Nothing recorded so far.
    bool recorded_nothing() const { return journal.empty(); }
    void undo() { kelvara::revertible::undo_journal(collector, journal); }
};

// The error's message, or "" on success.
template <class T>
std::string error_of(const std::expected<T, DynError>& r) {
    return r ? std::string() : r.error().message();
}

// The metrics of (owner, range), or null.
inline const PositionMetrics* metrics_of(const UniswapV3MetricsCollector& c, const EthAddr& owner,
                                         const TickRange& range) {
    auto by_owner = c.positions.find(owner);
    if (by_owner == c.positions.end()) return nullptr;
    auto it = by_owner->second.find(range);
    return it == by_owner->second.end() ? nullptr : &it->second;
}

// The log lines of the process, from WARN up (the sink is installed once per process).
class LogCapture {
public:
    static bool start() {
        static const bool installed =
            kelvara::log::activate_with_sink(kelvara::log::Filter::parse("warn"), &sink).has_value();
        lines().clear();
        return installed;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static void sink(std::string_view line) { lines().emplace_back(line); }
};

}  // namespace metrics_test
