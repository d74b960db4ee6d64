/*
 * Checks record values against draft-07 style schemas and reports every failure.
 * `CompiledSchema::compile` copies the schema, checks the form of each keyword the validator
 * reads, compiles every regular expression into a table keyed by the address of its node inside
 * the copy, and refuses reference cycles that never move into the value. `validate` then walks
 * schema and value together from the root. It builds a JSON pointer to the current value in one
 * shared string and records errors and unresolved references in a `ValidationState`. A `Walk`
 * counter and a depth limit bound the work. `json_equal` compares numbers by value and objects by
 * their resolved members, for `enum`, `const` and `uniqueItems`.
 */
#include "json_schema/validator.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "record/read_error.hpp"

namespace kelvara::json_schema {

using record::Kind;
using record::Value;

namespace {

// Wide enough to hold every U64 and I64 value exactly, so integers of mixed kinds compare without
// loss; `__extension__` keeps pedantic builds quiet about the non-standard type.
__extension__ using I128 = __int128;

// Per-kind text: `name` appears in the debug form, and `detail` tells whether errors of this kind
// carry a detail text. The error helpers drop the detail of any other kind, and the debug form
// prints a detail line only for these kinds.
struct KindInfo {
    std::string_view name, code, title;
    bool detail;
};

// Indexed by the numeric value of `ErrorKind` (see `info`), so row i must describe the enumerator
// whose value is i, and a new kind needs its row at the matching place.
constexpr KindInfo kKinds[] = {
    {"Required", "required", "This property is required", false},
    {"WrongType", "wrong_type", "Type of the value is wrong", true},
    {"Properties", "properties", "Property conditions are not met", true},
    {"Format", "format", "Format is wrong", true},
    {"Items", "items", "Items condition is not met", true},
    {"Unevaluated", "unevaluated", "Unevaluated condition is not met", true},
    {"Enum", "enum", "Enum conditions are not met", false},
    {"Const", "const", "Const condition is not met", false},
    {"Not", "not", "Not condition is not met", false},
    {"AnyOf", "any_of", "AnyOf conditions are not met", false},
    {"OneOf", "one_of", "OneOf conditions are not met", false},
    {"Maximum", "maximum", "Maximum condition is not met", false},
    {"Minimum", "minimum", "Minimum condition is not met", false},
    {"MultipleOf", "multiple_of", "Wrong number of the value", false},
    {"MaxLength", "max_length", "MaxLength condition is not met", false},
    {"MinLength", "min_length", "MinLength condition is not met", false},
    {"Pattern", "pattern", "Pattern condition is not met", false},
    {"MaxItems", "max_items", "MaxItems condition is not met", false},
    {"MinItems", "min_items", "MinItems condition is not met", false},
    {"UniqueItems", "unique_items", "UniqueItems condition is not met", false},
    {"MaxProperties", "max_properties", "MaxProperties condition is not met", false},
    {"MinProperties", "min_properties", "MinProperties condition is not met", false},
    {"Contains", "contains", "Contains condition is not met", false},
    {"ContainsMinMax", "min_contains/max_contains", "Contains minimum/maximum is not met", false},
    {"DivergentDefaults", "default", "Application of defaults did not converge", false},
};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// ---- numbers ---------------------------------------------------------------------------------

bool is_int_kind(const Value& v) { return v.is_integer(); }

// The U64, I64 and I128 kinds convert exactly. A U128 above the I128 maximum is clamped, so 2^127
// becomes 2^127 - 1. Any other kind gives 0, so callers pass integers only: `compare_numbers` and
// `multiple_of` check first, and `as_ld` handles Float and U128 itself.
I128 as_i128(const Value& v) {
    switch (v.kind()) {
        case Kind::U64: return static_cast<I128>(v.as_u64());
        case Kind::I64: return v.as_i64();
        case Kind::U128: {
            const record::U128 u = v.as_u128();
            // All ones shifted right by one: 2^127 - 1, the largest I128.
            const record::U128 max = static_cast<record::U128>(-1) >> 1;
            return static_cast<I128>(u > max ? max : u);
        }
        case Kind::I128: return v.as_i128();
        default: return 0;
    }
}

// U128 converts straight to long double rather than through `as_i128`, so large unsigned values
// are not clamped. They may still round to the precision of long double on the platform.
long double as_ld(const Value& v) {
    if (v.kind() == Kind::Float) return v.as_double();
    if (v.kind() == Kind::U128) return static_cast<long double>(v.as_u128());
    return static_cast<long double>(as_i128(v));
}

// -1, 0, 1; both values are numbers.
int compare_numbers(const Value& a, const Value& b) {
    // Integers compare exactly as I128 unless one is U128, whose upper half I128 cannot hold; for
    // example, U64 max against I64 -1 gives 1. Floats and U128 values compare as long double.
    if (is_int_kind(a) && is_int_kind(b) && a.kind() != Kind::U128 && b.kind() != Kind::U128) {
        const I128 x = as_i128(a), y = as_i128(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const long double x = as_ld(a), y = as_ld(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A Float counts as integral only when finite and whole: 3.0 yes, 3.5 no, infinity no. Integer
// kinds always count.
bool is_integral(const Value& v) {
    if (is_int_kind(v)) return true;
    if (v.kind() != Kind::Float) return false;
    const double x = v.as_double();
    return std::isfinite(x) && std::floor(x) == x;
}

// On the integer path a zero divisor gives false and otherwise the remainder must be 0; for
// example 10 and 5, or -9 and 3, pass. On the float path 7.5 / 2.5 = 3.0 passes, while a zero
// divisor gives an infinite or NaN quotient and fails.
bool multiple_of(const Value& x, const Value& m) {
    if (is_int_kind(x) && is_int_kind(m) && x.kind() != Kind::U128 && m.kind() != Kind::U128) {
        const I128 d = as_i128(m);
        return d != 0 && as_i128(x) % d == 0;
    }
    // As floats: the quotient must be a whole number (an overflowing quotient is not).
    const double q = static_cast<double>(as_ld(x)) / static_cast<double>(as_ld(m));
    return std::isfinite(q) && std::floor(q) == q;
}

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx). For
// example, "é" is two bytes but one code point.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The type a value reports: a whole Float reports "integer", and Bytes report "array" like
// sequences.
std::string_view type_name(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::U64:
        case Kind::I64:
        case Kind::U128:
        case Kind::I128: return "integer";
        case Kind::Float: return is_integral(v) ? "integer" : "number";
        case Kind::String: return "string";
        case Kind::Seq:
        case Kind::Bytes: return "array";
        case Kind::Map: return "object";
    }
    return "null";
}

// "number" accepts any numeric kind, integers included, and "integer" also accepts whole floats,
// so 2.0 passes "integer". Any other name must equal the reported type name.
bool has_type(const Value& v, std::string_view type) {
    if (type == "number") return v.is_number();
    if (type == "integer") return is_integral(v);
    return type_name(v) == type;
}

// ---- JSON pointers ---------------------------------------------------------------------------

void append_token(std::string& path, std::string_view token) {
    // Appends one JSON pointer token, escaping "~" as "~0" and "/" as "~1". For example, the key
    // "a/b" appends "/a~1b".
    path.push_back('/');
    for (char c : token) {
        if (c == '~') {
            path += "~0";
        } else if (c == '/') {
            path += "~1";
        } else {
            path.push_back(c);
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes in a reference fragment. For example, "a%20b" becomes "a b". A "%" without
// two following hex digits, as at the end of "ab%4", makes the whole decode fail.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The value a "#..." reference points to inside `root`, or null.
const Value* resolve_pointer(const Value& root, std::string_view ref) {
    // Only same-document fragments resolve. Any other reference gives null, and validate then
    // records it as a missing reference.
    if (ref.empty() || ref.front() != '#') return nullptr;
    auto decoded = percent_decode(ref.substr(1));
    if (!decoded) return nullptr;
    std::string_view pointer = *decoded;
    // "#" alone names the whole schema.
    if (pointer.empty()) return &root;
    if (pointer.front() != '/') return nullptr;
    const Value* at = &root;
    std::size_t pos = 1;
    while (true) {
        // Each token runs to the next "/" or the end. "~0" and "~1" unescape to "~" and "/", and
        // any other "~" is kept as is.
        const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
        std::string token;
        for (std::size_t i = pos; i < end; ++i) {
            if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
                token.push_back(pointer[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(pointer[i]);
            }
        }
        // Map steps look the unescaped token up as a key. Sequence steps need 1 to 9 digits, which
        // keeps `stoul` in range; leading zeros are accepted, so "01" reaches item 1.
        if (at->is_map()) {
            at = at->find(token);
        } else if (at->is_seq()) {
            if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                token.size() > 9) {
                return nullptr;
            }
            const std::size_t index = std::stoul(token);
            at = index < at->items().size() ? &at->items()[index] : nullptr;
        } else {
            return nullptr;
        }
        // A failed step ends the walk with null. A trailing "/" leaves one more empty token, which
        // looks up the key "" in a map.
        if (!at || end == pointer.size()) return at;
        pos = end + 1;
    }
}

// ---- debug form ------------------------------------------------------------------------------

void write_error(std::string& out, const ValidationError& e, std::size_t indent);

// "{name}: [" then one item a line, each "{item}," indented under the member, then "],".
template <class Items, class WriteItem>
void write_list(std::string& out, const std::string& pad, std::string_view name, const Items& items,
                WriteItem&& write_item) {
    // Writes an empty list on one line as "name: [],"; otherwise one item per line, then the
    // closing bracket at member indent.
    out += pad + "    " + std::string(name) + ": [";
    if (!items.empty()) {
        out += "\n";
        for (const auto& item : items) {
            out += pad + "        ";
            write_item(item);
            out += ",\n";
        }
        out += pad + "    ";
    }
    out += "],\n";
}

// Nested errors are written 8 columns deeper than the state, so nested `anyOf` or `oneOf` states
// indent further at each level.
void write_state(std::string& out, const ValidationState& s, std::size_t indent) {
    const std::string pad(indent, ' ');
    out += "ValidationState {\n";
    write_list(out, pad, "errors", s.errors, [&](const ValidationError& e) { write_error(out, e, indent + 8); });
    write_list(out, pad, "missing", s.missing, [&](const auto& m) { out += record::debug_quote(m); });
    out += pad + "}";
}

// A detail line appears only for kinds flagged `detail`, and an absent detail prints as an empty
// quoted text. Sub-states are listed only for AnyOf and OneOf.
void write_error(std::string& out, const ValidationError& e, std::size_t indent) {
    const std::string pad(indent, ' ');
    out += std::string(info(e.kind).name) + " {\n";
    out += pad + "    path: " + record::debug_quote(e.path) + ",\n";
    if (info(e.kind).detail) out += pad + "    detail: " + record::debug_quote(e.detail.value_or("")) + ",\n";
    if (e.kind == ErrorKind::AnyOf || e.kind == ErrorKind::OneOf) {
        write_list(out, pad, "states", e.states, [&](const ValidationState& st) { write_state(out, st, indent + 8); });
    }
    out += pad + "}";
}

}  // namespace

std::string_view ValidationError::kind_name() const { return info(kind).name; }
std::string_view ValidationError::code() const { return info(kind).code; }
std::string_view ValidationError::title() const { return info(kind).title; }

// The top-level error starts at indent 0; nested states add their own padding.
std::string ValidationError::debug() const {
    std::string out;
    write_error(out, *this, 0);
    return out;
}

namespace {

// The members of an object as the readers resolve them: one per key, the last value given for a
// key counting (a key given twice keeps its last value). Text keys sorted by text; other keys
// (from YAML or MessagePack) after them, in their order.
std::vector<const record::MapEntry*> resolved_members(const Value& object) {
    // Sorting first and then merging neighbours resolves duplicate text keys. `stable_sort` keeps
    // the given order among equal keys, so the later occurrence comes later and replaces the
    // earlier one: {"b":1,"a":2,"b":3} resolves to a:2, b:3.
    std::vector<const record::MapEntry*> out;
    out.reserve(object.entries().size());
    for (const auto& e : object.entries()) out.push_back(&e);
    std::stable_sort(out.begin(), out.end(), [](const record::MapEntry* x, const record::MapEntry* y) {
        // Text keys sort before all others and by byte order among themselves. Non-text keys
        // compare equal to each other, so the stable sort leaves them in their given order.
        if (x->key.is_string() != y->key.is_string()) return x->key.is_string();
        return x->key.is_string() && x->key.as_string() < y->key.as_string();
    });
    // Of the members sharing a key, the last one given stays.
    std::vector<const record::MapEntry*> kept;
    kept.reserve(out.size());
    for (const record::MapEntry* e : out) {
        if (e->key.is_string()) {
            if (!kept.empty() && kept.back()->key.is_string() && kept.back()->key.as_string() == e->key.as_string()) {
                kept.back() = e;
            } else {
                kept.push_back(e);
            }
            continue;
        }
        // Non-text keys are matched by linear search with `json_equal`, so the keys 1 and 1.0
        // count as one member, and the last one given stays.
        auto same = std::find_if(kept.begin(), kept.end(), [&](const record::MapEntry* k) {
            return !k->key.is_string() && json_equal(k->key, e->key);
        });
        if (same != kept.end()) {
            *same = e;
        } else {
            kept.push_back(e);
        }
    }
    return kept;
}

}  // namespace

// Numbers of any kinds are equal when their values are, so 1 equals 1.0. Other values must share a
// kind, so Bytes never equal a Seq even though both report "array". Two maps are equal when they
// have the same number of resolved members and each member of `a` has an equal value under the
// same key in `b`. Because keys are unique after resolution, this means the two key sets match.
bool json_equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.as_bool() == b.as_bool();
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Bytes: return a.as_bytes() == b.as_bytes();
        case Kind::Seq: {
            if (a.items().size() != b.items().size()) return false;
            for (std::size_t i = 0; i < a.items().size(); ++i) {
                if (!json_equal(a.items()[i], b.items()[i])) return false;
            }
            return true;
        }
        case Kind::Map: {
            const auto x = resolved_members(a);
            const auto y = resolved_members(b);
            if (x.size() != y.size()) return false;
            for (const record::MapEntry* e : x) {
                // Text keys are found by bisection; others by search.
                const record::MapEntry* other = nullptr;
                if (e->key.is_string()) {
                    // Bisection is valid because the text keys of `y` come first in byte order.
                    // Non-text entries compare as not less, which matches their place after all
                    // text keys.
                    auto it = std::lower_bound(y.begin(), y.end(), e, [](const record::MapEntry* m, const record::MapEntry* k) {
                        return m->key.is_string() && m->key.as_string() < k->key.as_string();
                    });
                    if (it != y.end() && (*it)->key.is_string() && (*it)->key.as_string() == e->key.as_string()) other = *it;
                } else {
                    auto it = std::find_if(y.begin(), y.end(), [&](const record::MapEntry* m) {
                        return !m->key.is_string() && json_equal(m->key, e->key);
                    });
                    if (it != y.end()) other = *it;
                }
                if (!other || !json_equal(e->value, other->value)) return false;
            }
            return true;
        }
        default: return false;
    }
}

namespace {

// The work of one validation, bounded: each schema applied to a value and each error or missing
// reference recorded is a step. Past kMaxSteps the validation stops and its result carries the
// missing reference kWorkLimit, so that it is never taken for a pass.
struct Walk {
    // One bound per validation, shared by every sub-state, so work inside `anyOf`, `oneOf`, `not`,
    // `if` and `contains` counts too.
    static constexpr std::size_t kMaxSteps = 1'000'000;
    std::size_t steps = 0;
    bool stopped = false;

    // Counts one step; false once the bound is passed.
    bool step() {
        // Once stopped, later calls return false at once without counting further.
        if (stopped) return false;
        if (++steps > kMaxSteps) stopped = true;
        return !stopped;
    }
};

constexpr std::string_view kWorkLimit = "#(validation work limit)";

// Records `text` in the missing list once (the list names each reference at most once).
void add_missing(ValidationState& state, Walk& walk, std::string_view text) {
    // The duplicate check comes before counting, so naming a reference again costs no step. The
    // result of `step` is ignored, so the work-limit marker itself is still recorded after the
    // bound is passed.
    if (std::find(state.missing.begin(), state.missing.end(), text) != state.missing.end()) return;
    walk.step();
    state.missing.emplace_back(text);
}

// The error as recorded; null when the work bound stopped the validation.
ValidationError* push_error(ValidationState& state, Walk& walk, ValidationError error) {
    // Past the bound the error is dropped and the work-limit marker is recorded in its place, in
    // the same state.
    if (!walk.step()) {
        add_missing(state, walk, kWorkLimit);
        return nullptr;
    }
    return &state.errors.emplace_back(std::move(error));
}

}  // namespace

// `root` is the schema's own copy. `regexes` keys each compiled pattern by the address of its node
// inside `root`: the "pattern" string value, or a "patternProperties" key. `root` must therefore
// stay in place after compiling, which holds because the `Impl` is owned through a `unique_ptr`
// and moving a `CompiledSchema` moves only the pointer.
struct CompiledSchema::Impl {
    Value root;
    std::unordered_map<const Value*, std::unique_ptr<RE2>> regexes;

    // A reference chain without progress into the instance stops here.
    static constexpr std::size_t kMaxDepth = 512;

    std::optional<std::string> compile_node(const Value& node, std::size_t depth);
    std::optional<std::string> add_regex(const Value& node, std::string_view text);

    // Null for a node compilation never reached; the pattern checks then skip that node.
    const RE2* regex(const Value& node) const {
        auto it = regexes.find(&node);
        return it == regexes.end() ? nullptr : it->second.get();
    }

    // Refuses a cycle of schemas that apply to the same value (references, allOf, anyOf, oneOf,
    // not, if/then/else, dependencies) without moving into one of its members or items: such a
    // cycle validates the same value again and again.
    std::optional<std::string> check_stationary_cycles() const;

    void validate(const Value& schema, const Value& instance, std::string& path, ValidationState& state, Walk& walk,
                  std::size_t depth) const;
    void validate_object(const Value& schema, const Value& instance, std::string& path, ValidationState& state,
                         Walk& walk, std::size_t depth) const;
    void validate_array(const Value& schema, const Value& instance, std::string& path, ValidationState& state,
                        Walk& walk, std::size_t depth) const;
    // Runs a subschema into a fresh state, so the caller can judge that branch alone and keep or
    // discard its result.
    ValidationState sub(const Value& schema, const Value& instance, std::string& path, Walk& walk,
                        std::size_t depth) const {
        ValidationState s;
        validate(schema, instance, path, s, walk, depth + 1);
        return s;
    }

    // Every schema object met while compiling, for the cycle check.
    std::vector<const Value*> nodes;
};

// Errors go into the returned message rather than the log, and the memory cap is 8 << 20 =
// 8,388,608 bytes per expression. The compiled expression is stored under the address of `node`.
std::optional<std::string> CompiledSchema::Impl::add_regex(const Value& node, std::string_view text) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(8 << 20);
    auto re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), options);
    if (!re->ok()) return fmt::format("Invalid regular expression {}: {}", record::debug_quote(text), re->error());
    regexes.emplace(&node, std::move(re));
    return std::nullopt;
}

// Checks the forms of the keywords the validator reads and compiles every pattern, walking the
// subschemas at the places the keywords define.
std::optional<std::string> CompiledSchema::Impl::compile_node(const Value& node, std::size_t depth) {
    // Boolean schemas are always valid forms. Only map nodes are recorded in `nodes`, because only
    // they can have successors in the cycle check.
    if (depth > kMaxDepth) return "Schema nested too deeply";
    if (node.kind() == Kind::Bool) return std::nullopt;
    if (!node.is_map()) return "A schema must be an object or a boolean";
    nodes.push_back(&node);
    // Every value of the map is compiled as a schema, stopping at the first error, as used for
    // "properties", "definitions" and "patternProperties".
    auto each_value = [&](const Value& map) -> std::optional<std::string> {
        if (!map.is_map()) return "Expected an object of schemas";
        for (const auto& e : map.entries()) {
            if (auto err = compile_node(e.value, depth + 1)) return err;
        }
        return std::nullopt;
    };
    auto each_item = [&](const Value& list) -> std::optional<std::string> {
        // The combinators need at least one schema; the array form of "items" may be empty and is
        // handled before this is called.
        if (!list.is_seq() || list.items().empty()) return "Expected a non-empty array of schemas";
        for (const auto& item : list.items()) {
            if (auto err = compile_node(item, depth + 1)) return err;
        }
        return std::nullopt;
    };
    // Keywords not listed below are neither checked nor walked, so schemas under them get no
    // compiled patterns.
    for (const auto& entry : node.entries()) {
        if (!entry.key.is_string()) return "Schema keys must be strings";
        const std::string_view key = entry.key.as_string();
        const Value& v = entry.value;
        std::optional<std::string> err;
        if (key == "pattern") {
            err = v.is_string() ? add_regex(v, v.as_string()) : std::optional<std::string>("Invalid \"pattern\" keyword");
        } else if (key == "patternProperties") {
            // Each key is compiled as an expression stored under the key's own address, which
            // `validate_object` looks up later; the values are then compiled as schemas.
            if (!v.is_map()) return "Invalid \"patternProperties\" keyword";
            for (const auto& p : v.entries()) {
                if (!p.key.is_string()) return "Schema keys must be strings";
                if (auto e = add_regex(p.key, p.key.as_string())) return e;
            }
            err = each_value(v);
        } else if (key == "type") {
            // Accepts one known type name or an array of known names.
            auto known = [](const Value& t) {
                static constexpr std::string_view kTypes[] = {"null",   "boolean", "object", "array",
                                                              "number", "string",  "integer"};
                return t.is_string() && std::find(std::begin(kTypes), std::end(kTypes), t.as_string()) != std::end(kTypes);
            };
            const bool ok = v.is_seq() ? std::all_of(v.items().begin(), v.items().end(), known) : known(v);
            if (!ok) err = "Invalid \"type\" keyword";
        } else if (key == "required") {
            if (!v.is_seq() || !std::all_of(v.items().begin(), v.items().end(), [](const Value& r) { return r.is_string(); })) {
                err = "Invalid \"required\" keyword";
            }
        } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum" ||
                   key == "multipleOf" || key == "minLength" || key == "maxLength" || key == "minItems" ||
                   key == "maxItems" || key == "minProperties" || key == "maxProperties") {
            // Only the kind is checked here: any number passes, negative or fractional lengths
            // included.
            if (!v.is_number()) err = fmt::format("Invalid \"{}\" keyword", key);
        } else if (key == "$ref") {
            if (!v.is_string()) err = "Invalid \"$ref\" keyword";
        } else if (key == "enum") {
            if (!v.is_seq()) err = "Invalid \"enum\" keyword";
        } else if (key == "properties" || key == "definitions") {
            err = each_value(v);
        } else if (key == "dependencies") {
            // Array values are lists of property names and are not walked. Every other value is
            // compiled as a schema.
            if (!v.is_map()) return "Invalid \"dependencies\" keyword";
            for (const auto& d : v.entries()) {
                if (d.value.is_seq()) continue;
                if (auto e = compile_node(d.value, depth + 1)) return e;
            }
        } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
            err = each_item(v);
        } else if (key == "items") {
            // The array form is a tuple of item schemas, and an empty tuple is allowed. Any other
            // value is one schema for every item.
            err = v.is_seq() ? (v.items().empty() ? std::nullopt : each_item(v)) : compile_node(v, depth + 1);
        } else if (key == "not" || key == "if" || key == "then" || key == "else" || key == "additionalItems" ||
                   key == "contains" || key == "additionalProperties" || key == "propertyNames") {
            err = compile_node(v, depth + 1);
        }
        if (err) return err;
    }
    return std::nullopt;
}

