/*
 * Builds, renders and inspects SimulatorError. Each factory stores one payload in a variant whose
 * alternative index equals the Kind value, and the constructor renders the plain message once, so
 * message() and what() return a stored string. kind(), name() and the payload accessors all read
 * that index, so the Kind enum, kNames and the Payload alternatives must keep the same order.
 * debug() gives the diagnostic form, and Generics messages nest inner errors through
 * errors_in_lines, which keeps the line breaks of dynamic error chains.
 */
#include "simulator/errors/simulator_error.hpp"

#include <fmt/format.h>

#include "record/read_error.hpp"
#include "simulator_types/validation_report.hpp"

namespace kelvara::sim {

namespace {

// Indexed by payload_.index(). It needs one name per Kind, in declaration order, or name() and
// debug() mislabel or read past the end.
constexpr std::string_view kNames[] = {
    "EnvironmentVariable",
    "UnderRangeBlockRetrieve",
    "PoolNotFound",
    "IO",
    "Async",
    "Connection",
    "Generic",
    "Generics",
    "Tarvix",
    "UnvalidatedField",
    "Proxy",
    "Json",
    "Spot",
    "UnknownActor",
    "InvalidTimeStamp",
    "MismatchedBlockIntervalBounds",
    "ContractNotFoundAtBlock",
    "BlockNotFound",
};

// An empty report renders as "ValidationReport { entries: [] }". Paths and messages are quoted
// with debug_quote.
std::string report_debug(const types::ValidationReport& report) {
    std::string out = "ValidationReport { entries: [";
    // The flag puts ", " before every entry except the first.
    bool first = true;
    for (const auto& entry : report.entries()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("ValidationEntry {{ path: {}, message: {} }}",
                           record::debug_quote(types::path_text(entry.path)), record::debug_quote(entry.message));
    }
    return out + "] }";
}

// Shows both the numeric code and the platform's message, so two codes with the same text stay
// distinguishable.
std::string io_debug(const std::error_code& error) {
    return fmt::format("Os {{ code: {}, message: {} }}", error.value(), record::debug_quote(error.message()));
}

// Quotes the whole cause chain, not only the outer message that render uses.
std::string dyn_debug(const DynError& error) { return record::debug_quote(error.chain()); }

}  // namespace

// For NotPresent the value field is ignored.
std::string EnvVarError::message() const {
    if (kind == Kind::NotPresent) return "environment variable not found";
    return "environment variable was not valid unicode: " + record::debug_quote(value);
}

std::string EnvVarError::debug() const {
    if (kind == Kind::NotPresent) return "NotPresent";
    return fmt::format("NotUnicode({})", record::debug_quote(value));
}

std::string TaskError::message() const { return cancelled ? "task was cancelled" : "task failed: " + reason; }

std::string TaskError::debug() const {
    return cancelled ? std::string("Cancelled") : fmt::format("Failed({})", record::debug_quote(reason));
}

// The message is rendered once here, so what() returns a pointer into a string owned by the error.
SimulatorError::SimulatorError(Payload payload) : payload_(std::move(payload)) { message_ = render(); }

std::string SimulatorError::render() const {
    // Every Kind returns inside the switch; the trailing empty string is reached only by an
    // out-of-range index.
    switch (kind()) {
        case Kind::EnvironmentVariable: {
            const auto& e = std::get<EnvironmentVariablePayload>(payload_);
            return fmt::format("Environment variable {}: {}", e.name, e.source.message());
        }
        case Kind::UnderRangeBlockRetrieve: return "Cannot retrieve block info before first known block";
        case Kind::PoolNotFound: return "Pool not found: " + std::get<AssetPayload>(payload_).asset.debug();
        case Kind::IO: return "IO: " + std::get<IoPayload>(payload_).error.message();
        case Kind::Async: return "Async: " + std::get<AsyncPayload>(payload_).error.message();
        // Connection, Generic and Tarvix show only the DynError's outer message here, while debug
        // shows the full chain.
        case Kind::Connection: return "Connection error: " + dyn_error()->message();
        case Kind::Generic: return "Generic error: " + dyn_error()->message();
        // Each inner error goes through errors_in_lines, so a Generic inside keeps its traceback
        // as lines.
        case Kind::Generics: return "Generic errors: " + errors_in_lines(*errors());
        case Kind::Tarvix: return "Tarvix error: " + dyn_error()->message();
        case Kind::UnvalidatedField:
            return "Unvalidated field in report: " + report_debug(std::get<ReportPayload>(payload_).report);
        case Kind::Proxy: return "Proxy error";
        case Kind::Json: return "JSON error: " + std::get<TextPayload>(payload_).text;
        case Kind::Spot: return "Spot error: " + spot_error()->message();
        case Kind::UnknownActor: return "Unknown actor: " + std::get<ActorPayload>(payload_).actor.str();
        case Kind::InvalidTimeStamp:
            return fmt::format("Invalid timestamp: {}", std::get<TimestampPayload>(payload_).timestamp);
        case Kind::MismatchedBlockIntervalBounds:
            return "Mismatched block interval bounds: start and end must be the same type (both BlockNumber "
                   "or both Timestamp)";
        case Kind::ContractNotFoundAtBlock: {
            const auto& c = std::get<ContractPayload>(payload_);
            return fmt::format("Contract {} not found at block {}", c.asset.debug(), c.block);
        }
        case Kind::BlockNotFound:
            return fmt::format("Block not found: {}", std::get<BlockPayload>(payload_).block);
    }
    return {};
}

// The alternative is chosen by the Kind's number, not by payload type. DynPayload appears three
// times and Unit twice, so construction by type would be ambiguous. Example:
// make<Kind::Generic>(e) puts DynPayload{e} at index 6.
template <SimulatorError::Kind K, class... Args>
SimulatorError SimulatorError::make(Args&&... args) {
    using P = std::variant_alternative_t<static_cast<std::size_t>(K), Payload>;
    return SimulatorError(Payload(std::in_place_index<static_cast<std::size_t>(K)>, P{std::forward<Args>(args)...}));
}

SimulatorError SimulatorError::environment_variable(EnvVarError source, std::string name) {
    return make<Kind::EnvironmentVariable>(std::move(source), std::move(name));
}
SimulatorError SimulatorError::under_range_block_retrieve() { return make<Kind::UnderRangeBlockRetrieve>(); }
SimulatorError SimulatorError::pool_not_found(types::Asset asset) { return make<Kind::PoolNotFound>(asset); }
SimulatorError SimulatorError::io(std::error_code error) { return make<Kind::IO>(error); }
SimulatorError SimulatorError::async(TaskError error) { return make<Kind::Async>(std::move(error)); }
SimulatorError SimulatorError::connection(DynError error) { return make<Kind::Connection>(std::move(error)); }
SimulatorError SimulatorError::generic(DynError error) { return make<Kind::Generic>(std::move(error)); }
SimulatorError SimulatorError::generics(std::vector<SimulatorError> errors) {
    return make<Kind::Generics>(std::move(errors));
}
SimulatorError SimulatorError::tarvix(DynError error) { return make<Kind::Tarvix>(std::move(error)); }
SimulatorError SimulatorError::unvalidated_field(types::ValidationReport report) {
    return make<Kind::UnvalidatedField>(std::move(report));
}
SimulatorError SimulatorError::proxy() { return make<Kind::Proxy>(); }
SimulatorError SimulatorError::json(std::string error_message) { return make<Kind::Json>(std::move(error_message)); }
SimulatorError SimulatorError::spot(spot::SpotValidationError error) { return make<Kind::Spot>(std::move(error)); }
SimulatorError SimulatorError::unknown_actor(SharedText actor) { return make<Kind::UnknownActor>(std::move(actor)); }
SimulatorError SimulatorError::invalid_timestamp(std::int64_t timestamp) {
    return make<Kind::InvalidTimeStamp>(timestamp);
}
SimulatorError SimulatorError::mismatched_block_interval_bounds() {
    return make<Kind::MismatchedBlockIntervalBounds>();
}
SimulatorError SimulatorError::contract_not_found_at_block(types::Asset asset, std::uint64_t block) {
    return make<Kind::ContractNotFoundAtBlock>(asset, block);
}
SimulatorError SimulatorError::block_not_found(std::uint64_t block) { return make<Kind::BlockNotFound>(block); }

// A spot validation error is checked first and becomes Spot. Otherwise the engine error is
// checked, and failing both, the generic error becomes Generic.
SimulatorError SimulatorError::from_spot(const spot::SpotError& error) {
    if (const auto* s = error.spot()) return spot(*s);
    if (const auto* e = error.engine_error()) {
        // An engine error that is already a SimulatorError is returned as a copy, keeping its kind
        // instead of flattening it to Generic.
        if (const auto* own = dynamic_cast<const SimulatorError*>(e)) return *own;
        return generic(DynError::from(*e));
    }
    return generic(*error.generic_error());
}

// The name comes from the variant index; for example block_not_found(17) gives "BlockNotFound".
std::string_view SimulatorError::name() const noexcept { return kNames[payload_.index()]; }

// Payload-less kinds print the bare name, EnvironmentVariable prints a braced struct, and every
// other kind prints name(payload). Example: contract_not_found_at_block(a, 100) gives
// "ContractNotFoundAtBlock(<a debug>, 100)".
std::string SimulatorError::debug() const {
    const std::string_view n = name();
    switch (kind()) {
        case Kind::UnderRangeBlockRetrieve:
        case Kind::Proxy:
        case Kind::MismatchedBlockIntervalBounds: return std::string(n);
        case Kind::EnvironmentVariable: {
            const auto& e = std::get<EnvironmentVariablePayload>(payload_);
            return fmt::format("EnvironmentVariable {{ source: {}, name: {} }}", e.source.debug(),
                               record::debug_quote(e.name));
        }
        case Kind::PoolNotFound: return fmt::format("{}({})", n, asset()->debug());
        case Kind::IO: return fmt::format("{}({})", n, io_debug(std::get<IoPayload>(payload_).error));
        case Kind::Async: return fmt::format("{}({})", n, std::get<AsyncPayload>(payload_).error.debug());
        case Kind::Connection:
        case Kind::Generic:
        // All three dynamic kinds print their full cause chain, quoted on one line.
        case Kind::Tarvix: return fmt::format("{}({})", n, dyn_debug(*dyn_error()));
        case Kind::Generics: return fmt::format("{}({})", n, errors_debug(*errors()));
        case Kind::UnvalidatedField:
            return fmt::format("{}({})", n, report_debug(std::get<ReportPayload>(payload_).report));
        case Kind::Json: return fmt::format("{}({})", n, record::debug_quote(std::get<TextPayload>(payload_).text));
        case Kind::Spot: return fmt::format("{}({})", n, spot_error()->debug());
        case Kind::UnknownActor:
            // The actor is wrapped as SharedText("…") so the debug form names the stored type.
            return fmt::format("{}(SharedText({}))", n, record::debug_quote(std::get<ActorPayload>(payload_).actor.view()));
        case Kind::InvalidTimeStamp: return fmt::format("{}({})", n, std::get<TimestampPayload>(payload_).timestamp);
        case Kind::ContractNotFoundAtBlock: {
            const auto& c = std::get<ContractPayload>(payload_);
            return fmt::format("{}({}, {})", n, c.asset.debug(), c.block);
        }
        case Kind::BlockNotFound: return fmt::format("{}({})", n, std::get<BlockPayload>(payload_).block);
    }
    // Reached only by an index outside the enum.
    return std::string(n);
}

const std::vector<SimulatorError>* SimulatorError::errors() const noexcept {
    const auto* p = std::get_if<GenericsPayload>(&payload_);
    return p ? &p->errors : nullptr;
}

// std::get_if<DynPayload> cannot be used here, because that type occurs three times in the
// variant. Each kind is therefore fetched by its index.
const DynError* SimulatorError::dyn_error() const noexcept {
    switch (kind()) {
        case Kind::Connection: return &std::get<static_cast<std::size_t>(Kind::Connection)>(payload_).error;
        case Kind::Generic: return &std::get<static_cast<std::size_t>(Kind::Generic)>(payload_).error;
        case Kind::Tarvix: return &std::get<static_cast<std::size_t>(Kind::Tarvix)>(payload_).error;
        default: return nullptr;
    }
}

const spot::SpotValidationError* SimulatorError::spot_error() const noexcept {
    const auto* p = std::get_if<SpotPayload>(&payload_);
    return p ? &p->error : nullptr;
}

// PoolNotFound and ContractNotFoundAtBlock both carry an asset; every other kind gives null.
const types::Asset* SimulatorError::asset() const noexcept {
    if (const auto* p = std::get_if<AssetPayload>(&payload_)) return &p->asset;
    if (const auto* p = std::get_if<ContractPayload>(&payload_)) return &p->asset;
    return nullptr;
}

// ContractNotFoundAtBlock and BlockNotFound both carry a block; every other kind gives null.
const std::uint64_t* SimulatorError::block() const noexcept {
    if (const auto* p = std::get_if<ContractPayload>(&payload_)) return &p->block;
    if (const auto* p = std::get_if<BlockPayload>(&payload_)) return &p->block;
    return nullptr;
}

namespace {

// debug_quote, with each line break of the text kept as a line break: a Python traceback inside an
// error stays readable as lines.
std::string quote_keeping_lines(std::string_view text) {
    // The text is split at each '\n' and each piece is quoted on its own. The piece's first and
    // last character, its quotes, are dropped, and the pieces are joined with real line breaks.
    // Example: "a\nb" becomes a quoted a, a real newline, then b and a closing quote. A trailing
    // newline leaves an empty last piece, which adds nothing.
    std::string out = "\"";
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        // With no further newline, substr with npos takes the rest of the text.
        const std::string piece = record::debug_quote(text.substr(start, end == std::string_view::npos ? end : end - start));
        out.append(piece, 1, piece.size() - 2);
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out + "\"";
}

// Generics recurses through errors_in_lines, so nested lists also keep their line breaks. Kinds
// without a DynError fall back to debug.
std::string entry_in_lines(const SimulatorError& e) {
    using Kind = SimulatorError::Kind;
    switch (e.kind()) {
        case Kind::Connection:
        case Kind::Generic:
        case Kind::Tarvix: return fmt::format("{}({})", e.name(), quote_keeping_lines(e.dyn_error()->chain()));
        case Kind::Generics: return fmt::format("{}({})", e.name(), errors_in_lines(*e.errors()));
        default: return e.debug();
    }
}

}  // namespace

// An empty list gives "[]".
std::string errors_in_lines(const std::vector<SimulatorError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += ", ";
        out += entry_in_lines(errors[i]);
    }
    return out + "]";
}

// Same shape as errors_in_lines, but every entry uses debug, so line breaks inside chains stay
// escaped.
std::string errors_debug(const std::vector<SimulatorError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += ", ";
        out += errors[i].debug();
    }
    return out + "]";
}

}  // namespace kelvara::sim
