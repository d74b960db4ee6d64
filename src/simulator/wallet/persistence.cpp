/*
 * Converts wallets, Uniswap V3 LP tokens, token metadata, unscaled amounts and big unsigned
 * integers to and from the record library's Value tree, and through it to MessagePack and JSON.
 * Writers build each record with RecordWriter, in map form (named members) or array form (members
 * by position), so member order in a writer must match the field order of its reader. Readers
 * register one callback per field with StructReader, which accepts a map, an array of members in
 * order, or a binary value read as an array of bytes, and which throws ReadError on bad input. The
 * entry points at the end parse bytes or text and return either the value or the ReadError.
 */
#include "simulator/wallet/persistence.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "record/number_text.hpp"
#include "record/utf8.hpp"
#include "record/read.hpp"
#include "simulator/wallet/wallet_parts.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::sim {

using record::Kind;
using record::MapEntry;
using record::ReadError;
using record::Unexpected;
using record::Value;

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

Value text(std::string_view s) { return Value::string(std::string(s)); }

// A record in either form: members in declaration order.
class RecordWriter {
public:
    // The form is fixed here: Map keeps member names as keys, Array drops them so only the order
    // of member() calls carries meaning.
    explicit RecordWriter(RecordForm form)
        : form_(form), value_(form == RecordForm::Map ? Value::map() : Value::sequence()) {}
    // In array form the name is ignored and the call order becomes the element position; returns
    // the writer so calls can be chained.
    RecordWriter& member(std::string_view name, Value v) {
        if (form_ == RecordForm::Map) {
            value_.insert(std::string(name), std::move(v));
        } else {
            value_.push(std::move(v));
        }
        return *this;
    }
    // Moves the built value out; the writer holds an emptied value afterwards and is not reused
    // here.
    Value take() { return std::move(value_); }

private:
    RecordForm form_;
    Value value_;
};

// ---------------------------------------------------------------------------------------------
// Reading

[[noreturn]] void fail_at(ReadError e, const Value& node) { throw std::move(e.at(node)); }

// A text: a string, or a binary value holding UTF-8.
std::string read_text_value(const Value& node) {
    // A binary value counts as text only when its bytes are valid UTF-8; otherwise the error names
    // "a string" and points at the node.
    if (node.kind() == Kind::Bytes) {
        const auto& b = node.as_bytes();
        std::string s(b.begin(), b.end());
        if (!record::is_utf8(s)) fail_at(ReadError::invalid_value(Unexpected::bytes(), "a string"), node);
        return s;
    }
    // Every other kind goes to record::read_string, which produces its own errors.
    return record::read_string(node);
}

// A record read from a map (via RecordReader), an array of its members in order, or a binary
// value taken as an array of byte values. Arrays that are too long fail with the JSON reader's
// trailing-characters error in JSON texts and with "array had incorrect length, expected {n}"
// elsewhere (MessagePack).
class StructReader {
public:
    // Only a pointer to the node is kept, so the node must outlive read(); `expecting` names the
    // record in length and type errors.
    StructReader(const Value& node, std::string expecting) : node_(&node), expecting_(std::move(expecting)) {}

    // Decodes the member with record::decode<T> into the optional; read() requires every
    // registered field, so after it returns the optional is engaged.
    template <class T>
    StructReader& field(std::string_view name, std::optional<T>& out) {
        return field(name, [&out](const Value& v) { out.emplace(record::decode<T>(v)); });
    }
    // Names and callbacks are kept in parallel vectors; registration order is the element order
    // read_seq expects in array form.
    StructReader& field(std::string_view name, std::function<void(const Value&)> read) {
        names_.push_back(name);
        reads_.push_back(std::move(read));
        return *this;
    }

