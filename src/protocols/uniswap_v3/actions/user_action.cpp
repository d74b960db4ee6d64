/*
 * Writes, prints and reads the user-level actions. fields_of turns each decimal-bearing member
 * into its variant name and an ordered list of keys with pointers to their values. The writers
 * (put_*) and the debug printers (debug_*) both use that list, so written keys and debug fields
 * share one order. Reading goes from read_user_action, which handles the adjacently tagged outer
 * form, into read_action. read_action takes "from" and "token_id" as it meets them, then reads the
 * untagged range and amount through try_alternative, where the first alternative that reads wins.
 * The kExplain instantiation, used only by user_action_argument_fault, records in a FirstFault
 * which argument stopped an alternative.
 */
#include "protocols/uniswap_v3/actions/user_action.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/actions/action_reading.hpp"
#include "wide_int/wide_int.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator/wallet/persistence.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using decimal::Decimal;
using record::Value;

namespace {

// One variant of a member with decimal fields: its name and its (key, value) fields in order.
struct Fields {
    // Used only as the label in debug text.
    std::string_view variant;
    // Pointers into the member that was passed in, so a Fields must not outlive that member.
    std::vector<std::pair<std::string_view, const AmountConfig*>> fields;
};

Fields fields_of(const PyUniswapV3MintAmount& a) {
    using T = PyUniswapV3MintAmount;
    // The cases follow the variant's declared order Amount, Amount0, Amount1, AmountDesired;
    // reordering the variant without these cases mislabels fields.
    switch (a.value.index()) {
        case 0: return {"Amount", {{"amount", &std::get<T::Amount>(a.value).amount}}};
        case 1: return {"Amount0", {{"amount0", &std::get<T::Amount0>(a.value).amount0}}};
        case 2: return {"Amount1", {{"amount1", &std::get<T::Amount1>(a.value).amount1}}};
        default: {
            const auto& d = std::get<T::AmountDesired>(a.value);
            // This key order is the written order of the four desired and minimum keys.
            return {"AmountDesired",
                    {{"amount0_desired", &d.amount0_desired},
                     {"amount1_desired", &d.amount1_desired},
                     {"amount0_min", &d.amount0_min},
                     {"amount1_min", &d.amount1_min}}};
        }
    }
}

Fields fields_of(const PyUniswapV3BurnAmount& a) {
    using T = PyUniswapV3BurnAmount;
    switch (a.value.index()) {
        case 0: return {"Amount", {{"amount", &std::get<T::Amount>(a.value).amount}}};
        case 1: return {"Amount0", {{"amount0", &std::get<T::Amount0>(a.value).amount0}}};
        case 2: return {"Amount1", {{"amount1", &std::get<T::Amount1>(a.value).amount1}}};
        // Index 3, the last alternative, is AmountRatio.
        default: return {"AmountRatio", {{"amount_ratio", &std::get<T::AmountRatio>(a.value).amount_ratio}}};
    }
}

Fields fields_of(const PyUniswapV3CollectAmount& a) {
    using T = PyUniswapV3CollectAmount;
    // With two alternatives, anything that is not Normal is Ratio.
    if (const auto* n = std::get_if<T::Normal>(&a.value)) return {"Normal", {{"amount0", &n->amount0}, {"amount1", &n->amount1}}};
    const auto& r = std::get<T::Ratio>(a.value);
    return {"Ratio", {{"amount_ratio_0", &r.amount_ratio_0}, {"amount_ratio_1", &r.amount_ratio_1}}};
}

Fields fields_of(const PyUniswapV3SwapAmount& a) {
    using T = PyUniswapV3SwapAmount;
    switch (a.value.index()) {
        case 0: return {"Amount0In", {{"amount0_in", &std::get<T::Amount0In>(a.value).amount0_in}}};
        case 1: return {"Amount1In", {{"amount1_in", &std::get<T::Amount1In>(a.value).amount1_in}}};
        case 2: return {"Amount0Out", {{"amount0_out", &std::get<T::Amount0Out>(a.value).amount0_out}}};
        default: return {"Amount1Out", {{"amount1_out", &std::get<T::Amount1Out>(a.value).amount1_out}}};
    }
}

Fields fields_of(const PyUniswapV3Ticks& t) {
    // Only the Price alternative has decimal fields; callers handle Tick first, since std::get
    // throws on it.
    const auto& p = std::get<PyUniswapV3Ticks::Price>(t.value);
    return {"Price", {{"price_lower", &p.price_lower}, {"price_upper", &p.price_upper}}};
}

// ---- writing ----------------------------------------------------------------------------------

void put_fields(Value& args, const Fields& f) {
    // Insertion order is the written key order; each decimal goes out as its text, not-a-number as
    // "NaN".
    for (const auto& [key, value] : f.fields) args.insert(std::string(key), Value::string(value->value.to_string()));
}

void put_ticks(Value& args, const PyUniswapV3Ticks& ticks) {
    if (const auto* t = std::get_if<PyUniswapV3Ticks::Tick>(&ticks.value)) {
        // Ticks are written as integers, not as decimal text.
        args.insert("tick_lower", Value::integer(t->tick.tick_lower));
        args.insert("tick_upper", Value::integer(t->tick.tick_upper));
    } else {
        put_fields(args, fields_of(ticks));
    }
}

void put_limit(Value& args, const PyUniswapV3SwapLimit& limit) {
    using L = PyUniswapV3SwapLimit;
    // A None limit writes no key at all, which read_swap_limit reads back as None.
    if (const auto* p = std::get_if<L::PriceLimit>(&limit.value)) {
        args.insert("price_limit", Value::string(p->price_limit.value.to_string()));
    } else if (const auto* s = std::get_if<L::SqrtPriceLimitX96>(&limit.value)) {
        // Written as decimal text; read_swap_limit accepts text or number back.
        args.insert("sqrt_price_limit_x96", Value::string(decimal_string(s->sqrt_price_limit_x96)));
    }
}

// ---- debug text -------------------------------------------------------------------------------

std::string debug_fields(const Fields& f) {
    // Example: a single-field Amount0In gives "Amount0In { amount0_in: Normal(1.5) }", with ", "
    // only between fields.
    std::string out(f.variant);
    out += " { ";
    bool first = true;
    for (const auto& [key, value] : f.fields) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", key, value->value.debug_string());
    }
    return out + " }";
}

