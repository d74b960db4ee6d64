/*
 * Builds the fields subsystem's error values through named constructors, each filling only the
 * members its kind uses, and renders their messages and debug texts. ParameterError and
 * RegistryError switch on their kind to choose a text, and a RegistryError of kind ParseError
 * holds its FieldError cause behind a shared pointer. FieldError keeps context messages in front
 * of one specific error and caches the outermost one in message_, which refresh recomputes after
 * every change. messages flattens the whole chain, and chain and to_dyn_error are built from that
 * list.
 */
#include "simulator_fields/errors.hpp"

#include <fmt/format.h>

#include "record/read_error.hpp"

namespace kelvara::fields {

std::string UnknownField::message() const { return fmt::format("Unknown field {}", name.view()); }
std::string UnknownField::debug() const {
    // The doubled braces are fmt's escape for literal braces; the name goes through
    // record::debug_quote, so the result looks like UnknownField { name: "x" }.
    return fmt::format("UnknownField {{ name: {} }}", record::debug_quote(name.view()));
}

// ---- ParameterError ----

ParameterError ParameterError::unknown_positional(std::size_t position, SharedText value) {
    // Members a factory does not set keep position 0 and an empty SharedText, and the defaulted
    // operator== compares them too.
    ParameterError e(Kind::UnknownPositionalParameter);
    e.position_ = position;
    e.value_ = std::move(value);
    return e;
}

ParameterError ParameterError::unknown_named(SharedText name, SharedText value) {
    ParameterError e(Kind::UnknownNamedParameter);
    e.name_ = std::move(name);
    e.value_ = std::move(value);
    return e;
}

ParameterError ParameterError::missing_named(SharedText name) {
    ParameterError e(Kind::MissingNamedParameter);
    e.name_ = std::move(name);
    return e;
}

ParameterError ParameterError::missing_named_pos(SharedText name, std::size_t position) {
    ParameterError e(Kind::MissingNamedPosParameter);
    e.name_ = std::move(name);
    e.position_ = position;
    return e;
}

// The named value is stored in value_, so value() gives the named value and positional_value()
// gives the one found at position.
ParameterError ParameterError::duplicate(SharedText name, SharedText named_value, SharedText positional_value,
                                         std::size_t position) {
    ParameterError e(Kind::DuplicateParameter);
    e.name_ = std::move(name);
    e.value_ = std::move(named_value);
    e.positional_value_ = std::move(positional_value);
    e.position_ = position;
    return e;
}

std::string ParameterError::message() const {
    switch (kind_) {
        case Kind::UnknownPositionalParameter:
            return fmt::format("Unknown positional parameter {}: {}", position_, value_.view());
        case Kind::UnknownNamedParameter: return fmt::format("Unknown named parameter {}: {}", name_.view(), value_.view());
        case Kind::MissingNamedParameter: return fmt::format("Missing named parameter {}", name_.view());
        case Kind::MissingNamedPosParameter:
            return fmt::format("Missing named positional parameter {}({})", name_.view(), position_);
        case Kind::DuplicateParameter:
            return fmt::format("Duplicate parameter {}: {} and {} at position {}", name_.view(), value_.view(),
                               positional_value_.view(), position_);
    }
    // Reached only when kind_ holds a value outside the enumerators, since every enumerator
    // returns inside the switch.
    return {};
}

std::string ParameterError::debug() const {
    auto q = [](const SharedText& t) { return record::debug_quote(t.view()); };
    switch (kind_) {
        case Kind::UnknownPositionalParameter: return fmt::format("UnknownPositionalParameter({}, {})", position_, q(value_));
        case Kind::UnknownNamedParameter: return fmt::format("UnknownNamedParameter({}, {})", q(name_), q(value_));
        case Kind::MissingNamedParameter: return fmt::format("MissingNamedParameter({})", q(name_));
        case Kind::MissingNamedPosParameter: return fmt::format("MissingNamedPosParameter({}, {})", q(name_), position_);
        case Kind::DuplicateParameter:
            return fmt::format("DuplicateParameter({}, {}, {}, {})", q(name_), q(value_), q(positional_value_), position_);
    }
    return {};
}

// ---- registry errors ----

std::string RegistryInsertError::message() const {
    // Any kind other than ProtocolAlreadyExists is written as "Actor".
    return fmt::format("{} already exists {}", kind_ == Kind::ProtocolAlreadyExists ? "Protocol" : "Actor", name_.view());
}

RegistryError RegistryError::unknown_protocol(std::string_view text) {
    return RegistryError(Kind::UnknownProtocol, std::string(text));
}
RegistryError RegistryError::unknown_actor(std::string_view text) { return RegistryError(Kind::UnknownActor, std::string(text)); }
RegistryError RegistryError::invalid_identifier(std::string text) {
    return RegistryError(Kind::InvalidIdentifier, std::move(text));
}
RegistryError RegistryError::parse_error(FieldError cause) {
    // The text stays empty because the message of this kind comes entirely from the cause.
    RegistryError e(Kind::ParseError, {});
    e.cause_ = std::make_shared<const FieldError>(std::move(cause));
    return e;
}

std::string RegistryError::message() const {
    switch (kind_) {
        case Kind::UnknownProtocol: return "Unknown protocol " + text_;
        case Kind::UnknownActor: return "Unknown actor " + text_;
        // Only parse_error creates this kind, and it always sets cause_, so the dereference has a
        // target.
        case Kind::ParseError: return "Error parsing field: " + cause_->message();
        case Kind::InvalidIdentifier: return "Invalid identifier " + text_;
    }
    return {};
}

// ---- FieldError ----

namespace {

// The messages of the specific error, outermost first.
std::vector<std::string> specific_messages(const FieldError::Specific& specific) {
    // Each alternative is turned into its list of messages, outermost first: RegistryError adds
    // its cause's chain, and DynError and ValidationReport supply their own texts.
    return std::visit(
        [](const auto& e) -> std::vector<std::string> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RegistryError>) {
                std::vector<std::string> out{e.message()};
                if (const FieldError* cause = e.cause()) {
                    // The message already ends with the cause's own message: the chain goes on
                    // with the cause's causes, not with that level a second time.
                    auto rest = cause->messages();
                    // Skipping the first element avoids repeating it, because
                    // RegistryError::message already ends with cause->message(). Example: a cause
                    // holding UnknownField "x" gives ["Error parsing field: Unknown field x"] and
                    // nothing more.
                    out.insert(out.end(), rest.begin() + 1, rest.end());
                }
                return out;
            } else if constexpr (std::is_same_v<E, DynError>) {
                return e.messages();
            } else if constexpr (std::is_same_v<E, types::ValidationReport>) {
                return {e.text()};
            } else {
                return {std::string(e.message())};
            }
        },
        specific);
}

}  // namespace

