// Checked conditions: parsing with the check-and-promote pass (calls, window functions and
// identifiers resolved against the sealed parameters), collection of the fields a condition reads,
// and evaluation against an evaluation context (a field's value and series, a time point's instant).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "micro_language/error.hpp"
#include "micro_language/evaluation_context.hpp"
#include "micro_language/parameters.hpp"
#include "micro_language/tree.hpp"

namespace kelvara::micro {

// The built-in scalar functions of the language.
enum class ScalarFunction : std::uint8_t {
    Ln, Min, Max, Abs, Exp, Pow, Log, Erf, Sqrt, Log10, NormalCdf, UniswapV3TickToSpot
};
// Exact, case-sensitive match on name and arity.
std::optional<ScalarFunction> scalar_function(std::string_view name, std::size_t arity);
Decimal apply_scalar(ScalarFunction f, const std::vector<Decimal>& args);

// One field a condition reads: its value at the evaluated block (no window) or its history over a window.
struct FieldRequest {
    SimulationField field;
    std::optional<Window> window;
};

struct ValueShape {
    enum class Kind : std::uint8_t { Instant = 0, Timeseries = 1 };
    Kind kind;
    SimulationField field;
};

struct Condition {
    ConditionTree tree;
    std::uint64_t parameter_signature = 0;

    // Grammar, then the check-and-promote pass.
    static std::expected<Condition, LanguageError> parse(std::string_view text, const SealedParameters& sealed);
    // The signature check, then one request per distinct field read (global fields excepted).
    std::expected<std::vector<FieldRequest>, LanguageError> initialize(const SealedParameters& sealed) const;
};

struct InitializedCondition {
    Condition condition;
    SealedParameters sealed;
    std::vector<ValueShape> fields;

    // What the condition's holder builds: the requests of `initialize` as value shapes.
    static std::expected<InitializedCondition, LanguageError> make(Condition condition, const SealedParameters& sealed);

    // The signature check, then the tree evaluated at the context's block.
    std::expected<bool, LanguageError> eval(const EvaluationContext& context) const;
};

// Debug forms: "Condition { tree: .., parameter_signature: .. }" (the signature as `signature_text`
// writes it), "Instant(..)" / "Timeseries(..)", "InitializedCondition { condition: .., sealed: ..,
// fields: [..] }".
std::string debug_text(const Condition& condition);
std::string debug_text(const ValueShape& shape);
std::string debug_text(const InitializedCondition& condition);

}  // namespace kelvara::micro
