// Helpers shared by the spot tests: a simulated chain's time, token shorthands, a stand-in
// historical process, and the random numbers' check of standard-normal draws (normality.hpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "normality.hpp"
#include "record/value.hpp"
#include "simulator/spot/historical.hpp"
#include "simulator/spot/pool_lookup.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/token_symbol.hpp"

namespace spot_test {

using random_test::expect_standard_normal;

using kelvara::spot::Instant;
using kelvara::types::TokenSymbol;
using kelvara::types::TokenSymbolPair;

inline constexpr std::int64_t kOrigin = 1438269973;  // 2015-07-30T15:26:13Z, block 0

inline Instant at_seconds(std::int64_t s) { return Instant(std::chrono::seconds(s)); }

// Block n at origin + n · spacing seconds.
struct ChainTime : kelvara::spot::SimulationTimeView {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> stop;
    std::int64_t spacing = 12;

    ChainTime(std::uint64_t start_block = 0, std::int64_t seconds_per_block = 12)
        : start(start_block), spacing(seconds_per_block) {}
    std::uint64_t start_block() const override { return start; }
    std::optional<std::uint64_t> stop_block() const override { return stop; }
    Instant time_at(std::uint64_t block) const override {
        return at_seconds(kOrigin + static_cast<std::int64_t>(block) * spacing);
    }
};

inline TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }
inline TokenSymbolPair pair(std::string_view text) { return *TokenSymbolPair::from_str(text); }

// Installs a pool lookup for the life of the guard; the previous one comes back afterwards.
class LookupGuard {
public:
    explicit LookupGuard(std::shared_ptr<const kelvara::spot::PairPoolLookup> lookup)
        : previous_(kelvara::spot::installed_pair_pool_lookup()) {
        kelvara::spot::install_pair_pool_lookup(std::move(lookup));
    }
    ~LookupGuard() { kelvara::spot::install_pair_pool_lookup(previous_); }
    LookupGuard(const LookupGuard&) = delete;
    LookupGuard& operator=(const LookupGuard&) = delete;

private:
    std::shared_ptr<const kelvara::spot::PairPoolLookup> previous_;
};

// A historical process that answers with a fixed rate, counts the windows it was asked for and
// fails them while `*fail` is set.
struct FakeHistorical : kelvara::spot::HistoricalProcess {
    kelvara::types::TokenSymbolPair tokens;
    double rate;
    int* prefetches;
    const bool* fail;
    FakeHistorical(kelvara::types::TokenSymbolPair t, double r, int* counter, const bool* failing)
        : tokens(std::move(t)), rate(r), prefetches(counter), fail(failing) {}
    const kelvara::types::TokenSymbolPair& pair() const override { return tokens; }
    kelvara::spot::SpotResult<double> spot_at(kelvara::types::BlockNumber) const override { return rate; }
    kelvara::spot::SpotResult<void> prefetch(const kelvara::spot::SimulationTimeView&, kelvara::types::BlockNumber) override {
        ++*prefetches;
        if (*fail) return std::unexpected(kelvara::spot::SpotError::generic("window fetch failed"));
        return {};
    }
    std::unique_ptr<kelvara::spot::HistoricalProcess> clone() const override { return std::make_unique<FakeHistorical>(*this); }
    // {"tokens": pair, "rate": rate}
    kelvara::record::Value to_value() const override {
        auto v = kelvara::record::Value::map();
        v.insert("tokens", kelvara::record::Value::string(tokens.str()));
        v.insert("rate", kelvara::record::Value::floating(rate));
        return v;
    }
    std::string debug() const override { return "FakeHistorical { rate: " + std::to_string(rate) + " }"; }
};

}  // namespace spot_test
