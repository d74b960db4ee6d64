// Identifier and TokenSymbol: validated shared immutable texts.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "simulator_types/validation_report.hpp"
#include "support/det_hash.hpp"
#include "support/shared_text.hpp"

namespace kelvara::types {

inline constexpr std::string_view kIdentifierPattern = "^[a-zA-Z_][a-zA-Z0-9_]*$";
inline constexpr std::string_view kTokenSymbolPattern = "^[^/]+$";
inline constexpr std::string_view kEthAddressPattern = "^0x[0-9a-fA-F]{40}$";

// Appends an entry at parent + [0] when `text` is not UTF-8, holds a NUL character while
// `refuse_nul` says none may be held ("a NUL character at index {i}"), or does not match `pattern`
// (one of the three patterns above).
void pattern_rule(std::string_view pattern, std::string_view text, const Path& parent, ValidationReport& report,
                  bool refuse_nul = false);

// The invariant failure of known() ("invalid built-in {what} {text}").
[[noreturn]] void invalid_known_text(std::string_view what, std::string_view text);
// "{name}(SharedText({quoted text}))".
std::string validated_text_debug(std::string_view name, std::string_view text);

// A validated shared immutable text: a text matching Kind::pattern. Kind names the concept
// (Kind::name, shown by debug(); Kind::what, in the invariant failure of known()).
template <class Kind>
class ValidatedText {
public:
    // The text, or the report of the failed pattern rule (one entry at path [0]), showing the text
    // it refused.
    static std::expected<ValidatedText, ValidationReport> create(std::string_view text) {
        ValidationReport report;
        validate_text(text, {}, report);
        if (!report.empty()) return std::unexpected(std::move(report.refusing(text)));
        return ValidatedText(SharedText(text));
    }
    // For texts known to be valid (constants of the system); an invalid text is an invariant failure.
    static ValidatedText known(std::string_view text) {
        auto made = create(text);
        if (!made) invalid_known_text(Kind::what, text);
        return *std::move(made);
    }

    // Appends an entry at parent + [0] when the text does not match.
    void validate(const Path& parent, ValidationReport& report) const { validate_text(view(), parent, report); }
    static void validate_text(std::string_view text, const Path& parent, ValidationReport& report) {
        pattern_rule(Kind::pattern, text, parent, report, Kind::refuse_nul);
    }

    std::string_view view() const { return text_.view(); }
    const SharedText& text() const { return text_; }
    std::string str() const { return text_.str(); }
    // "Identifier(SharedText(\"name\"))".
    std::string debug() const { return validated_text_debug(Kind::name, view()); }

    friend bool operator==(const ValidatedText& a, const ValidatedText& b) { return a.text_ == b.text_; }
    friend auto operator<=>(const ValidatedText& a, const ValidatedText& b) { return a.text_ <=> b.text_; }
    friend std::ostream& operator<<(std::ostream& os, const ValidatedText& v) { return os << v.view(); }
    void det_hash(DetHasher& h) const { h.write_str(view()); }

private:
    explicit ValidatedText(SharedText text) : text_(std::move(text)) {}
    SharedText text_;
};

struct IdentifierKind {
    static constexpr std::string_view pattern = kIdentifierPattern;
    static constexpr std::string_view name = "Identifier";
    static constexpr std::string_view what = "identifier";
    static constexpr bool refuse_nul = false;  // the pattern refuses it
};
struct TokenSymbolKind {
    static constexpr std::string_view pattern = kTokenSymbolPattern;
    static constexpr std::string_view name = "TokenSymbol";
    static constexpr std::string_view what = "token symbol";
    // Not in the pattern's text, which messages show: no symbol holds a NUL character (a text cut
    // short wherever it is read as a C string).
    static constexpr bool refuse_nul = true;
};

// Text matching "^[a-zA-Z_][a-zA-Z0-9_]*$".
using Identifier = ValidatedText<IdentifierKind>;
// Text matching "^[^/]+$": at least one character, no "/" and no NUL character; case matters.
using TokenSymbol = ValidatedText<TokenSymbolKind>;

// Both are plain revertible values: their change record is the previous value.
void kelvara_revertible_plain(const Identifier*);
void kelvara_revertible_plain(const TokenSymbol*);

}  // namespace kelvara::types