std::string debug_ticks(const PyUniswapV3Ticks& ticks) {
    if (const auto* t = std::get_if<PyUniswapV3Ticks::Tick>(&ticks.value)) {
        // The tick's own debug text, since a Tick member carries no decimals for fields_of.
        return "Tick { tick: " + debug_text(t->tick) + " }";
    }
    return debug_fields(fields_of(ticks));
}

std::string debug_limit(const PyUniswapV3SwapLimit& limit) {
    using L = PyUniswapV3SwapLimit;
    if (const auto* p = std::get_if<L::PriceLimit>(&limit.value)) {
        return "PriceLimit { price_limit: " + p->price_limit.value.debug_string() + " }";
    }
    if (const auto* s = std::get_if<L::SqrtPriceLimitX96>(&limit.value)) {
        return "SqrtPriceLimitX96 { sqrt_price_limit_x96: " + decimal_string(s->sqrt_price_limit_x96) + " }";
    }
    // The only remaining alternative prints as a bare "None".
    return "None";
}

// ---- reading ----------------------------------------------------------------------------------

using detail::ArgsMap;
using detail::Flat;
using detail::FirstFault;
using detail::try_alternative;
using record::Reading;

// The enum name placed in this reader's errors.
constexpr std::string_view kEnum = "PyUniswapV3Action";

// Each into gives a field reader that writes straight into the referenced target, so the target
// must outlive the alternative's attempt.
auto into(Decimal& out) {
    return [&out](const Reading& q, const Value& v) { return detail::read_decimal(q, v, out); };
}
// An amount reads as its decimal.
auto into(AmountConfig& out) { return into(out.value); }
auto into(std::int32_t& out) {
    return [&out](const Reading& q, const Value& v) { return detail::read_i32(q, v, out); };
}

