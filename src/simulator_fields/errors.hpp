// The errors of metric text resolution, registry assembly and the field parsers, and the general
// error value (`FieldError`) that carries one of them.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "composed_identifier/parser.hpp"
#include "simulator_fields/token_whitelist.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/validation_report.hpp"
#include "support/dyn_error.hpp"
#include "support/shared_text.hpp"

namespace kelvara::fields {

class FieldError;

// A metric symbol a parser does not know.
struct UnknownField {
    SharedText name;

    std::string message() const;  // "Unknown field {name}"
    std::string debug() const;    // "UnknownField { name: "..." }"
};

// An option a field parser refuses, or a parameter it misses.
class ParameterError {
public:
    enum class Kind {
        UnknownPositionalParameter,
        UnknownNamedParameter,
        MissingNamedParameter,
        MissingNamedPosParameter,
        DuplicateParameter,
    };

    static ParameterError unknown_positional(std::size_t position, SharedText value);
    static ParameterError unknown_named(SharedText name, SharedText value);
    static ParameterError missing_named(SharedText name);
    static ParameterError missing_named_pos(SharedText name, std::size_t position);
    static ParameterError duplicate(SharedText name, SharedText named_value, SharedText positional_value,
                                    std::size_t position);

    Kind kind() const { return kind_; }
    std::size_t position() const { return position_; }
    const SharedText& name() const { return name_; }
    // The value of UnknownPositional and UnknownNamed; the named value of Duplicate.
    const SharedText& value() const { return value_; }
    const SharedText& positional_value() const { return positional_value_; }

    std::string message() const;
    // The variant name and its data in parentheses.
    std::string debug() const;

    friend bool operator==(const ParameterError&, const ParameterError&) = default;

private:
    explicit ParameterError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::size_t position_ = 0;
    SharedText name_;
    SharedText value_;
    SharedText positional_value_;
};

// Adding a protocol or an actor to a registry under a name it already holds.
class RegistryInsertError {
public:
    enum class Kind { ProtocolAlreadyExists, ActorAlreadyExists };

    RegistryInsertError(Kind kind, SharedText name) : kind_(kind), name_(std::move(name)) {}
    Kind kind() const { return kind_; }
    const SharedText& name() const { return name_; }
    std::string message() const;  // "Protocol already exists {name}" / "Actor already exists {name}"

private:
    Kind kind_;
    SharedText name_;
};

// A failure to resolve a parsed metric text.
class RegistryError {
public:
    enum class Kind { UnknownProtocol, UnknownActor, ParseError, InvalidIdentifier };

    static RegistryError unknown_protocol(std::string_view text);
    static RegistryError unknown_actor(std::string_view text);
    static RegistryError invalid_identifier(std::string text);
    // The parser's error becomes the cause.
    static RegistryError parse_error(FieldError cause);

    Kind kind() const { return kind_; }
    // The component text of UnknownProtocol and UnknownActor, the rendered identifier of
    // InvalidIdentifier.
    const std::string& text() const { return text_; }
    // The parser's error of ParseError; none for the other kinds.
    const FieldError* cause() const { return cause_.get(); }

    // "Unknown protocol {text}", "Unknown actor {text}", "Error parsing field: {cause}",
    // "Invalid identifier {text}".
    std::string message() const;

private:
    RegistryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::shared_ptr<const FieldError> cause_;
};

// The general error value of the fields subsystem: one specific error, possibly wrapped in context
// messages. Its message is the outermost message; `messages` lists the message of every link,
// outermost first (the causes of a ParseError and of a chained DynError included), and `chain`
// joins them with ": ". Plain messages (broken invariants, the assembly's own texts, an
// observable's failure) are carried as a DynError.
class FieldError : public std::exception {
public:
    using Specific = std::variant<RegistryError, RegistryInsertError, UnknownField, ParameterError, WhitelistParseError,
                                  cid::ComposedIdentifierError, types::IdentifierOrAddrError, types::ValidationReport,
                                  DynError>;

    template <class E>
        requires std::is_constructible_v<Specific, E&&>
    FieldError(E&& error) : specific_(std::forward<E>(error)) {
        refresh();
    }

    // A plain message.
    static FieldError message_only(std::string message) { return FieldError(DynError(std::move(message))); }

    // The same error under a new outermost message.
    FieldError with_context(std::string message) &&;

    const Specific& specific() const { return specific_; }
    template <class E>
    const E* get() const {
        return std::get_if<E>(&specific_);
    }
    const std::vector<std::string>& contexts() const { return contexts_; }

    // The outermost message.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    std::vector<std::string> messages() const;
    std::string chain() const;

    // The same chain of messages as the engine's error value.
    DynError to_dyn_error() const;

private:
    void refresh();

    std::vector<std::string> contexts_;  // outermost first
    Specific specific_;
    std::string message_;
};

// The message of the option error a parser reports when it cannot convert an option's value:
// "Error in option {name}:" (nothing follows the colon; the reason is the cause).
std::string option_error_message(std::string_view name);
FieldError option_error(std::string_view name, WhitelistParseError cause);

// The text of the symbol at a whitelist position; a position beyond the whitelist (only altered
// saved data can hold one) is an error naming the position.
std::expected<std::string_view, FieldError> token_text(const Whitelist& whitelist, WhitelistIndex index);

}  // namespace kelvara::fields
