/*
 * Parses, writes, hashes and serializes the Uniswap V3 pool fields and actor position fields. A
 * parser looks its symbol up in a fixed table whose index is the Kind value. It then takes the
 * kind's options from an OptionSet, and tokens are turned into positions of its whitelist. fmt
 * does the reverse: it names tokens through the whitelist and writes the symbol with its option
 * entries. Debug text, hashing and record values follow each kind's option rules. from_value
 * checks those rules again, so a field read back has the same shape as a parsed one.
 */
#include "simulator_fields/protocols/uniswap_v3.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_fields/field_options.hpp"

namespace kelvara::fields {

namespace {

// Position must equal the Kind value, since parse casts the found index to Kind. For example,
// "current_tick" at index 7 gives CurrentTick = 7.
constexpr std::array<std::string_view, 9> kPoolSymbols = {
    "dex_spot",           "liquidity",  "total_volume_numeraire", "total_volume",      "total_holdings",
    "total_fees",         "total_value_locked", "current_tick",   "tick_liquidity_net"};
// Same order as kPoolSymbols. debug, to_value and from_value use these names as variant names.
constexpr std::array<std::string_view, 9> kPoolVariants = {
    "DexSpot",   "Liquidity",        "TotalVolumeNumeraire", "TotalVolume",     "TotalHoldings",
    "TotalFees", "TotalValueLocked", "CurrentTick",          "TickLiquidityNet"};

// Position must equal FieldActorUniswapV3::Kind; for example, "net_position" at index 3 gives
// NetPosition.
constexpr std::array<std::string_view, FieldActorUniswapV3::kKindCount> kActorSymbols = {
    "active_liquidity",   "liquidity",        "token_amount",          "net_position",      "total_fees",
    "fees_not_collected", "fees_collected",   "abs_impermanent_loss",  "perc_impermanent_loss",
    "static_ptf_value",   "permanent_loss",   "loss_versus_rebalancing", "lower_bound_price",
    "upper_bound_price",  "in_range"};
// Same order as kActorSymbols; these are the variant names in records and debug text.
constexpr std::array<std::string_view, FieldActorUniswapV3::kKindCount> kActorVariants = {
    "ActiveLiquidity",    "Liquidity",        "TokenAmount",           "NetPosition",       "TotalFees",
    "FeesNotCollected",   "FeesCollected",    "AbsImpermanentLoss",    "PercImpermanentLoss",
    "StaticPtfValue",     "PermanentLoss",    "LossVersusRebalancing", "LowerBoundPrice",
    "UpperBoundPrice",    "InRange"};

// Linear search that returns the symbol's position, or none when the symbol is absent.
template <std::size_t N>
std::optional<std::size_t> find_symbol(const std::array<std::string_view, N>& symbols, std::string_view symbol) {
    const auto* found = std::find(symbols.begin(), symbols.end(), symbol);
    if (found == symbols.end()) return std::nullopt;
    return static_cast<std::size_t>(found - symbols.begin());
}

// Wraps the text in double quotes without escaping its content.
std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// Writes Some(...) for a present token and None for an absent one.
std::string optional_index_debug(const std::optional<WhitelistIndex>& token) {
    return token ? fmt::format("Some({})", token->debug()) : std::string("None");
}

std::string optional_text_debug(const std::optional<SharedText>& text) {
    return text ? fmt::format("Some({})", quoted(text->view())) : std::string("None");
}

// An absent token becomes a null value, so the key is still written.
record::Value index_value(const std::optional<WhitelistIndex>& token) {
    return token ? fields::to_value(*token) : record::Value::null();
}

record::Value text_value(const std::optional<SharedText>& text) {
    return text ? record::Value::string(text->str()) : record::Value::null();
}

// A struct variant's content: the named fields as a map, or their values as a sequence.
record::Value variant_record(std::string_view name, Form form,
                             std::initializer_list<std::pair<std::string_view, record::Value>> fields) {
    using record::Value;
    // In the compact form only the values are kept, in the order of the initializer list, so that
    // order is the record's layout. For example, TotalVolume becomes {"TotalVolume": [token]}
    // instead of {"TotalVolume": {"token": token}}.
    Value body = form == Form::Compact ? Value::sequence() : Value::map();
    for (const auto& [field, value] : fields) {
        if (form == Form::Compact) {
            body.push(value);
        } else {
            body.insert(std::string(field), value);
        }
    }
    // The body is wrapped in a one-key map named after the variant.
    Value out = Value::map();
    out.insert(std::string(name), std::move(body));
    return out;
}

// The token text of an option entry; none for an absent token.
std::expected<std::optional<std::string_view>, FieldError> optional_token_text(
    const Whitelist& whitelist, const std::optional<WhitelistIndex>& token) {
    // An absent token needs no whitelist lookup.
    if (!token) return std::optional<std::string_view>{};
    // Fails when the stored position lies beyond the whitelist.
    auto text = token_text(whitelist, *token);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string_view>(*text);
}

// The token option at position 0 or by name, made into a whitelist position.
std::expected<std::optional<WhitelistIndex>, FieldError> take_token(OptionSet& options, const Whitelist& whitelist,
                                                                    bool required) {
    std::optional<std::string_view> text;
    // When required, a missing token is an error; otherwise it is simply taken if given. Either
    // way it may appear at position 0 or under the name "token".
    if (required) {
        auto given = options.require_named_pos("token", 0);
        if (!given) return std::unexpected(FieldError(std::move(given.error())));
        text = *given;
    } else {
        auto given = options.take_named_pos("token", 0);
        if (!given) return std::unexpected(FieldError(std::move(given.error())));
        text = *given;
    }
    // An optional token that was not given yields none.
    if (!text) return std::optional<WhitelistIndex>{};
    auto index = whitelist.parse_token(*text);
    // Tags the whitelist's error with the option name "token".
    if (!index) return std::unexpected(option_error("token", std::move(index.error())));
    return std::optional<WhitelistIndex>(*index);
}

}  // namespace

// ---- FieldUniswapV3 ----------------------------------------------------------------------------

std::string_view FieldUniswapV3::symbol() const { return kPoolSymbols[static_cast<std::size_t>(kind_)]; }

// Only the three token kinds and TickLiquidityNet write an option entry; every other kind writes
// its bare symbol.
std::expected<void, FieldError> FieldUniswapV3::fmt(std::string& out, const Whitelist& whitelist) const {
    switch (kind_) {
        case Kind::TotalVolume:
        case Kind::TotalHoldings:
        case Kind::TotalFees: {
            // For TotalFees the token may be absent; the entry then carries none.
            auto token = optional_token_text(whitelist, token_);
            if (!token) return std::unexpected(std::move(token.error()));
            const OptionEntry entries[] = {{"token", *token}};
            write_field_text(out, symbol(), entries);
            return {};
        }
        case Kind::TickLiquidityNet: {
            // The tick is written back exactly as it was parsed.
            const OptionEntry entries[] = {{"tick", tick_.view()}};
            write_field_text(out, symbol(), entries);
            return {};
        }
        default: write_field_text(out, symbol(), {}); return {};
    }
}

// Follows the per-kind option shape, so two fields hash alike only if kind and option agree.
void FieldUniswapV3::hash_into(SipHasher13& h) const {
    h.write_i64(static_cast<std::int64_t>(kind_));
    switch (kind_) {
        case Kind::TotalVolume:
        // TotalVolume and TotalHoldings always hold a token, so no presence flag is written.
        case Kind::TotalHoldings: token_->hash_into(h); break;
        case Kind::TotalFees:
            // The flag keeps TotalFees without a token apart from TotalFees with one.
            h.write_i64(token_ ? 1 : 0);
            if (token_) token_->hash_into(h);
            break;
        case Kind::TickLiquidityNet: h.write_str(tick_.view()); break;
        default: break;
    }
}

std::string FieldUniswapV3::debug() const {
    const std::string_view name = kPoolVariants[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::TotalVolume:
        case Kind::TotalHoldings: return fmt::format("{} {{ token: {} }}", name, token_->debug());
        case Kind::TotalFees: return fmt::format("{} {{ token: {} }}", name, optional_index_debug(token_));
        case Kind::TickLiquidityNet: return fmt::format("{} {{ tick: {} }}", name, quoted(tick_.view()));
        default: return std::string(name);
    }
}

// Kinds without an option become a bare name string. Option kinds become a variant record holding
// their single option.
record::Value FieldUniswapV3::to_value(Form form) const {
    const std::string_view name = kPoolVariants[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::TotalVolume:
        case Kind::TotalHoldings:
        case Kind::TotalFees: return variant_record(name, form, {{"token", index_value(token_)}});
        case Kind::TickLiquidityNet: return variant_record(name, form, {{"tick", record::Value::string(tick_.str())}});
        default: return record::Value::string(std::string(name));
    }
}

// The kind comes from the variant's index in kPoolVariants, and each kind then reads the content
// its constructor needs.
FieldUniswapV3 FieldUniswapV3::from_value(const record::Value& node) {
    record::Variant v = record::read_variant(node, "enum FieldUniswapV3", kPoolVariants);
    const auto kind = static_cast<Kind>(v.index);
    // Names the expected struct variant for decoding errors.
    const std::string expecting = fmt::format("struct variant FieldUniswapV3::{}", v.name);
    switch (kind) {
        case Kind::TotalVolume:
        case Kind::TotalHoldings: {
            WhitelistIndex token;
            v.record(expecting).required("token", token).read();
            return FieldUniswapV3(kind, token, {});
        }
        case Kind::TotalFees: {
            std::optional<WhitelistIndex> token;
            // An absent key leaves the token empty, giving TotalFees without a token.
            v.record(expecting).optional("token", token).read();
            return total_fees(token);
        }
        case Kind::TickLiquidityNet: {
            SharedText tick;
            v.record(expecting).required("tick", tick).read();
            return tick_liquidity_net(std::move(tick));
        }
        // Each remaining kind is plain, so the variant must be a unit and without_option returns a
        // value.
        default: v.unit(); return *without_option(kind);  // the cases above took every kind with an option
    }
}

// ---- FieldActorUniswapV3 -----------------------------------------------------------------------

std::string_view FieldActorUniswapV3::symbol() const { return kActorSymbols[static_cast<std::size_t>(kind_)]; }

// The position is compared by text; an absent position equals only an absent one.
bool operator==(const FieldActorUniswapV3& a, const FieldActorUniswapV3& b) {
    if (a.kind_ != b.kind_ || a.token_ != b.token_ || a.position_.has_value() != b.position_.has_value()) return false;
    return !a.position_ || a.position_->view() == b.position_->view();
}

// Every kind writes both a token and a position entry; an absent one is written as none.
std::expected<void, FieldError> FieldActorUniswapV3::fmt(std::string& out, const Whitelist& whitelist) const {
    auto token = optional_token_text(whitelist, token_);
    if (!token) return std::unexpected(std::move(token.error()));
    std::optional<std::string_view> position;
    if (position_) position = position_->view();
    const OptionEntry entries[] = {{"token", *token}, {"position", position}};
    write_field_text(out, symbol(), entries);
    return {};
}

// TokenAmount with a token writes the token without a flag. Other token kinds, and a TokenAmount
// lacking one, write a presence flag first.
void FieldActorUniswapV3::hash_into(SipHasher13& h) const {
    h.write_i64(static_cast<std::int64_t>(kind_));
    if (kind_ == Kind::TokenAmount && token_) {
        token_->hash_into(h);
    } else if (has_token(kind_)) {
        h.write_i64(token_ ? 1 : 0);
        if (token_) token_->hash_into(h);
    }
    // Liquidity with a position writes only its text and stops there; every other case writes a
    // presence flag before the text.
    if (kind_ == Kind::Liquidity && position_) {
        h.write_str(position_->view());
        return;
    }
    h.write_i64(position_ ? 1 : 0);
    if (position_) h.write_str(position_->view());
}

// A Liquidity position prints as its bare quoted text, while other kinds print Some(...) or None.
std::string FieldActorUniswapV3::debug() const {
    const std::string_view name = kActorVariants[static_cast<std::size_t>(kind_)];
    const std::string position =
        kind_ == Kind::Liquidity && position_ ? quoted(position_->view()) : optional_text_debug(position_);
    if (kind_ == Kind::TokenAmount && token_) {
        return fmt::format("{} {{ token: {}, position: {} }}", name, token_->debug(), position);
    }
    if (has_token(kind_)) {
        return fmt::format("{} {{ token: {}, position: {} }}", name, optional_index_debug(token_), position);
    }
    return fmt::format("{} {{ position: {} }}", name, position);
}

// Token kinds always carry a token key, null when absent, so a record's layout depends only on the
// kind.
record::Value FieldActorUniswapV3::to_value(Form form) const {
    const std::string_view name = kActorVariants[static_cast<std::size_t>(kind_)];
    if (has_token(kind_)) {
        return variant_record(name, form, {{"token", index_value(token_)}, {"position", text_value(position_)}});
    }
    return variant_record(name, form, {{"position", text_value(position_)}});
}

FieldActorUniswapV3 FieldActorUniswapV3::from_value(const record::Value& node) {
    record::Variant v = record::read_variant(node, "enum FieldActorUniswapV3", kActorVariants);
    const auto kind = static_cast<Kind>(v.index);
    record::RecordReader reader = v.record(fmt::format("struct variant FieldActorUniswapV3::{}", v.name));
    std::optional<WhitelistIndex> token;
    std::optional<SharedText> position;
    // A required value is read into a plain local first. It is copied into the optional after
    // read() succeeds.
    WhitelistIndex required_token;
    SharedText required_position;
    // Only TokenAmount requires a token, and only the other token kinds accept one. For kinds
    // without a token the key is not registered at all.
    if (kind == Kind::TokenAmount) {
        reader.required("token", required_token);
    } else if (has_token(kind)) {
        reader.optional("token", token);
    }
    if (kind == Kind::Liquidity) {
        reader.required("position", required_position);
    } else {
        reader.optional("position", position);
    }
    // All registered keys are decoded in this one call.
    reader.read();
    if (kind == Kind::TokenAmount) token = required_token;
    if (kind == Kind::Liquidity) position = std::move(required_position);
    return FieldActorUniswapV3(kind, token, std::move(position));
}

// ---- parsers -----------------------------------------------------------------------------------

std::expected<DynField, FieldError> UniswapV3Parser::parse(std::string_view symbol,
                                                           const cid::ComposedIdentifier& id) const {
    using Kind = FieldUniswapV3::Kind;
    // An unknown symbol fails before any option is read.
    const auto index = find_symbol(kPoolSymbols, symbol);
    if (!index) return std::unexpected(FieldError(UnknownField{SharedText(symbol)}));
    const auto kind = static_cast<Kind>(*index);
    OptionSet options(id);
    std::optional<FieldUniswapV3> field;
    switch (kind) {
        case Kind::TotalVolume:
        case Kind::TotalHoldings:
        case Kind::TotalFees: {
            // The token is required for TotalVolume and TotalHoldings and optional for TotalFees.
            auto token = take_token(options, whitelist_, kind != Kind::TotalFees);
            if (!token) return std::unexpected(std::move(token.error()));
            // For the two required kinds the inner optional always holds a token here, so the
            // double dereference reads a value.
            field = kind == Kind::TotalVolume     ? FieldUniswapV3::total_volume(**token)
                    : kind == Kind::TotalHoldings ? FieldUniswapV3::total_holdings(**token)
                                                  : FieldUniswapV3::total_fees(*token);
            break;
        }
        case Kind::TickLiquidityNet: {
            // The tick is taken only by name and kept as written.
            auto tick = options.require_named("tick");
            if (!tick) return std::unexpected(FieldError(std::move(tick.error())));
            field = FieldUniswapV3::tick_liquidity_net(SharedText(*tick));
            break;
        }
        default: field = FieldUniswapV3::without_option(kind); break;  // every kind with an option is above
    }
    // Once every option the kind uses has been taken, any error from finish becomes the parse
    // error.
    if (auto rest = options.finish(); !rest) return std::unexpected(FieldError(std::move(rest.error())));
    return DynField::make(std::move(*field));
}

// Tokens are named through this parser's whitelist, so a field should be written by a parser whose
// whitelist matches the one that parsed it.
std::expected<void, FieldError> UniswapV3Parser::fmt_field(std::string& out, const DynField& field) const {
    const auto* pool = field.as<FieldUniswapV3>();
    if (!pool) return std::unexpected(FieldError::message_only(std::string(kParserSwitched)));
    return pool->fmt(out, whitelist_);
}

std::expected<DynField, FieldError> ActorUniswapV3Parser::parse(std::string_view symbol,
                                                                const cid::ComposedIdentifier& id) const {
    using Kind = FieldActorUniswapV3::Kind;
    const auto index = find_symbol(kActorSymbols, symbol);
    if (!index) return std::unexpected(FieldError(UnknownField{SharedText(symbol)}));
    const auto kind = static_cast<Kind>(*index);
    OptionSet options(id);
    std::optional<WhitelistIndex> token;
    // Only TokenAmount, FeesNotCollected and FeesCollected take a token, and only TokenAmount
    // requires it.
    if (FieldActorUniswapV3::has_token(kind)) {
        auto taken = take_token(options, whitelist_, kind == Kind::TokenAmount);
        if (!taken) return std::unexpected(std::move(taken.error()));
        token = *taken;
    }
    std::optional<SharedText> position;
    // Liquidity needs a position label; every other kind accepts one optionally.
    if (kind == Kind::Liquidity) {
        auto label = options.require_named("position");
        if (!label) return std::unexpected(FieldError(std::move(label.error())));
        position = SharedText(*label);
    } else if (auto label = options.take_named("position")) {
        position = SharedText(*label);
    }
    if (auto rest = options.finish(); !rest) return std::unexpected(FieldError(std::move(rest.error())));
    // The parsed options follow the kind's rules, as make expects from its caller.
    return DynField::make(FieldActorUniswapV3::make(kind, token, std::move(position)));
}

std::expected<void, FieldError> ActorUniswapV3Parser::fmt_field(std::string& out, const DynField& field) const {
    const auto* actor = field.as<FieldActorUniswapV3>();
    // Another parser's field kind cannot be written here.
    if (!actor) return std::unexpected(FieldError::message_only(std::string(kParserSwitched)));
    return actor->fmt(out, whitelist_);
}

}  // namespace kelvara::fields