// The untagged choices below try their variants in declared order, each quietly; the first that
// reads wins, and when none does the choice fails with its own error (when explaining a failure,
// `kExplain`, `fault` keeps what names the argument at fault).
template <bool kExplain>
bool read_ticks(const Reading& r, const ArgsMap& args, const Value& where, PyUniswapV3Ticks& out,
                FirstFault* fault) {
    // Every alternative shares the same argument map, error position and fault record; only the
    // fields differ.
    const auto alternative = [&](auto... fields) { return try_alternative<kExplain>(args, where, fault, fields...); };
    using T = PyUniswapV3Ticks;
    T::Tick tick;
    // Tick is tried before Price, so arguments with all four range keys read as Tick.
    if (alternative(Flat{"tick_lower", into(tick.tick.tick_lower)}, Flat{"tick_upper", into(tick.tick.tick_upper)})) {
        out = {tick};
        return true;
    }
    T::Price price;
    if (alternative(Flat{"price_lower", into(price.price_lower)}, Flat{"price_upper", into(price.price_upper)})) {
        out = {price};
        return true;
    }
    // Neither alternative read: the choice fails with its own untagged error at `where`.
    return detail::fail_untagged(r, "PyUniswapV3Ticks", where);
}

template <bool kExplain>
bool read_mint_amount(const Reading& r, const ArgsMap& args, const Value& where, PyUniswapV3MintAmount& out,
                      FirstFault* fault) {
    const auto alternative = [&](auto... fields) { return try_alternative<kExplain>(args, where, fault, fields...); };
    using T = PyUniswapV3MintAmount;
    // One decimal serves the three single-key alternatives; each success copies it into its
    // variant at once.
    Decimal a;
    // The comma expression stores the variant and then returns true.
    if (alternative(Flat{"amount", into(a)})) return out = {T::Amount{a}}, true;
    if (alternative(Flat{"amount0", into(a)})) return out = {T::Amount0{a}}, true;
    if (alternative(Flat{"amount1", into(a)})) return out = {T::Amount1{a}}, true;
    T::AmountDesired d;
    // AmountDesired needs all four keys. Example: only "amount0_desired" and "amount1_desired"
    // match no alternative, so the mint amount fails.
    if (alternative(Flat{"amount0_desired", into(d.amount0_desired)}, Flat{"amount1_desired", into(d.amount1_desired)},
                    Flat{"amount0_min", into(d.amount0_min)}, Flat{"amount1_min", into(d.amount1_min)})) {
        return out = {d}, true;
    }
    return detail::fail_untagged(r, "PyUniswapV3MintAmount", where);
}

template <bool kExplain>
bool read_burn_amount(const Reading& r, const ArgsMap& args, const Value& where, PyUniswapV3BurnAmount& out,
                      FirstFault* fault) {
    const auto alternative = [&](auto... fields) { return try_alternative<kExplain>(args, where, fault, fields...); };
    using T = PyUniswapV3BurnAmount;
    Decimal a;
    if (alternative(Flat{"amount", into(a)})) return out = {T::Amount{a}}, true;
    if (alternative(Flat{"amount0", into(a)})) return out = {T::Amount0{a}}, true;
    if (alternative(Flat{"amount1", into(a)})) return out = {T::Amount1{a}}, true;
    // Ratio is tried last, so a map that also holds "amount" reads as Amount.
    if (alternative(Flat{"amount_ratio", into(a)})) return out = {T::AmountRatio{a}}, true;
    return detail::fail_untagged(r, "PyUniswapV3BurnAmount", where);
}

template <bool kExplain>
bool read_collect_amount(const Reading& r, const ArgsMap& args, const Value& where, PyUniswapV3CollectAmount& out,
                         FirstFault* fault) {
    const auto alternative = [&](auto... fields) { return try_alternative<kExplain>(args, where, fault, fields...); };
    using T = PyUniswapV3CollectAmount;
    Decimal a;
    Decimal b;
    // Both keys are needed. Example: "amount0" alone, which a mint reads as Amount0, matches
    // neither collect alternative.
    if (alternative(Flat{"amount0", into(a)}, Flat{"amount1", into(b)})) return out = {T::Normal{a, b}}, true;
    if (alternative(Flat{"amount_ratio_0", into(a)}, Flat{"amount_ratio_1", into(b)})) {
        return out = {T::Ratio{a, b}}, true;
    }
    return detail::fail_untagged(r, "PyUniswapV3CollectAmount", where);
}