// Returns a message for the first cycle found, or nothing. For example, definitions A =
// {"$ref":"#/definitions/B"} and B = {"allOf":[{"$ref":"#/definitions/A"}]} form a cycle.
// {"properties":{"x":{"$ref":"#"}}} does not, because "properties" moves into a member and is no
// successor.
std::optional<std::string> CompiledSchema::Impl::check_stationary_cycles() const {
    // The schemas that apply to the same value as `node`; the reference first when there is one
    // (the keywords beside it are not applied).
    auto successors = [this](const Value& node, std::vector<const Value*>& out) {
        out.clear();
        if (!node.is_map()) return;
        if (const Value* ref = node.find("$ref"); ref && ref->is_string()) {
            if (const Value* target = resolve_pointer(root, ref->as_string()); target && target->is_map()) {
                out.push_back(target);
            }
            return;
        }
        for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
            if (const Value* list = node.find(key); list && list->is_seq()) {
                for (const Value& item : list->items()) out.push_back(&item);
            }
        }
        for (std::string_view key : {"not", "if", "then", "else"}) {
            if (const Value* s = node.find(key)) out.push_back(s);
        }
        if (const Value* deps = node.find("dependencies"); deps && deps->is_map()) {
            for (const auto& d : deps->entries()) {
                if (!d.value.is_seq()) out.push_back(&d.value);
            }
        }
    };
    // Depth-first search without recursion; a schema met again while still open closes a cycle.
    enum class Mark : std::uint8_t { Open, Done };
    // Open marks a schema still on the stack; Done marks one fully explored without a cycle.
    // Meeting a Done schema again, such as a definition several references share, is therefore no
    // cycle.
    std::unordered_map<const Value*, Mark> marks;
    struct Frame {
        const Value* node;
        std::vector<const Value*> next;
        std::size_t at = 0;
    };
    std::vector<Frame> stack;
    for (const Value* start : nodes) {
        if (marks.contains(start)) continue;
        stack.push_back({start, {}, 0});
        successors(*start, stack.back().next);
        marks.emplace(start, Mark::Open);
        while (!stack.empty()) {
            // `top` is not used after `push_back` below, since pushing may move the frames.
            Frame& top = stack.back();
            if (top.at == top.next.size()) {
                marks[top.node] = Mark::Done;
                stack.pop_back();
                continue;
            }
            const Value* next = top.next[top.at++];
            // Boolean schemas lead nowhere and are skipped.
            if (!next->is_map()) continue;
            auto [it, fresh] = marks.emplace(next, Mark::Open);
            if (!fresh) {
                if (it->second == Mark::Done) continue;
                // A cycle: name a reference on it (every cycle passes one).
                std::string_view ref = "#";
                // Walks the open frames from the newest back to the revisited schema, so the name
                // reported is the reference nearest the start of the cycle.
                for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame) {
                    if (const Value* r = frame->node->find("$ref"); r && r->is_string()) ref = r->as_string();
                    if (frame->node == next) break;
                }
                return fmt::format("Reference cycle without progress into the value: {}", record::debug_quote(ref));
            }
            stack.push_back({next, {}, 0});
            successors(*next, stack.back().next);
        }
    }
    return std::nullopt;
}

