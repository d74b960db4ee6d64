/*
 * Computes and prints the signature that ties evaluation parameters to the conditions checked with
 * them. A SipHash-1-3 hasher is fed the start date as 12 packed bytes, then every custom function
 * in byte order of its key, as a structural walk over its statements and trees. Each variant
 * writes its alternative index before its fields, and each list writes its length first. `seal`
 * hashes before it moves, and `check_signature` compares a stored signature against an expected
 * one. The registry is never fed, so registries that differ give equal signatures.
 */
#include "micro_language/parameters.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "composed_identifier/parser.hpp"
#include "record/read_error.hpp"
#include "support/siphash.hpp"

namespace kelvara::micro {
namespace {

using Hasher = SipHasher<1, 3>;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so a leap day ends its year. Example: 1970-01-01 gives y 1969, era
    // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse year lookup for a day count, with the era rounded toward minus infinity. Example: z
// 0 gives doe 135080, yoe 369, doy 306, m 1, and so year 369 + 1600 + 1 = 1970.
std::int64_t year_of_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Little-endian: the low byte goes to `at`, whatever the host byte order.
void put_u32(std::array<std::uint8_t, 12>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Structural feeds of the trees: variant index first (64-bit), then the fields in declared order.
void feed(Hasher& h, const Expr& e);
void feed(Hasher& h, const ConditionTree& c);

// NaN writes only tag 0. Other values write tag 1 and then each 32-bit word of the normalized
// form, least significant byte first.
void feed(Hasher& h, const Decimal& d) {
    if (d.is_nan()) {
        h.write_u64(0);
        return;
    }
    h.write_u64(1);
    for (std::uint32_t w : d.normalized().words()) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                   static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
        h.write(b, 4);
    }
}

void feed(Hasher& h, const IdentifierKind& id) {
    h.write_u64(id.index());
    if (const auto* raw = std::get_if<RawIdentifier>(&id)) {
        h.write_str(raw->name);
        h.write_u64(raw->options.size());
        for (const auto& o : raw->options) {
            // The presence flag keeps an absent option name apart from a present empty one.
            h.write_u64(o.name ? 1 : 0);
            if (o.name) h.write_str(*o.name);
            h.write_str(o.value);
        }
        h.write_u64(raw->position);
    } else if (const auto* field = std::get_if<SimulationField>(&id)) {
        field->hash_into(h);
    } else {
        h.write_str(std::get<LocalName>(id).name);
    }
}

void feed(Hasher& h, const TimePoint& p) {
    // Alternatives other than the two below contribute only their index.
    h.write_u64(p.index());
    if (const auto* d = std::get_if<DelayedCurrentTime>(&p)) {
        h.write_u64(static_cast<std::uint64_t>(d->delay.kind));
        h.write_i64(d->delay.count);
    } else if (const auto* x = std::get_if<ExactTime>(&p)) {
        feed(h, x->years);
    }
}

void feed(Hasher& h, const Expr& e) {
    h.write_u64(e.declared_index());
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, LiteralExpr>) {
                feed(h, n.value);
            } else if constexpr (std::is_same_v<N, IdentifierExpr>) {
                feed(h, n.id);
            } else if constexpr (std::is_same_v<N, BinaryExpr>) {
                feed(h, *n.left);
                feed(h, *n.right);
            } else if constexpr (std::is_same_v<N, CallExpr>) {
                h.write_str(n.name);
                h.write_u64(n.args.size());
                for (const auto& a : n.args) feed(h, a);
            } else {
                h.write_str(n.function);
                // The operand's alternative index comes first, so operands that share an id but
                // differ in kind hash apart. Only `OperandCall1` adds a function name.
                h.write_u64(n.operand.index());
                if (const auto* c = std::get_if<OperandCall1>(&n.operand)) h.write_str(c->function);
                std::visit([&](const auto& o) { feed(h, o.id); }, n.operand);
                feed(h, n.window.begin);
                feed(h, n.window.end);
            }
        },
        e.node);
}

void feed(Hasher& h, const ConditionTree& c) {
    h.write_u64(c.declared_index());
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, CompareNode>) {
                feed(h, *n.left);
                feed(h, *n.right);
            } else if constexpr (std::is_same_v<N, LogicNode>) {
                feed(h, *n.left);
                feed(h, *n.right);
            } else if constexpr (std::is_same_v<N, NotNode>) {
                feed(h, *n.operand);
            } else {
                // A boolean literal is one byte, 1 for true and 0 for false.
                h.write_u8(n.value ? 1 : 0);
            }
        },
        c.node);
}

void feed(Hasher& h, const std::vector<Statement>& statements);

void feed(Hasher& h, const Statement& s) {
    h.write_u64(s.node.index());
    if (const auto* a = std::get_if<AssignStatement>(&s.node)) {
        h.write_str(a->name);
        feed(h, *a->value);
    } else if (const auto* i = std::get_if<IfElseStatement>(&s.node)) {
        feed(h, *i->condition);
        feed(h, i->then_branch);
        feed(h, i->else_branch);
    } else {
        // Any statement that is neither an assignment nor an if/else is read as a return.
        feed(h, *std::get<ReturnStatement>(s.node).value);
    }
}

void feed(Hasher& h, const std::vector<Statement>& statements) {
    h.write_u64(statements.size());
    for (const auto& s : statements) feed(h, s);
}

}  // namespace