    // Dispatches on the node's shape; no callback runs until read() is called.
    void read() {
        const Value& node = *node_;
        // Each byte becomes one integer element, so bytes 0x01 0x02 read like the array [1, 2];
        // the span and source are copied so errors still point at the original bytes and read_seq
        // picks the right length error.
        if (node.kind() == Kind::Bytes) {
            Value::Seq items;
            for (std::uint8_t b : node.as_bytes()) items.push_back(Value::integer(b));
            Value seq = Value::sequence(std::move(items));
            seq.set_span(node.begin(), node.end());
            seq.set_source(node.source());
            read_seq(seq);
        } else if (node.is_seq()) {
            read_seq(node);
        } else {
            // Map form: every registered field is required, and RecordReader matches them by name,
            // so member order in the map does not matter.
            record::RecordReader reader(node, expecting_);
            for (std::size_t i = 0; i < names_.size(); ++i) {
                reader.field(names_[i], reads_[i], record::RecordReader::Presence::Required);
            }
            reader.read();
        }
    }

private:
    // Callbacks run element by element, so when the array is short the earlier fields have already
    // been stored before the invalid_length error is thrown at the end of the array.
    void read_seq(const Value& seq) {
        const auto& items = seq.items();
        const std::size_t count = names_.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= items.size()) {
                ReadError e = ReadError::invalid_length(items.size(), record::with_elements(expecting_, count));
                throw std::move(e.at_end_of(seq));
            }
            reads_[i](items[i]);
        }
        // Extra elements are checked only after all fields are read, so a bad field is reported
        // before a length error; with 10 elements for 9 fields, MessagePack input fails with
        // "array had incorrect length, expected 9".
        if (items.size() > count) {
            if (seq.source() == record::Source::Json) throw record::too_many_elements(seq, count);
            throw ReadError(fmt::format("array had incorrect length, expected {}", count),
                            ReadError::Category::InvalidLength);
        }
    }

    const Value* node_;
    std::string expecting_;
    std::vector<std::string_view> names_;
    std::vector<std::function<void(const Value&)>> reads_;
};

// Turns the null written for a non-finite double into NaN, so an infinity that was written comes
// back as NaN.
double read_fee_growth(const Value& node) {
    // The writer gives null for a non-finite double (JSON has no such number).
    if (node.is_null()) return std::numeric_limits<double>::quiet_NaN();
    // Any other value must be a number that record::read_f64 accepts.
    return record::read_f64(node);
}

// The writer uses the two-element sequence [token_id, pool_name] as the map key; MessagePack keeps
// that sequence, while JSON keys can only be text.
TokenIdKey read_token_id_key(const Value& key) {
    // Decodes a pair of two strings into the key's id and pool name.
    auto pair_from = [](const Value& v) {
        auto [id, pool] = record::decode<std::pair<std::string, std::string>>(v);
        return TokenIdKey{SharedText(id), SharedText(pool)};
    };
    if (key.is_seq()) return pair_from(key);
    if (key.is_string()) {
        // The JSON form names the member by the compact JSON text of the pair.
        auto parsed = record::parse_json(key.as_string());
        if (parsed) {
            parsed->detach();
            // A decoding error is swallowed so that a string key that is JSON but not a pair, and
            // one that is not JSON at all, fail with the same invalid_value error.
            try {
                return pair_from(*parsed);
            } catch (const ReadError&) {
                // reported below as a whole
            }
        }
        fail_at(ReadError::invalid_value(Unexpected::of(key), "a token id and pool name pair"), key);
    }
    // Keys that are neither a sequence nor a string fail as a wrong type rather than a wrong
    // value.
    fail_at(ReadError::invalid_type(Unexpected::of(key), "a token id and pool name pair"), key);
}

// Variant index 0 is Scaled and 1 is Unscaled; integer tags index into this array.
constexpr std::array<std::string_view, 2> kAmountVariants{"Scaled", "Unscaled"};
constexpr std::string_view kAmountEnum = "internally tagged enum SerializedDecimal";

