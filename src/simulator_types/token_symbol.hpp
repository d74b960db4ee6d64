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
    static TokenSymbolPairError invalid_token(const ValidationReport& report);
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The same error showing `given`, the pair's text, after a refusal of one side by the token
    // symbol's pattern (with_found); the other kinds name the text already.
    TokenSymbolPairError showing_refused(std::string_view given) const;

private:
    TokenSymbolPairError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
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