template <bool kExplain>
bool read_swap_amount(const Reading& r, const ArgsMap& args, const Value& where, PyUniswapV3SwapAmount& out,
                      FirstFault* fault) {
    const auto alternative = [&](auto... fields) { return try_alternative<kExplain>(args, where, fault, fields...); };
    using T = PyUniswapV3SwapAmount;
    Decimal a;
    // When several amount keys are given, the first alternative in this order wins. Example:
    // "amount0_in" and "amount1_out" together read as Amount0In.
    if (alternative(Flat{"amount0_in", into(a)})) return out = {T::Amount0In{a}}, true;
    if (alternative(Flat{"amount1_in", into(a)})) return out = {T::Amount1In{a}}, true;
    if (alternative(Flat{"amount0_out", into(a)})) return out = {T::Amount0Out{a}}, true;
    if (alternative(Flat{"amount1_out", into(a)})) return out = {T::Amount1Out{a}}, true;
    return detail::fail_untagged(r, "PyUniswapV3SwapAmount", where);
}

// Not an untagged choice: the left keys as one object (a later key replacing an earlier one),
// "price_limit" winning over "sqrt_price_limit_x96"; a present key must read.
bool read_swap_limit(const Reading& r, const ArgsMap& args, PyUniswapV3SwapLimit& out) {
    using L = PyUniswapV3SwapLimit;
    // The last occurrence counts. When "price_limit" is present, "sqrt_price_limit_x96" is not
    // looked at even if also given.
    if (const Value* price = detail::find_last(args, "price_limit")) {
        Decimal d;
        // An unreadable "price_limit" fails the swap rather than falling back to the square-root
        // key.
        if (!detail::read_decimal(r, *price, d)) return false;
        out.value.emplace<L::PriceLimit>(L::PriceLimit{d});
        return true;
    }
    if (const Value* sqrt = detail::find_last(args, "sqrt_price_limit_x96")) {
        U160 limit = 0;
        // The key name is passed so that the error can name it.
        if (!read_u160_text_or_number(r, *sqrt, "sqrt_price_limit_x96", limit)) return false;
        out.value.emplace<L::SqrtPriceLimitX96>(L::SqrtPriceLimitX96{limit});
        return true;
    }
    // Neither key present: no limit.
    out.value.emplace<L::None>();
    return true;
}

// Between two untagged members: what an alternative of the member that read kept is not the fault.
template <bool kExplain>
bool next_member(FirstFault* fault) {
    // if constexpr keeps the quiet instantiation, whose fault pointer is null, from dereferencing
    // it.
    if constexpr (kExplain) fault->reset();
    return true;
}

// `kExplain`: `fault` keeps what names the argument at fault when an untagged member fails.
template <bool kExplain = false>
bool read_action(const Reading& r, std::size_t index, const Value& node, std::optional<PyUniswapV3Action>& out,
                 FirstFault* fault = nullptr) {
    // `index` is the position in PyUniswapV3Action::kNames, whose order mint, burn, swap, collect
    // these variant names and the switch below follow.
    static constexpr std::string_view kVariants[] = {"Mint", "Burn", "Swap", "Collect"};
    static constexpr std::string_view kMintDirect[] = {"from", "token_id"};
    static constexpr std::string_view kDirect[] = {"from"};
    // Only mint takes "token_id" directly; for the others a "token_id" key is set aside with the
    // rest of the arguments.
    ArgsMap args(node, index == 0 ? std::span<const std::string_view>(kMintDirect) : std::span<const std::string_view>(kDirect));
    // Non-map arguments fail here with the struct-variant expectation for this action.
    if (!args.is_map(r, kEnum, kVariants[index])) return false;
    std::optional<EthAddr> from;
    std::optional<SharedText> token_id;
    // `i` is the position in the direct-key list: 0 is "from", 1 (mint only) is "token_id".
    const bool scanned = args.scan(r, [&](const Reading& q, std::size_t i, const Value& v) {
        return i == 0 ? detail::read_from(q, v, from) : detail::read_token_id(q, v, token_id);
    });
    if (!scanned) return false;
    switch (index) {
        case 0: {
            PyUniswapV3Ticks tick;
            PyUniswapV3MintAmount amount;
            // Short-circuits: the amount is tried only after the range read, with the range's
            // recorded fault cleared first.
            if (!read_ticks<kExplain>(r, args, node, tick, fault) || !next_member<kExplain>(fault) ||
                !read_mint_amount<kExplain>(r, args, node, amount, fault)) {
                return false;
            }
            out.emplace(Mint{from, std::move(tick), std::move(amount), std::move(token_id)});
            return true;
        }
        case 1: {
            PyUniswapV3Ticks tick;
            PyUniswapV3BurnAmount amount;
            if (!read_ticks<kExplain>(r, args, node, tick, fault) || !next_member<kExplain>(fault) ||
                !read_burn_amount<kExplain>(r, args, node, amount, fault)) {
                return false;
            }
            out.emplace(Burn{from, std::move(tick), std::move(amount)});
            return true;
        }
        case 2: {
            PyUniswapV3SwapLimit limit;
            PyUniswapV3SwapAmount amount;
            // The limit is not an untagged choice, so no fault reset is needed; it is read first,
            // so a bad limit fails before any amount is tried.
            if (!read_swap_limit(r, args, limit) || !read_swap_amount<kExplain>(r, args, node, amount, fault)) return false;
            out.emplace(Swap{from, std::move(limit), std::move(amount)});
            return true;
        }
        default: {
            PyUniswapV3Ticks tick;
            PyUniswapV3CollectAmount amount;
            if (!read_ticks<kExplain>(r, args, node, tick, fault) || !next_member<kExplain>(fault) ||
                !read_collect_amount<kExplain>(r, args, node, amount, fault)) {
                return false;
            }
            out.emplace(Collect{from, std::move(tick), std::move(amount)});
            return true;
        }
    }
}

