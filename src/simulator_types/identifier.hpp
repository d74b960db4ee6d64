// Identifier and TokenSymbol: validated shared immutable texts.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "simulator_types/validation.hpp"
#include "support/det_hash.hpp"
#include "support/shared_text.hpp"

namespace kelvara::types {

inline constexpr std::string_view kIdentifierPattern = "^[a-zA-Z_][a-zA-Z0-9_]*$";
inline constexpr std::string_view kTokenSymbolPattern = "^[^/]+$";
inline constexpr std::string_view kEthAddressPattern = "^0x[0-9a-fA-F]{40}$";

// Text matching "^[a-zA-Z_][a-zA-Z0-9_]*$".
class Identifier {
public:
    // The identifier, or the report of the failed pattern rule (one entry at path [0]).
    static std::expected<Identifier, ValidationReport> create(std::string_view text);
    // For texts known to be valid (constants of the system); an invalid text is an invariant failure.
    static Identifier known(std::string_view text);

    // Appends an entry at parent + [0] when the text does not match.
    void validate(const Path& parent, ValidationReport& report) const;
    static void validate_text(std::string_view text, const Path& parent, ValidationReport& report);

    std::string_view view() const { return text_.view(); }
    const SharedText& text() const { return text_; }
    std::string str() const { return text_.str(); }
    std::string debug() const;

    friend bool operator==(const Identifier& a, const Identifier& b) { return a.text_ == b.text_; }
    friend auto operator<=>(const Identifier& a, const Identifier& b) { return a.text_ <=> b.text_; }
    friend std::ostream& operator<<(std::ostream& os, const Identifier& i) { return os << i.view(); }
    void det_hash(DetHasher& h) const { h.write_str(view()); }

private:
    explicit Identifier(SharedText text) : text_(std::move(text)) {}
    SharedText text_;
};

// Text matching "^[^/]+$": at least one character and no "/"; case matters.
class TokenSymbol {
public:
    static std::expected<TokenSymbol, ValidationReport> create(std::string_view text);
    static TokenSymbol known(std::string_view text);

    void validate(const Path& parent, ValidationReport& report) const;
    static void validate_text(std::string_view text, const Path& parent, ValidationReport& report);

    std::string_view view() const { return text_.view(); }
    const SharedText& text() const { return text_; }
    std::string str() const { return text_.str(); }
    std::string debug() const;

    friend bool operator==(const TokenSymbol& a, const TokenSymbol& b) { return a.text_ == b.text_; }
    friend auto operator<=>(const TokenSymbol& a, const TokenSymbol& b) { return a.text_ <=> b.text_; }
    friend std::ostream& operator<<(std::ostream& os, const TokenSymbol& t) { return os << t.view(); }
    void det_hash(DetHasher& h) const { h.write_str(view()); }

private:
    explicit TokenSymbol(SharedText text) : text_(std::move(text)) {}
    SharedText text_;
};

// Both are plain revertible values: their change record is the previous value.
void kelvara_revertible_plain(const Identifier*);
void kelvara_revertible_plain(const TokenSymbol*);

}  // namespace kelvara::types
