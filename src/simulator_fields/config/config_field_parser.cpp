/*
 * Turns a metric symbol and its options into a ConfigField of typed values, writes such a field
 * back as metric text, and reads and writes the parser, its options and its values in record form.
 * ConfigFieldParser::parse finds the symbol in fields_, gives each declared option a positional or
 * named value, and converts each value with ConfigFieldParameterValue::parse_value against the
 * parser's whitelist. fmt_field does the reverse: each value's text() becomes name="value" inside
 * ":{...}". When a whitelist is present, tokens are stored as whitelist indexes; otherwise they
 * are stored as symbols. The tables below follow enum and variant order, so their order must not
 * change.
 */
#include "simulator_fields/config/config_field_parser.hpp"

#include <array>
#include <map>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::fields {

namespace {

using record::ReadError;
using record::RecordReader;
using record::Value;

// The written form of ConfigFieldParameterType, indexed by enumerator value. read_parameter_type
// maps a text back through its position here. Each required type sits at an even position and its
// Option form right after it, which parameter_type_required relies on.
constexpr std::array<std::string_view, 12> kTypeTexts = {
    "Token",          "Option<Token>",      "TokenPair",   "Option<TokenPair>",
    "Identifier",     "Option<Identifier>", "IdentifierOrAddress", "Option<IdentifierOrAddress>",
    "Address",        "Option<Address>",    "String",      "Option<String>",
};
// The enumerators' names, in the same order (the debug form).
constexpr std::array<std::string_view, 12> kTypeNames = {
    "Token",      "OptionalToken",      "TokenPair",           "OptionalTokenPair",
    "Identifier", "OptionalIdentifier", "IdentifierOrAddress", "OptionalIdentifierOrAddress",
    "Address",    "OptionalAddress",    "String",              "OptionalString",
};

// The names of value_'s alternatives in variant index order. debug, to_value, the case numbers in
// from_value, and the index written by hash_into all depend on this order: 0 is Token, 1 TokenId,
// and so on up to 8 None.
constexpr std::array<std::string_view, 9> kValueNames = {"Token",      "TokenId",             "TokenPair",
                                                         "TokenIdPair", "Identifier",         "IdentifierOrAddress",
                                                         "Address",    "String",              "None"};

// A stored text that a metric text could not carry: the printed form puts it in double quotes.
void refuse_quote(std::string_view text, const Value& node) {
    // fmt_field writes option values inside double quotes and does not escape them. A stored text
    // holding '"' could not come back as the same text, so reading rejects it, with the error
    // placed at the node.
    if (text.find('"') != std::string_view::npos) {
        throw std::move(ReadError::custom(fmt::format("option value {} holds a double quote", record::debug_quote(text)))
                            .at(node));
    }
}

// Used when a stored WhitelistIndex has no token in the whitelist it is printed against.
std::string whitelist_position_error(std::uint64_t index, const Whitelist& w) {
    return fmt::format("Token index {} is not in the whitelist of {} tokens", index, w.size());
}

}  // namespace

std::string_view parameter_type_text(ConfigFieldParameterType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }

// Even enumerators are the required types. For example, Token (0) is required and OptionalToken
// (1) is not; String (10) is required and OptionalString (11) is not.
bool parameter_type_required(ConfigFieldParameterType type) { return static_cast<std::size_t>(type) % 2 == 0; }

// The text's position in kTypeTexts becomes the enumerator. For example, "Option<Token>" is at
// position 1 and gives OptionalToken.
ConfigFieldParameterType read_parameter_type(const Value& node) {
    const std::string& text = record::read_string(node, "a string");
    return static_cast<ConfigFieldParameterType>(record::variant_index(text, kTypeTexts, node));
}

// ---- values ----

