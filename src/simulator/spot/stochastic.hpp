// Stochastic price processes: white Gaussian noise (WGN), geometric Brownian motion (GBM) and
// Ornstein–Uhlenbeck (OU), and StochasticSpotOracle, which drives one of them with standard-normal
// shocks, once per processed block. Time is counted in years of 31,536,000 seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "simulator/random/normal.hpp"
#include "simulator/random/pcg64.hpp"
#include "runtime/runtime.hpp"
#include "simulator/spot/calibration_error.hpp"
#include "simulator/spot/pool_info.hpp"
#include "simulator/spot/spot_error.hpp"
#include "simulator/spot/time_view.hpp"
#include "simulator_types/eth_address.hpp"

namespace kelvara::spot {

inline constexpr double kSecondsPerYear = 31536000.0;

// The fields every process configuration has: the pair given at creation, the current value s0
// (the start value until the first step), and the two parameters.
struct ProcessConfig {
    TokenSymbolPair pair;
    double s0 = 0.0;
    double mean = 0.0;
    double vol = 0.0;
    friend bool operator==(const ProcessConfig&, const ProcessConfig&) = default;
};

struct GBMProcessConfigCalibrated : ProcessConfig {
    // Fails with InitializationError "non-finite values" when s0, mean or vol is NaN or infinite,
    // and "negative values" when s0 or vol is below 0; the mean (the drift) may be negative.
    static std::expected<GBMProcessConfigCalibrated, CalibrationError> create(TokenSymbolPair pair, double s0, double mean,
                                                                            double vol);
};

struct WGNProcessConfigCalibrated : ProcessConfig {
    // The checks of GBMProcessConfigCalibrated::create, and "negative values" for a negative mean
    // too: the mean is the price level.
    static std::expected<WGNProcessConfigCalibrated, CalibrationError> create(TokenSymbolPair pair, double s0, double mean,
                                                                            double vol);
};

struct OUProcessConfig : ProcessConfig {
    // Fails with InitializationError "non-finite values" when s0, mean or vol is NaN or infinite;
    // any sign is accepted.
    static std::expected<OUProcessConfig, CalibrationError> create(TokenSymbolPair pair, double s0, double mean,
                                                                   double vol);
};

// mean: the level; vol: the relative noise amplitude. The value does not depend on the last one.
struct WGNProcess {
    random::Pcg64 rng;  // expanded from the creation seed; kept with the process, never drawn
    WGNProcessConfigCalibrated config;
    std::int64_t current_timestamp = 0;  // Unix seconds of the last step

    static WGNProcess create(std::uint64_t seed, WGNProcessConfigCalibrated config, std::int64_t start_timestamp) {
        return WGNProcess{random::Pcg64::from_seed(seed), std::move(config), start_timestamp};
    }
    friend bool operator==(const WGNProcess&, const WGNProcess&) = default;
};

// mean: the annual drift; vol: the annual volatility.
struct GBMProcess {
    random::Pcg64 rng;
    GBMProcessConfigCalibrated config;
    std::int64_t current_timestamp = 0;

    static GBMProcess create(std::uint64_t seed, GBMProcessConfigCalibrated config, std::int64_t start_timestamp) {
        return GBMProcess{random::Pcg64::from_seed(seed), std::move(config), start_timestamp};
    }
    friend bool operator==(const GBMProcess&, const GBMProcess&) = default;
};

// mean: both the level and the reversion speed per year; vol: the annual noise amplitude.
struct OUProcess {
    OUProcessConfig config;
    std::int64_t current_timestamp = 0;
    friend bool operator==(const OUProcess&, const OUProcess&) = default;
};

// Variants in declaration order: Wgn, Gbm, OU.
using StochasticProcess = std::variant<WGNProcess, GBMProcess, OUProcess>;

// One step of a process: the shock z, the new time t (Unix seconds). Returns the new value,
// which is also stored as the configuration's s0; the step's time becomes current_timestamp.
// A time before the last step's counts as no time passing (a process never steps backwards, which
// would take the square root of a negative time), and current_timestamp keeps the later time.
double step_process(StochasticProcess& process, double z, std::int64_t t);
const ProcessConfig& process_config(const StochasticProcess& process);

class StochasticSpotOracle {
public:
    // Wraps a process with its pair description, a handle of the process-wide runtime and a normal
    // process (mean 0, std 1, no antithetic variates) whose generator is expanded from
    // `normal_seed`. Fails with a generic error carrying the runtime's creation failure.
    static SpotResult<StochasticSpotOracle> create(SpotPairInfo info, StochasticProcess process, std::uint64_t normal_seed);

    // From its parts, as a snapshot holds them.
    StochasticSpotOracle(SpotPairInfo info, runtime::StateRuntime runtime, StochasticProcess process,
                         random::NormalProcess normal_process)
        : info_(std::move(info)),
          runtime_(std::move(runtime)),
          process_(std::move(process)),
          normal_process_(std::move(normal_process)) {}

    // One step to the time of `block`: one shock from the normal process (for every kind, also
    // when no time has passed), then the process's update over the elapsed years. Never fails.
    void advance(const SimulationTimeView& time, types::BlockNumber block);

    // The current value: the price of the description's base in its quote.
    double value() const { return process_config(process_).s0; }
    // The pair under which the oracle files the process.
    const TokenSymbolPair& pair() const { return info_.tokens(); }

    const SpotPairInfo& info() const { return info_; }
    const runtime::StateRuntime& runtime() const { return runtime_; }
    const StochasticProcess& process() const { return process_; }
    const random::NormalProcess& normal_process() const { return normal_process_; }

    // "StochasticSpotOracle { info: Historical(…), runtime: StateRuntime(…), process: Gbm(GBMProcess {
    // rng: Pcg64 { … }, config: GBMProcessConfigCalibrated { pair: …, s0: …, mean: …, vol: … },
    // current_timestamp: … }), normal_process: NormalProcess { … } }".
    std::string debug() const;

private:
    SpotPairInfo info_;
    runtime::StateRuntime runtime_;
    StochasticProcess process_;
    random::NormalProcess normal_process_;
};

}  // namespace kelvara::spot