bool read_user_action(const Reading& r, const Value& node, std::optional<PyUniswapV3Action>& out) {
    // The outer {"name", "args"} form picks the index; read_action reads the arguments, quietly
    // and without explanation.
    return detail::read_adjacently_tagged(
        r, node, kEnum, PyUniswapV3Action::kNames,
        [&](const Reading& q, std::size_t index, const Value& args) { return read_action(q, index, args, out); });
}

}  // namespace

const std::optional<EthAddr>& PyUniswapV3Action::from() const noexcept {
    // Each of the four alternatives has a `from` member; the reference points into this action.
    return std::visit([](const auto& action) -> const std::optional<EthAddr>& { return action.from; },
                      static_cast<const variant&>(*this));
}

std::string PyUniswapV3Action::debug_text() const {
    using univ3::debug_text;
    // Index order matches kNames: mint, burn, swap, collect.
    switch (index()) {
        case 0: {
            const auto& m = std::get<Mint>(*this);
            // Doubled braces are fmt escapes for literal braces; a token id prints quoted inside
            // Some(...).
            return fmt::format("Mint {{ from: {}, tick: {}, amount: {}, token_id: {} }}", debug_text(m.from),
                               debug_ticks(m.tick), debug_fields(fields_of(m.amount)),
                               m.token_id ? "Some(" + record::debug_quote(m.token_id->view()) + ")" : "None");
        }
        case 1: {
            const auto& b = std::get<Burn>(*this);
            return fmt::format("Burn {{ from: {}, tick: {}, amount: {} }}", debug_text(b.from), debug_ticks(b.tick),
                               debug_fields(fields_of(b.amount)));
        }
        case 2: {
            const auto& s = std::get<Swap>(*this);
            return fmt::format("Swap {{ from: {}, limit: {}, amount: {} }}", debug_text(s.from), debug_limit(s.limit),
                               debug_fields(fields_of(s.amount)));
        }
        default: {
            const auto& c = std::get<Collect>(*this);
            return fmt::format("Collect {{ from: {}, tick: {}, amount: {} }}", debug_text(c.from), debug_ticks(c.tick),
                               debug_fields(fields_of(c.amount)));
        }
    }
}