// Applies one schema to one value and records results in `state`. Most keywords are checked
// independently, so one value can collect several errors. Type-specific keywords apply only when
// the value has that type. Arrays and objects continue in `validate_array` and `validate_object`.
void CompiledSchema::Impl::validate(const Value& schema, const Value& instance, std::string& path,
                                    ValidationState& state, Walk& walk, std::size_t depth) const {
    auto error = [&](ErrorKind kind, std::optional<std::string> detail = std::nullopt) {
        ValidationError e;
        e.kind = kind;
        e.path = path;
        if (info(kind).detail) e.detail = std::move(detail);
        return push_error(state, walk, std::move(e));
    };
    // `false` rejects everything with a Not error, and `true` accepts everything. Neither costs a
    // step.
    if (schema.kind() == Kind::Bool) {
        if (!schema.as_bool()) error(ErrorKind::Not);
        return;
    }
    if (!schema.is_map()) return;
    if (!walk.step()) {
        add_missing(state, walk, kWorkLimit);
        return;
    }
    // Recorded as a missing reference, like the work limit, rather than as an error.
    if (depth > kMaxDepth) {
        add_missing(state, walk, "#(reference cycle)");
        return;
    }
    // An unresolved reference is recorded under its own text, and nothing else in this schema is
    // checked.
    if (const Value* ref = schema.find("$ref"); ref && ref->is_string()) {
        const Value* target = resolve_pointer(root, ref->as_string());
        if (!target) {
            add_missing(state, walk, ref->as_string());
            return;
        }
        validate(*target, instance, path, state, walk, depth + 1);
        return;  // keywords beside a reference are ignored
    }
    // For an array of names one match is enough, and the expected text joins the names:
    // ["string","null"] gives "The value must be string or null".
    if (const Value* type = schema.find("type")) {
        bool ok = false;
        std::string expected;
        if (type->is_string()) {
            ok = has_type(instance, type->as_string());
            expected = type->as_string();
        } else if (type->is_seq()) {
            for (const Value& t : type->items()) {
                // Compilation has checked that every item is a known type name, so `as_string` is
                // not called on any other kind.
                ok = ok || has_type(instance, t.as_string());
                expected += (expected.empty() ? "" : " or ") + t.as_string();
            }
        }
        if (!ok) error(ErrorKind::WrongType, fmt::format("The value must be {}", expected));
    }
    // Uses `json_equal`, so an enum holding 1 accepts 1.0.
    if (const Value* e = schema.find("enum"); e && e->is_seq()) {
        if (std::none_of(e->items().begin(), e->items().end(), [&](const Value& c) { return json_equal(c, instance); })) {
            error(ErrorKind::Enum);
        }
    }
    if (const Value* c = schema.find("const"); c && !json_equal(*c, instance)) error(ErrorKind::Const);
    // Errors of each allOf branch go straight into this state under the same path.
    if (const Value* all = schema.find("allOf"); all && all->is_seq()) {
        for (const Value& s : all->items()) validate(s, instance, path, state, walk, depth + 1);
    }
    // Stops at the first passing branch. When none passes, the error keeps each failed branch's
    // state in order.
    if (const Value* any = schema.find("anyOf"); any && any->is_seq()) {
        std::vector<ValidationState> states;
        bool ok = false;
        for (const Value& s : any->items()) {
            ValidationState st = sub(s, instance, path, walk, depth);
            if (st.valid()) {
                ok = true;
                break;
            }
            states.push_back(std::move(st));
        }
        if (!ok) {
            if (ValidationError* e = error(ErrorKind::AnyOf)) e->states = std::move(states);
        }
    }
    // Every branch is run so passes can be counted. The error carries the branch states only when
    // none passed; when two or more pass it carries none.
    if (const Value* one = schema.find("oneOf"); one && one->is_seq()) {
        std::vector<ValidationState> states;
        std::size_t passed = 0;
        for (const Value& s : one->items()) {
            ValidationState st = sub(s, instance, path, walk, depth);
            if (st.valid()) ++passed;
            states.push_back(std::move(st));
        }
        if (passed != 1) {
            ValidationError* e = error(ErrorKind::OneOf);
            if (e && passed == 0) e->states = std::move(states);
        }
    }
    // The inner state is discarded; only whether it passed matters.
    if (const Value* n = schema.find("not")) {
        if (sub(*n, instance, path, walk, depth).valid()) error(ErrorKind::Not);
    }
    // The "if" schema never adds errors itself. Its result chooses "then" or "else", whose errors
    // land in this state.
    if (const Value* cond = schema.find("if")) {
        const bool holds = sub(*cond, instance, path, walk, depth).valid();
        if (const Value* branch = schema.find(holds ? "then" : "else")) validate(*branch, instance, path, state, walk, depth + 1);
    }
    // Bounds compare exactly through `compare_numbers`. With "maximum" 10 the value 10 passes;
    // with "exclusiveMaximum" 10 it fails. Both exclusive forms reuse the Maximum and Minimum
    // kinds.
    if (instance.is_number()) {
        if (const Value* m = schema.find("multipleOf"); m && m->is_number() && !multiple_of(instance, *m)) {
            error(ErrorKind::MultipleOf);
        }
        if (const Value* m = schema.find("maximum"); m && m->is_number() && compare_numbers(instance, *m) > 0) {
            error(ErrorKind::Maximum);
        }
        if (const Value* m = schema.find("exclusiveMaximum"); m && m->is_number() && compare_numbers(instance, *m) >= 0) {
            error(ErrorKind::Maximum);
        }
        if (const Value* m = schema.find("minimum"); m && m->is_number() && compare_numbers(instance, *m) < 0) {
            error(ErrorKind::Minimum);
        }
        if (const Value* m = schema.find("exclusiveMinimum"); m && m->is_number() && compare_numbers(instance, *m) <= 0) {
            error(ErrorKind::Minimum);
        }
    }
    // Lengths count code points and are wrapped as integers so that they compare with a bound of
    // any numeric kind. For example, "maxLength" 2.5 accepts a length of 2 but not 3.
    if (instance.is_string()) {
        const std::string& text = instance.as_string();
        const std::size_t length = code_points(text);
        if (const Value* m = schema.find("maxLength"); m && m->is_number() && compare_numbers(Value::integer(length), *m) > 0) {
            error(ErrorKind::MaxLength);
        }
        if (const Value* m = schema.find("minLength"); m && m->is_number() && compare_numbers(Value::integer(length), *m) < 0) {
            error(ErrorKind::MinLength);
        }
        // `PartialMatch` lets the pattern match anywhere in the text, so a pattern must use ^ and
        // $ to anchor.
        if (const Value* p = schema.find("pattern")) {
            if (const RE2* re = regex(*p); re && !RE2::PartialMatch(text, *re)) error(ErrorKind::Pattern);
        }
    }
    if (instance.is_seq()) validate_array(schema, instance, path, state, walk, depth);
    if (instance.is_map()) validate_object(schema, instance, path, state, walk, depth);
}

