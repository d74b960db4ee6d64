// Evaluation parameters of conditions: the metric registry, the start date and the custom
// functions; sealed with a SipHash-1-3 signature (zero keys) over the start date and the custom
// functions, which ties a checked condition to the parameters it was checked with.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "micro_language/error.hpp"
#include "micro_language/tree.hpp"
#include "instant/instant.hpp"
#include "simulator_fields/registry.hpp"

namespace kelvara::micro {

using Timestamp = instant::Instant;

struct SealedParameters;

struct Parameters {
    Timestamp start_date;
    // Keyed by function name; nothing in the system registers custom functions yet.
    std::unordered_map<std::string, CustomFunction> custom_functions;
    // A copy shares the tables of the registry it was made from: every condition of a simulator
    // holds the simulator's one registry.
    fields::SimulatorRegistry registry;

    static Parameters make(fields::SimulatorRegistry registry, Timestamp start_date);
    SealedParameters seal() &&;

    // The metric text read as a composed identifier and resolved through the registry.
    std::expected<SimulationField, LanguageError> resolve_field(std::string_view text) const;
    // The function under `name` taking exactly `arity` arguments.
    const CustomFunction* find_custom_function(std::string_view name, std::size_t arity) const;
};

struct SealedParameters {
    Parameters internal;
    std::uint64_t signature = 0;
};

inline constexpr std::string_view kInvalidSignature = "Invalid parameter signature; parameters could be corrupted";

// The signature over the start date, then the custom functions in byte order of their keys.
std::uint64_t parameters_signature(const Parameters& parameters);
// The 12 bytes the start date feeds: the packed calendar date (year * 8192 + day of the year * 16 +
// calendar code), the seconds since midnight and the nanoseconds, each 32-bit little-endian.
std::array<std::uint8_t, 12> packed_start_date(const Timestamp& date);
// A signature as debug forms print it: upper-case hexadecimal right-aligned in 16 characters.
std::string signature_text(std::uint64_t signature);
// "Parameters { start_date: .., custom_functions: {..}, registry: .. }": the start date in RFC 3339,
// the functions in byte order of their names.
std::string debug_text(const Parameters& parameters);
// "SealedParameters { internal: .., signature: .. }", the signature as `signature_text` writes it.
std::string debug_text(const SealedParameters& sealed);
// A field printed as its metric text by the parameters' registry (its debug form if it cannot).
std::string field_to_metric_string(const SealedParameters& sealed, const SimulationField& field);
// The sealed parameters when their signature is `expected`, else the invalid-signature error.
std::expected<const SealedParameters*, LanguageError> check_signature(const SealedParameters& sealed,
                                                                     std::uint64_t expected);

// Local variables of one evaluation scope.
class LocalVariables {
public:
    void set(const std::string& name, Decimal value) { values_.insert_or_assign(name, value); }
    std::optional<Decimal> get(const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::unordered_map<std::string, Decimal> values_;
};

}  // namespace kelvara::micro
