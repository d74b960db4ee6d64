/*
 * Validates stochastic process configurations and steps the three process kinds. The create
 * functions run the shared checks and return the configuration or a CalibrationError; step_process
 * advances whichever kind the variant holds and writes the new value into its config's s0;
 * StochasticSpotOracle::advance feeds it one normal shock per block at that block's Unix time.
 */
#include "simulator/spot/stochastic.hpp"

#include <cmath>
#include <optional>

namespace kelvara::spot {

namespace {

// Every value finite: the rule of all three kinds (the builder's and the configuration documents').
std::optional<CalibrationError> check_finite(double s0, double mean, double vol) {
    if (!std::isfinite(s0) || !std::isfinite(mean) || !std::isfinite(vol)) {
        return CalibrationError::initialization("non-finite values");
    }
    return std::nullopt;
}

// The calibrated configurations: finite, and s0 and vol not negative; the mean is a price level for
// WGN (not negative either) and a drift for GBM (of either sign).
std::optional<CalibrationError> check_values(double s0, double mean, double vol, bool mean_is_level) {
    // The finite check must come first: NaN compares false with 0, so the sign test alone would
    // let it through.
    if (auto refused = check_finite(s0, mean, vol)) return refused;
    // A negative zero passes, since -0.0 < 0.0 is false.
    if (s0 < 0.0 || vol < 0.0 || (mean_is_level && mean < 0.0)) return CalibrationError::initialization("negative values");
    return std::nullopt;
}

}  // namespace

std::expected<GBMProcessConfigCalibrated, CalibrationError> GBMProcessConfigCalibrated::create(TokenSymbolPair pair, double s0,
                                                                                             double mean, double vol) {
    if (auto refused = check_values(s0, mean, vol, false)) return std::unexpected(std::move(*refused));
    return GBMProcessConfigCalibrated{{std::move(pair), s0, mean, vol}};
}

std::expected<WGNProcessConfigCalibrated, CalibrationError> WGNProcessConfigCalibrated::create(TokenSymbolPair pair, double s0,
                                                                                             double mean, double vol) {
    if (auto refused = check_values(s0, mean, vol, true)) return std::unexpected(std::move(*refused));
    return WGNProcessConfigCalibrated{{std::move(pair), s0, mean, vol}};
}

std::expected<OUProcessConfig, CalibrationError> OUProcessConfig::create(TokenSymbolPair pair, double s0, double mean,
                                                                         double vol) {
    if (auto refused = check_finite(s0, mean, vol)) return std::unexpected(std::move(*refused));
    return OUProcessConfig{{std::move(pair), s0, mean, vol}};
}

const ProcessConfig& process_config(const StochasticProcess& process) {
    return std::visit([](const auto& p) -> const ProcessConfig& { return p.config; }, process);
}

double step_process(StochasticProcess& process, double z, std::int64_t t) {
    return std::visit(
        [&](auto& p) {
            __extension__ using I128 = __int128;
            const bool backwards = t < p.current_timestamp;
            // The difference is taken in 128 bits so that timestamps far apart cannot overflow
            // int64; for example, 31,536,000 seconds gives dt = 1 year.
            const double dt = backwards ? 0.0 : static_cast<double>(static_cast<I128>(t) - p.current_timestamp) / kSecondsPerYear;
            const double mean = p.config.mean;
            const double vol = p.config.vol;
            double s = p.config.s0;
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, WGNProcess>) {
                // For example mean 2000, vol 0.1 and z 0.5 give 1.05 × 2000 = 2100 whatever dt is,
                // so WGN moves even when no time passes.
                s = (z * vol + 1.0) * mean;
            } else if constexpr (std::is_same_v<P, GBMProcess>) {
                // s = 100, mean 0, vol 0.2, dt 1 and z 0 give 100·exp(-0.02) ≈ 98.02; with dt 0
                // the factor is exp(0) = 1 and s stays the same.
                s = std::exp(z * (std::sqrt(dt) * vol) + ((vol * vol) * (-0.5) + mean) * dt) * s;
            } else {
                // The pull toward the mean is scaled by mean itself: s 90, mean 100, vol 0 and dt
                // 1 give 90 + (100 − 90)·100 = 1090.
                s = (z * (std::sqrt(dt) * vol) + dt * ((mean - s) * mean)) + s;
            }
            p.config.s0 = s;
            // After a backward time current_timestamp keeps the later time, so the next forward
            // step measures its dt from that.
            if (!backwards) p.current_timestamp = t;
            return s;
        },
        process);
}

SpotResult<StochasticSpotOracle> StochasticSpotOracle::create(SpotPairInfo info, StochasticProcess process,
                                                             std::uint64_t normal_seed) {
    auto runtime = runtime::global_runtime();
    // The runtime's creation failure is wrapped whole as a generic SpotError.
    if (!runtime) return std::unexpected(SpotError::generic(runtime.error()));
    return StochasticSpotOracle(std::move(info), std::move(*runtime), std::move(process),
                                random::NormalProcess::seeded(normal_seed));
}

void StochasticSpotOracle::advance(const SimulationTimeView& time, types::BlockNumber block) {
    const std::int64_t t = unix_seconds(time.time_at(block.value));
    // One sample is drawn per call, so the normal stream's position depends only on how many times
    // advance has run.
    const double z = normal_process_.sample();
    step_process(process_, z, t);
}

}  // namespace kelvara::spot
