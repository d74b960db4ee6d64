// Token whitelists: the ordered token symbols a field parser accepts in its token and token-pair
// options. Fields record the position of a symbol in the whitelist, never the symbol itself, so a
// field is printed and evaluated only through the whitelist of the parser that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/value.hpp"
#include "simulator_fields/form.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"
#include "simulator_types/validation_report.hpp"
#include "support/siphash.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::fields {

using types::TokenSymbol;

// The position of a symbol in a whitelist. Written as the two-element sequence [position, null].
struct WhitelistIndex {
    std::uint64_t index = 0;

    friend bool operator==(const WhitelistIndex&, const WhitelistIndex&) = default;
    void hash_into(SipHasher13& h) const { h.write_u64(index); }
    std::string debug() const;
};

// A resolved token pair; the order of the sides counts.
struct TokenIdPair {
    WhitelistIndex base;
    WhitelistIndex quote;

    friend bool operator==(const TokenIdPair&, const TokenIdPair&) = default;
    void hash_into(SipHasher13& h) const {
        base.hash_into(h);
        quote.hash_into(h);
    }
    std::string debug() const;
};

// `SymbolNotFound`: a valid symbol the whitelist does not hold.
class WhitelistError {
public:
    explicit WhitelistError(TokenSymbol symbol) : symbol_(std::move(symbol)) {}
    const TokenSymbol& symbol() const { return symbol_; }
    // "Symbol {symbol} is not allowed here".
    std::string message() const;

private:
    TokenSymbol symbol_;
};

// The failure of a whitelist lookup: the text was no valid symbol or pair (`SymbolParseError`,
// with the symbol's validation report or the pair's parse error), or a symbol is not in the
// whitelist (`Whitelist`). The message is that of the inner error, without any prefix.
class WhitelistParseError {
public:
    enum class Kind { Whitelist, SymbolParseError };

    explicit WhitelistParseError(WhitelistError e) : error_(std::move(e)) {}
    explicit WhitelistParseError(types::ValidationReport report) : error_(std::move(report)) {}
    explicit WhitelistParseError(types::TokenSymbolPairError e) : error_(std::move(e)) {}

    Kind kind() const { return error_.index() == 0 ? Kind::Whitelist : Kind::SymbolParseError; }
    const WhitelistError* not_found() const { return std::get_if<WhitelistError>(&error_); }
    const types::ValidationReport* symbol_report() const { return std::get_if<types::ValidationReport>(&error_); }
    const types::TokenSymbolPairError* pair_error() const { return std::get_if<types::TokenSymbolPairError>(&error_); }
    std::string message() const;

private:
    std::variant<WhitelistError, types::ValidationReport, types::TokenSymbolPairError> error_;
};

// An ordered list of distinct token symbols that only grows by appending. Lookups are linear scans.
class Whitelist {
public:
    Whitelist() = default;

    // Each text made into a symbol (the first invalid one fails the call with its report), then
    // the first occurrence of each symbol kept, in input order.
    static std::expected<Whitelist, types::ValidationReport> from_tokens(std::span<const std::string> tokens);
    // The first occurrence of each symbol, in input order.
    static Whitelist from_symbols(std::span<const TokenSymbol> symbols);

    // Appends each symbol not held yet, in input order. An invalid text fails the call with its
    // report and leaves the whitelist unchanged.
    std::expected<void, types::ValidationReport> add_tokens(std::span<const std::string> tokens);

    std::expected<WhitelistIndex, WhitelistParseError> parse_token(std::string_view text) const;
    std::expected<TokenIdPair, WhitelistParseError> parse_token_pair(std::string_view text) const;

    // The symbol at a position; none when the position is not below the length (only altered
    // saved data can hold such a position).
    const TokenSymbol* token(WhitelistIndex index) const {
        return index.index < symbols_.size() ? &symbols_[static_cast<std::size_t>(index.index)] : nullptr;
    }
    std::optional<std::size_t> find(const TokenSymbol& symbol) const;

    const std::vector<TokenSymbol>& symbols() const { return symbols_; }
    std::size_t size() const { return symbols_.size(); }
    bool empty() const { return symbols_.empty(); }

    friend bool operator==(const Whitelist&, const Whitelist&) = default;
    // "Whitelist([TokenSymbol(...), ...])".
    std::string debug() const;

private:
    friend Whitelist from_value(const record::Value& node, record::Tag<Whitelist>);
    std::vector<TokenSymbol> symbols_;
};

// Written forms. A whitelist is the bare list of its symbols (read back without removing repeats);
// an index the sequence [position, null]; a pair the record {base, quote} (in the compact form the
// sequence [base, quote]).
record::Value to_value(const Whitelist& w);
record::Value to_value(const WhitelistIndex& i);
record::Value to_value(const TokenIdPair& p, Form form);

Whitelist from_value(const record::Value& node, record::Tag<Whitelist>);
WhitelistIndex from_value(const record::Value& node, record::Tag<WhitelistIndex>);
TokenIdPair from_value(const record::Value& node, record::Tag<TokenIdPair>);

}  // namespace kelvara::fields
