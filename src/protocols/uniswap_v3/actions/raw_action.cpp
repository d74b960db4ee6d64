#include "protocols/uniswap_v3/actions/raw_action.hpp"

#include <fmt/format.h>

#include "protocols/uniswap_v3/actions/action_reading.hpp"
#include "protocols/uniswap_v3/actions/wide_int.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::Value;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// ---- writing ----------------------------------------------------------------------------------

void put_from(Value& args, const std::optional<EthAddr>& from, ActionForm form) {
    if (from) args.insert("from", address_value(*from, form));
}

void put_tick(Value& args, const PrefixTick& tick) {
    args.insert("tick_lower", Value::integer(tick.tick_lower));
    args.insert("tick_upper", Value::integer(tick.tick_upper));
}

Value text(std::string s) { return Value::string(std::move(s)); }

// ---- reading ----------------------------------------------------------------------------------

std::string variant_expecting(std::string_view variant) {
    return fmt::format("struct variant RawUniswapV3Action::{}", variant);
}

detail::ReadInto into_from(std::optional<EthAddr>& out) {
    return [&out](const Value& v) { out = record::decode<std::optional<EthAddr>>(v); };
}

detail::ReadInto into_u128(std::optional<U128>& out, std::string_view key) {
    return [&out, key](const Value& v) { out = read_u128_text_or_number(v, key); };
}

PrefixTick read_prefix_tick(const detail::ArgsMap& args) {
    PrefixTick tick;
    detail::read_flat(args.rest(),
                      {{"tick_lower", detail::into_i32(tick.tick_lower)}, {"tick_upper", detail::into_i32(tick.tick_upper)}},
                      args.node());
    return tick;
}

RawMint read_mint(const Value& node) {
    RawMint out;
    std::optional<U128> amount;
    detail::ArgsMap args(node, variant_expecting("RawMint"));
    args.direct("from", into_from(out.from))
        .direct("amount", into_u128(amount, "amount"))
        .direct("token_id",
                [&out](const Value& v) {
                    if (v.is_null()) {
                        out.token_id.reset();
                    } else {
                        out.token_id = SharedText(record::read_string(v, "a string"));
                    }
                })
        .scan();
    out.tick = read_prefix_tick(args);
    args.require("amount");
    out.amount = *amount;
    return out;
}

RawBurn read_burn(const Value& node) {
    RawBurn out;
    std::optional<U128> amount;
    detail::ArgsMap args(node, variant_expecting("RawBurn"));
    args.direct("from", into_from(out.from)).direct("amount", into_u128(amount, "amount")).scan();
    out.tick = read_prefix_tick(args);
    args.require("amount");
    out.amount = *amount;
    return out;
}

RawSwap read_swap(const Value& node) {
    RawSwap out;
    std::optional<bool> zero_for_one;
    std::optional<I256> amount_specified;
    detail::ArgsMap args(node, variant_expecting("RawSwap"));
    args.direct("from", into_from(out.from))
        .direct("zero_for_one", [&](const Value& v) { zero_for_one = record::read_bool(v, "a boolean"); })
        .direct("amount_specified", [&](const Value& v) { amount_specified = read_i256_text_or_number(v, "amount_specified"); })
        .direct("sqrt_price_limit_x96",
                [&](const Value& v) {
                    if (v.is_null()) {
                        out.sqrt_price_limit_x96.reset();
                    } else {
                        out.sqrt_price_limit_x96 = read_u160_text_or_number(v, "sqrt_price_limit_x96");
                    }
                })
        .scan();
    args.require("zero_for_one");
    args.require("amount_specified");
    out.zero_for_one = *zero_for_one;
    out.amount_specified = *amount_specified;
    return out;
}

RawCollect read_collect(const Value& node) {
    RawCollect out;
    detail::ArgsMap args(node, variant_expecting("RawCollect"));
    args.direct("from", into_from(out.from)).scan();
    out.tick = read_prefix_tick(args);
    std::optional<U128> amount0;
    std::optional<U128> amount1;
    detail::read_flat(args.rest(),
                      {{"amount_0_requested", into_u128(amount0, "amount_0_requested")},
                       {"amount_1_requested", into_u128(amount1, "amount_1_requested")}},
                      node);
    out.amount_requested = AmountRequested{*amount0, *amount1};
    return out;
}

std::string some_u160(const std::optional<U160>& v) { return v ? "Some(" + decimal_string(*v) + ")" : "None"; }

}  // namespace