// Accepts the variant name as a string or UTF-8 bytes, or its index as an unsigned integer: 1
// gives Unscaled, 2 fails with "variant index 0 <= i < 2"; any other kind fails as a wrong type.
std::size_t read_amount_tag(const Value& tag) {
    switch (tag.kind()) {
        case Kind::String: return record::variant_index(tag.as_string(), kAmountVariants, tag);
        case Kind::Bytes: return record::variant_index(read_text_value(tag), kAmountVariants, tag);
        case Kind::U64:
            if (tag.as_u64() >= kAmountVariants.size()) {
                fail_at(ReadError::invalid_value(Unexpected::integer(tag.as_u64()), "variant index 0 <= i < 2"), tag);
            }
            return static_cast<std::size_t>(tag.as_u64());
        default: fail_at(ReadError::invalid_type(Unexpected::of(tag), "variant identifier"), tag);
    }
}

// Matches exactly the four bytes "type", whether the key is a string or a binary value; binary
// keys are not checked for UTF-8 here.
bool is_type_key(const Value& key) {
    if (key.is_string()) return key.as_string() == "type";
    if (key.kind() == Kind::Bytes) {
        const auto& b = key.as_bytes();
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == "type";
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers


Value to_value(const UnscaledAmount& amount, RecordForm form) {
    // The tag comes first, so array form gives ["Unscaled", "<decimal text>"], which from_value
    // reads with the tag as the first element.
    return RecordWriter(form).member("type", text(Unscaled::name)).member("value", text(amount.inner().to_string())).take();
}

// Member order name, symbol, decimals matches the field order of the TokenMetadata reader, which
// array form relies on.
Value to_value(const TokenMetadata& metadata, RecordForm form) {
    return RecordWriter(form)
        .member("name", text(metadata.name.view()))
        .member("symbol", text(metadata.symbol.view()))
        .member("decimals", Value::integer(metadata.decimals))
        .take();
}

// The three big integers go through wide_int::to_value as digit sequences; member order matches
// both the struct's declaration and the LPTokenUniv3 reader.
Value to_value(const LPTokenUniv3& token, RecordForm form) {
    return RecordWriter(form)
        .member("token_id", text(token.token_id.view()))
        .member("tick_lower", Value::integer(token.tick_lower))
        .member("tick_upper", Value::integer(token.tick_upper))
        .member("liquidity", to_value(token.liquidity))
        .member("pool_name", text(token.pool_name.view()))
        .member("fee_growth_inside_0_last_x128", Value::floating(token.fee_growth_inside_0_last_x128))
        .member("fee_growth_inside_1_last_x128", Value::floating(token.fee_growth_inside_1_last_x128))
        .member("tokens_owed_0", to_value(token.tokens_owed_0))
        .member("tokens_owed_1", to_value(token.tokens_owed_1))
        .take();
}

// Only the outer record follows `form`; the inner collections are always maps or sequences, and
// the nested amounts, metadata and tokens are written in the same form as the wallet.
Value to_value(const Wallet& wallet, RecordForm form) {
    Value holdings = Value::map();
    // Holdings and metadata are walked through entries_in_key_order rather than in container
    // order.
    for (const auto* e : entries_in_key_order(wallet.holdings)) holdings.insert(e->first.str(), to_value(e->second, form));
    Value metadata = Value::map();
    for (const auto* e : entries_in_key_order(wallet.tokens_metadata)) metadata.insert(e->first.str(), to_value(e->second, form));
    Value tokens = Value::sequence();
    for (const LPTokenUniv3& token : wallet.erc721_tokens) tokens.push(to_value(token, form));
    Value mapping = Value::map();
    // Each key becomes a sequence [token_id, pool_name] used as a map key; read_token_id_key reads
    // it back from a sequence or from its JSON text.
    for (const auto& [key, ids] : wallet.mapping_token_ids) {
        Value pair = Value::sequence({text(key.token_id.view()), text(key.pool_name.view())});
        Value list = Value::sequence();
        for (const SharedText& id : ids) list.push(text(id.view()));
        mapping.insert(std::move(pair), std::move(list));
    }
    Value store = Value::map();
    // Each byte of a stored entry is written as one integer element.
    for (const auto& [name, bytes] : wallet.user_metadata_store) {
        Value list = Value::sequence();
        for (std::uint8_t b : bytes) list.push(Value::integer(b));
        store.insert(name.str(), std::move(list));
    }
    // Member order must match the field order in from_value(Wallet) for array form to read back.
    return RecordWriter(form)
        .member("holdings", std::move(holdings))
        .member("tokens_metadata", std::move(metadata))
        .member("erc721_tokens", std::move(tokens))
        .member("actor_name", text(wallet.actor_name.view()))
        .member("mapping_token_ids", std::move(mapping))
        .member("user_metadata_store", std::move(store))
        .take();
}

// ---------------------------------------------------------------------------------------------
// Readers

bool read_decimal_value(const record::Reading& r, const Value& node, decimal::Decimal& out) {
    using decimal::Decimal;
    // Returns true after storing the decimal in `out`; on failure returns what r.fail returns, and
    // the error is built inside a lambda handed to r.fail.
    const std::string_view expected = Decimal::kExpectedText;
    // Assigns `out` only when a decimal was produced; `out` is left untouched otherwise.
    auto take = [&](const std::optional<Decimal>& d) {
        if (d) {
            out = *d;
            return true;
        }
        return r.fail([&] { return std::move(ReadError::invalid_value(Unexpected::of(node), expected).at(node)); });
    };
    // Turns a parser result that is tested for truth and dereferenced into an optional<Decimal>.
    auto taken = [](auto&& parsed) { return parsed ? std::optional<Decimal>(*parsed) : std::nullopt; };
    // Strings are parsed as decimal text; 64-bit integers are converted directly, while 128-bit
    // integers pass through `taken`.
    switch (node.kind()) {
        case Kind::String: return take(taken(Decimal::from_text(node.as_string())));
        case Kind::U64: return take(Decimal::from_u64(node.as_u64()));
        case Kind::I64: return take(Decimal::from_i64(node.as_i64()));
        case Kind::U128: return take(taken(Decimal::from_u128(node.as_u128())));
        case Kind::I128: return take(taken(Decimal::from_i128(node.as_i128())));
        // A JSON number whose raw text has no '.', 'e' or 'E' is parsed digit by digit, so
        // "123456789012345678901234" is taken exactly instead of through a double.
        case Kind::Float: {
            // A JSON integer too wide for 64 bits is kept as text: take it exactly.
            const std::string_view raw = node.raw_text();
            if (node.source() == record::Source::Json && !raw.empty() &&
                raw.find_first_of(".eE") == std::string_view::npos) {
                return take(taken(Decimal::parse_plain(raw)));
            }
            return take(Decimal::from_f64_or_nan(node.as_double()));
        }
        // Booleans, nulls, maps, sequences and any other kind fail as a wrong type.
        default:
            return r.fail([&] { return std::move(ReadError::invalid_type(Unexpected::of(node), expected).at(node)); });
    }
}

// Gives an error only for a number the decimal type cannot hold; values that read fine and values
// that are not numbers give none, leaving their errors to the decimal reader.
std::optional<ReadError> decimal_out_of_range(const Value& node) {
    using decimal::Decimal;
    bool negative = false;
    switch (node.kind()) {
        case Kind::Float: {
            // A JSON integer too wide for 64 bits is judged by its digits, as YAML holds it.
            if (auto exact = record::json_wide_integer(node)) return decimal_out_of_range(*exact);
            const double x = node.as_double();
            // Non-finite doubles and doubles that convert to a decimal number give no error here.
            if (!std::isfinite(x) || Decimal::from_f64_or_nan(x).is_number()) return std::nullopt;
            negative = x < 0;
            break;
        }
        // A 128-bit unsigned value that converts gives no error; one that does not is always
        // reported as too large.
        case Kind::U128:
            if (Decimal::from_u128(node.as_u128())) return std::nullopt;
            break;
        case Kind::I128:
            if (Decimal::from_i128(node.as_i128())) return std::nullopt;
            negative = node.as_i128() < 0;
            break;
        // sign_beyond_range gives a sign only for text that is a number beyond range, so "1e40"
        // gives a positive sign while "abc" or a text that reads fine gives none.
        case Kind::String: {
            // A text the decimal reading refuses that is a number all the same ("1e40").
            const auto sign = Decimal::sign_beyond_range(node.as_string());
            if (!sign || Decimal::from_text(node.as_string())) return std::nullopt;
            negative = *sign;
            break;
        }
        default: return std::nullopt;
    }
    // The message quotes the number as it was written in the source; only when no raw text is kept
    // is the value itself formatted.
    std::string written(node.raw_text());
    if (written.empty()) {
        switch (node.kind()) {
            case Kind::Float: written = record::format_display_float(node.as_double()); break;
            case Kind::U128: written = record::to_decimal(node.as_u128()); break;
            case Kind::I128: written = record::to_decimal(node.as_i128()); break;
            default: written = node.as_string(); break;
        }
    }
    // The bound is the largest decimal at scale 0; the negative message puts a minus sign before
    // that same text, e.g. "1e40 is too large: the largest amount is …".
    const std::string largest = Decimal::max_with_scale(0).to_string();
    return negative ? ReadError::custom(fmt::format("{} is too small: the smallest amount is -{}", written, largest))
                    : ReadError::custom(fmt::format("{} is too large: the largest amount is {}", written, largest));
}

// Runs the Reading form with Reading::loud and returns the decimal it stored; the bool result is
// not looked at.
decimal::Decimal read_decimal_value(const Value& node) {
    decimal::Decimal out;
    read_decimal_value(record::Reading::loud(), node, out);
    return out;
}


// Accepts a map with a "type" member in any position, or an array whose first element is the tag;
// the remaining members are read as a single-field record holding "value".
UnscaledAmount from_value(const Value& node, record::Tag<UnscaledAmount>) {
    std::size_t variant = 0;
    Value rest;
    if (node.is_map()) {
        // `type` may come after `value`: the other members are held until the tag is known.
        const Value* tag = nullptr;
        rest = Value::map();
        // A second "type" key fails as a duplicate at that key, and a map with no "type" fails at
        // its end.
        for (const MapEntry& entry : node.entries()) {
            if (is_type_key(entry.key)) {
                if (tag) throw std::move(ReadError::duplicate_field("type").at_end_of(entry.key));
                tag = &entry.value;
            } else {
                // Non-tag members are copied in their original order, so "value" is still found by
                // name.
                rest.entries().push_back(entry);
            }
        }
        if (!tag) throw std::move(ReadError::missing_field("type").at_end_of(node));
        variant = read_amount_tag(*tag);
    } else if (node.is_seq()) {
        const auto& items = node.items();
        // An empty array has no tag and fails with length 0.
        if (items.empty()) {
            throw std::move(ReadError::invalid_length(0, kAmountEnum).at_end_of(node));
        }
        variant = read_amount_tag(items.front());
        // The rest is the array without its tag, so ["Unscaled", "12.5"] leaves ["12.5"].
        rest = Value::sequence(Value::Seq(items.begin() + 1, items.end()));
    } else {
        fail_at(ReadError::invalid_type(Unexpected::of(node), kAmountEnum), node);
    }
    // Span and source are copied from the original node so errors point into it and read_seq
    // reports the JSON or MessagePack form of the length error.
    rest.set_span(node.begin(), node.end());
    rest.set_source(node.source());

    std::optional<decimal::Decimal> value;
    StructReader(rest, fmt::format("struct variant SerializedDecimal::{}", kAmountVariants[variant]))
        .field("value", [&value](const Value& v) { value = read_decimal_value(v); })
        .read();
    // The Scaled tag is rejected only after its value has been read, so a malformed value is
    // reported before "expected Unscaled, found Scaled".
    if (variant == 0) {
        throw std::move(ReadError::custom("expected Unscaled, found Scaled").at_end_of(node));
    }
    // `value` is engaged because read() succeeded.
    return UnscaledAmount(*value);
}

// The name is text that may arrive as UTF-8 bytes, the symbol is decoded as a TokenSymbol, and
// decimals must decode as an 8-bit unsigned integer.
TokenMetadata from_value(const Value& node, record::Tag<TokenMetadata>) {
    std::optional<std::string> name;
    std::optional<types::TokenSymbol> symbol;
    std::optional<std::uint8_t> decimals;
    StructReader(node, "struct TokenMetadata")
        .field("name", [&name](const Value& v) { name = read_text_value(v); })
        .field("symbol", symbol)
        .field("decimals", decimals)
        .read();
    // All three optionals are engaged, since read() requires every field.
    return TokenMetadata{SharedText(*name), *std::move(symbol), *decimals};
}

// Field order matches to_value(LPTokenUniv3), which the array form depends on; each callback
// writes straight into the token.
LPTokenUniv3 from_value(const Value& node, record::Tag<LPTokenUniv3>) {
    LPTokenUniv3 t;
    StructReader(node, "struct LPTokenUniv3")
        .field("token_id", [&t](const Value& v) { t.token_id = SharedText(read_text_value(v)); })
        .field("tick_lower", [&t](const Value& v) { t.tick_lower = record::decode<std::int32_t>(v); })
        .field("tick_upper", [&t](const Value& v) { t.tick_upper = record::decode<std::int32_t>(v); })
        .field("liquidity", [&t](const Value& v) { t.liquidity = record::decode<BigUint>(v); })
        .field("pool_name", [&t](const Value& v) { t.pool_name = SharedText(read_text_value(v)); })
        .field("fee_growth_inside_0_last_x128",
               [&t](const Value& v) { t.fee_growth_inside_0_last_x128 = read_fee_growth(v); })
        .field("fee_growth_inside_1_last_x128",
               [&t](const Value& v) { t.fee_growth_inside_1_last_x128 = read_fee_growth(v); })
        .field("tokens_owed_0", [&t](const Value& v) { t.tokens_owed_0 = record::decode<BigUint>(v); })
        .field("tokens_owed_1", [&t](const Value& v) { t.tokens_owed_1 = record::decode<BigUint>(v); })
        .read();
    return t;
}

// The fields are first gathered into locals, and the Wallet is built only after read() succeeds,
// because it is constructed from the actor name.
Wallet from_value(const Value& node, record::Tag<Wallet>) {
    Holdings holdings;
    TokensMetadata metadata;
    Erc721Tokens tokens;
    std::optional<types::Identifier> actor;
    MappingTokenIds mapping;
    UserMetadataStore store;
    StructReader(node, "struct Wallet")
        .field("holdings",
               [&holdings](const Value& v) {
                   for (const MapEntry& e : record::read_map(v)) {
                       auto token = record::decode<types::TokenSymbol>(e.key);
                       // insert_or_assign lets a later duplicate key replace an earlier one.
                       holdings.insert_or_assign(std::move(token), record::decode<UnscaledAmount>(e.value));
                   }
               })
        .field("tokens_metadata",
               [&metadata](const Value& v) {
                   for (const MapEntry& e : record::read_map(v)) {
                       auto token = record::decode<types::TokenSymbol>(e.key);
                       metadata.insert_or_assign(std::move(token), record::decode<TokenMetadata>(e.value));
                   }
               })
        .field("erc721_tokens",
               [&tokens](const Value& v) {
                   // Tokens are appended in array order, so their order survives a round trip.
                   for (const Value& item : record::read_seq(v)) tokens.push_back(record::decode<LPTokenUniv3>(item));
               })
        .field("actor_name", actor)
        .field("mapping_token_ids",
               [&mapping](const Value& v) {
                   for (const MapEntry& e : record::read_map(v)) {
                       // The key may be a sequence or the JSON text of the pair; the value must be
                       // an array of texts.
                       TokenIdKey key = read_token_id_key(e.key);
                       revertible::RevertibleVec<SharedText> ids;
                       for (const Value& id : record::read_seq(e.value)) ids.push_back(SharedText(read_text_value(id)));
                       mapping.insert_or_assign(std::move(key), std::move(ids));
                   }
               })
        .field("user_metadata_store",
               [&store](const Value& v) {
                   for (const MapEntry& e : record::read_map(v)) {
                       // Store names are text; each value is decoded as a byte vector and copied
                       // into a RevertibleVec.
                       SharedText name(read_text_value(e.key));
                       auto bytes = record::decode<std::vector<std::uint8_t>>(e.value);
                       store.insert_or_assign(std::move(name),
                                              revertible::RevertibleVec<std::uint8_t>(bytes.begin(), bytes.end()));
                   }
               })
        .read();
    // Construct from the actor name, then replace each collection with what was read.
    Wallet wallet(*std::move(actor));
    wallet.holdings = std::move(holdings);
    wallet.tokens_metadata = std::move(metadata);
    wallet.erc721_tokens = std::move(tokens);
    wallet.mapping_token_ids = std::move(mapping);
    wallet.user_metadata_store = std::move(store);
    return wallet;
}

// ---------------------------------------------------------------------------------------------
// Entry points

std::vector<std::uint8_t> Wallet::to_msgpack(RecordForm form) const { return record::to_msgpack(to_value(*this, form)); }

// A parse error is returned as it is; decoding errors come back through record::try_decode.
std::expected<Wallet, ReadError> Wallet::from_msgpack(std::span<const std::uint8_t> bytes) {
    auto tree = record::parse_msgpack(bytes);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return record::try_decode<Wallet>(*tree);
}

// JSON is always written in map form, so the text always carries member names.
void Wallet::write_json(std::string& out) const { out += record::to_json_string(to_value(*this, RecordForm::Map)); }

std::expected<Wallet, ReadError> Wallet::read_json(std::string_view text) { return record::read_json<Wallet>(text); }

// Array form: nine elements in declaration order.
std::vector<std::uint8_t> LPTokenUniv3::to_msgpack() const {
    return record::to_msgpack(to_value(*this, RecordForm::Array));
}

// Reading goes through StructReader, so the bytes may hold the array form or the map form.
std::expected<LPTokenUniv3, ReadError> LPTokenUniv3::read_msgpack(std::span<const std::uint8_t> bytes) {
    auto tree = record::parse_msgpack(bytes);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return record::try_decode<LPTokenUniv3>(*tree);
}

// Written in array form: name, symbol, decimals.
std::vector<std::uint8_t> PyTokenMetadata::to_msgpack() const {
    return record::to_msgpack(RecordWriter(RecordForm::Array)
                                  .member("name", text(name))
                                  .member("symbol", text(symbol))
                                  .member("decimals", Value::integer(decimals))
                                  .take());
}

// StructReader throws on bad input; the ReadError is caught here and returned as the unexpected
// value.
std::expected<PyTokenMetadata, ReadError> PyTokenMetadata::read_msgpack(std::span<const std::uint8_t> bytes) {
    auto tree = record::parse_msgpack(bytes);
    if (!tree) return std::unexpected(std::move(tree.error()));
    try {
        std::optional<std::string> name;
        std::optional<std::string> symbol;
        std::optional<std::uint8_t> decimals;
        StructReader(*tree, "struct PyTokenMetadata")
            .field("name", [&name](const Value& v) { name = read_text_value(v); })
            .field("symbol", [&symbol](const Value& v) { symbol = read_text_value(v); })
            .field("decimals", decimals)
            .read();
        // Every optional is engaged once read() has returned.
        return PyTokenMetadata{*std::move(name), *std::move(symbol), *decimals};
    } catch (ReadError& e) {
        return std::unexpected(std::move(e));
    }
}

}  // namespace kelvara::sim

namespace kelvara::wide_int {

using record::Value;

// Written as a sequence of the 32-bit digits in the order digits() gives them; from_value reads
// that same order back.
Value to_value(const BigUint& value) {
    Value out = Value::sequence();
    for (std::uint32_t d : value.digits()) out.push(Value::integer(d));
    return out;
}

// Decodes a sequence of 32-bit unsigned integers and rebuilds the number with
// BigUint::from_digits.
BigUint from_value(const Value& node, record::Tag<BigUint>) {
    return BigUint::from_digits(record::decode<std::vector<std::uint32_t>>(node));
}

}  // namespace kelvara::wide_int
