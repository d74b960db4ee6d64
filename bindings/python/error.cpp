/*
 * Renders the message of each BindingsError variant, and of the wallet and decimal-conversion
 * errors, and maps a variant to its Python class name. Each static constructor pairs a kind with a
 * fixed prefix followed by its source text. A GeneralError source adds either its whole cause
 * chain or only its own message. stack_binding also records the traceback in per-thread state;
 * ends_with_traceback later compares messages against it, so that a traceback's final line break
 * survives when the message is raised.
 */
#include "bindings/python/error.hpp"

#include <fmt/format.h>

namespace kelvara::py {

namespace {
// Indexed by the numeric value of BindingsErrorKind, so the names must stay in enumerator order
// and number kBindingsErrorKinds. Some names differ from their kind: ProtocolFactory is
// "FactoryError", Wallet is "PyWalletError", ConversionU128 is "DecimalConversionError".
constexpr std::array<std::string_view, kBindingsErrorKinds> kClassNames{
    "SetGlobalDefaultError", "SimulatorBuilderError", "SimulatorBuildError", "SimulatorRunError",
    "PyConvertError", "FactoryError", "FactoryAttrNotCallableError", "BindingError",
    "StackBindingError", "AttrNotCallableError", "GuardDroppedError", "SimulatorError",
    "ParametersError", "JsonError", "YamlError", "MsgPackSerError",
    "MsgPackDeError", "DownCastPayloadError", "DownCastProtocolError", "MutexLockFailedError",
    "MicroLanguageError", "ParseError", "ParseAddrError", "ConstraintError",
    "ValidationError", "InvalidTimeStampError", "PyWalletError", "DecimalConversionError",
    "TarvixDataProviderError",
};
using K = BindingsErrorKind;

// The traceback text of this thread's latest StackBinding error (empty before the first).
thread_local std::string t_last_traceback;
}  // namespace

// The kind's value is the index, e.g. Parse, the enumerator at index 21, gives "ParseError".
std::string_view exception_class_name(BindingsErrorKind kind) { return kClassNames[static_cast<std::size_t>(kind)]; }

bool ends_with_traceback(std::string_view message) noexcept {
    // The empty check stops a thread that never made a StackBinding error from matching every
    // message, since every string ends with the empty string. Only the latest traceback counts: a
    // second stack_binding on the thread replaces the first, so a message carrying the older
    // traceback no longer matches.
    return !t_last_traceback.empty() && message.ends_with(t_last_traceback);
}

// Joins the message and each cause with ": ", e.g. message "build failed" with causes {"pool",
// "tick out of range"} gives "build failed: pool: tick out of range"; with no causes the message
// stands alone.
std::string GeneralError::full_form() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

BindingsError BindingsError::set_global_default(std::string_view source) {
    return {K::SetGlobalDefault, fmt::format("Error setting global default subscriber: {}", source)};
}
BindingsError BindingsError::simulator_builder(const GeneralError& s) {
    return {K::SimulatorBuilder, fmt::format("Error when creating builder: {}", s.full_form())};
}
BindingsError BindingsError::simulator_build(const GeneralError& s) {
    return {K::SimulatorBuild, fmt::format("Error when building simulator: {}", s.full_form())};
}
BindingsError BindingsError::simulator_run(const GeneralError& s) {
    return {K::SimulatorRun, fmt::format("Error when running simulator: {}", s.full_form())};
}
BindingsError BindingsError::py_convert(std::string_view s) { return {K::PyConvert, fmt::format("Error PyConvert: {}", s)}; }
BindingsError BindingsError::protocol_factory(const GeneralError& s) {
    // Uses short_form, unlike the other GeneralError variants, so a factory error's message leaves
    // out the causes.
    return {K::ProtocolFactory, fmt::format("Error factory: {}", s.short_form())};
}
BindingsError BindingsError::factory_attr_not_callable(std::string_view name) {
    return {K::FactoryAttrNotCallable, fmt::format("Error creating factory impl: {} attr is not callable", name)};
}
BindingsError BindingsError::binding(std::string_view text) { return {K::Binding, fmt::format("Error binding: {}", text)}; }
BindingsError BindingsError::stack_binding(std::string_view text, std::string_view stack) {
    // Recorded before the message is built; the message then ends with `stack` itself, after
    // "Error binding: <text>\n", so ends_with_traceback matches it.
    t_last_traceback.assign(stack);
    return {K::StackBinding, fmt::format("Error binding: {}\n{}", text, stack)};
}
BindingsError BindingsError::attr_not_callable(std::string_view name) {
    return {K::AttrNotCallable, fmt::format("Error binding impl: {} attr is not callable", name)};
}
BindingsError BindingsError::guard_dropped() {
    return {K::GuardDropped, "Guard has been dropped and so the value is no longer available"};
}
BindingsError BindingsError::simulator(std::string_view s) { return {K::Simulator, fmt::format("Error running simulator: {}", s)}; }
BindingsError BindingsError::parameters(const GeneralError& s) {
    return {K::Parameters, fmt::format("Error using parameter: {}", s.full_form())};
}
BindingsError BindingsError::json(std::string_view s) { return {K::Json, fmt::format("Error json: {}", s)}; }
BindingsError BindingsError::yaml(std::string_view s) { return {K::Yaml, fmt::format("Error yaml: {}", s)}; }
BindingsError BindingsError::msgpack_ser(std::string_view s) { return {K::MsgPackSer, fmt::format("Error encoding MSGPACK: {}", s)}; }
BindingsError BindingsError::msgpack_de(std::string_view s) { return {K::MsgPackDe, fmt::format("Error decoding MSGPACK: {}", s)}; }
BindingsError BindingsError::downcast_payload() {
    return {K::DownCastPayload, "Can't downcast payload: tx_request.payload come from another protocol ?"};
}
BindingsError BindingsError::downcast_protocol() {
    return {K::DownCastProtocol, "Can't downcast protocol: protocol is not a python protocol ?"};
}
BindingsError BindingsError::mutex_lock_failed() { return {K::MutexLockFailed, "Mutex lock failed"}; }
BindingsError BindingsError::micro_language(const GeneralError& s) {
    return {K::MicroLanguage, fmt::format("Error MicroLanguage: {}", s.full_form())};
}
// Parse and ParseAddr share one prefix, as do Constraint and Validation below; only the kind, and
// with it the Python class, tells them apart.
BindingsError BindingsError::parse(std::string_view s) { return {K::Parse, fmt::format("Parsing error: {}", s)}; }
BindingsError BindingsError::parse_addr(std::string_view s) { return {K::ParseAddr, fmt::format("Parsing error: {}", s)}; }
BindingsError BindingsError::constraint(std::string_view r) { return {K::Constraint, fmt::format("Validation error: {}", r)}; }
BindingsError BindingsError::validation(std::string_view r) { return {K::Validation, fmt::format("Validation error: {}", r)}; }
BindingsError BindingsError::invalid_timestamp(std::int64_t ts) {
    return {K::InvalidTimeStamp, fmt::format("Invalid timestamp: {}", ts)};
}
BindingsError BindingsError::wallet(std::string_view e) { return {K::Wallet, fmt::format("wallet: {}", e)}; }
BindingsError BindingsError::conversion_u128(std::string_view e) {
    return {K::ConversionU128, fmt::format("conversion error: {}", e)};
}
BindingsError BindingsError::tarvix_data_provider(const GeneralError& s) {
    return {K::TarvixDataProvider, fmt::format("TarvixDataProvider error: {}", s.full_form())};
}

std::string_view u128_conversion_message(U128ConversionError e) {
    switch (e) {
        case U128ConversionError::TooLarge: return "Value too large for u128";
        case U128ConversionError::Negative: return "Cannot convert negative value to u128";
        case U128ConversionError::NonInteger: return "Cannot convert non-integer value to u128";
        // NaN breaks out to the return after the switch, which also answers any value outside the
        // four enumerators.
        case U128ConversionError::NaN: break;
    }
    return "Cannot convert NaN value to u128";
}

std::string WalletBindingError::message() const {
    switch (kind) {
        case Kind::Wallet: return fmt::format("Wallet error: {}", text);
        case Kind::TokenSymbolConversion: return fmt::format("TokenSymbol conversion error: {}", text);
        case Kind::IdentifierConversion: return fmt::format("Identifier conversion error: {}", text);
        case Kind::EthAddrConversion: return fmt::format("EthAddr conversion error: {}", text);
        case Kind::Serialization: return fmt::format("Serialization error: {}", text);
        // The only wallet message that ignores `text`.
        case Kind::UninitializedWallet: return "Uninitialized Wallet constructor without set_state";
        case Kind::KeyNotFound: return fmt::format("Key not found map: `{}`", text);
        case Kind::DecimalConversion: break;
    }
    // DecimalConversion, and any value outside the listed kinds, reach this format, the only one
    // that uses `detail`: text "1.5e40" with detail "overflow" gives "failed to convert decimal
    // value: `1.5e40 to decimal` due to `overflow`".
    return fmt::format("failed to convert decimal value: `{} to decimal` due to `{}`", text, detail);
}

}  // namespace kelvara::py