record::Value to_value(const PyUniswapV3Action& action, ActionForm form) {
    Value args = Value::map();
    // "from" goes first and only when present, as in the written form.
    if (const auto& from = action.from()) args.insert("from", address_value(*from, form));
    switch (action.index()) {
        case 0: {
            const auto& m = std::get<Mint>(action);
            put_ticks(args, m.tick);
            put_fields(args, fields_of(m.amount));
            if (m.token_id) args.insert("token_id", Value::string(m.token_id->str()));
            break;
        }
        case 1: {
            const auto& b = std::get<Burn>(action);
            put_ticks(args, b.tick);
            put_fields(args, fields_of(b.amount));
            break;
        }
        case 2: {
            const auto& s = std::get<Swap>(action);
            put_limit(args, s.limit);
            put_fields(args, fields_of(s.amount));
            break;
        }
        default: {
            const auto& c = std::get<Collect>(action);
            put_ticks(args, c.tick);
            put_fields(args, fields_of(c.amount));
            break;
        }
    }
    // The name comes from kNames by index; the form decides how the tag and arguments are wrapped.
    return tagged_value(action.name(), std::move(args), form);
}

PyUniswapV3Action from_value(const record::Value& node, record::Tag<PyUniswapV3Action>) {
    // Fails by throwing record::ReadError; the quiet reading below returns none instead.
    return detail::read_loudly<PyUniswapV3Action>(node, read_user_action);
}

std::optional<PyUniswapV3Action> user_action_if_reads(const record::Value& node) {
    return detail::read_quietly<PyUniswapV3Action>(node, read_user_action);
}

bool user_action_reads_into(std::size_t name_index, const record::Value& args, std::optional<PyUniswapV3Action>& out) {
    // Reads the arguments against the action at `name_index` without building the enclosing {name,
    // args} value.
    return detail::args_read_into(name_index, args, out,
                                  [](const Reading& r, std::size_t index, const Value& node,
                                     std::optional<PyUniswapV3Action>& action) { return read_action(r, index, node, action); });
}

bool is_decimal_argument(std::string_view name, std::string_view key) noexcept {
    // The decimal keys of the readers above, by action: the range's prices (the swap's limit), then
    // the keys of every alternative of the amount.
    static constexpr std::string_view kMint[] = {"price_lower",     "price_upper",     "amount",      "amount0",
                                                 "amount1",         "amount0_desired", "amount1_desired",
                                                 "amount0_min",     "amount1_min"};
    static constexpr std::string_view kBurn[] = {"price_lower", "price_upper", "amount", "amount0", "amount1",
                                                 "amount_ratio"};
    static constexpr std::string_view kSwap[] = {"price_limit", "amount0_in", "amount1_in", "amount0_out",
                                                 "amount1_out"};
    static constexpr std::string_view kCollect[] = {"price_lower", "price_upper",    "amount0",
                                                    "amount1",     "amount_ratio_0", "amount_ratio_1"};
    // Rows follow kNames order; the assertion checks only the count. Tick keys and
    // "sqrt_price_limit_x96" are left out because they read as integers, not decimals.
    static constexpr std::span<const std::string_view> kByAction[] = {kMint, kBurn, kSwap, kCollect};
    static_assert(std::size(kByAction) == std::size(PyUniswapV3Action::kNames));
    for (std::size_t i = 0; i < std::size(kByAction); ++i) {
        // A name outside kNames matches no row and falls through to false.
        if (name != PyUniswapV3Action::kNames[i]) continue;
        return std::find(kByAction[i].begin(), kByAction[i].end(), key) != kByAction[i].end();
    }
    return false;
}

std::optional<std::string> user_action_argument_fault(std::size_t name_index, const record::Value& args) {
    // A name that is none of the user actions has no argument to blame.
    if (name_index >= std::size(PyUniswapV3Action::kNames)) return std::nullopt;
    std::optional<PyUniswapV3Action> out;
    FirstFault fault;
    try {
        // Read loudly so that a failure throws with its category; the action itself is discarded.
        read_action<true>(record::Reading::loud(), name_index, args, out, &fault);
    } catch (const record::ReadError& e) {
        // An untagged member names no value: its first alternative with every key given does.
        if (e.category() == record::ReadError::Category::Untagged) {
            // Example: a mint missing both range pairs fails untagged with no fully keyed
            // alternative recorded, so none is returned.
            return fault ? detail::naming_argument(*fault, args) : std::nullopt;
        }
        // Any other error, such as a bad "from", already points at its value.
        return detail::naming_argument(e, args);
    }
    // The arguments read, so nothing is at fault.
    return std::nullopt;
}

}  // namespace kelvara::univ3
