// Parameters of random user transactions per pool: how often simulated users would trade
// (a frequency distribution) and with which values (a value distribution per named quantity).
//
// They are read and checked with the factory's configuration; nothing builds from them, so a
// configuration that carries them builds exactly what it builds without them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "decimal/decimal.hpp"
#include "record/value.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/validation_report.hpp"

namespace kelvara::univ3 {

struct PoissonDistribution {
    decimal::Decimal nb_of_users_to_simulate;
};
struct LinearDistribution {
    decimal::Decimal nb_of_users_to_simulate;
};

// {"poisson": {...}} or {"linear": {...}}.
struct FrequencyDistribution {
    std::variant<PoissonDistribution, LinearDistribution> value;
    static FrequencyDistribution from_value(const record::Value& node);
};

struct UniformDistribution {
    decimal::Decimal min, max;
};
struct NormalDistribution {
    decimal::Decimal mean, std;
};
// Outcome weights, summing to one.
struct Discrete {
    std::vector<decimal::Decimal> weights;
};

// {"uniform": ...}, {"normal": ...}, {"discrete": ...} or {"two_dim_discrete": ...} (read and
// checked like "discrete").
struct ValueDistribution {
    enum class Kind : std::uint8_t { Uniform, Normal, Discrete, TwoDimDiscrete };
    Kind kind = Kind::Uniform;
    std::variant<UniformDistribution, NormalDistribution, Discrete> value;
    static ValueDistribution from_value(const record::Value& node);
};

struct TransactionGenerationParams {
    std::optional<std::uint64_t> tick_spacing;  // at least 10 when given
    FrequencyDistribution frequency;
    std::vector<std::pair<types::Identifier, ValueDistribution>> values;  // document order
    static TransactionGenerationParams from_value(const record::Value& node);
};

// The generation entries of one pool: every key beside `pool_name` names one set of parameters
// (an identifier); a name given twice keeps its first place and its last value.
struct TransactionGeneration {
    std::vector<std::pair<types::Identifier, TransactionGenerationParams>> entries;
    static TransactionGeneration from_value(const record::Value& node);
};

// The rules of a pool's entries (names, then each parameter set's fields in name order), as the
// text of one nested report whose paths are rooted at the entries' names; nothing when they hold.
std::optional<std::string> transaction_generation_faults(const TransactionGeneration& generation);

// A range bound as the rules write it: plain decimal digits, no fraction when integral ("0", "2.5").
std::string format_range_bound(double bound);

}  // namespace kelvara::univ3