std::expected<ConfigFieldParameterValue, FieldError> ConfigFieldParameterValue::parse_value(
    ConfigFieldParameterType type, std::optional<std::string_view> text, const Whitelist* whitelist) {
    using T = ConfigFieldParameterType;
    // With no text, an optional type gives the None value and a required type fails. parse already
    // rejects a missing required option before calling here.
    if (!text) {
        if (!parameter_type_required(type)) return ConfigFieldParameterValue();
        return std::unexpected(FieldError::message_only("a required option has no value"));
    }
    const std::string_view t = *text;
    switch (type) {
        case T::Token:
        case T::OptionalToken: {
            // With a whitelist, the token must be one of its entries and is kept as its index,
            // with the whitelist's own error passed on. Without one, it is kept as a checked
            // symbol.
            if (whitelist) {
                auto id = whitelist->parse_token(t);
                if (!id) return std::unexpected(FieldError(std::move(id.error())));
                return ConfigFieldParameterValue(*id);
            }
            auto symbol = types::TokenSymbol::create(t);
            if (!symbol) return std::unexpected(FieldError(symbol.error()));
            return ConfigFieldParameterValue(*std::move(symbol));
        }
        case T::TokenPair:
        case T::OptionalTokenPair: {
            if (whitelist) {
                auto pair = whitelist->parse_token_pair(t);
                if (!pair) return std::unexpected(FieldError(std::move(pair.error())));
                return ConfigFieldParameterValue(*pair);
            }
            // Without a whitelist the pair is read as two symbols; the pair parser's error is
            // wrapped as a WhitelistParseError.
            auto pair = types::TokenSymbolPair::from_str(t);
            if (!pair) return std::unexpected(FieldError(WhitelistParseError(pair.error())));
            return ConfigFieldParameterValue(*std::move(pair));
        }
        case T::Identifier:
        case T::OptionalIdentifier: {
            auto id = types::Identifier::create(t);
            if (!id) return std::unexpected(FieldError(id.error()));
            return ConfigFieldParameterValue(*std::move(id));
        }
        case T::IdentifierOrAddress:
        case T::OptionalIdentifierOrAddress: {
            auto id = types::IdentifierOrAddr::from_str(t);
            if (!id) return std::unexpected(FieldError(id.error()));
            return ConfigFieldParameterValue(*std::move(id));
        }
        case T::Address:
        case T::OptionalAddress: {
            // The address check's error is passed on as a message only.
            auto a = types::is_address_text(t);
            if (!a) return std::unexpected(FieldError::message_only(a.error().message()));
            return ConfigFieldParameterValue(*std::move(a));
        }
        case T::String:
        // String types take the text as given, with no check.
        case T::OptionalString: return ConfigFieldParameterValue(SharedText(t));
    }
    return std::unexpected(FieldError::message_only(std::string(kUnreachable)));
}

// Gives the text a value prints as, or no text when fmt_field should leave the option out. That
// happens for None, and for whitelist indexes when no whitelist is given. The symbol helper is
// only called after the whitelist is known to be non-null.
std::expected<std::optional<std::string>, FieldError> ConfigFieldParameterValue::text(const Whitelist* whitelist) const {
    using R = std::expected<std::optional<std::string>, FieldError>;
    auto symbol = [&](WhitelistIndex i) -> std::expected<std::string, FieldError> {
        const types::TokenSymbol* s = whitelist->token(i);
        // An index past the whitelist's tokens fails instead of printing nothing.
        if (!s) return std::unexpected(FieldError::message_only(whitelist_position_error(i.index, *whitelist)));
        return s->str();
    };
    return std::visit(
        [&](const auto& v) -> R {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, WhitelistIndex>) {
                // Without a whitelist an index cannot be named, so it yields no text rather than
                // an error.
                if (!whitelist) return std::optional<std::string>();
                auto s = symbol(v);
                if (!s) return std::unexpected(std::move(s.error()));
                return std::optional<std::string>(*s);
            } else if constexpr (std::is_same_v<V, TokenIdPair>) {
                if (!whitelist) return std::optional<std::string>();
                auto base = symbol(v.base);
                if (!base) return std::unexpected(std::move(base.error()));
                auto quote = symbol(v.quote);
                if (!quote) return std::unexpected(std::move(quote.error()));
                // A pair prints as base and quote joined by "/", for example "A/B".
                return std::optional<std::string>(*base + "/" + *quote);
            } else if constexpr (std::is_same_v<V, ConfigFieldNone>) {
                return std::optional<std::string>();
            } else if constexpr (std::is_same_v<V, types::TokenSymbolPair>) {
                return std::optional<std::string>(v.str());
            } else if constexpr (std::is_same_v<V, SharedText>) {
                return std::optional<std::string>(v.str());
            } else {
                // The remaining alternatives print their view() text.
                return std::optional<std::string>(std::string(v.view()));
            }
        },
        value_);
}

