/*
 * Reads the random transaction-generation parameters from a record::Value tree and checks them
 * afterwards in a separate pass. Reading throws record::ReadError on the first malformed value.
 * Choices of distribution are one-key maps resolved through read_choice, and identifier-keyed maps
 * are merged through upsert. Checking never throws: transaction_generation_faults walks every
 * generation entry and records each broken rule in a ValidationReport under a path built lazily
 * from the entry name, returning the collected text or nothing.
 */
#include "protocols/uniswap_v3/factory/random_generation.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "record/decode.hpp"
#include "record/number_text.hpp"
#include "record/read_error.hpp"
#include "simulator/wallet/persistence.hpp"
#include "simulator/wallet/typed_decimal.hpp"

namespace kelvara::univ3 {

using decimal::Decimal;
using record::Kind;
using record::ReadError;
using record::RecordReader;
using record::Unexpected;
using record::Value;
using types::Path;
using types::ValidationReport;
using types::LazyPath;
using types::nested_rule;

namespace {

// The expectation text shared by every refusal of a tick_spacing value.
constexpr std::string_view kDecimalExpected = "a Decimal type representing a fixed-point number";

// A key must be a string that Identifier::create accepts. Otherwise, the creation error's text is
// raised as a custom error that refuses the key's text.
types::Identifier identifier_key(const Value& key) {
    if (key.kind() != Kind::String) throw ReadError::invalid_type(Unexpected::of(key), "a string key");
    auto id = types::Identifier::create(key.as_string());
    if (!id) throw ReadError::custom(id.error().text_without_found()).refusing(key.as_string());
    return *std::move(id);
}

// Inserts or replaces (keeping the first position).
template <class T>
void upsert(std::vector<std::pair<types::Identifier, T>>& entries, types::Identifier key, T value) {
    // Linear search, so a repeated key keeps its first slot but takes the last value. For example,
    // keys a, b, a yield the order a, b, with the value of the second a.
    for (auto& [k, v] : entries) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
}

// A choice written as a one-key map (or a bare name, which carries no record and fails): the
// variant's position by name or by number.
std::pair<std::size_t, const Value*> read_choice(const Value& node, std::initializer_list<std::string_view> names) {
    const Value* key = nullptr;
    const Value* content = nullptr;
    // A bare string sets only the key and leaves content null, so it is resolved like any name and
    // then refused below as a unit variant.
    if (node.kind() == Kind::String) {
        key = &node;
    } else if (node.is_map()) {
        if (node.entries().size() != 1) throw ReadError::invalid_value(Unexpected::of(node), "map with a single key");
        key = &node.entries().front().key;
        content = &node.entries().front().value;
    } else {
        throw ReadError::invalid_type(Unexpected::of(node), "string or map");
    }
    std::size_t index = 0;
    // A numeric key picks the variant by position. For example, with four names, key 2 selects the
    // third name, and key 4 is refused as out of range.
    if (key->kind() == Kind::U64) {
        if (key->as_u64() >= names.size()) {
            throw ReadError::invalid_value(Unexpected::of(*key), "variant index 0 <= i < " + std::to_string(names.size()));
        }
        index = key->as_u64();
    } else if (key->kind() == Kind::String) {
        index = record::variant_index(key->as_string(), std::span<const std::string_view>(names.begin(), names.size()), *key);
    } else {
        throw ReadError::invalid_type(Unexpected::of(*key), "variant identifier");
    }
    // Reached only by the bare-name form. An unknown name has already failed in variant_index, so
    // this error reports only known names written without a record.
    if (!content) throw ReadError::custom("invalid type: unit variant, expected newtype variant");
    return {index, content};
}

Decimal users(const Value& node, std::string expecting) {
    Decimal out;
    RecordReader(node, std::move(expecting))
        .deny_unknown()
        .field("nb_of_users_to_simulate", [&out](const Value& v) { out = sim::read_decimal_value(v); },
               RecordReader::Presence::Required)
        .read();
    return out;
}

std::pair<Decimal, Decimal> two_decimals(const Value& node, std::string expecting, std::string_view a, std::string_view b) {
    Decimal x, y;
    RecordReader(node, std::move(expecting))
        .deny_unknown()
        .field(a, [&x](const Value& v) { x = sim::read_decimal_value(v); }, RecordReader::Presence::Required)
        .field(b, [&y](const Value& v) { y = sim::read_decimal_value(v); }, RecordReader::Presence::Required)
        .read();
    return {x, y};
}

// Unlike the other distribution records there is no deny_unknown, so keys other than weights are
// ignored.
Discrete read_discrete(const Value& node) {
    Discrete out;
    RecordReader(node, "struct Discrete")
        .field(
            "weights",
            [&out](const Value& v) {
                for (const Value& w : record::read_seq(v)) out.weights.push_back(sim::read_decimal_value(w));
            },
            RecordReader::Presence::Required)
        .read();
    return out;
}

std::optional<std::uint64_t> read_tick_spacing(const Value& node) {
    switch (node.kind()) {
        // Null means no tick spacing was given. The check rule later tests it only when it is
        // present.
        case Kind::Null: return std::nullopt;
        case Kind::U64: return node.as_u64();
        case Kind::Float: {
            const double x = node.as_double();
            // The float must be finite, non-negative, integral and below 2^64, which is the first
            // value a uint64 cannot hold. For example, 10.0 reads as 10, while 10.5 or -1.0 is
            // refused.
            if (std::isfinite(x) && x >= 0.0 && x < 18446744073709551616.0 && std::trunc(x) == x) {
                return static_cast<std::uint64_t>(x);
            }
            throw ReadError::invalid_value(Unexpected::of(node), kDecimalExpected);
        }
        case Kind::String:
            // The string form is parsed as unsigned text, so "60" reads as 60.
            if (auto v = sim::parse_u64_text(node.as_string())) return *v;
            throw ReadError::invalid_value(Unexpected::of(node), kDecimalExpected);
        case Kind::I64:
        case Kind::U128:
        // These numeric kinds are refused as an invalid value, while every non-numeric kind left
        // over is refused as an invalid type.
        case Kind::I128: throw ReadError::invalid_value(Unexpected::of(node), kDecimalExpected);
        default: throw ReadError::invalid_type(Unexpected::of(node), kDecimalExpected);
    }
}

// ---- rules -----------------------------------------------------------------------------------


void lower_bound_rule(double x, double min, const LazyPath& at, ValidationReport& report) {
    // The bound is written through format_range_bound, so a minimum of 0.0 reads as "lower than
    // 0".
    if (x < min) report.add(at.make(), "lower than " + format_range_bound(min));
}

void identifier_rule(const types::Identifier& id, const LazyPath& at, ValidationReport& report) {
    nested_rule(at, report, [&](ValidationReport& r) { types::Identifier::validate_text(id.view(), {}, r); });
}

void check_weights(const Discrete& d, const LazyPath& at, ValidationReport& report) {
    const LazyPath weights = at.key("weights");
    // Each weight is checked for a negative value at its own index before the emptiness test, so
    // an empty list reports only "array cannot be empty".
    for (std::size_t j = 0; j < d.weights.size(); ++j) lower_bound_rule(d.weights[j].to_f64(), 0.0, weights.index(j), report);
    if (d.weights.empty()) {
        report.add(weights.make(), "array cannot be empty");
        return;
    }
    // Any NaN weight or any overflowing addition turns the sum into NaN, and it stays NaN for the
    // rest of the loop, so such a list always fails the sum rule.
    Decimal sum = Decimal::zero();
    for (const Decimal& w : d.weights) {
        if (sum.is_nan() || w.is_nan()) {
            sum = Decimal::nan();
            continue;
        }
        auto next = decimal::checked_add(sum, w);
        sum = next ? *next : Decimal::nan();
    }
    const Decimal one = Decimal::from_f64_or_nan(1.0);
    // The test is exact Decimal equality with 1. For example, 0.5, 0.25 and 0.25 pass, while 0.3,
    // 0.3 and 0.3 are reported with a sum of 0.9.
    if (sum.is_nan() || !(sum == one)) {
        report.add(weights.make(), "sum of array must equal to " + one.to_string() + ", is equal to " + sum.to_string());
    }
}

void check_value_distribution(const ValueDistribution& v, const LazyPath& at, ValidationReport& report) {
    // Fields of a distribution are reported under index 0 of its variant path, such as
    // "<name>[0].max".
    const LazyPath member = at.index(0);
    switch (v.kind) {
        case ValueDistribution::Kind::Uniform: {
            const auto& u = std::get<UniformDistribution>(v.value);
            const double min = u.min.to_f64();
            const double max = u.max.to_f64();
            // When max is below min, both conditions hold, so two faults are reported: one on max
            // and one on min.
            if (max < min) report.add(member.key("max").make(), "lower than " + format_range_bound(min));
            if (min > max) report.add(member.key("min").make(), "greater than " + format_range_bound(max));
            break;
        }
        case ValueDistribution::Kind::Normal: break;
        case ValueDistribution::Kind::Discrete:
        case ValueDistribution::Kind::TwoDimDiscrete: check_weights(std::get<Discrete>(v.value), member, report); break;
    }
}

void check_params(const TransactionGenerationParams& p, const LazyPath& at, ValidationReport& report) {
    // Fields in name order: frequency, tick_spacing, values.
    const LazyPath frequency = at.key("frequency");
    const LazyPath variant = frequency.index(0);
    // Both frequency kinds carry nb_of_users_to_simulate, so one visit reads it whichever kind was
    // chosen.
    const Decimal& n = std::visit([](const auto& d) -> const Decimal& { return d.nb_of_users_to_simulate; }, p.frequency.value);
    lower_bound_rule(n.to_f64(), 0.0, variant.key("nb_of_users_to_simulate"), report);
    // tick_spacing is checked only when given; 9 is reported and 10 passes.
    if (p.tick_spacing && *p.tick_spacing < 10) report.add(at.key("tick_spacing").make(), "lower than 10");
    ValidationReport nested;
    for (const auto& [key, dist] : p.values) {
        // Each values key is checked in a report rooted at its own name. Every fault found there
        // is then folded into one entry at the values key.
        const LazyPath root{nullptr, key.str()};
        identifier_rule(key, root, nested);
        check_value_distribution(dist, root, nested);
    }
    if (!nested.empty()) report.add(at.key("values").make(), nested.text());
}

}  // namespace

std::string format_range_bound(double bound) {
    std::string text = record::format_display_float(bound);
    // Only a trailing ".0" is dropped, so 10.0 shows as "10" and 0.5 stays "0.5".
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

FrequencyDistribution FrequencyDistribution::from_value(const Value& node) {
    auto [index, content] = read_choice(node, {"poisson", "linear"});
    if (index == 0) return {PoissonDistribution{users(*content, "struct PoissonDistribution")}};
    return {LinearDistribution{users(*content, "struct LinearDistribution")}};
}

ValueDistribution ValueDistribution::from_value(const Value& node) {
    auto [index, content] = read_choice(node, {"uniform", "normal", "discrete", "two_dim_discrete"});
    ValueDistribution out;
    // The cast relies on the names list following the order of ValueDistribution::Kind: uniform,
    // normal, discrete, two_dim_discrete.
    out.kind = static_cast<Kind>(index);
    switch (out.kind) {
        case Kind::Uniform: {
            auto [min, max] = two_decimals(*content, "struct UniformDistribution", "min", "max");
            out.value = UniformDistribution{min, max};
            break;
        }
        case Kind::Normal: {
            auto [mean, std] = two_decimals(*content, "struct NormalDistribution", "mean", "std");
            out.value = NormalDistribution{mean, std};
            break;
        }
        case Kind::Discrete:
        // Both discrete kinds share one record shape and are told apart only by the kind set
        // above.
        case Kind::TwoDimDiscrete: out.value = read_discrete(*content); break;
    }
    return out;
}

TransactionGenerationParams TransactionGenerationParams::from_value(const Value& node) {
    TransactionGenerationParams out;
    std::optional<FrequencyDistribution> frequency;
    RecordReader(node, "struct TransactionGenerationParams")
        .deny_unknown()
        .field("tick_spacing", [&out](const Value& v) { out.tick_spacing = read_tick_spacing(v); },
               RecordReader::Presence::Defaulted)
        .field("frequency", [&frequency](const Value& v) { frequency = FrequencyDistribution::from_value(v); },
               RecordReader::Presence::Required)
        .field(
            "values",
            [&out](const Value& v) {
                if (!v.is_map()) throw ReadError::invalid_type(Unexpected::of(v), "a map");
                // A key repeated in the map keeps its first slot but takes its last distribution,
                // as upsert does.
                for (const auto& e : v.entries()) upsert(out.values, identifier_key(e.key), ValueDistribution::from_value(e.value));
            },
            RecordReader::Presence::Defaulted)
        .read();
    // Safe to dereference because frequency is Required, so read() has already thrown if it was
    // missing.
    out.frequency = *std::move(frequency);
    return out;
}

TransactionGeneration TransactionGeneration::from_value(const Value& node) {
    if (!node.is_map()) throw ReadError::invalid_type(Unexpected::of(node), "a map");
    TransactionGeneration out;
    for (const auto& e : node.entries()) {
        // Each top-level key names one parameter set; a repeated name replaces the earlier set in
        // place.
        upsert(out.entries, identifier_key(e.key), TransactionGenerationParams::from_value(e.value));
    }
    return out;
}

std::optional<std::string> transaction_generation_faults(const TransactionGeneration& generation) {
    ValidationReport nested;
    for (const auto& [name, params] : generation.entries) {
        const LazyPath root{nullptr, name.str()};
        identifier_rule(name, root, nested);
        check_params(params, root, nested);
    }
    // No fault in any entry yields nullopt; otherwise every fault is joined into one text.
    if (nested.empty()) return std::nullopt;
    return nested.text();
}

}  // namespace kelvara::univ3
