/*
 * Builds and renders the spot subsystem's errors. Each SpotValidationError factory pairs one Kind
 * with one payload alternative, and message() and debug() read it back with std::get, so a kind
 * must always be built with the alternative its case reads. debug() takes the variant's name from
 * kNames by the Kind's position, and SpotError::message() picks its text by which of its three
 * alternatives is held.
 */
#include "simulator/spot/spot_error.hpp"

#include "record/read_error.hpp"

#include <fmt/format.h>

namespace kelvara::spot {

namespace {

// debug() indexes this by static_cast of Kind, so each name must sit at its enumerator's position,
// and a Kind added to the enum needs its name added here at the same place.
constexpr std::string_view kNames[] = {
    "ValidationError",
    "MissingMandatoryToken",
    "MissingAsset",
    "MissingTokenSymbol",
    "DuplicateProcesses",
    "BadGraph",
    "DecodeTokenError",
    "MissingEndTimestamp",
    "ProcessMisConfigured",
    "SpotOracleMisConfigured",
    "NoDataSourceForThisPair",
    "TimestampLengthsNotEqualPathsLength",
    "TimestampOutOfBounds",
};

// Joins the debug forms with ", " inside brackets: no pairs give "[]", two give "[A, B]" with each
// element in pair_debug's form.
std::string pairs_debug(const std::vector<TokenSymbolPair>& pairs) {
    std::string out = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        out += pair_debug(pairs[i]);
    }
    return out + "]";
}

}  // namespace

std::string pair_debug(const TokenSymbolPair& pair) { return pair.debug(); }

SpotValidationError SpotValidationError::validation_error(types::ValidationReport report) {
    return SpotValidationError(Kind::ValidationError, std::move(report));
}
SpotValidationError SpotValidationError::missing_mandatory_token(TokenSymbol token) {
    return SpotValidationError(Kind::MissingMandatoryToken, std::move(token));
}
SpotValidationError SpotValidationError::missing_asset(types::Asset asset) {
    return SpotValidationError(Kind::MissingAsset, asset);
}
SpotValidationError SpotValidationError::missing_token_symbol(TokenSymbol token) {
    return SpotValidationError(Kind::MissingTokenSymbol, std::move(token));
}
SpotValidationError SpotValidationError::duplicate_processes(std::vector<TokenSymbolPair> pairs) {
    return SpotValidationError(Kind::DuplicateProcesses, std::move(pairs));
}
SpotValidationError SpotValidationError::process_misconfigured(std::string text) {
    return SpotValidationError(Kind::ProcessMisConfigured, std::move(text));
}
SpotValidationError SpotValidationError::spot_oracle_misconfigured(std::string text) {
    return SpotValidationError(Kind::SpotOracleMisConfigured, std::move(text));
}
SpotValidationError SpotValidationError::no_data_source(TokenSymbolPair pair) {
    return SpotValidationError(Kind::NoDataSourceForThisPair, std::move(pair));
}
SpotValidationError SpotValidationError::timestamp_lengths(std::size_t timestamps, std::size_t path) {
    return SpotValidationError(Kind::TimestampLengthsNotEqualPathsLength, std::pair{timestamps, path});
}

// Kinds without a payload return fixed text; the others splice in the payload's plain form
// (text(), view(), str()), not the debug form that debug() uses.
std::string SpotValidationError::message() const {
    switch (kind_) {
        case Kind::ValidationError:
            return "Validation error: " + std::get<types::ValidationReport>(payload_).text();
        case Kind::MissingMandatoryToken:
            return fmt::format("Missing mandatory token {}", std::get<TokenSymbol>(payload_).view());
        case Kind::MissingAsset:
            return "Pool info missing token symbol: " + std::get<types::Asset>(payload_).debug();
        case Kind::MissingTokenSymbol:
            return "Pool info missing token symbol: " + std::string(std::get<TokenSymbol>(payload_).view());
        case Kind::DuplicateProcesses: {
            // The user's text names the pairs as written ("WETH/USDC, WBTC/USDC").
            std::string pairs;
            for (const TokenSymbolPair& pair : std::get<std::vector<TokenSymbolPair>>(payload_)) {
                // The separator goes before every pair but the first, so a single pair gives just
                // its str() and an empty list leaves nothing after the colon.
                pairs += (pairs.empty() ? "" : ", ") + pair.str();
            }
            return "Duplicate processes: " + pairs;
        }
        case Kind::BadGraph: return "Spot Oracle pairs do not form a single acyclic graph";
        case Kind::DecodeTokenError: return "failed to convert &str into the expected type";
        case Kind::MissingEndTimestamp: return "Missing end timestamp";
        case Kind::ProcessMisConfigured: return "Process misconfigured " + std::get<std::string>(payload_);
        case Kind::SpotOracleMisConfigured: return "SpotOracle misconfigured " + std::get<std::string>(payload_);
        case Kind::NoDataSourceForThisPair:
            return "No data source found for pair " + std::get<TokenSymbolPair>(payload_).str();
        case Kind::TimestampLengthsNotEqualPathsLength: {
            const auto& [n, m] = std::get<std::pair<std::size_t, std::size_t>>(payload_);
            // For example 3 timestamps and a path of 5 give "Timestamps length (3) and path length
            // (5) do not match".
            return fmt::format("Timestamps length ({}) and path length ({}) do not match", n, m);
        }
        case Kind::TimestampOutOfBounds: return "Timestamp out of bounds for interpolation";
    }
    // Reached only when kind_ holds a value outside the enumerators, since every enumerator
    // returns inside the switch.
    return {};
}

std::string SpotValidationError::debug() const {
    const std::string name(kNames[static_cast<std::size_t>(kind_)]);
    switch (kind_) {
        case Kind::ValidationError: return name + "(" + std::get<types::ValidationReport>(payload_).text() + ")";
        case Kind::MissingMandatoryToken:
        // Both kinds carry a TokenSymbol, so they share one rendering of its debug form.
        case Kind::MissingTokenSymbol: return name + "(" + std::get<TokenSymbol>(payload_).debug() + ")";
        case Kind::MissingAsset: return name + "(" + std::get<types::Asset>(payload_).debug() + ")";
        case Kind::DuplicateProcesses:
            return name + "(" + pairs_debug(std::get<std::vector<TokenSymbolPair>>(payload_)) + ")";
        case Kind::ProcessMisConfigured:
        // The free text goes through record::debug_quote here, whereas message() appends it as it
        // stands.
        case Kind::SpotOracleMisConfigured: return name + "(" + record::debug_quote(std::get<std::string>(payload_)) + ")";
        case Kind::NoDataSourceForThisPair: return name + "(" + pair_debug(std::get<TokenSymbolPair>(payload_)) + ")";
        case Kind::TimestampLengthsNotEqualPathsLength: {
            const auto& [n, m] = std::get<std::pair<std::size_t, std::size_t>>(payload_);
            return fmt::format("{}({}, {})", name, n, m);
        }
        // BadGraph, DecodeTokenError, MissingEndTimestamp and TimestampOutOfBounds carry no
        // payload and render as the bare name.
        default: return name;
    }
}

std::string SpotError::message() const {
    // Spot is checked first, then Engine; whatever remains must be the Generic alternative, read
    // with std::get. An Engine error's what() is returned with no prefix.
    if (const auto* s = spot()) return "Spot error: " + s->message();
    if (const auto* e = engine_error()) return e->what();
    return "Generic error: " + std::get<DynError>(value_).message();
}

}  // namespace kelvara::spot
