// TokenSymbolPair: "BASE/QUOTE", split at the first "/", two different sides.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "simulator_types/identifier.hpp"

namespace kelvara::types {

class TokenSymbolPairError {
public:
    enum class Kind { InvalidFormat, TokensCannotBeTheSame, InvalidToken };
    static TokenSymbolPairError invalid_format(std::string_view input);
    static TokenSymbolPairError same(const TokenSymbol& base);
    // The refusal of one side of `pair` by the token symbol's pattern: its message shows the pair's
    // text (the other kinds name it already).
    static TokenSymbolPairError invalid_token(const ValidationReport& report, std::string_view pair);
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The message without the refused text: only for a message whose own context names that text
    // already.
    const std::string& message_without_found() const { return bare_; }

private:
    TokenSymbolPairError(Kind k, std::string m) : kind_(k), message_(std::move(m)), bare_(message_) {}
    TokenSymbolPairError(Kind k, std::string m, std::string bare)
        : kind_(k), message_(std::move(m)), bare_(std::move(bare)) {}
    Kind kind_;
    std::string message_;
    std::string bare_;
};

struct TokenSymbolPair {
    TokenSymbol base;
    TokenSymbol quote;

    static std::expected<TokenSymbolPair, TokenSymbolPairError> from_str(std::string_view text);
    // Checks the two patterns only (paths: parent.base[0], parent.quote[0]).
    void validate(const Path& parent, ValidationReport& report) const;

    std::string str() const { return base.str() + "/" + quote.str(); }
    // "TokenSymbolPair { base: TokenSymbol(…), quote: TokenSymbol(…) }".
    std::string debug() const;
    friend bool operator==(const TokenSymbolPair&, const TokenSymbolPair&) = default;
    friend std::ostream& operator<<(std::ostream& os, const TokenSymbolPair& p) { return os << p.str(); }
    void det_hash(DetHasher& h) const {
        base.det_hash(h);
        quote.det_hash(h);
    }
};

}  // namespace kelvara::types
