// BindingsError: every failure the module reports to Python, one variant per exception class.
// This header has no Python dependency; error_py.cpp raises the values as Python exceptions.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::py {

enum class BindingsErrorKind : std::uint8_t {
    SetGlobalDefault,
    SimulatorBuilder,
    SimulatorBuild,
    SimulatorRun,
    PyConvert,
    ProtocolFactory,
    FactoryAttrNotCallable,
    Binding,
    StackBinding,
    AttrNotCallable,
    GuardDropped,
    Simulator,
    Parameters,
    Json,
    Yaml,
    MsgPackSer,
    MsgPackDe,
    DownCastPayload,
    DownCastProtocol,
    MutexLockFailed,
    MicroLanguage,
    Parse,
    ParseAddr,
    Constraint,
    Validation,
    InvalidTimeStamp,
    Wallet,
    ConversionU128,
    TarvixDataProvider,
};
inline constexpr std::size_t kBindingsErrorKinds = 29;

// The Python class name of each variant ("SimulatorBuilderError", "FactoryError", ...).
std::string_view exception_class_name(BindingsErrorKind kind);

// A general error: a message and the ordered messages of its causes.
struct GeneralError {
    std::string message;
    std::vector<std::string> causes;
    std::string short_form() const { return message; }
    std::string full_form() const;
};

class BindingsError : public std::exception {
public:
    BindingsError(BindingsErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    BindingsErrorKind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

    // The message raised as it is, its last line break included: a report's lines all end with one.
    // Other messages are raised without the line breaks at their end.
    BindingsError as_report() && {
        report_ = true;
        return std::move(*this);
    }
    bool is_report() const noexcept { return report_; }

    // Constructors rendering each variant's message.
    static BindingsError set_global_default(std::string_view source);
    static BindingsError simulator_builder(const GeneralError& source);
    static BindingsError simulator_build(const GeneralError& source);
    static BindingsError simulator_run(const GeneralError& source);
    static BindingsError py_convert(std::string_view source);
    static BindingsError protocol_factory(const GeneralError& source);
    static BindingsError factory_attr_not_callable(std::string_view name);
    static BindingsError binding(std::string_view py_exception_text);
    // Notes `stacktrace` as this thread's latest traceback text (ends_with_traceback).
    static BindingsError stack_binding(std::string_view py_exception_text, std::string_view stacktrace);
    static BindingsError attr_not_callable(std::string_view name);
    static BindingsError guard_dropped();
    static BindingsError simulator(std::string_view source);
    static BindingsError parameters(const GeneralError& source);
    static BindingsError json(std::string_view source);
    static BindingsError yaml(std::string_view source);
    static BindingsError msgpack_ser(std::string_view source);
    static BindingsError msgpack_de(std::string_view source);
    static BindingsError downcast_payload();
    static BindingsError downcast_protocol();
    static BindingsError mutex_lock_failed();
    static BindingsError micro_language(const GeneralError& source);
    static BindingsError parse(std::string_view source);
    static BindingsError parse_addr(std::string_view source);
    static BindingsError constraint(std::string_view report);
    static BindingsError validation(std::string_view report);
    static BindingsError invalid_timestamp(std::int64_t timestamp);
    static BindingsError wallet(std::string_view wallet_binding_error);
    static BindingsError conversion_u128(std::string_view error);
    static BindingsError tarvix_data_provider(const GeneralError& source);

private:
    BindingsErrorKind kind_;
    std::string message_;
    bool report_ = false;
};

// Whether `message` ends with the latest traceback text a StackBinding error of this thread was
// made with: the text of such an error, alone or after other context (the step or the write that
// it failed), whose last line break is the traceback's own.
bool ends_with_traceback(std::string_view message) noexcept;

// The decimal-to-integer conversion errors carried by ConversionU128.
enum class U128ConversionError : std::uint8_t { TooLarge, Negative, NonInteger, NaN };
std::string_view u128_conversion_message(U128ConversionError e);

// WalletBindingError: the error of the wallet bindings, carried by BindingsError::Wallet.
struct WalletBindingError {
    enum class Kind : std::uint8_t {
        Wallet,
        TokenSymbolConversion,
        IdentifierConversion,
        EthAddrConversion,
        Serialization,
        UninitializedWallet,
        KeyNotFound,
        DecimalConversion,
    };
    Kind kind;
    std::string text;     // the payload text (wallet error text, token, ident, address, key, ...)
    std::string detail;   // DecimalConversion: the message
    std::string message() const;
};

// An internal failure: the call stops and Python sees the module's internal-failure exception
// (derived from BaseException, so a handler for Exception does not catch it).
class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace kelvara::py