std::array<std::uint8_t, 12> packed_start_date(const Timestamp& date) {
    const std::int64_t secs = date.unix_seconds();
    // Floor division, so instants before 1970 fall on the previous day. Example: secs -1 gives
    // days -1 and seconds_of_day 86399.
    const std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    const auto seconds_of_day = static_cast<std::uint32_t>(secs - days * 86400);
    const std::int64_t year = year_of_days(days);
    const std::int64_t first = days_from_civil(year, 1, 1);
    // One-based, so January 1 is ordinal 1.
    const std::int64_t ordinal = days - first + 1;
    // Weekday of the previous year's last day, Tuesday 1 ... Monday 7 (1970-01-01 was a Thursday).
    const std::int64_t monday0 = (((first - 1 + 3) % 7) + 7) % 7;
    // Example for 1970: first 0, so (-1 + 3) % 7 = 2, a Wednesday. Then code is 8 + 2 = 10, and
    // packed is 1970 * 8192 + 1 * 16 + 10 = 16138266 for January 1.
    const std::int64_t weekday = monday0 == 0 ? 7 : monday0;
    // The code stays within 1..15 and the ordinal * 16 stays at or below 5856. Both fit below
    // 8192, so the three packed parts never overlap.
    const std::int64_t code = (is_leap(year) ? 0 : 8) + weekday;
    // Goes through int32, so a negative packed value keeps its two's-complement bits.
    const auto packed = static_cast<std::uint32_t>(static_cast<std::int32_t>(year * 8192 + ordinal * 16 + code));
    std::array<std::uint8_t, 12> out{};
    put_u32(out, 0, packed);
    put_u32(out, 4, seconds_of_day);
    put_u32(out, 8, date.subsec_nanos());
    return out;
}

std::uint64_t parameters_signature(const Parameters& parameters) {
    Hasher h;
    const auto date = packed_start_date(parameters.start_date);
    h.write(date.data(), date.size());
    // `unordered_map` iteration order is unspecified. Sorting pointers by key makes the signature
    // depend only on the contents.
    std::vector<const std::pair<const std::string, CustomFunction>*> sorted;
    for (const auto& entry : parameters.custom_functions) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted) {
        h.write_str(entry->first);
        h.write_str(entry->second.name);
        h.write_u64(entry->second.args.size());
        for (const auto& a : entry->second.args) h.write_str(a);
        feed(h, entry->second.statements);
    }
    return h.finish();
}

Parameters Parameters::make(fields::SimulatorRegistry registry, Timestamp start_date) {
    return Parameters{start_date, {}, std::move(registry)};
}

SealedParameters Parameters::seal() && {
    // Must run before the move, because the move leaves `*this` emptied.
    const std::uint64_t signature = parameters_signature(*this);
    return SealedParameters{std::move(*this), signature};
}

std::expected<SimulationField, LanguageError> Parameters::resolve_field(std::string_view text) const {
    auto field = registry.parse_field(text);
    // The whole chain: an option's error keeps its reason ("Error in option token:: Symbol …").
    if (!field) return std::unexpected(LanguageError(field.error().chain()));
    return std::move(*field);
}

const CustomFunction* Parameters::find_custom_function(std::string_view name, std::size_t arity) const {
    // The lookup builds a temporary std::string from `name`. A function that exists under another
    // arity is treated as absent.
    auto it = custom_functions.find(std::string(name));
    if (it == custom_functions.end() || it->second.args.size() != arity) return nullptr;
    return &it->second;
}

// Pads with spaces, not zeros. Example: 0xAB prints as 14 spaces followed by "AB".
std::string signature_text(std::uint64_t signature) { return fmt::format("{:>16X}", signature); }

std::string debug_text(const Parameters& parameters) {
    std::vector<const std::pair<const std::string, CustomFunction>*> functions;
    for (const auto& entry : parameters.custom_functions) functions.push_back(&entry);
    // Sorted as in the signature, so equal parameters print identically.
    std::sort(functions.begin(), functions.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string listed;
    for (const auto* entry : functions) {
        if (!listed.empty()) listed += ", ";
        listed += record::debug_quote(entry->first) + ": " + debug_text(entry->second);
    }
    return fmt::format("Parameters {{ start_date: {}, custom_functions: {{{}}}, registry: {} }}",
                       parameters.start_date.rfc3339(), listed, parameters.registry.debug());
}

std::string debug_text(const SealedParameters& sealed) {
    return fmt::format("SealedParameters {{ internal: {}, signature: {} }}", debug_text(sealed.internal),
                       signature_text(sealed.signature));
}

std::string field_to_metric_string(const SealedParameters& sealed, const SimulationField& field) {
    auto text = sealed.internal.registry.field_to_string(field);
    // The registry's text when it can render the field, else the field's own debug form.
    return text ? *text : field.debug();
}

// The returned pointer aliases `sealed`, so it is valid only while the caller's object lives.
std::expected<const SealedParameters*, LanguageError> check_signature(const SealedParameters& sealed,
                                                                     std::uint64_t expected) {
    if (sealed.signature != expected) return std::unexpected(LanguageError(std::string(kInvalidSignature)));
    return &sealed;
}

}  // namespace kelvara::micro
