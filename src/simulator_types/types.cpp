/*
 * Validates and parses the simulator's textual types. pattern_rule checks a text against one of
 * three RE2 patterns, each compiled once, and adds at most one fault at parent[0] of a
 * ValidationReport. The validate() methods extend the parent path and pass their text down to
 * pattern_rule. The parsers (address, identifier-or-address, token pair) return std::expected
 * values whose errors are built from such reports. A report marked by refusing() appends the
 * refused text to pattern messages when it is rendered, while text_without_found() leaves that
 * text out for callers whose own message already names it.
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "record/utf8.hpp"
#include "record/read_error.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"
#include "simulator_types/validation_report.hpp"
#include "support/invariant.hpp"
#include "support/hex_digit.hpp"

namespace kelvara::types {

namespace {

// Each pattern is compiled on first use and kept for the life of the process.
const RE2& compiled(std::string_view pattern) {
    auto make = [](std::string_view p) {
        RE2::Options opts;
        opts.set_log_errors(false);
        // The RE2 objects are heap-allocated and never deleted. Errors are not logged; a pattern
        // that fails to compile ends the process through invariant_failure instead.
        auto* re = new RE2(re2::StringPiece(p.data(), p.size()), opts);
        if (!re->ok()) invariant_failure(fmt::format("invalid built-in pattern {}: {}", p, re->error()));
        return re;
    };
    // Function-local statics are initialised once, and thread-safely, on the first call, so all
    // three patterns compile together on first use.
    static const RE2* identifier = make(kIdentifierPattern);
    static const RE2* symbol = make(kTokenSymbolPattern);
    static const RE2* address = make(kEthAddressPattern);
    // The pattern is matched by value against the three constants. Any other pattern gets the
    // address regex, so callers pass one of these constants.
    if (pattern == kIdentifierPattern) return *identifier;
    if (pattern == kTokenSymbolPattern) return *symbol;
    return *address;
}

}  // namespace

// The patterns are UTF-8 and match whole characters: a text that is not UTF-8 is refused first.
void pattern_rule(std::string_view pattern, std::string_view text, const Path& parent, ValidationReport& report,
                  bool refuse_nul) {
    // The checks run in a fixed order: UTF-8, then NUL (only when refuse_nul is set), then the
    // pattern. The first failing check adds its entry at parent[0] and returns, so a text never
    // gets more than one entry.
    if (auto bad = record::first_invalid_utf8(text)) {
        report.add(child_path(parent, std::size_t{0}), fmt::format("invalid utf-8 sequence from index {}", *bad));
        return;
    }
    // For example, "ab\0" with refuse_nul set reports "a NUL character at index 2". With
    // refuse_nul unset, the NUL goes on to the pattern.
    if (const std::size_t nul = text.find('\0'); refuse_nul && nul != std::string_view::npos) {
        report.add(child_path(parent, std::size_t{0}), fmt::format("a NUL character at index {}", nul));
        return;
    }
    // FullMatch requires the whole text to match, as if the pattern were anchored at both ends.
    if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), compiled(pattern))) {
        report.add(child_path(parent, std::size_t{0}), pattern_message(pattern));
    }
}

// ---- validation report ----

std::string path_text(const Path& path) {
    std::string out;
    bool first = true;
    for (const auto& c : path) {
        // Every key except a leading one is preceded by "."; an index is never preceded by a dot.
        // For example, {0, "x"} renders as "[0].x".
        if (const auto* key = std::get_if<std::string>(&c)) {
            if (!first) out += '.';
            out += *key;
        } else {
            out += fmt::format("[{}]", std::get<std::size_t>(c));
        }
        first = false;
    }
    return out;
}

namespace {

// The report's lines; a pattern rule's message followed by `refused` when given (with_found).
std::string report_text(const std::vector<ValidationEntry>& entries, const std::string* refused) {
    std::string out;
    for (const auto& e : entries) {
        if (!e.path.empty()) {
            out += path_text(e.path);
            out += ": ";
        }
        // with_found is applied only to pattern-refusal messages, and only when a refused text is
        // given. Other messages are printed unchanged.
        out += refused && is_pattern_refusal(e.message) ? with_found(e.message, *refused) : e.message;
        out += '\n';
    }
    return out;
}

}  // namespace

// The refused text is passed only when refusing() has set it. Otherwise the result is the same as
// text_without_found().
std::string ValidationReport::text() const { return report_text(entries_, refused_ ? &*refused_ : nullptr); }

std::string ValidationReport::text_without_found() const { return report_text(entries_, nullptr); }

Path child_path(const Path& parent, PathComponent component) {
    Path p = parent;
    p.push_back(std::move(component));
    return p;
}

namespace {
constexpr std::string_view kPatternMessageStart = "does not match pattern /";
}  // namespace

std::string pattern_message(std::string_view pattern) { return fmt::format("{}{}/", kPatternMessageStart, pattern); }

ValidationReport& ValidationReport::refusing(std::string_view given) {
    // Only the first call records a text; later calls keep it and still return the report for
    // chaining.
    if (!refused_) refused_ = std::string(given);
    return *this;
}

// This is a substring search, so it also recognises a pattern refusal inside a multi-line report
// text or inside a "path: message" line.
bool is_pattern_refusal(std::string_view text) { return text.find(kPatternMessageStart) != std::string_view::npos; }

// ---- Identifier, TokenSymbol ----

void invalid_known_text(std::string_view what, std::string_view text) {
    // This is used for texts built into the program. A refusal there is treated as an invariant
    // failure, not as a user error.
    invariant_failure(fmt::format("invalid built-in {} {}", what, text));
}

std::string validated_text_debug(std::string_view name, std::string_view text) {
    return fmt::format("{}(SharedText({}))", name, record::debug_quote(text));
}

// ---- addresses ----

std::string EthAddrParseError::message() const {
    return fmt::format("The address {} should be a valid crypto address (^0x[0-9a-fA-F]{{40}}$)", text_.view());
}

std::expected<EthAddress, EthAddrParseError> is_address_text(std::string_view text) {
    // The length and the "0x" prefix are checked first, so the loop can read indices 2 to 41
    // without a bounds check.
    bool valid = text.size() == 42 && text.starts_with("0x");
    // Two characters are checked per step. A negative hex_digit result clears valid and stops the
    // loop.
    for (std::size_t i = 2; valid && i < 42; i += 2) {
        valid = hex_digit(text[i]) >= 0 && hex_digit(text[i + 1]) >= 0;
    }
    if (!valid) return std::unexpected(EthAddrParseError(SharedText(text)));
    return EthAddress(SharedText(text));
}

void EthAddress::validate(const Path& parent, ValidationReport& report) const { validate_text(view(), parent, report); }
void EthAddress::validate_text(std::string_view text, const Path& parent, ValidationReport& report) {
    pattern_rule(kEthAddressPattern, text, parent, report);
}

EthAddr EthAddress::to_eth_addr() const {
    std::string_view t = view();
    // The text is re-checked here because a value may bypass is_address_text. A malformed text, or
    // a from_hex failure, ends the process.
    if (!t.starts_with("0x") || t.size() != 42) invariant_failure(fmt::format("malformed address text {}", t));
    auto addr = EthAddr::from_hex(t);
    if (!addr) invariant_failure(fmt::format("malformed address text {}", t));
    return *addr;
}

std::expected<IdentifierOrAddr, IdentifierOrAddrError> IdentifierOrAddr::from_str(std::string_view text) {
    // Any text starting with "0x" is parsed only as an address. For example, "0xabc" fails with
    // the address error and is never tried as an identifier.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        auto a = is_address_text(text);
        if (!a) return std::unexpected(IdentifierOrAddrError(a.error()));
        return IdentifierOrAddr(*std::move(a));
    }
    auto i = Identifier::create(text);
    if (!i) return std::unexpected(IdentifierOrAddrError(i.error()));
    return IdentifierOrAddr(*std::move(i));
}

std::string_view IdentifierOrAddr::view() const {
    if (const auto* a = address()) return a->view();
    return identifier()->view();
}

std::string IdentifierOrAddr::debug() const {
    if (const auto* a = address()) return fmt::format("Address(EthAddress(SharedText({})))", record::debug_quote(a->view()));
    return fmt::format("Identifier({})", identifier()->debug());
}

void IdentifierOrAddr::validate(const Path& parent, ValidationReport& report) const {
    // The [0] component added here sits in front of the one that pattern_rule adds, so a fault
    // appears at parent[0][0].
    Path p = child_path(parent, std::size_t{0});
    if (const auto* a = address()) {
        a->validate(p, report);
    } else {
        identifier()->validate(p, report);
    }
}

void IdentifierOrAddr::det_hash(DetHasher& h) const {
    if (const auto* a = address()) {
        // The tag byte keeps the two alternatives apart in the hash, even when an address and an
        // identifier share the same text.
        h.write_u8(0);
        // The address is hashed through its parsed form from to_eth_addr, not through its text.
        a->to_eth_addr().det_hash(h);
    } else {
        h.write_u8(1);
        h.write_str(identifier()->view());
    }
}

std::string Asset::debug() const { return fmt::format("Asset {{ address: {} }}", address.lower_hex()); }

// ---- token pairs ----

TokenSymbolPairError TokenSymbolPairError::invalid_format(std::string_view input) {
    return {Kind::InvalidFormat, fmt::format("{} is not a valid token pair", input)};
}
TokenSymbolPairError TokenSymbolPairError::same(const TokenSymbol& base) {
    // The two sides are equal at this point, so the base's text is written on both sides of the
    // "/".
    return {Kind::TokensCannotBeTheSame, fmt::format("Tokens in token pair {}/{} cannot be the same", base.view(), base.view())};
}
TokenSymbolPairError TokenSymbolPairError::invalid_token(const ValidationReport& report, std::string_view pair) {
    // The side's report text is taken without its own refused text. The whole pair text is
    // appended only when the report is a pattern refusal; bare keeps the message without it.
    std::string bare = report.text_without_found();
    std::string shown = is_pattern_refusal(bare) ? with_found(bare, pair) : bare;
    return {Kind::InvalidToken, std::move(shown), std::move(bare)};
}

std::expected<TokenSymbolPair, TokenSymbolPairError> TokenSymbolPair::from_str(std::string_view text) {
    // The text is split at the first "/" only. "A/B/C" gives base "A" and quote "B/C", and the
    // quote then faces the token pattern.
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::unexpected(TokenSymbolPairError::invalid_format(text));
    // The steps run in a fixed order: format, base, quote, then equality. "ETH" fails as a format
    // error, and "ETH/ETH" fails only after both sides have parsed.
    auto base = TokenSymbol::create(text.substr(0, slash));
    if (!base) return std::unexpected(TokenSymbolPairError::invalid_token(base.error(), text));
    auto quote = TokenSymbol::create(text.substr(slash + 1));
    if (!quote) return std::unexpected(TokenSymbolPairError::invalid_token(quote.error(), text));
    if (*base == *quote) return std::unexpected(TokenSymbolPairError::same(*base));
    return TokenSymbolPair{*std::move(base), *std::move(quote)};
}

std::string TokenSymbolPair::debug() const {
    return fmt::format("TokenSymbolPair {{ base: {}, quote: {} }}", base.debug(), quote.debug());
}

void TokenSymbolPair::validate(const Path& parent, ValidationReport& report) const {
    // Each side's pattern_rule adds [0] under its key, giving parent.base[0] and parent.quote[0].
    base.validate(child_path(parent, std::string("base")), report);
    quote.validate(child_path(parent, std::string("quote")), report);
}

}  // namespace kelvara::types
