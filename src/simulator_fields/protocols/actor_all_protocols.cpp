/*
 * Implements the actor wallet field of the reserved "all" protocol and its parser. Each kind
 * indexes two parallel tables: a snake-case symbol used in identifiers and a variant name used in
 * written forms. Both are read by the enum's numeric value, so their order must follow the enum.
 * parse turns a symbol plus options into a field, resolving the token through the parser's
 * whitelist, and fmt_field reverses this through the same whitelist. Only WalletHoldings carries a
 * token; the other kinds ignore token_ when hashing, debugging and writing.
 */
#include "simulator_fields/protocols/actor_all_protocols.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_fields/field_options.hpp"

namespace kelvara::fields {

namespace {

// Indexed by Kind's value: Kind::Pnl is 3 and maps to "pnl" here and to "Pnl" in kVariantNames.
constexpr std::array<std::string_view, 5> kSymbols = {"wallet_holdings", "net_position", "total_holding", "pnl",
                                                      "total_fees"};
constexpr std::array<std::string_view, 5> kVariantNames = {"WalletHoldings", "NetPosition", "TotalHolding", "Pnl",
                                                           "TotalFees"};

// There is no range check; this relies on kind_ always holding one of the five enum values.
std::size_t index_of(ActorAnyProtocolField::Kind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view ActorAnyProtocolField::symbol() const { return kSymbols[index_of(kind_)]; }

void ActorAnyProtocolField::hash_into(SipHasher13& h) const {
    // The kind number is hashed first and the token only for WalletHoldings. Two tokenless fields
    // of the same kind therefore hash alike, matching operator==.
    h.write_i64(static_cast<std::int64_t>(kind_));
    if (kind_ == Kind::WalletHoldings) token_.hash_into(h);
}

std::string ActorAnyProtocolField::debug() const {
    if (kind_ == Kind::WalletHoldings) return fmt::format("WalletHoldings {{ token: {} }}", token_.debug());
    return std::string(kVariantNames[index_of(kind_)]);
}

record::Value ActorAnyProtocolField::to_value(Form form) const {
    using record::Value;
    // Tokenless kinds are written as a bare string such as "NetPosition". WalletHoldings becomes a
    // one-entry map whose body is [token] in Compact form and {"token": token} otherwise.
    if (kind_ != Kind::WalletHoldings) return Value::string(std::string(kVariantNames[index_of(kind_)]));
    Value body;
    if (form == Form::Compact) {
        body = Value::sequence({fields::to_value(token_)});
    } else {
        body = Value::map();
        body.insert("token", fields::to_value(token_));
    }
    Value out = Value::map();
    out.insert("WalletHoldings", std::move(body));
    return out;
}

ActorAnyProtocolField ActorAnyProtocolField::from_value(const record::Value& node) {
    record::Variant v = record::read_variant(node, "enum ActorAnyProtocolField", kVariantNames);
    // The matched position in kVariantNames is cast straight to Kind, which again depends on the
    // tables following the enum order.
    const auto kind = static_cast<Kind>(v.index);
    if (kind != Kind::WalletHoldings) {
        // A tokenless variant must be read as a unit variant carrying no body.
        v.unit();
        return total(kind);
    }
    WhitelistIndex token;
    v.record("struct variant ActorAnyProtocolField::WalletHoldings").required("token", token).read();
    return wallet_holdings(token);
}

std::expected<DynField, FieldError> ActorAnyProtocolFieldParser::parse(std::string_view symbol,
                                                                       const cid::ComposedIdentifier& id) const {
    // The position found gives the kind: "total_holding" sits at 2, which is TotalHolding. An
    // unknown symbol yields UnknownField.
    const auto* found = std::find(kSymbols.begin(), kSymbols.end(), symbol);
    if (found == kSymbols.end()) return std::unexpected(FieldError(UnknownField{SharedText(symbol)}));
    const auto kind = static_cast<ActorAnyProtocolField::Kind>(found - kSymbols.begin());
    if (kind != ActorAnyProtocolField::Kind::WalletHoldings) {
        // Tokenless kinds accept no options, so a symbol such as pnl given any option fails here.
        if (auto refused = refuse_options(id); !refused) return std::unexpected(FieldError(std::move(refused.error())));
        return DynField::make(ActorAnyProtocolField::total(kind));
    }
    OptionSet options(id);
    // The token option must be present, looked up by the name "token" or at position 0.
    auto text = options.require_named_pos("token", 0);
    if (!text) return std::unexpected(FieldError(std::move(text.error())));
    // The token must be in this parser's whitelist. A miss is reported as an error of the "token"
    // option.
    auto token = whitelist_.parse_token(*text);
    if (!token) return std::unexpected(option_error("token", std::move(token.error())));
    // Checked last, so an unknown token is reported before any leftover options.
    if (auto rest = options.finish(); !rest) return std::unexpected(FieldError(std::move(rest.error())));
    return DynField::make(ActorAnyProtocolField::wallet_holdings(*token));
}

std::expected<void, FieldError> ActorAnyProtocolFieldParser::fmt_field(std::string& out, const DynField& field) const {
    const auto* wallet = field.as<ActorAnyProtocolField>();
    // A field of another kind means this parser is not the one that produced it, so it fails with
    // kParserSwitched.
    if (!wallet) return std::unexpected(FieldError::message_only(std::string(kParserSwitched)));
    if (wallet->kind() != ActorAnyProtocolField::Kind::WalletHoldings) {
        write_field_text(out, wallet->symbol(), {});
        return {};
    }
    // The stored index is turned back into text through the same whitelist, and this fails if the
    // index is not in it.
    auto token = token_text(whitelist_, wallet->token());
    if (!token) return std::unexpected(std::move(token.error()));
    const OptionEntry entries[] = {{"token", *token}};
    write_field_text(out, wallet->symbol(), entries);
    return {};
}

}  // namespace kelvara::fields