// Applies the array keywords. Item schemas extend the shared `path` with "/i" and restore it
// afterwards, and index tokens need no escaping.
void CompiledSchema::Impl::validate_array(const Value& schema, const Value& instance, std::string& path,
                                          ValidationState& state, Walk& walk, std::size_t depth) const {
    const auto& items = instance.items();
    auto error = [&](ErrorKind kind, std::optional<std::string> detail = std::nullopt) {
        ValidationError e;
        e.kind = kind;
        e.path = path;
        if (info(kind).detail) e.detail = std::move(detail);
        return push_error(state, walk, std::move(e));
    };
    auto at = [&](std::size_t i, const Value& s) {
        const std::size_t mark = path.size();
        path += "/" + std::to_string(i);
        validate(s, items[i], path, state, walk, depth + 1);
        path.resize(mark);
    };
    if (const Value* it = schema.find("items")) {
        if (it->is_seq()) {
            const auto& tuple = it->items();
            for (std::size_t i = 0; i < items.size() && i < tuple.size(); ++i) at(i, tuple[i]);
            // Applies only with the tuple form and only to items past the tuple. `false` gives one
            // Items error: with a tuple of 2 and an array of 3, the detail reads "Array may have
            // at most 2 items".
            if (const Value* extra = schema.find("additionalItems"); extra && items.size() > tuple.size()) {
                if (extra->kind() == Kind::Bool && !extra->as_bool()) {
                    error(ErrorKind::Items, fmt::format("Array may have at most {} items", tuple.size()));
                } else {
                    for (std::size_t i = tuple.size(); i < items.size(); ++i) at(i, *extra);
                }
            }
        } else {
            for (std::size_t i = 0; i < items.size(); ++i) at(i, *it);
        }
    }
    if (const Value* m = schema.find("maxItems"); m && m->is_number() && compare_numbers(Value::integer(items.size()), *m) > 0) {
        error(ErrorKind::MaxItems);
    }
    if (const Value* m = schema.find("minItems"); m && m->is_number() && compare_numbers(Value::integer(items.size()), *m) < 0) {
        error(ErrorKind::MinItems);
    }
    // Compares every pair with `json_equal`, so 1 and 1.0 count as duplicates, and stops at the
    // first duplicate.
    if (const Value* u = schema.find("uniqueItems"); u && u->kind() == Kind::Bool && u->as_bool()) {
        bool unique = true;
        for (std::size_t i = 0; unique && i < items.size(); ++i) {
            for (std::size_t j = i + 1; unique && j < items.size(); ++j) unique = !json_equal(items[i], items[j]);
        }
        if (!unique) error(ErrorKind::UniqueItems);
    }
    // Each item is tried in a discarded sub-state, so it gets its own path string. An empty array
    // never contains a match and fails.
    if (const Value* c = schema.find("contains")) {
        bool found = false;
        for (std::size_t i = 0; !found && i < items.size(); ++i) {
            std::string item_path = path + "/" + std::to_string(i);
            found = sub(*c, items[i], item_path, walk, depth).valid();
        }
        if (!found) error(ErrorKind::Contains);
    }
}

