// SimulatorError: the engine's enumerated error. Each variant names one failure kind, carries the
// offending values and renders one fixed message (`message`, also `what`); `debug` is the
// diagnostic rendering (variant name, payload in parentheses) used inside `Generics`.
//
//   EnvironmentVariable            "Environment variable {name}: {source}"
//   UnderRangeBlockRetrieve        "Cannot retrieve block info before first known block"
//   PoolNotFound                   "Pool not found: {asset debug}"
//   IO                             "IO: {}"
//   Async                          "Async: {}"
//   Connection                     "Connection error: {}"      (outer message of the DynError)
//   Generic                        "Generic error: {}"         (outer message of the DynError)
//   Generics                       "Generic errors: [{debug}, ...]"
//   Tarvix                         "Tarvix error: {}"          (outer message of the DynError)
//   UnvalidatedField               "Unvalidated field in report: {report debug}"
//   Proxy                          "Proxy error"
//   Json                           "JSON error: {}"
//   Spot                           "Spot error: {}"
//   UnknownActor                   "Unknown actor: {}"
//   InvalidTimeStamp               "Invalid timestamp: {}"
//   MismatchedBlockIntervalBounds  "Mismatched block interval bounds: start and end must be the same
//                                   type (both BlockNumber or both Timestamp)"
//   ContractNotFoundAtBlock        "Contract {asset debug} not found at block {}"
//   BlockNotFound                  "Block not found: {}"
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "simulator/spot/spot_error.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/validation_report.hpp"
#include "support/dyn_error.hpp"
#include "support/shared_text.hpp"

namespace kelvara::sim {

// The failure of an environment-variable lookup.
struct EnvVarError {
    enum class Kind : std::uint8_t { NotPresent, NotUnicode };
    Kind kind = Kind::NotPresent;
    std::string value;  // NotUnicode: the value as found

    // "environment variable not found" / "environment variable was not valid unicode: {value debug}".
    std::string message() const;
    // "NotPresent" / "NotUnicode(\"...\")".
    std::string debug() const;
};

// The failure of a task of the asynchronous runtime.
struct TaskError {
    bool cancelled = false;
    std::string reason;  // why a task that was not cancelled failed

    // "task was cancelled" / "task failed: {reason}".
    std::string message() const;
    // "Cancelled" / "Failed(\"...\")".
    std::string debug() const;
};

class SimulatorError : public std::exception {
public:
    // Declaration order.
    enum class Kind : std::uint8_t {
        EnvironmentVariable,
        UnderRangeBlockRetrieve,
        PoolNotFound,
        IO,
        Async,
        Connection,
        Generic,
        Generics,
        Tarvix,
        UnvalidatedField,
        Proxy,
        Json,
        Spot,
        UnknownActor,
        InvalidTimeStamp,
        MismatchedBlockIntervalBounds,
        ContractNotFoundAtBlock,
        BlockNotFound,
    };

    static SimulatorError environment_variable(EnvVarError source, std::string name);
    static SimulatorError under_range_block_retrieve();
    static SimulatorError pool_not_found(types::Asset asset);
    static SimulatorError io(std::error_code error);
    static SimulatorError async(TaskError error);
    static SimulatorError connection(DynError error);
    static SimulatorError generic(DynError error);
    static SimulatorError generics(std::vector<SimulatorError> errors);
    static SimulatorError tarvix(DynError error);
    static SimulatorError unvalidated_field(types::ValidationReport report);
    static SimulatorError proxy();
    static SimulatorError json(std::string error_message);
    static SimulatorError spot(spot::SpotValidationError error);
    static SimulatorError unknown_actor(SharedText actor);
    static SimulatorError invalid_timestamp(std::int64_t timestamp);
    static SimulatorError mismatched_block_interval_bounds();
    static SimulatorError contract_not_found_at_block(types::Asset asset, std::uint64_t block);
    static SimulatorError block_not_found(std::uint64_t block);

    // The spot oracle's errors: a SpotValidationError becomes `Spot`, a generic failure `Generic`.
    static SimulatorError from_spot(const spot::SpotError& error);

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    // The variant's name ("BlockNotFound").
    std::string_view name() const noexcept;

    // The plain rendering.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // The diagnostic rendering: "UnderRangeBlockRetrieve", "BlockNotFound(17)",
    // "ContractNotFoundAtBlock(Asset { address: 0x… }, 100)", "EnvironmentVariable { source: …, name: \"…\" }".
    std::string debug() const;

    // A DynError whose plain rendering is this error's message.
    DynError to_dyn_error() const { return DynError(message_); }

    // Payload access; each is null (or 0) for the other variants.
    const std::vector<SimulatorError>* errors() const noexcept;  // Generics
    const DynError* dyn_error() const noexcept;                   // Connection, Generic, Tarvix
    const spot::SpotValidationError* spot_error() const noexcept;
    const types::Asset* asset() const noexcept;  // PoolNotFound, ContractNotFoundAtBlock
    const std::uint64_t* block() const noexcept;  // ContractNotFoundAtBlock, BlockNotFound

private:
    struct EnvironmentVariablePayload {
        EnvVarError source;
        std::string name;
    };
    struct Unit {};
    struct AssetPayload {
        types::Asset asset;
    };
    struct IoPayload {
        std::error_code error;
    };
    struct AsyncPayload {
        TaskError error;
    };
    struct DynPayload {
        DynError error;
    };
    struct GenericsPayload {
        std::vector<SimulatorError> errors;
    };
    struct ReportPayload {
        types::ValidationReport report;
    };
    struct TextPayload {
        std::string text;
    };
    struct SpotPayload {
        spot::SpotValidationError error;
    };
    struct ActorPayload {
        SharedText actor;
    };
    struct TimestampPayload {
        std::int64_t timestamp;
    };
    struct ContractPayload {
        types::Asset asset;
        std::uint64_t block;
    };
    struct BlockPayload {
        std::uint64_t block;
    };
    // One alternative per Kind, in the same order.
    using Payload = std::variant<EnvironmentVariablePayload, Unit, AssetPayload, IoPayload, AsyncPayload, DynPayload,
                                 DynPayload, GenericsPayload, DynPayload, ReportPayload, Unit, TextPayload, SpotPayload,
                                 ActorPayload, TimestampPayload, Unit, ContractPayload, BlockPayload>;

    template <Kind K, class... Args>
    static SimulatorError make(Args&&... args);
    explicit SimulatorError(Payload payload);
    std::string render() const;

    Payload payload_;
    std::string message_;
};

// The debug rendering of a list of errors: "[" each debug, separated by ", ", "]".
std::string errors_debug(const std::vector<SimulatorError>& errors);
// The same as the message of a Generics error shows it: the text of a Generic, Connection or Tarvix
// error keeps its line breaks (a Python traceback is printed as lines), every other character is
// quoted as in the debug rendering.
std::string errors_in_lines(const std::vector<SimulatorError>& errors);

}  // namespace kelvara::sim
