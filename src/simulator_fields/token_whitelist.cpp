/*
 * Keeps an ordered list of token symbols and turns symbol texts into their positions in it. A text
 * is validated as a symbol first, so a malformed text yields a validation report, while a valid
 * but absent symbol yields a WhitelistError naming it; WhitelistParseError holds whichever
 * occurred. Positions come from a linear scan for the first equal symbol. Building through
 * from_symbols or add_tokens skips repeats, and because appends never shift earlier positions, an
 * index stays valid. Written forms are a sequence of symbols, [i, null] for an index, and a map or
 * two-element sequence for a pair.
 */
#include "simulator_fields/token_whitelist.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::fields {

using record::Value;

std::string WhitelistIndex::debug() const { return fmt::format("WhitelistIndex({})", index); }

std::string TokenIdPair::debug() const {
    return fmt::format("TokenIdPair {{ base: {}, quote: {} }}", base.debug(), quote.debug());
}

std::string WhitelistError::message() const { return fmt::format("Symbol {} is not allowed here", symbol_.view()); }

std::string WhitelistParseError::message() const {
    // Tries the not-found error, then the symbol report, and otherwise takes the pair error.
    if (const auto* e = not_found()) return e->message();
    if (const auto* r = symbol_report()) return r->text();
    return pair_error()->message();
}

namespace {

// Every text as a symbol, or the report of the first invalid one.
std::expected<std::vector<TokenSymbol>, types::ValidationReport> make_symbols(std::span<const std::string> tokens) {
    // Validation stops at the first invalid text, so a caller gets either every symbol or only
    // that report.
    std::vector<TokenSymbol> out;
    out.reserve(tokens.size());
    for (const std::string& text : tokens) {
        auto symbol = TokenSymbol::create(text);
        if (!symbol) return std::unexpected(symbol.error());
        out.push_back(*std::move(symbol));
    }
    return out;
}

}  // namespace

std::expected<Whitelist, types::ValidationReport> Whitelist::from_tokens(std::span<const std::string> tokens) {
    auto symbols = make_symbols(tokens);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    return from_symbols(*symbols);
}

Whitelist Whitelist::from_symbols(std::span<const TokenSymbol> symbols) {
    Whitelist w;
    for (const TokenSymbol& s : symbols) {
        // The first occurrence wins: symbols X, Y, X give [X, Y], with X at index 0 and Y at index
        // 1.
        if (!w.find(s)) w.symbols_.push_back(s);
    }
    return w;
}

std::expected<void, types::ValidationReport> Whitelist::add_tokens(std::span<const std::string> tokens) {
    auto symbols = make_symbols(tokens);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    // Every text was validated before this loop, so an invalid text leaves the whitelist
    // unchanged. Valid repeats are skipped, whether they repeat the list or each other, since the
    // list grows as the loop runs.
    for (TokenSymbol& s : *symbols) {
        if (!find(s)) symbols_.push_back(std::move(s));
    }
    return {};
}

std::optional<std::size_t> Whitelist::find(const TokenSymbol& symbol) const {
    // A linear scan whose cost grows with the list length; returning the first match means a
    // symbol repeated in a loaded whitelist always resolves to its earliest position.
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        if (symbols_[i] == symbol) return i;
    }
    return std::nullopt;
}

std::expected<WhitelistIndex, WhitelistParseError> Whitelist::parse_token(std::string_view text) const {
    auto symbol = TokenSymbol::create(text);
    if (!symbol) return std::unexpected(WhitelistParseError(symbol.error()));
    // The index is the symbol's position in the list, e.g. Y in [X, Y] gives WhitelistIndex 1.
    if (auto at = find(*symbol)) return WhitelistIndex{*at};
    return std::unexpected(WhitelistParseError(WhitelistError(*std::move(symbol))));
}

std::expected<TokenIdPair, WhitelistParseError> Whitelist::parse_token_pair(std::string_view text) const {
    auto pair = types::TokenSymbolPair::from_str(text);
    if (!pair) return std::unexpected(WhitelistParseError(pair.error()));
    auto base = find(pair->base);
    // The base is looked up before the quote, so when neither is listed the error names the base.
    if (!base) return std::unexpected(WhitelistParseError(WhitelistError(pair->base)));
    auto quote = find(pair->quote);
    if (!quote) return std::unexpected(WhitelistParseError(WhitelistError(pair->quote)));
    return TokenIdPair{WhitelistIndex{*base}, WhitelistIndex{*quote}};
}

std::string Whitelist::debug() const {
    std::string out = "Whitelist([";
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        if (i) out += ", ";
        out += symbols_[i].debug();
    }
    out += "])";
    return out;
}

// ---- written forms ----

record::Value to_value(const Whitelist& w) {
    Value out = Value::sequence();
    for (const TokenSymbol& s : w.symbols()) out.push(types::to_value(s));
    return out;
}

record::Value to_value(const WhitelistIndex& i) {
    // An index is written as a two-element sequence, the number then null, which is the shape the
    // reader below expects.
    return Value::sequence({Value::integer(i.index), Value::null()});
}

record::Value to_value(const TokenIdPair& p, Form form) {
    // The compact form is [base, quote] in that order; otherwise the two are keyed by "base" and
    // "quote".
    if (form == Form::Compact) return Value::sequence({to_value(p.base), to_value(p.quote)});
    Value out = Value::map();
    out.insert("base", to_value(p.base));
    out.insert("quote", to_value(p.quote));
    return out;
}

Whitelist from_value(const record::Value& node, record::Tag<Whitelist>) {
    // Saved whitelists are taken as written: repeats are kept.
    Whitelist w;
    w.symbols_ = record::newtype<std::vector<TokenSymbol>>(node, "tuple struct Whitelist");
    return w;
}

WhitelistIndex from_value(const record::Value& node, record::Tag<WhitelistIndex>) {
    constexpr std::string_view kExpecting = "tuple struct WhitelistIndex";
    record::read_seq(node, kExpecting);
    // Reads exactly two elements, an unsigned number up to UINT64_MAX and then a unit, before
    // seq.finish.
    record::SeqReader seq(node, record::with_elements(kExpecting, 2), 2);
    WhitelistIndex out{record::read_unsigned(seq.next(), UINT64_MAX, "usize")};
    record::read_unit(seq.next(), "unit");
    seq.finish();
    return out;
}

TokenIdPair from_value(const record::Value& node, record::Tag<TokenIdPair>) {
    TokenIdPair out;
    // Both keys are required.
    record::RecordReader(node, "struct TokenIdPair").required("base", out.base).required("quote", out.quote).read();
    return out;
}

}  // namespace kelvara::fields
