// SpotValidationError, the error of the whole spot subsystem, and SpotError, what the oracle's
// operations fail with: a SpotValidationError or a generic failure, which the engine's error takes
// over unchanged as its variants `Spot` ("Spot error: {}") and `Generic` ("Generic error: {}").
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"
#include "simulator_types/validation_report.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::spot {

using types::TokenSymbol;
using types::TokenSymbolPair;

class SpotValidationError {
public:
    // Declaration order; the position is the variant's number.
    enum class Kind {
        ValidationError,
        MissingMandatoryToken,
        MissingAsset,
        MissingTokenSymbol,
        DuplicateProcesses,
        BadGraph,
        DecodeTokenError,
        MissingEndTimestamp,
        ProcessMisConfigured,
        SpotOracleMisConfigured,
        NoDataSourceForThisPair,
        TimestampLengthsNotEqualPathsLength,
        TimestampOutOfBounds,
    };

    static SpotValidationError validation_error(types::ValidationReport report);
    static SpotValidationError missing_mandatory_token(TokenSymbol token);
    static SpotValidationError missing_asset(types::Asset asset);
    static SpotValidationError missing_token_symbol(TokenSymbol token);
    static SpotValidationError duplicate_processes(std::vector<TokenSymbolPair> pairs);
    static SpotValidationError bad_graph() { return SpotValidationError(Kind::BadGraph, std::monostate{}); }
    static SpotValidationError decode_token_error() { return SpotValidationError(Kind::DecodeTokenError, std::monostate{}); }
    static SpotValidationError missing_end_timestamp() {
        return SpotValidationError(Kind::MissingEndTimestamp, std::monostate{});
    }
    static SpotValidationError process_misconfigured(std::string text);
    static SpotValidationError spot_oracle_misconfigured(std::string text);
    static SpotValidationError no_data_source(TokenSymbolPair pair);
    static SpotValidationError timestamp_lengths(std::size_t timestamps, std::size_t path);
    static SpotValidationError timestamp_out_of_bounds() {
        return SpotValidationError(Kind::TimestampOutOfBounds, std::monostate{});
    }

    Kind kind() const noexcept { return kind_; }
    // The fixed text with the payload in its place.
    std::string message() const;
    // The variant's name, then its payload in parentheses when it has one.
    std::string debug() const;

    // Payload of NoDataSourceForThisPair; null for the other variants.
    const TokenSymbolPair* pair() const noexcept { return std::get_if<TokenSymbolPair>(&payload_); }
    // Payload of DuplicateProcesses; null for the other variants.
    const std::vector<TokenSymbolPair>* pairs() const noexcept {
        return std::get_if<std::vector<TokenSymbolPair>>(&payload_);
    }

private:
    using Payload = std::variant<std::monostate, types::ValidationReport, TokenSymbol, types::Asset,
                                 std::vector<TokenSymbolPair>, std::string, TokenSymbolPair,
                                 std::pair<std::size_t, std::size_t>>;
    SpotValidationError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The debug form of a pair: TokenSymbolPair { base: TokenSymbol(...), quote: TokenSymbol(...) }.
std::string pair_debug(const TokenSymbolPair& pair);

class SpotError {
public:
    // Engine: an error of the engine's own kind (a failed market-data fetch of a historical process:
    // "Tarvix error: …", "Async: …", …) carried whole, so that the engine gets it back unchanged.
    enum class Kind { Spot, Generic, Engine };

    SpotError(SpotValidationError error) : value_(std::move(error)) {}  // NOLINT: implicit on purpose
    static SpotError generic(DynError error) { return SpotError(std::move(error)); }
    static SpotError generic(std::string message) { return SpotError(DynError(std::move(message))); }
    // `error` renders its whole message with what(); never null.
    static SpotError engine(std::shared_ptr<const std::exception> error) { return SpotError(std::move(error)); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    // The SpotValidationError of a `Spot` error; null for the others.
    const SpotValidationError* spot() const noexcept { return std::get_if<SpotValidationError>(&value_); }
    // The error value of a `Generic` error; null for the others.
    const DynError* generic_error() const noexcept { return std::get_if<DynError>(&value_); }
    // The carried error of an `Engine` error; null for the others.
    const std::exception* engine_error() const noexcept {
        const auto* e = std::get_if<std::shared_ptr<const std::exception>>(&value_);
        return e ? e->get() : nullptr;
    }

    // "Spot error: {}" or "Generic error: {}", as the engine renders the two variants; the carried
    // error's own text for an `Engine` error.
    std::string message() const;

private:
    explicit SpotError(DynError error) : value_(std::move(error)) {}
    explicit SpotError(std::shared_ptr<const std::exception> error) : value_(std::move(error)) {}
    std::variant<SpotValidationError, DynError, std::shared_ptr<const std::exception>> value_;
};

template <class T>
using SpotResult = std::expected<T, SpotError>;

}  // namespace kelvara::spot
