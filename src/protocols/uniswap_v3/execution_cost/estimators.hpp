// Execution-cost estimators: each draws the relative price deviation (0.01 = one per cent) that
// one simulated trade pays for imperfect execution. The naive and the Almgren–Chriss estimators
// add a normal noise to a deterministic base and never return less than 0; the constant estimator
// returns the absolute value of its setting and draws nothing.
//
// Noise: when `noise_sigma` is finite (negative included, which flips its sign) one standard-normal
// variate z is drawn from the simulator's generator and the noise is 0 + noise_sigma × z, so a
// noise_sigma of 0 still advances the stream; an infinite or NaN noise_sigma draws nothing.
//
// The trade size is optional: a transformer that does not know it (the swap transformer) leaves it
// out, and every size-dependent impact term is then 0.
//
// Written forms (registry "DeviationEstimator"), every number as a model number (fee_models.hpp):
//   {"NaiveSlippageEstimator": {"spread", "volume_impact", "volatility", "sigma_weight",
//                               "spread_factor", "min_deviation", "noise_sigma"}}
//   {"AlmgrenChrisEstimator": {"spread", "volatility", "eta", "adv_usd", "noise_sigma"}}
//   {"ConstantDeviationEstimator": {"deviation"}}
// with the parts as tagged values: spread "None" | {"Fixed": {"spread_bps", "bps_per_unit"}} |
// {"Proportional": {"factor"}}; volume_impact "None" | {"Linear": {"lambda_", "adv_usd"}} |
// {"SquareRoot": {"eta", "adv_usd"}} | {"PowerLaw": {"c", "alpha", "adv_usd"}}; volatility
// {"Constant": {"sigma"}}.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "record/value.hpp"
#include "simulator/engine/interfaces.hpp"

namespace kelvara::univ3 {

// The half spread h a trade crosses.
struct SpreadEstimator {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // h = spread_bps ÷ (bps_per_unit × 2).
    struct Fixed {
        double spread_bps = 0.0;
        double bps_per_unit = 0.0;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    // h = factor × σ × 0.5.
    struct Proportional {
        double factor = 0.0;
        friend bool operator==(const Proportional&, const Proportional&) = default;
    };
    std::variant<None, Fixed, Proportional> kind = None{};

    static SpreadEstimator none() { return {None{}}; }
    static SpreadEstimator fixed(double spread_bps, double bps_per_unit) { return {Fixed{spread_bps, bps_per_unit}}; }
    static SpreadEstimator proportional(double factor) { return {Proportional{factor}}; }
    // The default spread of the naive and Almgren–Chriss estimators: 5 bps, h = 0.00025.
    static SpreadEstimator default_spread() { return fixed(5.0, 10000.0); }

    double half_spread(double sigma) const;
    record::Value to_value() const;
    // Throws record::ReadError ("enum SpreadEstimator").
    static SpreadEstimator from_value(const record::Value& node);
    friend bool operator==(const SpreadEstimator&, const SpreadEstimator&) = default;
};

// The price impact I(q) of a trade of size q; 0 when q is absent or not above 0, and for every
// kind but `none` when adv_usd ≤ 0.
struct VolumeImpactEstimator {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // I = q ÷ adv_usd × lambda_.
    struct Linear {
        double lambda_ = 0.0;
        double adv_usd = 0.0;
        friend bool operator==(const Linear&, const Linear&) = default;
    };
    // I = √(q ÷ adv_usd) × (eta × σ).
    struct SquareRoot {
        double eta = 0.0;
        double adv_usd = 0.0;
        friend bool operator==(const SquareRoot&, const SquareRoot&) = default;
    };
    // I = (q ÷ adv_usd)^alpha × c.
    struct PowerLaw {
        double c = 0.0;
        double alpha = 0.0;
        double adv_usd = 0.0;
        friend bool operator==(const PowerLaw&, const PowerLaw&) = default;
    };
    std::variant<None, Linear, SquareRoot, PowerLaw> kind = None{};

    static VolumeImpactEstimator none() { return {None{}}; }
    static VolumeImpactEstimator linear(double lambda_, double adv_usd) { return {Linear{lambda_, adv_usd}}; }
    static VolumeImpactEstimator square_root(double eta, double adv_usd) { return {SquareRoot{eta, adv_usd}}; }
    static VolumeImpactEstimator power_law(double c, double alpha, double adv_usd) {
        return {PowerLaw{c, alpha, adv_usd}};
    }