record::Value address_value(const EthAddr& address, ActionForm form) {
    if (form == ActionForm::Binary) return Value::bytes(Value::Bytes(address.bytes().begin(), address.bytes().end()));
    return sim::to_value(address);
}

std::string debug_text(const PrefixTick& tick) {
    return fmt::format("PrefixTick {{ tick_lower: {}, tick_upper: {} }}", tick.tick_lower, tick.tick_upper);
}

std::string debug_text(const std::optional<EthAddr>& from) {
    return from ? "Some(" + from->lower_hex() + ")" : std::string("None");
}

const std::optional<EthAddr>& RawUniswapV3Action::from() const noexcept {
    return std::visit([](const auto& call) -> const std::optional<EthAddr>& { return call.from; }, *this);
}

std::string RawUniswapV3Action::debug_text() const {
    using univ3::debug_text;
    return std::visit(
        Overloaded{
            [](const RawMint& m) {
                return fmt::format("RawMint {{ from: {}, tick: {}, amount: {}, token_id: {} }}", debug_text(m.from),
                                   debug_text(m.tick), decimal_string(m.amount),
                                   m.token_id ? "Some(" + record::debug_quote(m.token_id->view()) + ")" : "None");
            },
            [](const RawBurn& b) {
                return fmt::format("RawBurn {{ from: {}, tick: {}, amount: {} }}", debug_text(b.from),
                                   debug_text(b.tick), decimal_string(b.amount));
            },
            [](const RawSwap& s) {
                return fmt::format("RawSwap {{ from: {}, zero_for_one: {}, amount_specified: {}, sqrt_price_limit_x96: {} }}",
                                   debug_text(s.from), s.zero_for_one, decimal_string(s.amount_specified),
                                   some_u160(s.sqrt_price_limit_x96));
            },
            [](const RawCollect& c) {
                return fmt::format(
                    "RawCollect {{ from: {}, tick: {}, amount_requested: AmountRequested {{ amount_0_requested: {}, "
                    "amount_1_requested: {} }} }}",
                    debug_text(c.from), debug_text(c.tick), decimal_string(c.amount_requested.amount_0_requested),
                    decimal_string(c.amount_requested.amount_1_requested));
            },
        },
        static_cast<const RawUniswapV3Action::variant&>(*this));
}

record::Value to_value(const RawUniswapV3Action& action, ActionForm form) {
    Value args = Value::map();
    std::visit(Overloaded{
                   [&](const RawMint& m) {
                       put_from(args, m.from, form);
                       put_tick(args, m.tick);
                       args.insert("amount", text(decimal_string(m.amount)));
                       args.insert("token_id", m.token_id ? Value::string(m.token_id->str()) : Value::null());
                   },
                   [&](const RawBurn& b) {
                       put_from(args, b.from, form);
                       put_tick(args, b.tick);
                       args.insert("amount", text(decimal_string(b.amount)));
                   },
                   [&](const RawSwap& s) {
                       put_from(args, s.from, form);
                       args.insert("zero_for_one", Value::boolean(s.zero_for_one));
                       args.insert("amount_specified", text(decimal_string(s.amount_specified)));
                       if (s.sqrt_price_limit_x96) {
                           args.insert("sqrt_price_limit_x96", text(decimal_string(*s.sqrt_price_limit_x96)));
                       }
                   },
                   [&](const RawCollect& c) {
                       put_from(args, c.from, form);
                       put_tick(args, c.tick);
                       args.insert("amount_0_requested", text(decimal_string(c.amount_requested.amount_0_requested)));
                       args.insert("amount_1_requested", text(decimal_string(c.amount_requested.amount_1_requested)));
                   },
               },
               static_cast<const RawUniswapV3Action::variant&>(action));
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

RawUniswapV3Action from_value(const record::Value& node, record::Tag<RawUniswapV3Action>) {
    std::optional<RawUniswapV3Action> out;
    detail::read_adjacently_tagged(node, "RawUniswapV3Action", RawUniswapV3Action::kNames,
                                   [&out](std::size_t index, const Value& args) {
                                       switch (index) {
                                           case 0: out.emplace(read_mint(args)); break;
                                           case 1: out.emplace(read_burn(args)); break;
                                           case 2: out.emplace(read_swap(args)); break;
                                           default: out.emplace(read_collect(args)); break;
                                       }
                                   });
    return *std::move(out);
}

}  // namespace kelvara::univ3