// Applies the object keywords. Members are taken as given in the entries, not resolved, so a
// duplicated key is checked once per occurrence.
void CompiledSchema::Impl::validate_object(const Value& schema, const Value& instance, std::string& path,
                                           ValidationState& state, Walk& walk, std::size_t depth) const {
    const auto& entries = instance.entries();
    auto error = [&](ErrorKind kind, std::optional<std::string> detail = std::nullopt) {
        ValidationError e;
        e.kind = kind;
        e.path = path;
        if (info(kind).detail) e.detail = std::move(detail);
        return push_error(state, walk, std::move(e));
    };
    auto has_key = [&](std::string_view key) { return instance.find(key) != nullptr; };
    // Looks the name up on the raw object. The error's path points at the absent member, for
    // example "/a" for "a" missing at the root.
    if (const Value* req = schema.find("required"); req && req->is_seq()) {
        for (const Value& name : req->items()) {
            if (!name.is_string() || has_key(name.as_string())) continue;
            ValidationError e;
            e.kind = ErrorKind::Required;
            e.path = path;
            append_token(e.path, name.as_string());
            push_error(state, walk, std::move(e));
        }
    }
    // Counts raw entries, duplicates and non-text keys included, so {"a":1,"a":2} counts as 2
    // properties.
    if (const Value* m = schema.find("maxProperties"); m && m->is_number() &&
                                                        compare_numbers(Value::integer(entries.size()), *m) > 0) {
        error(ErrorKind::MaxProperties);
    }
    if (const Value* m = schema.find("minProperties"); m && m->is_number() &&
                                                        compare_numbers(Value::integer(entries.size()), *m) < 0) {
        error(ErrorKind::MinProperties);
    }
    const Value* properties = schema.find("properties");
    const Value* patterns = schema.find("patternProperties");
    const Value* additional = schema.find("additionalProperties");
    const Value* names = schema.find("propertyNames");
    const Value* dependencies = schema.find("dependencies");
    // Members with non-text keys are passed over by every per-member keyword below.
    for (const auto& entry : entries) {
        if (!entry.key.is_string()) continue;
        const std::string& key = entry.key.as_string();
        const std::size_t mark = path.size();
        append_token(path, key);
        bool matched = false;
        // "properties" and every matching pattern all apply to the member. Only a member matched
        // by neither goes on to "additionalProperties".
        if (properties && properties->is_map()) {
            if (const Value* s = properties->find(key)) {
                matched = true;
                validate(*s, entry.value, path, state, walk, depth + 1);
            }
        }
        if (patterns && patterns->is_map()) {
            for (const auto& p : patterns->entries()) {
                const RE2* re = regex(p.key);
                if (re && RE2::PartialMatch(key, *re)) {
                    matched = true;
                    validate(p.value, entry.value, path, state, walk, depth + 1);
                }
            }
        }
        if (!matched && additional) {
            // The error belongs to the object, so the path is cut back for it and the member token
            // restored afterwards; the detail names the key.
            if (additional->kind() == Kind::Bool && !additional->as_bool()) {
                path.resize(mark);
                error(ErrorKind::Properties, fmt::format("Additional property '{}' is not allowed", key));
                append_token(path, key);
            } else {
                validate(*additional, entry.value, path, state, walk, depth + 1);
            }
        }
        path.resize(mark);
        // The key is checked as a string value, and errors from it carry the object's path.
        if (names) {
            const Value name_value = Value::string(key);
            validate(*names, name_value, path, state, walk, depth + 1);
        }
        if (dependencies && dependencies->is_map()) {
            if (const Value* dep = dependencies->find(key)) {
                // The list form records a Required error for each absent name, pointing at that
                // name under the object. The schema form applies to the whole object.
                if (dep->is_seq()) {
                    for (const Value& needed : dep->items()) {
                        if (!needed.is_string() || has_key(needed.as_string())) continue;
                        ValidationError e;
                        e.kind = ErrorKind::Required;
                        e.path = path;
                        append_token(e.path, needed.as_string());
                        push_error(state, walk, std::move(e));
                    }
                } else {
                    validate(*dep, instance, path, state, walk, depth + 1);
                }
            }
        }
    }
}