void ConfigFieldParameterValue::hash_into(SipHasher13& h) const {
    // The alternative's index is hashed first, so the same text held as a String and as an
    // Identifier hashes differently.
    h.write_u64(value_.index());
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, WhitelistIndex> || std::is_same_v<V, TokenIdPair>) {
                v.hash_into(h);
            } else if constexpr (std::is_same_v<V, types::TokenSymbolPair>) {
                h.write_str(v.base.view());
                h.write_str(v.quote.view());
            } else if constexpr (std::is_same_v<V, types::EthAddress>) {
                // An address is hashed by its bytes, not by its text.
                const auto bytes = v.to_eth_addr().bytes();
                h.write(bytes.data(), bytes.size());
            } else if constexpr (std::is_same_v<V, types::IdentifierOrAddr>) {
                if (const types::EthAddress* a = v.address()) {
                    // The tag byte (0 for address, 1 for identifier) keeps an address and an
                    // identifier apart in the hash.
                    h.write_u8(0);
                    const auto bytes = a->to_eth_addr().bytes();
                    h.write(bytes.data(), bytes.size());
                } else {
                    h.write_u8(1);
                    h.write_str(v.view());
                }
            } else if constexpr (std::is_same_v<V, ConfigFieldNone>) {
            } else {
                h.write_str(std::string_view(v.view()));
            }
        },
        value_);
}

std::string ConfigFieldParameterValue::debug() const {
    // Produces Name("text"). For example, a String holding abc gives String("abc"), and None gives
    // the bare word None.
    const std::string_view name = kValueNames[value_.index()];
    return std::visit(
        [&](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ConfigFieldNone>) {
                return "None";
            } else if constexpr (std::is_same_v<V, WhitelistIndex> || std::is_same_v<V, TokenIdPair>) {
                return fmt::format("{}({})", name, v.debug());
            } else if constexpr (std::is_same_v<V, types::TokenSymbolPair>) {
                return fmt::format("{}({})", name, record::debug_quote(v.str()));
            } else {
                return fmt::format("{}({})", name, record::debug_quote(std::string_view(v.view())));
            }
        },
        value_);
}

Value ConfigFieldParameterValue::to_value(Form form) const {
    // None is written as the bare string "None". Every other value becomes a one-key map of
    // variant name to payload, e.g. {"String": "abc"}. Only TokenIdPair's payload depends on form.
    if (is_none()) return Value::string("None");
    Value payload = std::visit(
        [&](const auto& v) -> Value {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, WhitelistIndex>) {
                return fields::to_value(v);
            } else if constexpr (std::is_same_v<V, TokenIdPair>) {
                return fields::to_value(v, form);
            } else if constexpr (std::is_same_v<V, ConfigFieldNone>) {
                return Value::null();
            } else if constexpr (std::is_same_v<V, types::TokenSymbolPair>) {
                return Value::string(v.str());
            } else {
                return Value::string(std::string(std::string_view(v.view())));
            }
        },
        value_);
    Value out = Value::map();
    out.insert(std::string(kValueNames[value_.index()]), std::move(payload));
    return out;
}

ConfigFieldParameterValue ConfigFieldParameterValue::from_value(const Value& node) {
    // Case numbers below follow kValueNames. Text-bearing variants pass through refuse_quote
    // before decoding.
    record::Variant v = record::read_variant(node, "enum ConfigFieldParameterValue", kValueNames);
    auto text = [&](const Value& c) -> std::string {
        std::string s = record::read_string(c, "a string");
        refuse_quote(s, c);
        return s;
    };
    switch (v.index) {
        case 0: {
            const Value& c = v.content_for("newtype variant");
            // Called only for its quote check; decode then reads the same node again.
            text(c);
            return ConfigFieldParameterValue(record::decode<types::TokenSymbol>(c));
        }
        case 1: return ConfigFieldParameterValue(v.newtype<WhitelistIndex>());
        case 2: {
            const Value& c = v.content_for("newtype variant");
            text(c);
            return ConfigFieldParameterValue(record::decode<types::TokenSymbolPair>(c));
        }
        case 3: return ConfigFieldParameterValue(v.newtype<TokenIdPair>());
        case 4: return ConfigFieldParameterValue(v.newtype<types::Identifier>());
        case 5: {
            const Value& c = v.content_for("newtype variant");
            text(c);
            return ConfigFieldParameterValue(record::decode<types::IdentifierOrAddr>(c));
        }
        case 6: {
            const Value& c = v.content_for("newtype variant");
            // An address is checked with is_address_text, and a failure is reported at the content
            // node.
            auto a = types::is_address_text(record::read_string(c, "a string"));
            if (!a) throw std::move(ReadError::custom(a.error().message()).at(c));
            return ConfigFieldParameterValue(*std::move(a));
        }
        case 7: return ConfigFieldParameterValue(SharedText(text(v.content_for("newtype variant"))));
        // Index 8 (None) goes through the unit check, then gives the empty value.
        default: v.unit(); return ConfigFieldParameterValue();
    }
}

