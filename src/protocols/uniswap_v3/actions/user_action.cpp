#include "protocols/uniswap_v3/actions/user_action.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/actions/action_reading.hpp"
#include "protocols/uniswap_v3/actions/wide_int.hpp"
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
    std::string_view variant;
    std::vector<std::pair<std::string_view, const AmountConfig*>> fields;
};

Fields fields_of(const PyUniswapV3MintAmount& a) {
    using T = PyUniswapV3MintAmount;
    switch (a.value.index()) {
        case 0: return {"Amount", {{"amount", &std::get<T::Amount>(a.value).amount}}};
        case 1: return {"Amount0", {{"amount0", &std::get<T::Amount0>(a.value).amount0}}};
        case 2: return {"Amount1", {{"amount1", &std::get<T::Amount1>(a.value).amount1}}};
        default: {
            const auto& d = std::get<T::AmountDesired>(a.value);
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
        default: return {"AmountRatio", {{"amount_ratio", &std::get<T::AmountRatio>(a.value).amount_ratio}}};
    }
}

Fields fields_of(const PyUniswapV3CollectAmount& a) {
    using T = PyUniswapV3CollectAmount;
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
    const auto& p = std::get<PyUniswapV3Ticks::Price>(t.value);
    return {"Price", {{"price_lower", &p.price_lower}, {"price_upper", &p.price_upper}}};
}

// ---- writing ----------------------------------------------------------------------------------

void put_fields(Value& args, const Fields& f) {
    for (const auto& [key, value] : f.fields) args.insert(std::string(key), Value::string(value->value.to_string()));
}

void put_ticks(Value& args, const PyUniswapV3Ticks& ticks) {
    if (const auto* t = std::get_if<PyUniswapV3Ticks::Tick>(&ticks.value)) {
        args.insert("tick_lower", Value::integer(t->tick.tick_lower));
        args.insert("tick_upper", Value::integer(t->tick.tick_upper));
    } else {
        put_fields(args, fields_of(ticks));
    }
}

void put_limit(Value& args, const PyUniswapV3SwapLimit& limit) {
    using L = PyUniswapV3SwapLimit;
    if (const auto* p = std::get_if<L::PriceLimit>(&limit.value)) {
        args.insert("price_limit", Value::string(p->price_limit.value.to_string()));
    } else if (const auto* s = std::get_if<L::SqrtPriceLimitX96>(&limit.value)) {
        args.insert("sqrt_price_limit_x96", Value::string(decimal_string(s->sqrt_price_limit_x96)));
    }
}

// ---- debug text -------------------------------------------------------------------------------

std::string debug_fields(const Fields& f) {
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
    return "None";
}

// ---- reading ----------------------------------------------------------------------------------

using detail::Entries;
using detail::into_decimal;
using detail::try_flat;

PyUniswapV3Ticks read_ticks(const Entries& rest, const Value& where) {
    using T = PyUniswapV3Ticks;
    T::Tick tick;
    if (try_flat(rest, {{"tick_lower", detail::into_i32(tick.tick.tick_lower)}, {"tick_upper", detail::into_i32(tick.tick.tick_upper)}},
                 where)) {
        return {tick};
    }
    T::Price price;
    if (try_flat(rest, {{"price_lower", into_decimal(price.price_lower.value)}, {"price_upper", into_decimal(price.price_upper.value)}},
                 where)) {
        return {price};
    }
    detail::fail_untagged("PyUniswapV3Ticks", where);
}

PyUniswapV3MintAmount read_mint_amount(const Entries& rest, const Value& where) {
    using T = PyUniswapV3MintAmount;
    Decimal a;
    if (try_flat(rest, {{"amount", into_decimal(a)}}, where)) return {T::Amount{a}};
    if (try_flat(rest, {{"amount0", into_decimal(a)}}, where)) return {T::Amount0{a}};
    if (try_flat(rest, {{"amount1", into_decimal(a)}}, where)) return {T::Amount1{a}};
    T::AmountDesired d;
    if (try_flat(rest,
                 {{"amount0_desired", into_decimal(d.amount0_desired.value)},
                  {"amount1_desired", into_decimal(d.amount1_desired.value)},
                  {"amount0_min", into_decimal(d.amount0_min.value)},
                  {"amount1_min", into_decimal(d.amount1_min.value)}},
                 where)) {
        return {d};
    }
    detail::fail_untagged("PyUniswapV3MintAmount", where);
}

PyUniswapV3BurnAmount read_burn_amount(const Entries& rest, const Value& where) {
    using T = PyUniswapV3BurnAmount;
    Decimal a;
    if (try_flat(rest, {{"amount", into_decimal(a)}}, where)) return {T::Amount{a}};
    if (try_flat(rest, {{"amount0", into_decimal(a)}}, where)) return {T::Amount0{a}};
    if (try_flat(rest, {{"amount1", into_decimal(a)}}, where)) return {T::Amount1{a}};
    if (try_flat(rest, {{"amount_ratio", into_decimal(a)}}, where)) return {T::AmountRatio{a}};
    detail::fail_untagged("PyUniswapV3BurnAmount", where);
}

PyUniswapV3CollectAmount read_collect_amount(const Entries& rest, const Value& where) {
    using T = PyUniswapV3CollectAmount;
    Decimal a;
    Decimal b;
    if (try_flat(rest, {{"amount0", into_decimal(a)}, {"amount1", into_decimal(b)}}, where)) return {T::Normal{a, b}};
    if (try_flat(rest, {{"amount_ratio_0", into_decimal(a)}, {"amount_ratio_1", into_decimal(b)}}, where)) {
        return {T::Ratio{a, b}};
    }
    detail::fail_untagged("PyUniswapV3CollectAmount", where);
}

PyUniswapV3SwapAmount read_swap_amount(const Entries& rest, const Value& where) {
    using T = PyUniswapV3SwapAmount;
    Decimal a;
    if (try_flat(rest, {{"amount0_in", into_decimal(a)}}, where)) return {T::Amount0In{a}};
    if (try_flat(rest, {{"amount1_in", into_decimal(a)}}, where)) return {T::Amount1In{a}};
    if (try_flat(rest, {{"amount0_out", into_decimal(a)}}, where)) return {T::Amount0Out{a}};
    if (try_flat(rest, {{"amount1_out", into_decimal(a)}}, where)) return {T::Amount1Out{a}};
    detail::fail_untagged("PyUniswapV3SwapAmount", where);
}

// Not an untagged choice: the set-aside keys as one object (a later key replacing an earlier
// one), "price_limit" winning over "sqrt_price_limit_x96"; a present key must read.
PyUniswapV3SwapLimit read_swap_limit(const Entries& rest) {
    using L = PyUniswapV3SwapLimit;
    if (const Value* price = detail::find_last(rest, "price_limit")) return {L::PriceLimit{sim::read_decimal_value(*price)}};
    if (const Value* sqrt = detail::find_last(rest, "sqrt_price_limit_x96")) {
        return {L::SqrtPriceLimitX96{read_u160_text_or_number(*sqrt, "sqrt_price_limit_x96")}};
    }
    return {L::None{}};
}

std::string variant_expecting(std::string_view variant) {
    return fmt::format("struct variant PyUniswapV3Action::{}", variant);
}

detail::ReadInto into_from(std::optional<EthAddr>& out) {
    return [&out](const Value& v) { out = record::decode<std::optional<EthAddr>>(v); };
}

PyUniswapV3Action read_action(std::size_t index, const Value& node) {
    static constexpr std::string_view kVariants[] = {"Mint", "Burn", "Swap", "Collect"};
    detail::ArgsMap args(node, variant_expecting(kVariants[index]));
    std::optional<EthAddr> from;
    args.direct("from", into_from(from));
    if (index == 0) {
        std::optional<SharedText> token_id;
        args.direct("token_id",
                    [&token_id](const Value& v) {
                        if (v.is_null()) {
                            token_id.reset();
                        } else {
                            token_id = SharedText(record::read_string(v, "a string"));
                        }
                    })
            .scan();
        PyUniswapV3Ticks tick = read_ticks(args.rest(), node);
        return Mint{from, std::move(tick), read_mint_amount(args.rest(), node), std::move(token_id)};
    }
    args.scan();
    switch (index) {
        case 1: {
            PyUniswapV3Ticks tick = read_ticks(args.rest(), node);
            return Burn{from, std::move(tick), read_burn_amount(args.rest(), node)};
        }
        case 2: {
            PyUniswapV3SwapLimit limit = read_swap_limit(args.rest());
            return Swap{from, std::move(limit), read_swap_amount(args.rest(), node)};
        }
        default: {
            PyUniswapV3Ticks tick = read_ticks(args.rest(), node);
            return Collect{from, std::move(tick), read_collect_amount(args.rest(), node)};
        }
    }
}

}  // namespace

const std::optional<EthAddr>& PyUniswapV3Action::from() const noexcept {
    return std::visit([](const auto& action) -> const std::optional<EthAddr>& { return action.from; },
                      static_cast<const variant&>(*this));
}

std::string PyUniswapV3Action::debug_text() const {
    using univ3::debug_text;
    switch (index()) {
        case 0: {
            const auto& m = std::get<Mint>(*this);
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
    if (form == ActionForm::Binary) {
        Value out = Value::sequence();
        out.push(Value::string(std::string(action.name())));
        out.push(std::move(args));
        return out;
    }
    Value out = Value::map();
    out.insert("name", Value::string(std::string(action.name())));
    out.insert("args", std::move(args));
    return out;
}

PyUniswapV3Action from_value(const record::Value& node, record::Tag<PyUniswapV3Action>) {
    std::optional<PyUniswapV3Action> out;
    detail::read_adjacently_tagged(node, "PyUniswapV3Action", PyUniswapV3Action::kNames,
                                   [&out](std::size_t index, const Value& args) { out.emplace(read_action(index, args)); });
    return *std::move(out);
}

}  // namespace kelvara::univ3