// Defined here, where `Impl` is complete, so `unique_ptr<Impl>` can destroy it.
CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledSchema::CompiledSchema(CompiledSchema&&) noexcept = default;
CompiledSchema& CompiledSchema::operator=(CompiledSchema&&) noexcept = default;
CompiledSchema::~CompiledSchema() = default;

// The order matters. The schema is copied first, so node addresses refer to `root`. Every node is
// checked and compiled, then cycles are checked over the nodes gathered. The list is finally
// dropped, since validation never reads it.
std::expected<CompiledSchema, std::string> CompiledSchema::compile(const Value& schema) {
    auto impl = std::make_unique<Impl>();
    impl->root = schema;
    if (!impl->root.is_map() && impl->root.kind() != Kind::Bool) return std::unexpected("A schema must be an object or a boolean");
    if (auto e = impl->compile_node(impl->root, 0)) return std::unexpected(std::move(*e));
    if (auto e = impl->check_stationary_cycles()) return std::unexpected(std::move(*e));
    impl->nodes = {};
    return CompiledSchema(std::move(impl));
}

// Each call starts with an empty path, meaning the root, and a fresh `Walk`, so the bound applies
// per validation.
ValidationState CompiledSchema::validate(const Value& instance) const {
    ValidationState state;
    std::string path;
    Walk walk;
    impl_->validate(impl_->root, instance, path, state, walk, 0);
    // Cut short: decisions inside (a `not`, an `anyOf`) may rest on unfinished states, so the
    // whole result never passes.
    if (walk.stopped && std::find(state.missing.begin(), state.missing.end(), kWorkLimit) == state.missing.end()) {
        state.missing.emplace_back(kWorkLimit);
    }
    return state;
}

}  // namespace kelvara::json_schema