// ---- options and components ----

Value ConfigFieldParserOption::to_value() const {
    // Written as a map with the type's text, the name and the positional flag.
    Value out = Value::map();
    out.insert("type", Value::string(std::string(parameter_type_text(type))));
    out.insert("name", Value::string(name.str()));
    out.insert("positional", Value::boolean(positional));
    return out;
}

ConfigFieldParserOption ConfigFieldParserOption::from_value(const Value& node) {
    ConfigFieldParserOption o;
    // All three keys are required; type is read through read_parameter_type, so it must be one of
    // kTypeTexts.
    RecordReader(node, "struct ConfigFieldParserOption")
        .field("type", [&](const Value& v) { o.type = read_parameter_type(v); }, RecordReader::Presence::Required)
        .required("name", o.name)
        .required("positional", o.positional)
        .read();
    return o;
}

Value ConfigFieldComponent::to_value() const {
    Value out = Value::map();
    // TokenWhitelist is the only variant, written as {"TokenWhitelist": whitelist}.
    out.insert("TokenWhitelist", fields::to_value(whitelist));
    return out;
}

ConfigFieldComponent ConfigFieldComponent::from_value(const Value& node) {
    record::Variant v = record::read_variant(node, "enum ConfigFieldComponent", {"TokenWhitelist"});
    return ConfigFieldComponent{v.newtype<Whitelist>()};
}

// ---- the field ----

void ConfigField::hash_into(SipHasher13& h) const {
    // The metric index, then the option count, then each option's hash in order.
    h.write_u64(index_);
    h.write_u64(options_.size());
    for (const auto& o : options_) o.hash_into(h);
}

std::string ConfigField::debug() const {
    std::string out = fmt::format("ConfigField {{ index: {}, options: [", index_);
    for (std::size_t i = 0; i < options_.size(); ++i) out += (i ? ", " : "") + options_[i].debug();
    return out + "] }";
}

Value ConfigField::to_value(Form form) const {
    Value options = Value::sequence();
    for (const auto& o : options_) options.push(o.to_value(form));
    // The Compact form is the pair [index, options]; the other form is a map. Options are written
    // in the same form as the field.
    if (form == Form::Compact) return Value::sequence({Value::integer(index_), std::move(options)});
    Value out = Value::map();
    out.insert("index", Value::integer(index_));
    out.insert("options", std::move(options));
    return out;
}

ConfigField ConfigField::from_value(const Value& node) {
    std::uint64_t index = 0;
    std::vector<ConfigFieldParameterValue> options;
    // Both index and options are required.
    RecordReader(node, "struct ConfigField").required("index", index).required("options", options).read();
    return ConfigField(index, std::move(options));
}

// ---- the parser ----

std::expected<DynField, FieldError> ConfigFieldParser::parse(std::string_view symbol,
                                                             const cid::ComposedIdentifier& id) const {
    // Linear search with the first match winning. The position found is the index stored in the
    // field, so reordering fields_ would change what stored fields mean.
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index].first.view() != symbol) ++index;
    if (index == fields_.size()) return std::unexpected(FieldError::message_only(fmt::format("Invalid field {}", symbol)));
    const auto& declared = fields_[index].second;

    // Names compare byte by byte; a later value of a name replaces an earlier one.
    std::map<std::string_view, std::string_view> named;
    // Names compare as bytes, and a repeated name keeps its last value.
    for (const cid::NamedOption& n : id.named_options) named[n.name] = n.value;
    const auto& positional = id.positional_values;
    std::vector<bool> used(positional.size(), false);

    std::vector<ConfigFieldParameterValue> values;
    values.reserve(declared.size());
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const ConfigFieldParserOption& option = declared[i];
        std::optional<std::string_view> value;
        auto by_name = named.find(option.name.view());
        // A positional option takes the positional value at its own declared position, if one was
        // given; otherwise it falls back to a named value. Giving both for the same option is a
        // duplicate error.
        if (option.positional && i < positional.size()) {
            used[i] = true;
            value = positional[i];
            if (by_name != named.end()) {
                return std::unexpected(FieldError(ParameterError::duplicate(
                    option.name.text(), SharedText(by_name->second), SharedText(positional[i]), i)));
            }
        } else if (by_name != named.end()) {
            value = by_name->second;
            // Removed once used, so any names left after the loop are exactly the unknown ones.
            named.erase(by_name);
        }
        // A required option with neither a positional nor a named value fails with its position i.
        if (!value && parameter_type_required(option.type)) {
            return std::unexpected(FieldError(ParameterError::missing_named_pos(option.name.text(), i)));
        }
        // An optional option with no value becomes None here.
        auto converted = ConfigFieldParameterValue::parse_value(option.type, value, whitelist());
        if (!converted) return std::unexpected(std::move(converted.error()));
        values.push_back(*std::move(converted));
    }
    if (!named.empty()) {
        // Only the first leftover name in byte order is reported.
        const auto& [name, value] = *named.begin();
        return std::unexpected(FieldError(ParameterError::unknown_named(SharedText(name), SharedText(value))));
    }
    // A positional value is unused when its position has no positional option. For example, two
    // values given against options where only option 0 is positional make position 1 fail as
    // unknown.
    for (std::size_t k = 0; k < positional.size(); ++k) {
        if (!used[k]) return std::unexpected(FieldError(ParameterError::unknown_positional(k, SharedText(positional[k]))));
    }
    // The values are in declared option order, matching what fmt_field expects.
    return DynField::make(ConfigField(index, std::move(values)));
}

