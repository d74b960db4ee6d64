/*
 * Estimates how far a trade's execution will deviate, as a non-negative double behind the
 * simulator's DeviationEstimator interface. The spread and volume-impact estimators hold a
 * std::variant kind and visit it to produce one term each. The naive and Almgren–Chriss estimators
 * combine a volatility sigma, a half spread, a size-driven impact and Gaussian noise drawn from
 * the caller's Pcg64, then clamp at zero. Each call that draws noise advances the caller's rng, so
 * the order of estimate calls changes the results. The constant estimator ignores both the trade
 * and the rng.
 */
#include "protocols/uniswap_v3/impl/common/execution_cost/estimators.hpp"

#include <cmath>

#include "simulator/random/normal.hpp"
#include "simulator/random/pcg64.hpp"

namespace kelvara::univ3 {

namespace {

// Merges the lambdas into one visitor for std::visit; each variant alternative picks the lambda
// whose parameter type matches it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// x when x > 0; else 0 (a NaN gives 0).
double positive_or_zero(double x) { return x > 0.0 ? x : 0.0; }

// An absent, zero, negative or NaN size all count as no size, so every impact term falls to 0.
bool has_positive_size(std::optional<double> size) { return size.has_value() && *size > 0.0; }

}  // namespace

double SpreadEstimator::half_spread(double sigma) const {
    // A fixed spread is in basis points, e.g. spread_bps = 10 with bps_per_unit = 10000 gives 10 /
    // 20000 = 0.0005. A proportional spread scales sigma, and None contributes nothing.
    return std::visit(Overloaded{[](const None&) { return 0.0; },
                                 [](const Fixed& f) { return f.spread_bps / (f.bps_per_unit * 2.0); },
                                 [sigma](const Proportional& p) { return p.factor * sigma * 0.5; }},
                      kind);
}

double VolumeImpactEstimator::impact(std::optional<double> size, double sigma) const {
    if (!has_positive_size(size)) return 0.0;
    const double q = *size;
    return std::visit(
        Overloaded{[](const None&) { return 0.0; },
                   [q](const Linear& l) { return l.adv_usd <= 0.0 ? 0.0 : q / l.adv_usd * l.lambda_; },
                   [q, sigma](const SquareRoot& s) {
                       // Square-root impact, e.g. q = 250000 against adv_usd = 1000000 gives
                       // sqrt(0.25) = 0.5, times eta·sigma. A non-positive adv_usd turns impact
                       // off instead of dividing by it.
                       return s.adv_usd <= 0.0 ? 0.0 : std::sqrt(q / s.adv_usd) * (s.eta * sigma);
                   },
                   [q](const PowerLaw& p) { return p.adv_usd <= 0.0 ? 0.0 : std::pow(q / p.adv_usd, p.alpha) * p.c; }},
        kind);
}

double execution_noise(double noise_sigma, random::Pcg64& rng) {
    // A non-finite noise_sigma returns 0 without drawing, so the rng is left untouched. Otherwise
    // exactly one standard normal is drawn and scaled.
    if (!std::isfinite(noise_sigma)) return 0.0;
    return 0.0 + noise_sigma * random::standard_normal(rng);
}

double NaiveSlippageEstimator::base_deviation(std::optional<double> size) const {
    const double sigma = volatility.sigma();
    const double impact = volume_impact.impact(size, sigma);
    const double half = spread.half_spread(sigma);
    const double base = spread_factor * half + (sigma * sigma_weight + impact);
    // min_deviation is a floor. A NaN base also falls back to it, because the comparison alone
    // would let NaN through.
    return (base < min_deviation || std::isnan(base)) ? min_deviation : base;
}

std::unique_ptr<sim::DeviationEstimator> NaiveSlippageEstimator::clone_box() const {
    return std::make_unique<NaiveSlippageEstimator>(*this);
}

double NaiveSlippageEstimator::estimate(const sim::TradeDescription& trade, const spot::SpotOracle&,
                                        random::Pcg64& rng) const {
    const double floored = base_deviation(trade.size);
    // Noise is added after flooring, so the result can drop below min_deviation; only the final
    // clamp keeps it non-negative.
    return positive_or_zero(floored + execution_noise(noise_sigma, rng));
}

std::unique_ptr<sim::DeviationEstimator> AlmgrenChrisEstimator::clone_box() const {
    return std::make_unique<AlmgrenChrisEstimator>(*this);
}

double AlmgrenChrisEstimator::estimate(const sim::TradeDescription& trade, const spot::SpotOracle&,
                                       random::Pcg64& rng) const {
    const double sigma = volatility.sigma();
    const double half = spread.half_spread(sigma);
    const double noise = execution_noise(noise_sigma, rng);
    // This impact uses the estimator's own eta and adv_usd, not a volume-impact variant. Noise has
    // already been drawn above, even when the size is zero.
    const double impact =
        has_positive_size(trade.size) && adv_usd > 0.0 ? sigma * eta * std::sqrt(*trade.size / adv_usd) : 0.0;
    return positive_or_zero((impact + half) + noise);
}

std::unique_ptr<sim::DeviationEstimator> ConstantDeviationEstimator::clone_box() const {
    return std::make_unique<ConstantDeviationEstimator>(*this);
}

double ConstantDeviationEstimator::estimate(const sim::TradeDescription&, const spot::SpotOracle&,
                                            random::Pcg64&) const {
    // The absolute value keeps a negative configured deviation from producing a negative estimate.
    return std::fabs(deviation);
}

}  // namespace kelvara::univ3