// Called by the constructor and by with_context, so message(), and what() which points into
// message_, always show the current outermost text.
void FieldError::refresh() {
    if (!contexts_.empty()) {
        message_ = contexts_.front();
    } else {
        message_ = specific_messages(specific_).front();
    }
}

// Available on rvalues only; the new text goes to the front and becomes the outermost. Example:
// UnknownField "x" with context "A" and then "B" yields messages ["B", "A", "Unknown field x"] and
// chain "B: A: Unknown field x".
FieldError FieldError::with_context(std::string message) && {
    contexts_.insert(contexts_.begin(), std::move(message));
    refresh();
    return std::move(*this);
}

std::vector<std::string> FieldError::messages() const {
    // Contexts come first, then the specific error's own list.
    std::vector<std::string> out = contexts_;
    auto rest = specific_messages(specific_);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::string FieldError::chain() const {
    auto all = messages();
    std::string out = all.front();
    for (std::size_t i = 1; i < all.size(); ++i) out += ": " + all[i];
    return out;
}

DynError FieldError::to_dyn_error() const {
    auto all = messages();
    DynError e(all.back());
    // Built from the innermost message outward: the last message becomes the first DynError, and
    // each earlier one wraps the value built so far, so the outermost text ends up at the head.
    for (auto it = all.rbegin() + 1; it != all.rend(); ++it) e = DynError(*it, std::move(e));
    return e;
}

std::string option_error_message(std::string_view name) { return fmt::format("Error in option {}:", name); }

FieldError option_error(std::string_view name, WhitelistParseError cause) {
    // The option message becomes the outermost context, and the whitelist error's message follows
    // it in messages().
    return FieldError(std::move(cause)).with_context(option_error_message(name));
}

std::expected<std::string_view, FieldError> token_text(const Whitelist& whitelist, WhitelistIndex index) {
    // When the whitelist gives no symbol for the index, the result is a message-only error naming
    // the index and the whitelist's size.
    if (const TokenSymbol* symbol = whitelist.token(index)) return symbol->view();
    return std::unexpected(FieldError::message_only(
        fmt::format("Token index {} is not in the whitelist of {} tokens", index.index, whitelist.size())));
}

}  // namespace kelvara::fields