    double impact(std::optional<double> size, double sigma) const;
    record::Value to_value() const;
    // Throws record::ReadError ("enum VolumeImpactEstimator").
    static VolumeImpactEstimator from_value(const record::Value& node);
    friend bool operator==(const VolumeImpactEstimator&, const VolumeImpactEstimator&) = default;
};

// The volatility σ the estimators use.
struct VolatilityEstimator {
    struct Constant {
        double sigma = 0.0;
        friend bool operator==(const Constant&, const Constant&) = default;
    };
    std::variant<Constant> kind = Constant{};

    static VolatilityEstimator constant(double sigma) { return {Constant{sigma}}; }
    double sigma() const { return std::get<Constant>(kind).sigma; }
    record::Value to_value() const;
    // Throws record::ReadError ("enum VolatilityEstimator").
    static VolatilityEstimator from_value(const record::Value& node);
    friend bool operator==(const VolatilityEstimator&, const VolatilityEstimator&) = default;
};

// 0 + noise_sigma × z for one standard-normal z from `rng` when noise_sigma is finite; else 0
// without a draw.
double execution_noise(double noise_sigma, random::Pcg64& rng);

// base = spread_factor × h + (σ × sigma_weight + I(q)), raised to min_deviation when below it or
// NaN; the result is base + noise when above 0, else 0.
class NaiveSlippageEstimator final : public sim::DeviationEstimator {
public:
    static constexpr std::string_view kRegisteredName = "NaiveSlippageEstimator";

    SpreadEstimator spread = SpreadEstimator::default_spread();
    VolumeImpactEstimator volume_impact = VolumeImpactEstimator::none();
    VolatilityEstimator volatility;
    double sigma_weight = 0.1;
    double spread_factor = 0.5;
    double min_deviation = 0.0001;
    double noise_sigma = 0.001;

    NaiveSlippageEstimator() = default;
    NaiveSlippageEstimator(SpreadEstimator spread, VolumeImpactEstimator volume_impact, VolatilityEstimator volatility,
                           double sigma_weight, double spread_factor, double min_deviation, double noise_sigma)
        : spread(spread),
          volume_impact(volume_impact),
          volatility(volatility),
          sigma_weight(sigma_weight),
          spread_factor(spread_factor),
          min_deviation(min_deviation),
          noise_sigma(noise_sigma) {}

    // The deviation before the noise (the floored base).
    double base_deviation(std::optional<double> size) const;

    std::unique_ptr<sim::DeviationEstimator> clone_box() const override;
    double estimate(const sim::TradeDescription& trade, const spot::SpotOracle& oracle,
                    random::Pcg64& rng) const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // Throws record::ReadError ("struct NaiveSlippageEstimator").
    static NaiveSlippageEstimator from_value(const record::Value& node);
};

// (σ × eta × √(q ÷ adv_usd) + h) + noise when above 0, else 0; the impact term is 0 unless q is
// given, q > 0 and adv_usd > 0.
class AlmgrenChrisEstimator final : public sim::DeviationEstimator {
public:
    static constexpr std::string_view kRegisteredName = "AlmgrenChrisEstimator";

    SpreadEstimator spread = SpreadEstimator::default_spread();
    VolatilityEstimator volatility;
    double eta = 0.0;
    double adv_usd = 0.0;
    double noise_sigma = 0.001;

    AlmgrenChrisEstimator() = default;
    AlmgrenChrisEstimator(SpreadEstimator spread, VolatilityEstimator volatility, double eta, double adv_usd,
                          double noise_sigma)
        : spread(spread), volatility(volatility), eta(eta), adv_usd(adv_usd), noise_sigma(noise_sigma) {}

    std::unique_ptr<sim::DeviationEstimator> clone_box() const override;
    double estimate(const sim::TradeDescription& trade, const spot::SpotOracle& oracle,
                    random::Pcg64& rng) const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // Throws record::ReadError ("struct AlmgrenChrisEstimator").
    static AlmgrenChrisEstimator from_value(const record::Value& node);
};

// |deviation| (NaN stays NaN); draws nothing.
class ConstantDeviationEstimator final : public sim::DeviationEstimator {
public:
    static constexpr std::string_view kRegisteredName = "ConstantDeviationEstimator";

    double deviation = 0.0;

    ConstantDeviationEstimator() = default;
    explicit ConstantDeviationEstimator(double deviation) : deviation(deviation) {}

    std::unique_ptr<sim::DeviationEstimator> clone_box() const override;
    double estimate(const sim::TradeDescription& trade, const spot::SpotOracle& oracle,
                    random::Pcg64& rng) const override;
    record::Value to_value() const override;
    std::string_view registered_name() const override { return kRegisteredName; }
    // Throws record::ReadError ("struct ConstantDeviationEstimator").
    static ConstantDeviationEstimator from_value(const record::Value& node);
};

// Registers the three estimators in the registry "DeviationEstimator". Further calls do nothing.
void register_execution_cost_estimators();

}  // namespace kelvara::univ3
