/*
 * Computes the per-trade price deviation for three simulated execution-cost estimators, and
 * converts each estimator and its parts to and from record values. An estimate reads σ from the
 * volatility part and passes it to the spread part's half_spread. The naive estimator also passes
 * σ to the volume-impact part. A noise term is then added, drawn from the Pcg64 stream the caller
 * passes in. The constant estimator ignores the trade, the oracle and the stream. Serialization
 * writes each variant part as a tagged value and reads it back with read_variant, whose index
 * follows the order of the listed names. register_execution_cost_estimators adds the three
 * from_value factories to the estimator registry, running its body once per program.
 */
#include "protocols/uniswap_v3/execution_cost/estimators.hpp"

#include <cmath>
#include <mutex>
#include <type_traits>

#include "record/decode.hpp"
#include "simulator/engine/fee_models.hpp"
#include "simulator/engine/registries.hpp"

#include "simulator/random/normal.hpp"
#include "simulator/random/pcg64.hpp"

namespace kelvara::univ3 {

namespace {

// Merges several lambdas into one visitor so std::visit can pick the lambda that matches the held
// alternative. Each visit below gives one lambda per alternative, so a new alternative without a
// matching lambda stops the visit from compiling.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// x when x > 0; else 0 (a NaN gives 0).
double positive_or_zero(double x) { return x > 0.0 ? x : 0.0; }

// A missing size, zero, a negative size and NaN all count as no size, because NaN > 0 is false.
bool has_positive_size(std::optional<double> size) { return size.has_value() && *size > 0.0; }

}  // namespace

// Worked numbers: default_spread is Fixed{5, 10000}, so h = 5 ÷ 20000 = 0.00025.
// Proportional{factor 2} with σ 0.02 gives 2 × 0.02 × 0.5 = 0.02. None gives 0 whatever σ is.
double SpreadEstimator::half_spread(double sigma) const {
    return std::visit(Overloaded{[](const None&) { return 0.0; },
                                 [](const Fixed& f) { return f.spread_bps / (f.bps_per_unit * 2.0); },
                                 [sigma](const Proportional& p) { return p.factor * sigma * 0.5; }},
                      kind);
}

// Every kind except None returns 0 when adv_usd ≤ 0, so no formula divides by zero. Example:
// SquareRoot{eta 0.5, adv 1e6} with q 250000 and σ 0.04 gives √0.25 × 0.02 = 0.01. Linear{lambda_
// 0.1, adv 1e6} with the same q gives 0.25 × 0.1 = 0.025.
double VolumeImpactEstimator::impact(std::optional<double> size, double sigma) const {
    // Returning before the visit means no formula sees a non-positive q, so the square root and
    // the power never get a negative ratio from q.
    if (!has_positive_size(size)) return 0.0;
    const double q = *size;
    return std::visit(
        Overloaded{[](const None&) { return 0.0; },
                   [q](const Linear& l) { return l.adv_usd <= 0.0 ? 0.0 : q / l.adv_usd * l.lambda_; },
                   [q, sigma](const SquareRoot& s) {
                       return s.adv_usd <= 0.0 ? 0.0 : std::sqrt(q / s.adv_usd) * (s.eta * sigma);
                   },
                   [q](const PowerLaw& p) { return p.adv_usd <= 0.0 ? 0.0 : std::pow(q / p.adv_usd, p.alpha) * p.c; }},
        kind);
}

// The finiteness test comes before the draw, so an infinite or NaN setting leaves rng where it
// was. Any finite setting, zero included, consumes exactly one normal variate, so later draws do
// not shift when only the noise size changes.
double execution_noise(double noise_sigma, random::Pcg64& rng) {
    if (!std::isfinite(noise_sigma)) return 0.0;
    // Adding 0.0 turns a −0.0 product into +0.0.
    return 0.0 + noise_sigma * random::standard_normal(rng);
}

// Example with the defaults (Fixed 5 bps, no impact, sigma_weight 0.1, spread_factor 0.5, floor
// 0.0001) and σ 0.02: h = 0.00025, so base = 0.000125 + (0.002 + 0) = 0.002125, which is above the
// floor. With σ 0 the base is 0.000125 and still clears the floor.
double NaiveSlippageEstimator::base_deviation(std::optional<double> size) const {
    const double sigma = volatility.sigma();
    const double impact = volume_impact.impact(size, sigma);
    const double half = spread.half_spread(sigma);
    const double base = spread_factor * half + (sigma * sigma_weight + impact);
    // The isnan test is needed because NaN < min_deviation is false. A NaN base therefore returns
    // min_deviation, whatever that holds.
    return (base < min_deviation || std::isnan(base)) ? min_deviation : base;
}

// The copy carries the variant parts and all scalars, so the clone estimates on its own.
std::unique_ptr<sim::DeviationEstimator> NaiveSlippageEstimator::clone_box() const {
    return std::make_unique<NaiveSlippageEstimator>(*this);
}

// The oracle is not read. The floor applies before the noise, so a negative noise can still take
// the sum below min_deviation, and positive_or_zero then clamps it. Example: base 0.0001 with
// noise −0.0003 returns 0.
double NaiveSlippageEstimator::estimate(const sim::TradeDescription& trade, const spot::SpotOracle&,
                                        random::Pcg64& rng) const {
    const double floored = base_deviation(trade.size);
    return positive_or_zero(floored + execution_noise(noise_sigma, rng));
}

std::unique_ptr<sim::DeviationEstimator> AlmgrenChrisEstimator::clone_box() const {
    return std::make_unique<AlmgrenChrisEstimator>(*this);
}

// There is no floor and no separate volume-impact part here; the impact uses this estimator's own
// eta and adv_usd. Example: σ 0.04, eta 0.5, q 250000, adv_usd 1e6, the default spread and zero
// noise give 0.5 × 0.02 + 0.00025 = 0.01025.
double AlmgrenChrisEstimator::estimate(const sim::TradeDescription& trade, const spot::SpotOracle&,
                                       random::Pcg64& rng) const {
    const double sigma = volatility.sigma();
    const double half = spread.half_spread(sigma);
    const double noise = execution_noise(noise_sigma, rng);
    const double impact =
        has_positive_size(trade.size) && adv_usd > 0.0 ? sigma * eta * std::sqrt(*trade.size / adv_usd) : 0.0;
    return positive_or_zero((impact + half) + noise);
}

std::unique_ptr<sim::DeviationEstimator> ConstantDeviationEstimator::clone_box() const {
    return std::make_unique<ConstantDeviationEstimator>(*this);
}

// Each trade gets the same value, and the random stream is left untouched. Example: a deviation of
// −0.003 returns 0.003.
double ConstantDeviationEstimator::estimate(const sim::TradeDescription&, const spot::SpotOracle&,
                                            random::Pcg64&) const {
    return std::fabs(deviation);
}

}  // namespace kelvara::univ3