std::expected<void, FieldError> ConfigFieldParser::fmt_field(std::string& out, const DynField& field) const {
    const ConfigField* f = field.as<ConfigField>();
    // Reached when the field was made by a parser of another kind.
    if (!f) return std::unexpected(FieldError::message_only(std::string(kConfigParserSwapped)));
    // Stored fields may name a metric this parser does not have.
    if (f->index() >= fields_.size()) {
        return std::unexpected(FieldError::message_only(
            fmt::format("Field index {} is not among the {} metrics of this parser", f->index(), fields_.size())));
    }
    const Entry& entry = fields_[static_cast<std::size_t>(f->index())];
    std::string text(entry.first.view());
    // Prints only as many options as both the declaration and the stored field have, so a count
    // mismatch cannot index past either.
    const std::size_t n = std::min(entry.second.size(), f->options().size());
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        auto value = f->options()[k].text(whitelist());
        if (!value) return std::unexpected(std::move(value.error()));
        // Options without text are skipped rather than printed empty.
        if (!*value) continue;
        // The first printed option opens ":{" and later ones are separated by ",". For metric m
        // with option a set to x, the result is m:{a="x"}; with no printed option, it is just m.
        text += any ? "," : ":{";
        any = true;
        text += entry.second[k].name.view();
        text += "=\"";
        text += **value;
        text += '"';
    }
    if (any) text += '}';
    // The text is built apart and appended only on success, so out is left untouched when an
    // option fails.
    out += text;
    return {};
}

std::string ConfigFieldParser::debug() const {
    std::string out = "ConfigFieldParser { components: [";
    for (std::size_t i = 0; i < components_.size(); ++i) {
        out += (i ? ", " : "") + fmt::format("TokenWhitelist({})", components_[i].whitelist.debug());
    }
    out += "], fields: [";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        out += (i ? ", " : "") + fmt::format("({}, [", fields_[i].first.debug());
        for (std::size_t k = 0; k < fields_[i].second.size(); ++k) {
            const auto& o = fields_[i].second[k];
            out += (k ? ", " : "") + fmt::format("ConfigFieldParserOption {{ type: {}, name: {}, positional: {} }}",
                                                 kTypeNames[static_cast<std::size_t>(o.type)], o.name.debug(), o.positional);
        }
        out += "])";
    }
    return out + "] }";
}

Value ConfigFieldParser::to_value() const {
    Value components = Value::sequence();
    for (const auto& c : components_) components.push(c.to_value());
    Value out = Value::map();
    out.insert("components", std::move(components));
    // The fields key is left out when there are no fields; from_value defaults it to empty, so
    // both forms read back the same.
    if (!fields_.empty()) {
        Value fields = Value::sequence();
        for (const auto& [symbol, options] : fields_) {
            Value opts = Value::sequence();
            for (const auto& o : options) opts.push(o.to_value());
            fields.push(Value::sequence({Value::string(symbol.str()), std::move(opts)}));
        }
        out.insert("fields", std::move(fields));
    }
    return out;
}

ConfigFieldParser ConfigFieldParser::from_value(const Value& node) {
    std::vector<ConfigFieldComponent> components;
    std::vector<std::pair<types::Identifier, std::vector<ConfigFieldParserOption>>> fields;
    // components is required; fields may be absent.
    RecordReader(node, "struct ConfigFieldParser")
        .required("components", components)
        .defaulted("fields", fields)
        .read();
    return ConfigFieldParser(std::move(components), std::move(fields));
}

}  // namespace kelvara::fields