// ---- written forms ---------------------------------------------------------------------------------

namespace kelvara::univ3 {

namespace {

using record::RecordReader;
using record::Value;
using sim::model_number_from_value;
using sim::model_number_to_value;
using Presence = RecordReader::Presence;

// {name: {key: number, …}} for a variant with fields.
Value numbers(std::string_view name, std::initializer_list<std::pair<std::string_view, double>> fields) {
    // The keys are copied verbatim from the caller's list, so they must match the names the
    // matching from_value passes to read_numbers.
    Value content = Value::map();
    for (const auto& [key, x] : fields) content.insert(std::string(key), model_number_to_value(x));
    return sim::write_tagged(name, std::move(content));
}

// Reads the named numbers of a record, every one required.
void read_numbers(const Value& node, std::string expecting, std::initializer_list<std::pair<std::string_view, double*>> fields) {
    // Each field registers a setter that writes through the caller's pointer, so those pointers
    // must stay valid until read() returns. All fields are Required.
    RecordReader reader(node, std::move(expecting));
    for (const auto& [key, out] : fields) {
        // Copies the bound pointer into a plain local so the lambda captures an ordinary variable,
        // not a structured binding.
        double* target = out;
        reader.field(key, [target](const Value& v) { *target = model_number_from_value(v); }, Presence::Required);
    }
    reader.read();
}

}  // namespace

// None is written as a bare string, and the other kinds as one-key maps. These are the unit and
// struct variant shapes that from_value reads back.
Value SpreadEstimator::to_value() const {
    return std::visit(Overloaded{[](const None&) { return Value::string("None"); },
                                 [](const Fixed& f) {
                                     return numbers("Fixed", {{"spread_bps", f.spread_bps}, {"bps_per_unit", f.bps_per_unit}});
                                 },
                                 [](const Proportional& p) { return numbers("Proportional", {{"factor", p.factor}}); }},
                      kind);
}

SpreadEstimator SpreadEstimator::from_value(const Value& node) {
    // v.index is the position in this name list, so the cases must keep the same order; the
    // default branch stands for Proportional.
    const record::Variant v = record::read_variant(node, "enum SpreadEstimator", {"None", "Fixed", "Proportional"});
    switch (v.index) {
        case 0: v.unit(); return none();
        case 1: {
            Fixed f;
            read_numbers(v.content_for("struct variant"), "struct variant SpreadEstimator::Fixed",
                         {{"spread_bps", &f.spread_bps}, {"bps_per_unit", &f.bps_per_unit}});
            return {f};
        }
        default: {
            Proportional p;
            read_numbers(v.content_for("struct variant"), "struct variant SpreadEstimator::Proportional",
                         {{"factor", &p.factor}});
            return {p};
        }
    }
}

// Key names here must match the ones from_value reads, including the trailing underscore in
// lambda_.
Value VolumeImpactEstimator::to_value() const {
    return std::visit(
        Overloaded{[](const None&) { return Value::string("None"); },
                   [](const Linear& l) { return numbers("Linear", {{"lambda_", l.lambda_}, {"adv_usd", l.adv_usd}}); },
                   [](const SquareRoot& r) { return numbers("SquareRoot", {{"eta", r.eta}, {"adv_usd", r.adv_usd}}); },
                   [](const PowerLaw& p) {
                       return numbers("PowerLaw", {{"c", p.c}, {"alpha", p.alpha}, {"adv_usd", p.adv_usd}});
                   }},
        kind);
}

VolumeImpactEstimator VolumeImpactEstimator::from_value(const Value& node) {
    const record::Variant v =
        record::read_variant(node, "enum VolumeImpactEstimator", {"None", "Linear", "SquareRoot", "PowerLaw"});
    // Index order follows the name list, so the default branch is PowerLaw.
    switch (v.index) {
        case 0: v.unit(); return none();
        case 1: {
            Linear l;
            read_numbers(v.content_for("struct variant"), "struct variant VolumeImpactEstimator::Linear",
                         {{"lambda_", &l.lambda_}, {"adv_usd", &l.adv_usd}});
            return {l};
        }
        case 2: {
            SquareRoot r;
            read_numbers(v.content_for("struct variant"), "struct variant VolumeImpactEstimator::SquareRoot",
                         {{"eta", &r.eta}, {"adv_usd", &r.adv_usd}});
            return {r};
        }
        default: {
            PowerLaw p;
            read_numbers(v.content_for("struct variant"), "struct variant VolumeImpactEstimator::PowerLaw",
                         {{"c", &p.c}, {"alpha", &p.alpha}, {"adv_usd", &p.adv_usd}});
            return {p};
        }
    }
}

// Constant is the only kind, so writing σ under that tag covers every value.
Value VolatilityEstimator::to_value() const { return numbers("Constant", {{"sigma", sigma()}}); }

VolatilityEstimator VolatilityEstimator::from_value(const Value& node) {
    // With a single name the variant index is never consulted; whatever read_variant accepts is
    // read as Constant.
    const record::Variant v = record::read_variant(node, "enum VolatilityEstimator", {"Constant"});
    Constant c;
    read_numbers(v.content_for("struct variant"), "struct variant VolatilityEstimator::Constant", {{"sigma", &c.sigma}});
    return {c};
}

// The three parts nest their own tagged values under their keys, and the four scalars are plain
// model numbers. The keys must match the ones from_value requires.
Value NaiveSlippageEstimator::to_value() const {
    Value out = Value::map();
    out.insert("spread", spread.to_value());
    out.insert("volume_impact", volume_impact.to_value());
    out.insert("volatility", volatility.to_value());
    out.insert("sigma_weight", model_number_to_value(sigma_weight));
    out.insert("spread_factor", model_number_to_value(spread_factor));
    out.insert("min_deviation", model_number_to_value(min_deviation));
    out.insert("noise_sigma", model_number_to_value(noise_sigma));
    return out;
}

// Starts from a default-constructed estimator, but all seven keys are Required, so an omitted key
// is an error rather than a fall-back to the defaults.
NaiveSlippageEstimator NaiveSlippageEstimator::from_value(const Value& node) {
    NaiveSlippageEstimator e;
    // number(x) returns a setter that holds x by reference. e outlives the reader chain, so the
    // references stay valid through read().
    const auto number = [](double& out) { return [&out](const Value& v) { out = model_number_from_value(v); }; };
    RecordReader(node, "struct NaiveSlippageEstimator")
        .field("spread", [&](const Value& v) { e.spread = SpreadEstimator::from_value(v); }, Presence::Required)
        .field("volume_impact", [&](const Value& v) { e.volume_impact = VolumeImpactEstimator::from_value(v); },
               Presence::Required)
        .field("volatility", [&](const Value& v) { e.volatility = VolatilityEstimator::from_value(v); },
               Presence::Required)
        .field("sigma_weight", number(e.sigma_weight), Presence::Required)
        .field("spread_factor", number(e.spread_factor), Presence::Required)
        .field("min_deviation", number(e.min_deviation), Presence::Required)
        .field("noise_sigma", number(e.noise_sigma), Presence::Required)
        .read();
    return e;
}

Value AlmgrenChrisEstimator::to_value() const {
    Value out = Value::map();
    out.insert("spread", spread.to_value());
    out.insert("volatility", volatility.to_value());
    out.insert("eta", model_number_to_value(eta));
    out.insert("adv_usd", model_number_to_value(adv_usd));
    out.insert("noise_sigma", model_number_to_value(noise_sigma));
    return out;
}

// Same pattern as the naive estimator, with five required keys and no volume-impact part.
AlmgrenChrisEstimator AlmgrenChrisEstimator::from_value(const Value& node) {
    AlmgrenChrisEstimator e;
    const auto number = [](double& out) { return [&out](const Value& v) { out = model_number_from_value(v); }; };
    RecordReader(node, "struct AlmgrenChrisEstimator")
        .field("spread", [&](const Value& v) { e.spread = SpreadEstimator::from_value(v); }, Presence::Required)
        .field("volatility", [&](const Value& v) { e.volatility = VolatilityEstimator::from_value(v); },
               Presence::Required)
        .field("eta", number(e.eta), Presence::Required)
        .field("adv_usd", number(e.adv_usd), Presence::Required)
        .field("noise_sigma", number(e.noise_sigma), Presence::Required)
        .read();
    return e;
}

Value ConstantDeviationEstimator::to_value() const {
    Value out = Value::map();
    out.insert("deviation", model_number_to_value(deviation));
    return out;
}

// Reads an untagged map with the single required key deviation, the same shape to_value writes.
ConstantDeviationEstimator ConstantDeviationEstimator::from_value(const Value& node) {
    ConstantDeviationEstimator e;
    read_numbers(node, "struct ConstantDeviationEstimator", {{"deviation", &e.deviation}});
    return e;
}

// The static once_flag means repeated or concurrent calls run the registration body only once.
void register_execution_cost_estimators() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A templated lambda gets the type through std::type_identity. It registers a factory
        // under E::kRegisteredName that parses the node with E::from_value and returns the result
        // as a DeviationEstimator pointer. Read errors from from_value propagate out of the
        // factory.
        auto add = []<class E>(std::type_identity<E>) {
            sim::estimator_registry().add(std::string(E::kRegisteredName), [](const Value& node) {
                return std::unique_ptr<sim::DeviationEstimator>(std::make_unique<E>(E::from_value(node)));
            });
        };
        add(std::type_identity<NaiveSlippageEstimator>{});
        add(std::type_identity<AlmgrenChrisEstimator>{});
        add(std::type_identity<ConstantDeviationEstimator>{});
    });
}

}  // namespace kelvara::univ3
